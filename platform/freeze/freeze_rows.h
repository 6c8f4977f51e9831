// The freeze guard's private parts: catalogue rows of the freezes, the freeze
// tool and the channel between a freezing process and its guard.
#pragma once

#include "nuvdbsnap/platform/base/named_mutex.h"
#include "nuvdbsnap/platform/base/process.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace nuvfreeze {

// CLOCK_BOOTTIME as a clock of std::chrono, read by the system call: the
// clock of every time limit of a freeze (no step of the wall clock moves it,
// it goes on through a suspend, and every process reads it alike, whatever
// clock library is preloaded into one of them).
struct BootClock {
    using duration = std::chrono::nanoseconds;
    using rep = duration::rep;
    using period = duration::period;
    using time_point = std::chrono::time_point<BootClock>;
    static constexpr bool is_steady = true;
    static time_point now() noexcept;
};

// Channel bytes. Guard to freezer: ready, and the answers to kThawing. kReady
// is followed by the guard's start of its time limit (8 bytes: nanoseconds of
// BootClock, which every process shares), so that the freezer knows when the
// guard's limit passes.
constexpr char kReady = 'R';
constexpr char kYouThaw = 'K';  // not expired: the freezer thaws
constexpr char kExpired = 'E';  // the time limit passed: the guard thaws
// Freezer to guard: about to thaw; the file system is seen thawed (or was
// never frozen), stand down. The end of the channel without kDone: the guard
// thaws until it sees the file system thawed.
constexpr char kThawing = 'T';
constexpr char kDone = 'D';

// How long past a freeze's time limit a guard that still runs is given to
// have thawed it (and said so in the row) before a sweep takes it for one that
// does not work (hung, or stopped and continued since).
constexpr int kGuardGraceMs = 2000;
// The longest a run of the thaw tool may take: a stopped or hung thaw is
// ended (and tried again), never waited for without end.
constexpr int kThawToolSeconds = 10;

// The freeze command's process group, recorded before the command may run and
// forgotten once it has been waited for and no program of it runs.
struct FreezeCommand {
    int group = 0;                  // 0: none, or none any more
    unsigned long long start = 0;   // JzProcess::StartTime of its leader
    // The environment entry its programs carry ("JZ_FREEZE_COMMAND=<row>.<started>"):
    // a later group given the same number, its leader gone or not, lacks it.
    // Empty for a command recorded without its leader's start time.
    std::string mark;
};

// The mark of the freeze command of a row (see FreezeCommand).
std::string FreezeCommandMark(int64_t row, int64_t startedMs);

struct FreezeRow {
    int64_t id = 0;
    std::string mountPoint;
    std::string device;
    int pid = 0;
    int guardPid = 0;
    // The freezing process and its guard as JzProcess::Judge judges them
    // (start 0: a row recorded without it).
    JzProcess::Owner creator;
    JzProcess::Owner guard;
    FreezeCommand command;
    // "freezing" (until the tool may run), "frozen", "expired", "thaw failed",
    // "settled" (a sweep took it to thaw: no freeze of it may start any more)
    std::string state;
    int64_t startedMs = 0;  // when the freeze was recorded (wall clock, ms)
    int limitSeconds = 0;
    std::string bootId;         // the boot it was recorded in ("": recorded by an earlier version)
    int64_t startedBootMs = 0;  // when, on the clock of that boot (BootMs)
};

// Milliseconds of CLOCK_BOOTTIME: no step of the wall clock moves it, it goes
// on through a suspend, and every process reads it alike. The time limits of
// freezes are measured on it.
int64_t BootMs();
// The id of this boot (/proc/sys/kernel/random/boot_id).
std::string BootId();
// A row recorded in another boot than `bootId`: its processes and freeze are gone.
bool FromAnEarlierBoot(FreezeRow const& row, std::string const& bootId);
// How long ago the freeze was recorded, on the clock of the boot (a row of
// an earlier boot: older than any limit; a row without a boot: the wall clock).
int64_t FreezeAgeMs(FreezeRow const& row, std::string const& bootId);

// The new row's id (0: not recorded) and when it was recorded (*startedMs).
int64_t InsertFreezeRow(std::string const& mountPoint, std::string const& device, int limitSeconds,
                        int64_t* startedMs);
void SetFreezeGuard(int64_t id, int guardPid);
void SetFreezeState(int64_t id, char const* state);
// Records the process group of the freeze command before it may run (its
// leader, `group`, is the command's process, not yet executed), and the state
// "frozen" (the tool may freeze from here on: nothing that waits long for the
// catalogue is written inside the freeze); false when it cannot be recorded,
// and when the row is gone or no longer "freezing" (a sweep settled it): the
// command must not run then. *why says which.
bool SetFreezeGroup(int64_t id, int group, std::string* why);
// True while the row says "frozen": no sweep has settled it and its guard has
// not thawed it at the time limit.
bool FreezeRowFrozen(int64_t id);
// Marks the row "settled" before a sweep thaws it: a freeze of it that has
// not started yet never starts (SetFreezeGroup refuses), and one that started
// meanwhile finds its record settled and thaws. False when it cannot be written.
bool SettleFreezeRow(int64_t id);
// Forgets it: the command was waited for and no program of it runs (waits
// at most kThawCatalogueWaitMs for the catalogue).
void ForgetFreezeGroup(int64_t id);
FreezeCommand FreezeCommandOf(int64_t id);
std::string FreezeDeviceOf(int64_t id);
// False when the row could not be removed (it stays).
bool DeleteFreezeRow(int64_t id);
// Every row, or those of one device.
std::vector<FreezeRow> FreezeRows(std::string const& device = "");
bool FreezeRowExists(int64_t id);

