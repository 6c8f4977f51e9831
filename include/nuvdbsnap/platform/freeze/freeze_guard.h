// The freeze guard: freezes a file system with the system's XFS freeze tool
// (run by argument vector) so that no freeze outlives the process that made it
// or the freeze time limit.
//
// Each freeze is made under the machine-wide named mutex of its device, shared
// by every state root (parallel freezes of one file system wait their turn;
// a guard or sweep thaws only while it holds it, or while its holder is the
// freeze's own creator), recorded in the catalogue
// (table `freezes`: mount point, device, pid of the freezing process, pid of
// its guard, process group of the freeze command), and watched by a guard
// process (`jzfreezeguard`) joined to the freezing process by a socket pair.
// The guard is ready before the tool runs, and the tool runs in a process
// group of its own that is recorded before it may run (it never runs once the
// freezing process is gone). The guard thaws when its channel reaches
// end-of-file without the freezing process having seen the file system thawed
// (that process died, or its thaw failed), and when the time limit passes
// first (the freezing process's Thaw then fails). Every thaw of a guard or a
// sweep waits for the freeze command's process group to end first; the group
// is recorded with its leader's start time and forgotten once the command was
// waited for and no program of it runs, so that a later, unrelated group given
// the same number is never waited for. A freeze's record goes only once its
// file system is seen thawed: the tool thawed it, or answered (the tool runs
// in the C locale) that it was not frozen. A failed thaw is tried again.
// A freezing process that leaves the thaw to its guard and finds it gone
// (or stopped) thaws itself first. A freeze whose process and guard are both
// gone, or that is past its time limit and whose guard is gone (its process
// may hang or be stopped), is thawed by the next freeze of its device, by
// ThawDeadFreezes (a later create, jzsuite). Time limits are measured on the
// boot's clock (CLOCK_BOOTTIME), which no step of the wall clock moves.
//
// From a successful Freeze until this thread's Thaw of it, the thread's
// journal rows are kept in a batch (nuvsuite::OpenJournalBatch) written after
// the thaw: nothing of the window waits for another process's write of the
// catalogue to journal a call. From the moment the freeze tool has run (the
// file system may be frozen) until the same thaw, the thread's statements
// wait for another process's write of the catalogue kWindowCatalogueWaitMs in
// all (nuvsuite::OpenCatalogueWaitWindow; the windows of several freezes of
// the thread share it), the freeze's own included: a write of the window that
// would wait longer fails at once as busy, so that the create fails and
// thaws. The thaw's own statements keep their bound of a second each.
//
// Journalled as ("freeze", "Freeze" | "Thaw", mount point); a fault of the
// table fails the call with its code and text (a faulted Thaw leaves the thaw
// to the guard). A fault ("freeze", "hold", mount point) makes a successful
// Freeze wait, the file system frozen, for its release (HoldWhereFaulted);
// one ("freeze-record", "hold", mount point) makes it wait once its freeze is
// recorded, before its guard starts.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace nuvfreeze {

struct Failure {
    int code = 0;      // an errno value, or the freeze tool's exit status
    std::string text;  // what went wrong, with the tool's error output
};

constexpr char const* kFreezeTool = "/usr/sbin/xfs_freeze";
constexpr int kDefaultTimeLimitSeconds = 60;
// How long, in all, the statements of a freeze's window (from the freeze
// tool's run to this thread's Thaw of it) wait for another process's write of
// the catalogue.
constexpr int kWindowCatalogueWaitMs = 2000;

// FileSystemAgent / nFreezeTimeLimit in seconds, as the settings' rule table
// takes it (setting_rules.h: whole seconds from 1 to 86400; setting any other
// value is refused); the default when unset, and when the stored value breaks
// the rule (an error line says so).
int FreezeTimeLimitSeconds();

// Freezes the file system mounted at `mountPoint`. Refused (EDEADLK) when it
// also holds a place the suite writes to (nuvsuite::SuiteStateOn), and (EBUSY)
// when this thread already froze it or another freeze of it lasts longer than
// the time limit plus a minute. true when frozen; otherwise nothing is frozen.
[[nodiscard]] bool Freeze(std::string const& mountPoint, Failure* failure);

// True when this thread froze `mountPoint` through Freeze and has not thawed it yet.
bool FrozenByThisThread(std::string const& mountPoint);

// True while this thread holds a freeze made through Freeze (its window is open).
bool ThisThreadFreezes();

// Thaws what Freeze froze at `mountPoint` (a mount point not frozen through
// Freeze is thawed with the tool alone). false when the tool failed (the guard
// then tries again until it sees the file system thawed) or the time limit
// had already thawed it (ETIMEDOUT).
[[nodiscard]] bool Thaw(std::string const& mountPoint, Failure* failure);

// Thaws every recorded freeze whose process and guard are gone, or that is
// past its time limit and whose guard is gone, and removes its record once the
// file system is seen thawed (a record whose thaw failed stays); one line for
// each, saying what was found and done.
std::vector<std::string> ThawDeadFreezes();

// True while a freeze made through Freeze holds the file system mounted at
// `mountPoint`: its record says frozen, the process that froze it runs, and
// the mount point still lies on the device it froze.
bool FrozenNow(std::string const& mountPoint);

// The devices ("major:minor" of st_dev) that the freezes made through Freeze
// and in force now (as FrozenNow) froze at `path` or at a directory above it
// (by the text of the path as frozen, normalised): what a copy of `path` made
// in their window must be a copy of.
std::vector<std::string> FrozenDevicesAt(std::string const& path);

// The guard program's whole work (see jzfreezeguard): `channel` is its end of
// the socket pair. Returns its exit code.
int RunGuard(int channel, std::string const& mountPoint, int limitSeconds, int64_t row, int owner);

// The guard program's other work ("jzfreezeguard --thaw-device MAJOR:MINOR"):
// thaws the file system of a block device that no path of this mount
// namespace names any more, through a mount of it in a mount namespace of its
// own (seen by no one else, gone with the process). Exit status: the freeze
// tool's (its error output on standard error), 3 when the device cannot be
// reached, 4 when no device of that number holds anything (gone, or a loop
// device detached: nothing of the freeze is left).
int RunDeviceThaw(std::string const& device);

// The guard program's sweep for a process of another state root
// ("jzfreezeguard --sweep-device MAJOR:MINOR", run with JZ_SUITE_ROOT naming
// this root, which the device's freeze lock names): the freezes of that device
// recorded in this root that nothing else ends are thawed (as ThawDeadFreezes),
// the device's lock counting as held when this process takes it or when the
// process that started it holds it. One line on standard output for each;
// exit status 0.
int RunDeviceSweep(std::string const& device);

// The guard program: "nuvdbsnap/jzfreezeguard" beside the platform library.
std::string GuardProgramPath();

}  // namespace nuvfreeze
