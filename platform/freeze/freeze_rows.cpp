// Catalogue rows of the freezes and the sweep of freezes left by dead processes.
//   freezes  one row per freeze until its file system is seen thawed: mount
//            point, device ("major:minor"), the freezing process, its guard,
//            state, start (ms), time limit (s), process group of the freeze
//            command and the start time of its leader, and the start on the
//            clock of the boot (ms of CLOCK_BOOTTIME) with the boot's id
#include "freeze_rows.h"

#include "nuvdbsnap/platform/base/files.h"
#include "nuvdbsnap/platform/base/log.h"
#include "nuvdbsnap/platform/base/named_mutex.h"
#include "nuvdbsnap/platform/base/process.h"
#include "nuvdbsnap/platform/freeze/freeze_guard.h"
#include "nuvdbsnap/platform/suite/admin.h"
#include "nuvdbsnap/platform/suite/catalogue.h"
#include "nuvdbsnap/platform/suite/suite.h"

#include <cerrno>
#include <fcntl.h>
#include <chrono>
#include <cstdio>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <csignal>
#include <thread>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

namespace nuvfreeze {
namespace {

using nuvsuite::AsInt;
using nuvsuite::AsText;
using nuvsuite::Catalogue;

nuvsuite::SchemaPart s_schema{"freeze", 1, R"SQL(
CREATE TABLE IF NOT EXISTS freezes (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  mount_point TEXT NOT NULL,
  device TEXT NOT NULL,
  pid INTEGER NOT NULL,
  guard_pid INTEGER NOT NULL DEFAULT 0,
  state TEXT NOT NULL DEFAULT 'freezing',
  started INTEGER NOT NULL DEFAULT 0,
  limit_seconds INTEGER NOT NULL DEFAULT 0);
)SQL"};

// The process group of the freeze command: a freeze is seen thawed only once
// no program of it runs any more.
nuvsuite::SchemaPart s_freezeGroup{"freeze", 2,
    "ALTER TABLE freezes ADD COLUMN freeze_pgid INTEGER NOT NULL DEFAULT 0"};

// The start time of the freeze command's process: its number may lead another
// group once the command has ended.
nuvsuite::SchemaPart s_freezeGroupStart{"freeze", 3,
    "ALTER TABLE freezes ADD COLUMN freeze_pgid_start INTEGER NOT NULL DEFAULT 0"};

// The age of a freeze on the clock of the boot, which no step of the wall
// clock moves and every process reads alike; the boot's id tells a row made
// before the machine restarted (its processes and its freeze are gone). A row
// without it was recorded before: it is aged on the wall clock.
nuvsuite::SchemaPart s_freezeBootClock{"freeze", 4, R"SQL(
ALTER TABLE freezes ADD COLUMN boot_id TEXT NOT NULL DEFAULT '';
ALTER TABLE freezes ADD COLUMN started_boot INTEGER NOT NULL DEFAULT 0;
)SQL"};

// Who owns the row, judged by JzProcess::Judge: the freezing process's start
// time and pid namespace (its guard shares the namespace) and the guard's
// start: a number given out again names another process.
nuvsuite::SchemaPart s_freezeOwners{"freeze", 5, R"SQL(
ALTER TABLE freezes ADD COLUMN pid_start INTEGER NOT NULL DEFAULT 0;
ALTER TABLE freezes ADD COLUMN pid_ns INTEGER NOT NULL DEFAULT 0;
ALTER TABLE freezes ADD COLUMN guard_start INTEGER NOT NULL DEFAULT 0;
)SQL"};

nuvsuite::AdminTable s_freezes{"freeze", "freezes", false, "id", {{"started", nuvsuite::AdminValue::kTimeMs}}};

// "major:minor", as DeviceKey gives it for a file system it could look at.
bool IsDeviceNumber(std::string const& device) {
    unsigned major = 0, minor = 0;
    char end = 0;
    return std::sscanf(device.c_str(), "%u:%u%c", &major, &minor, &end) == 2;
}

int64_t WallMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// A row made before the machine restarted: as old as can be.
constexpr int64_t kEarlierBootAgeMs = int64_t(1) << 52;

void LogIfFailed(CFzError const& e, char const* what) {
    if (e.IsError()) EvDebug::Error(nullptr, "nuvfreeze", "%s: %s", what, e.AsString().c_str());
}

// Waits up to `ms` for a guard to end, or to be seen stopped (then it ends
// nothing by itself: no more waiting for it). True when it no longer works.
bool WaitGuardEnds(JzProcess::Owner const& guard, int ms) {
    auto const works = [&guard] {
        return JzProcess::Judge(guard) == JzProcess::OwnerState::Runs && !JzProcess::IsStopped(static_cast<int>(guard.pid));
    };
    for (int waited = 0; waited < ms; waited += 20) {
        if (!works()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return !works();
}

// The calling process is the row's creator.
bool IsSelf(JzProcess::Owner const& creator) {
    JzProcess::Owner const self = JzProcess::Self();
    return creator.pid == self.pid && (creator.start == 0 || creator.start == self.start) &&
           (creator.pidns == 0 || self.pidns == 0 || creator.pidns == self.pidns);
}

// The creator of a row still runs (stopped or hung, it runs), or is of
// another pid namespace (Unjudged).
JzProcess::OwnerState CreatorState(FreezeRow const& row) {
    return IsSelf(row.creator) ? JzProcess::OwnerState::Runs : JzProcess::Judge(row.creator);
}

}  // namespace

BootClock::time_point BootClock::now() noexcept {
    // Asked of the kernel itself: a clock library preloaded into one process
    // (a faked time for a test or a mis-set program) moves no freeze's limit.
    struct timespec ts {};
    (void)::syscall(SYS_clock_gettime, CLOCK_BOOTTIME, &ts);
    return time_point(duration(int64_t(ts.tv_sec) * 1000000000 + ts.tv_nsec));
}

int64_t BootMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(BootClock::now().time_since_epoch()).count();
}

std::string BootId() {
    CFzFile file;
    if (file.Open("/proc/sys/kernel/random/boot_id", O_RDONLY).IsError()) return "";
    char text[64] = {};
    uint32_t got = 0;
    if (file.Read(text, sizeof text - 1, &got).IsError()) return "";
    (void)file.Close();
    std::string id(text, got);
    while (!id.empty() && (id.back() == '\n' || id.back() == ' ')) id.pop_back();
    return id;
}

bool FromAnEarlierBoot(FreezeRow const& row, std::string const& bootId) {
    return !row.bootId.empty() && row.bootId != bootId;
}

int64_t FreezeAgeMs(FreezeRow const& row, std::string const& bootId) {
    if (row.bootId.empty()) return WallMs() - row.startedMs;
    if (row.bootId != bootId) return kEarlierBootAgeMs;
    return BootMs() - row.startedBootMs;
}

std::string FreezeCommandMark(int64_t row, int64_t startedMs) {
    return "JZ_FREEZE_COMMAND=" + std::to_string(row) + "." + std::to_string(startedMs);
}

int64_t InsertFreezeRow(std::string const& mountPoint, std::string const& device, int limitSeconds,
                        int64_t* startedMs) {
    Catalogue& cat = Catalogue::Instance();
    int64_t id = 0;
    *startedMs = WallMs();
    std::string const bootId = BootId();
    int64_t const bootMs = BootMs();
    JzProcess::Owner const self = JzProcess::Self();
    CFzError e = cat.Transaction([&]() -> CFzError {
        CFzError r = cat.Exec(
            "INSERT INTO freezes(mount_point, device, pid, started, limit_seconds, boot_id, started_boot, pid_start, "
            "pid_ns) VALUES(?, ?, ?, ?, ?, ?, ?, ?, ?)",
            {mountPoint, device, int64_t(self.pid), *startedMs, int64_t(limitSeconds), bootId, bootMs,
             static_cast<int64_t>(self.start), static_cast<int64_t>(self.pidns)});
        if (!r.IsError()) id = cat.LastInsertId();
        return r;
    });
    LogIfFailed(e, "cannot record the freeze");
    return e.IsError() ? 0 : id;
}

void SetFreezeGuard(int64_t id, int guardPid) {
    LogIfFailed(Catalogue::Instance().Exec("UPDATE freezes SET guard_pid = ?, guard_start = ? WHERE id = ?",
                                           {int64_t(guardPid), static_cast<int64_t>(JzProcess::StartTime(guardPid)),
                                            id}),
                "cannot record the freeze guard");
}

void SetFreezeState(int64_t id, char const* state) {
    LogIfFailed(Catalogue::Instance().Exec("UPDATE freezes SET state = ? WHERE id = ?", {std::string(state), id}),
                "cannot record the freeze's state");
}

bool SetFreezeGroup(int64_t id, int group, std::string* why) {
    unsigned long long const start = JzProcess::StartTime(group);
    if (start == 0) {
        *why = "the freeze command (process " + std::to_string(group) + ") is gone";
        EvDebug::Error(nullptr, "nuvfreeze", "cannot record the freeze command: process %d is gone", group);
        return false;
    }
    // Frozen from here on, as far as anyone can tell: nothing of the freeze
    // is written once the tool may have frozen but what may wait. Only a row
    // still "freezing": one a sweep settled (or removed) is not frozen anew.
    Catalogue& cat = Catalogue::Instance();
    std::string state;
    CFzError e = cat.Transaction([&]() -> CFzError {
        std::vector<nuvsuite::CatRow> rows;
        CFzError r = cat.Query("SELECT state FROM freezes WHERE id = ?", {id}, &rows);
        if (r.IsError()) return r;
        state = rows.empty() ? std::string() : AsText(rows[0][0]);
        if (state != "freezing") return r;
        return cat.Exec("UPDATE freezes SET freeze_pgid = ?, freeze_pgid_start = ?, state = 'frozen' WHERE id = ?",
                        {int64_t(group), static_cast<int64_t>(start), id});
    });
    LogIfFailed(e, "cannot record the freeze command");
    if (e.IsError()) {
        *why = "the freeze command cannot be recorded: " + e.AsString();
        return false;
    }
    if (state != "freezing") {
        *why = state.empty() ? "its record was removed by a sweep" : "its record was settled (" + state + ")";
        return false;
    }
    return true;
}

bool FreezeRowFrozen(int64_t id) {
    std::vector<nuvsuite::CatRow> rows;
    CFzError const e = Catalogue::Instance().Query("SELECT state FROM freezes WHERE id = ?", {id}, &rows);
    LogIfFailed(e, "cannot read the freeze's state");
    return !e.IsError() && !rows.empty() && AsText(rows[0][0]) == "frozen";
}

bool SettleFreezeRow(int64_t id) {
    CFzError const e = Catalogue::Instance().Exec("UPDATE freezes SET state = 'settled' WHERE id = ?", {id});
    LogIfFailed(e, "cannot settle the freeze");
    return !e.IsError();
}

void ForgetFreezeGroup(int64_t id) {
    // Written inside the freeze: it never waits long for the catalogue (left
    // recorded, the group is told from a later one by its start and mark).
    nuvsuite::CatalogueWaitBound const bound(kThawCatalogueWaitMs);
    LogIfFailed(Catalogue::Instance().Exec("UPDATE freezes SET freeze_pgid = 0, freeze_pgid_start = 0 WHERE id = ?",
                                           {id}),
                "cannot forget the freeze command");
}

FreezeCommand FreezeCommandOf(int64_t id) {
    std::vector<nuvsuite::CatRow> rows;
    LogIfFailed(
        Catalogue::Instance().Query("SELECT freeze_pgid, freeze_pgid_start, started FROM freezes WHERE id = ?", {id},
                                    &rows),
        "cannot read the freeze command");
    FreezeCommand command;
    if (rows.empty()) return command;
    command.group = static_cast<int>(AsInt(rows[0][0]));
    command.start = static_cast<unsigned long long>(AsInt(rows[0][1]));
    if (command.start != 0) command.mark = FreezeCommandMark(id, AsInt(rows[0][2]));
    return command;
}

std::string FreezeDeviceOf(int64_t id) {
    std::vector<nuvsuite::CatRow> rows;
    LogIfFailed(Catalogue::Instance().Query("SELECT device FROM freezes WHERE id = ?", {id}, &rows),
                "cannot read the freeze's device");
    return rows.empty() ? std::string() : AsText(rows[0][0]);
}

bool DeleteFreezeRow(int64_t id) {
    CFzError const e = Catalogue::Instance().Exec("DELETE FROM freezes WHERE id = ?", {id});
    LogIfFailed(e, "cannot remove the freeze");
    return !e.IsError();
}

std::vector<FreezeRow> FreezeRows(std::string const& device) {
    std::vector<nuvsuite::CatRow> rows;
    std::string sql =
        "SELECT id, mount_point, device, pid, guard_pid, state, freeze_pgid, freeze_pgid_start, started, limit_seconds, "
        "boot_id, started_boot, pid_start, pid_ns, guard_start FROM freezes";
    std::vector<nuvsuite::CatValue> params;
    if (!device.empty()) {
        sql += " WHERE device = ?";
        params.push_back(device);
    }
    LogIfFailed(Catalogue::Instance().Query(sql + " ORDER BY id", params, &rows), "cannot read the freezes");
    std::vector<FreezeRow> out;
    for (auto const& r : rows) {
        FreezeRow f;
        f.id = AsInt(r[0]);
        f.mountPoint = AsText(r[1]);
        f.device = AsText(r[2]);
        f.pid = static_cast<int>(AsInt(r[3]));
        f.guardPid = static_cast<int>(AsInt(r[4]));
        f.state = AsText(r[5]);
        f.command.group = static_cast<int>(AsInt(r[6]));
        f.command.start = static_cast<unsigned long long>(AsInt(r[7]));
        f.startedMs = AsInt(r[8]);
        f.limitSeconds = static_cast<int>(AsInt(r[9]));
        f.bootId = AsText(r[10]);
        f.startedBootMs = AsInt(r[11]);
        f.creator = JzProcess::Owner{f.pid, static_cast<unsigned long long>(AsInt(r[12])),
                                     static_cast<unsigned long long>(AsInt(r[13]))};
        f.guard = JzProcess::Owner{f.guardPid, static_cast<unsigned long long>(AsInt(r[14])), f.creator.pidns};
        if (f.command.start != 0) f.command.mark = FreezeCommandMark(f.id, f.startedMs);
        out.push_back(f);
    }
    return out;
}

bool FreezeRowExists(int64_t id) {
    std::vector<nuvsuite::CatRow> rows;
    CFzError e = Catalogue::Instance().Query("SELECT id FROM freezes WHERE id = ?", {id}, &rows);
    return e.IsError() || !rows.empty();
}

int RunFreezeTool(char const* mode, std::string const& mountPoint, std::string* error,
                  std::function<bool(int group)> const& started, std::string const& mark, int timeoutSeconds) {
    // The answer that a file system is not frozen is told by its text: the
    // tool's exit status is the same for every failure.
    std::vector<std::string> environment{"LC_ALL=C"};
    std::string output;
    if (started) {
        if (!mark.empty()) environment.push_back(mark);
        return JzProcess::system({kFreezeTool, mode, mountPoint}, &output, error, started, environment,
                                 timeoutSeconds);
    }
    return JzProcess::system({kFreezeTool, mode, mountPoint}, &output, error, kThawToolSeconds, false, environment);
}

bool NotFrozenAnswer(int rc, std::string const& error) {
    return rc != 0 && error.find("Invalid argument") != std::string::npos;
}

std::string DeviceKey(std::string const& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return "path:" + path;
    return std::to_string(major(st.st_dev)) + ":" + std::to_string(minor(st.st_dev));
}

ThawSeen ThawFreeze(std::string const& mountPoint, std::string const& device, FreezeCommand const& command,
                    int waitMs, bool kill, std::string* error, int* status,
                    std::function<bool(std::string* why)> const& mayThaw) {
    // Another process may hold the catalogue's write lock: the tool runs
    // first, its journal rows are written after it, and nothing waits long.
    nuvsuite::CatalogueWaitBound const bound(kThawCatalogueWaitMs);
    nuvsuite::JournalBatch const journal;
    error->clear();
    if (status != nullptr) *status = 0;
    auto const runs = [&command] { return JzProcess::GroupAlive(command.group, command.start, command.mark); };
    bool killed = false;
    for (int waited = 0; runs(); waited += 10) {
        // A stopped command does not end by itself: with `kill` it is not waited for.
        if (kill && !killed && waited % 200 == 0 &&
            JzProcess::GroupStopped(command.group, command.start, command.mark))
            waited = waitMs;
        if (waited >= waitMs) {
            if (!kill || killed) {
                *error = "the freeze command (process group " + std::to_string(command.group) + ") still runs";
                return ThawSeen::Failed;
            }
            // A stopped program ends too: SIGKILL needs no continuing.
            EvDebug::DebugLvl(nullptr, -1, "nuvfreeze", "ending the freeze command of [%s] (process group %d)",
                              mountPoint.c_str(), command.group);
            (void)JzProcess::KillGroup(command.group, command.start, command.mark);
            killed = true;
            waited = 0;
            waitMs = 2000;  // until the kernel has ended every program of it
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (mayThaw && !mayThaw(error)) return ThawSeen::Failed;
    // A row of a path that could not be looked at names no device: the path alone.
    bool const byDevice = IsDeviceNumber(device);
    if (!byDevice || DeviceKey(mountPoint) == device) {
        int const rc = RunFreezeTool("-u", mountPoint, error);
        if (status != nullptr) *status = rc;
        if (rc == 0) return ThawSeen::Thawed;
        if (!NotFrozenAnswer(rc, *error)) return ThawSeen::Failed;
        // "Not frozen" counts only when the path still names the device.
        if (!byDevice || DeviceKey(mountPoint) == device) return ThawSeen::NotFrozen;
    }
    std::string output, why;
    int const rc = JzProcess::system({GuardProgramPath(), "--thaw-device", device}, &output, &why, 0, false,
                                     {"LC_ALL=C"});
    while (!why.empty() && (why.back() == '\n' || why.back() == ' ')) why.pop_back();
    if (status != nullptr) *status = rc;
    if (rc == 0) return ThawSeen::Thawed;
    if (rc == 4 || NotFrozenAnswer(rc, why)) {
        *error = why;
        return ThawSeen::NotFrozen;
    }
    *error = "[" + mountPoint + "] no longer names the file system of device " + device +
             " and that device cannot be reached (" + why + "): the volume is left frozen";
    return ThawSeen::Failed;
}

std::string FreezeMutexName(std::string const& device) { return "freeze-" + device; }

JzNamedMutex::Scope FreezeMutexScope(std::string const& device) {
    return IsDeviceNumber(device) ? JzNamedMutex::Scope::Machine : JzNamedMutex::Scope::StateRoot;
}

bool NoOtherFreezeOf(std::string const& device, int64_t id, std::string* why) {
    std::string const bootId = BootId();
    for (FreezeRow const& other : FreezeRows(device)) {
        if (other.id == id || FromAnEarlierBoot(other, bootId) ||
            FreezeAgeMs(other, bootId) > int64_t(other.limitSeconds) * 1000)
            continue;
        if (CreatorState(other) == JzProcess::OwnerState::Gone) continue;
        *why = "another freeze of the device (by process " + std::to_string(other.pid) + ") is within its time limit";
        return false;
    }
    return true;
}

bool HolderIs(JzNamedMutex::Holder const& holder, JzProcess::Owner const& owner) {
    if (holder.pid <= 0 || holder.pid != owner.pid) return false;
    bool const sameStart = holder.start == 0 || owner.start == 0 || holder.start == owner.start;
    bool const sameNamespace = holder.pidns == 0 || owner.pidns == 0 || holder.pidns == owner.pidns;
    return sameStart && sameNamespace;
}

bool HeldByItsCreator(JzNamedMutex& mutex, JzProcess::Owner const& creator) {
    if (mutex.isLocked() || creator.pid <= 0) return false;
    JzNamedMutex::Holder const holder = mutex.holder();
    // The holder as it wrote itself, and still the process that runs under its number.
    return HolderIs(holder, creator) &&
           JzProcess::Judge({holder.pid, holder.start, holder.pidns}) != JzProcess::OwnerState::Gone;
}

bool MayThawWithoutTheLock(JzNamedMutex& mutex, std::string const& device, int64_t row,
                           JzProcess::Owner const& creator, std::string* why) {
    if (FreezeMutexScope(device) == JzNamedMutex::Scope::Machine && !HeldByItsCreator(mutex, creator)) {
        // The device's lock is every state root's: its holder may freeze the
        // device now, its freeze recorded in a catalogue this process does not see.
        *why = "the device's freeze lock is held by " + mutex.holderText();
        return false;
    }
    return NoOtherFreezeOf(device, row, why);
}

std::vector<std::string> ThawDeadFreezesOf(std::string const& device, bool locked) {
    std::vector<std::string> said;
    std::string const bootId = BootId();
    for (FreezeRow const& row : FreezeRows(device)) {
        if (FromAnEarlierBoot(row, bootId)) {
            // A restart thawed it: its processes are gone and its device may
            // name another file system now. Nothing of it is touched.
            std::string line = "found the freeze of [" + row.mountPoint + "] by process " + std::to_string(row.pid) +
                               ", made before the machine restarted; nothing of it is left";
            if (!DeleteFreezeRow(row.id)) line += "; its record cannot be removed and stays";
            EvDebug::DebugLvl(nullptr, -1, "nuvfreeze::ThawDeadFreezes", "%s", line.c_str());
            said.push_back(line);
            continue;
        }
        int64_t const age = FreezeAgeMs(row, bootId);
        bool const pastLimit = age > int64_t(row.limitSeconds) * 1000;
        bool const pastGrace = age > int64_t(row.limitSeconds) * 1000 + kGuardGraceMs;
        // Its processes judged by pid, start time and pid namespace: a row of
        // another pid namespace is that namespace's sweep's to judge.
        JzProcess::OwnerState const creatorState = CreatorState(row);
        if (creatorState == JzProcess::OwnerState::Unjudged) continue;
        bool const creatorRuns = creatorState == JzProcess::OwnerState::Runs;
        auto const guardRuns = [&row] {
            return row.guardPid > 0 && JzProcess::Judge(row.guard) == JzProcess::OwnerState::Runs;
        };
        bool guardAlive = guardRuns();
        // Stopped, or bound to stop (a stop sent that a busy machine has not
        // let it act on yet): the same answer whatever the load.
        bool guardStopped = guardAlive && JzProcess::IsStopped(row.guardPid);
        // A guard at work: it runs, and has not let the time limit pass well
        // by without thawing.
        bool const guardWorks = guardAlive && !guardStopped && (!pastGrace || row.state == "expired");
        if (creatorRuns) {
            // Its guard ends it at the time limit. Without a guard at work, a
            // creator that hangs or is stopped would keep it frozen without end.
            if (!pastLimit || guardWorks) continue;
        } else if (guardWorks) {
            // Its guard thaws it on its own once it sees the end of its
            // channel; one that stops meanwhile is waited for no more.
            if (!WaitGuardEnds(row.guard, 5000)) continue;
            guardAlive = guardRuns();
            guardStopped = guardAlive && JzProcess::IsStopped(row.guardPid);
        }
        if (!FreezeRowExists(row.id)) continue;
        JzNamedMutex mutex(FreezeMutexName(row.device), FreezeMutexScope(row.device));
        // Within the limit, the holder of the device's mutex is a live freeze
        // that sweeps the row itself. Past it, the thaw waits on no lock: the
        // holder may be the stopped creator itself; another holder (of any
        // state root), or another freeze of the device within its own limit,
        // keeps it back.
        bool const held = locked || mutex.lock(0);
        if (!held && !pastLimit) continue;
        // Settled before the thaw: a freeze of it that has not started never
        // starts, and the command recorded until now is the one waited for.
        if (!SettleFreezeRow(row.id)) continue;
        FreezeCommand const command = FreezeCommandOf(row.id);
        std::string error;
        ThawSeen const seen = ThawFreeze(row.mountPoint, row.device, command, pastLimit ? 200 : 5000, true,
                                         &error, nullptr, [&](std::string* why) {
                                             return held || MayThawWithoutTheLock(mutex, row.device, row.id,
                                                                                  row.creator, why);
                                         });
        while (!error.empty() && (error.back() == '\n' || error.back() == ' ')) error.pop_back();
        std::string const guardSays = !guardAlive ? "is gone" : guardStopped ? "is stopped" : "did not thaw it";
        std::string const by = "process " + std::to_string(row.pid) +
                               (creatorRuns ? " past its time limit of " + std::to_string(row.limitSeconds) +
                                                  " seconds, whose guard " + guardSays
                                            : std::string(", which is gone"));
        std::string line;
        if (seen == ThawSeen::Thawed) {
            line = "thawed [" + row.mountPoint + "], left frozen by " + by;
        } else if (seen == ThawSeen::NotFrozen) {
            line = "found the freeze of [" + row.mountPoint + "] by " + by + "; it was not frozen any more (" +
                   error + ")";
        } else {
            line = "cannot thaw [" + row.mountPoint + "], left frozen by " + by + ": " + error +
                   "; its record stays for the next try";
        }
        if (seen != ThawSeen::Failed && !DeleteFreezeRow(row.id)) line += "; its record cannot be removed and stays";
        EvDebug::DebugLvl(nullptr, -1, "nuvfreeze::ThawDeadFreezes", "%s", line.c_str());
        said.push_back(line);
    }
    return said;
}

std::vector<std::string> ThawDeadFreezesOfOtherRoots(std::string const& device, JzNamedMutex& mutex) {
    std::vector<std::string> said;
    if (FreezeMutexScope(device) != JzNamedMutex::Scope::Machine) return said;
    // Who holds the device's lock, or held it last: a freeze of another root
    // is recorded in that root's catalogue alone, which its own sweep reads.
    JzNamedMutex::Holder const holder = mutex.isLocked() ? mutex.heldBefore() : mutex.holder();
    if (holder.pid <= 0 || holder.stateRoot.empty() || holder.stateRoot == nuvsuite::ResolvedStateRoot()) return said;
    // A root removed since keeps no freeze of the device.
    if (!FXFile::DoesFileExist(holder.stateRoot + "/catalogue.db")) return said;
    std::string output, error;
    int const rc = JzProcess::system({GuardProgramPath(), "--sweep-device", device}, &output, &error,
                                     kForeignSweepSeconds, false,
                                     {"LC_ALL=C", "JZ_SUITE_ROOT=" + holder.stateRoot});
    std::string const where = "in state root [" + holder.stateRoot + "]: ";
    for (size_t at = 0; at < output.size();) {
        size_t const end = output.find('\n', at);
        std::string const line = output.substr(at, end == std::string::npos ? std::string::npos : end - at);
        if (!line.empty()) said.push_back(where + line);
        if (end == std::string::npos) break;
        at = end + 1;
    }
    if (rc != 0) {
        while (!error.empty() && (error.back() == '\n' || error.back() == ' ')) error.pop_back();
        said.push_back(where + "cannot sweep the freezes of device " + device + " (exit status " +
                       std::to_string(rc) + (error.empty() ? "" : ": " + error) + ")");
    }
    for (size_t i = 0; i < said.size(); ++i)
        EvDebug::DebugLvl(nullptr, -1, "nuvfreeze::ThawDeadFreezes", "%s", said[i].c_str());
    return said;
}

std::vector<std::string> SweepDeviceFor(std::string const& device, JzProcess::Owner const& lockedBy) {
    // The lock counts as held when this process takes it, or when the
    // process that asked for this sweep holds it on its behalf.
    JzNamedMutex mutex(FreezeMutexName(device), FreezeMutexScope(device));
    bool const locked = mutex.lock(0) != 0 || HolderIs(mutex.holder(), lockedBy);
    return ThawDeadFreezesOf(device, locked);
}

std::vector<std::string> ThawDeadFreezes() {
    std::vector<std::string> said = ThawDeadFreezesOf("", false);
    // The devices whose freeze lock another state root holds or held last.
    std::string const prefix = FreezeMutexName("");
    for (std::string const& name : JzNamedMutex::MachineLockNames()) {
        if (name.compare(0, prefix.size(), prefix) != 0) continue;
        std::string const device = name.substr(prefix.size());
        if (FreezeMutexScope(device) != JzNamedMutex::Scope::Machine) continue;
        JzNamedMutex mutex(name, JzNamedMutex::Scope::Machine);
        for (std::string& line : ThawDeadFreezesOfOtherRoots(device, mutex)) said.push_back(std::move(line));
    }
    return said;
}

}  // namespace nuvfreeze