// Runs the freeze tool ("-f" or "-u") on a mount point, its messages in the C
// locale: its result (0 done), with its error output in *error; a thaw is
// ended after kThawToolSeconds. With `started`: the tool runs only when
// `started` accepts the process group it runs in (see JzProcess::system), its
// programs carry `mark` in their environment, and the group is killed once it
// runs longer than `timeoutSeconds` (128 + SIGKILL).
int RunFreezeTool(char const* mode, std::string const& mountPoint, std::string* error,
                  std::function<bool(int group)> const& started = nullptr, std::string const& mark = "",
                  int timeoutSeconds = 0);

// True when the thaw's answer (in the C locale) says the file system was not frozen.
bool NotFrozenAnswer(int rc, std::string const& error);

// "major:minor" of the file system holding the path, or "path:<path>" when it
// cannot be looked at.
std::string DeviceKey(std::string const& path);

// The longest a sweep of another state root (a run of the guard program) may take.
constexpr int kForeignSweepSeconds = 60;

// How long a statement of a thaw waits for another process's write of the
// catalogue: a thaw never waits long on it.
constexpr int kThawCatalogueWaitMs = 1000;

// One thaw of a recorded freeze of `device` (a DeviceKey) at `mountPoint`. The
// freeze command's process group (when known) is waited for first, up to
// `waitMs`: a program of it that still runs may freeze after any thaw. With
// `kill`, a group that still runs then (or is stopped) is killed (it outlived
// the time limit, or nothing else would end it) and the thaw follows once no
// program of it runs. `mayThaw` (when set) is asked just before the tool runs:
// false leaves the file system as it is. The tool runs before anything is
// written to the catalogue (its journal rows come after it) and no statement
// of the thaw waits long for the catalogue. A thaw counts only on the recorded
// device: when the mount point no longer names it (unmounted here while a
// mount of it lives on in another mount namespace), the device is thawed
// through a private mount of it (see RunDeviceThaw). Thawed and NotFrozen: the
// file system is seen thawed. Failed: it is not, *error says why; *status
// (when given) is the tool's exit status.
enum class ThawSeen { Thawed, NotFrozen, Failed };
ThawSeen ThawFreeze(std::string const& mountPoint, std::string const& device, FreezeCommand const& command,
                    int waitMs, bool kill, std::string* error, int* status = nullptr,
                    std::function<bool(std::string* why)> const& mayThaw = nullptr);

// True when no freeze of the device other than row `id` may be in force: each
// other row's process is gone, or its time limit has passed. A thaw made
// without the device's mutex asks this first, so that it never thaws the
// freeze of another create.
bool NoOtherFreezeOf(std::string const& device, int64_t id, std::string* why);

// The freezes of `device` that the state roots of other processes keep: the
// root named by the device's machine-wide lock (its holder's, or, when the
// lock is free or held by this process, its last holder's) is swept for that
// device by a run of the guard program in that root ("--sweep-device"); its
// lines. `mutex`: the device's mutex as this process has it (held or not).
std::vector<std::string> ThawDeadFreezesOfOtherRoots(std::string const& device, JzNamedMutex& mutex);

// The guard program's sweep of one device in its own state root, run for a
// process of another root: the device's lock counts as held when its holder
// is `lockedBy` (that process holds it on this sweep's behalf).
std::vector<std::string> SweepDeviceFor(std::string const& device, JzProcess::Owner const& lockedBy);

// Thaws the recorded freezes of dead processes, of `device` only when given;
// `locked`: the caller holds that device's named mutex. A freeze past its time
// limit whose guard does not work (gone, stopped, or not seen to thaw it
// kGuardGraceMs past the limit) is thawed too, whoever made it and whoever
// holds the device's mutex: nothing else would end it. Past its limit, the
// freeze command's group is killed first.
std::vector<std::string> ThawDeadFreezesOf(std::string const& device, bool locked);

// The named mutex of a device's freezes: machine-wide for a device number
// (every state root that declares the device shares it, see
// JzNamedMutex::Scope::Machine), in the state root for a path that names none.
std::string FreezeMutexName(std::string const& device);
JzNamedMutex::Scope FreezeMutexScope(std::string const& device);

// Whether a thaw made without the device's mutex (`mutex`, not held) may go
// on: the mutex is held by the freeze's own creator `creator` (stopped or hung
// in its freeze), not by another process of any state root, and no other
// freeze of the device is within its limit; *why says why not.
bool MayThawWithoutTheLock(JzNamedMutex& mutex, std::string const& device, int64_t row,
                           JzProcess::Owner const& creator, std::string* why);

// True when the lock's holder, as written in its file, is `owner` (by pid,
// and by start and pid namespace where both are known).
bool HolderIs(JzNamedMutex::Holder const& holder, JzProcess::Owner const& owner);

}  // namespace nuvfreeze
