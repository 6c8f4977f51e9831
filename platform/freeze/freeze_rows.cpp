// Catalogue rows of the freezes and the sweep of freezes left by dead processes.
//   freezes  one row per freeze until its file system is seen thawed: mount
//            point, device ("major:minor"), the freezing process, its guard,
//            state, start (ms), time limit (s), process group of the freeze
//            command and the start time of its leader
#include "freeze_rows.h"

#include "nuvdbsnap/platform/base/log.h"
#include "nuvdbsnap/platform/base/named_mutex.h"
#include "nuvdbsnap/platform/base/process.h"
#include "nuvdbsnap/platform/freeze/freeze_guard.h"
#include "nuvdbsnap/platform/suite/admin.h"
#include "nuvdbsnap/platform/suite/catalogue.h"
#include "nuvdbsnap/platform/suite/suite.h"

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <csignal>
#include <thread>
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

nuvsuite::AdminTable s_freezes{"freeze", "freezes", false, "id", {{"started", nuvsuite::AdminValue::kTimeMs}}};

// "major:minor", as DeviceKey gives it for a file system it could look at.
bool IsDeviceNumber(std::string const& device) {
    unsigned major = 0, minor = 0;
    char end = 0;
    return std::sscanf(device.c_str(), "%u:%u%c", &major, &minor, &end) == 2;
}

int64_t NowMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

void LogIfFailed(CFzError const& e, char const* what) {
    if (e.IsError()) EvDebug::Error(nullptr, "nuvfreeze", "%s: %s", what, e.AsString().c_str());
}

// Waits up to `ms` for a process to end.
bool WaitGone(int pid, int ms) {
    for (int waited = 0; waited < ms; waited += 20) {
        if (!JzProcess::IsAlive(pid)) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return !JzProcess::IsAlive(pid);
}

}  // namespace

std::string FreezeCommandMark(int64_t row, int64_t startedMs) {
    return "JZ_FREEZE_COMMAND=" + std::to_string(row) + "." + std::to_string(startedMs);
}

int64_t InsertFreezeRow(std::string const& mountPoint, std::string const& device, int limitSeconds,
                        int64_t* startedMs) {
    Catalogue& cat = Catalogue::Instance();
    int64_t id = 0;
    *startedMs = NowMs();
    CFzError e = cat.Transaction([&]() -> CFzError {
        CFzError r = cat.Exec(
            "INSERT INTO freezes(mount_point, device, pid, started, limit_seconds) VALUES(?, ?, ?, ?, ?)",
            {mountPoint, device, int64_t(::getpid()), *startedMs, int64_t(limitSeconds)});
        if (!r.IsError()) id = cat.LastInsertId();
        return r;
    });
    LogIfFailed(e, "cannot record the freeze");
    return e.IsError() ? 0 : id;
}

void SetFreezeGuard(int64_t id, int guardPid) {
    LogIfFailed(Catalogue::Instance().Exec("UPDATE freezes SET guard_pid = ? WHERE id = ?", {int64_t(guardPid), id}),
                "cannot record the freeze guard");
}

void SetFreezeState(int64_t id, char const* state) {
    LogIfFailed(Catalogue::Instance().Exec("UPDATE freezes SET state = ? WHERE id = ?", {std::string(state), id}),
                "cannot record the freeze's state");
}

bool SetFreezeGroup(int64_t id, int group) {
    unsigned long long const start = JzProcess::StartTime(group);
    if (start == 0) {
        EvDebug::Error(nullptr, "nuvfreeze", "cannot record the freeze command: process %d is gone", group);
        return false;
    }
    CFzError e = Catalogue::Instance().Exec("UPDATE freezes SET freeze_pgid = ?, freeze_pgid_start = ? WHERE id = ?",
                                            {int64_t(group), static_cast<int64_t>(start), id});
    LogIfFailed(e, "cannot record the freeze command");
    return !e.IsError();
}

void ForgetFreezeGroup(int64_t id) {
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
        "SELECT id, mount_point, device, pid, guard_pid, state, freeze_pgid, freeze_pgid_start, started, limit_seconds "
        "FROM freezes";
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

bool NoOtherFreezeOf(std::string const& device, int64_t id, std::string* why) {
    int64_t const now = NowMs();
    for (FreezeRow const& other : FreezeRows(device)) {
        if (other.id == id || now - other.startedMs > int64_t(other.limitSeconds) * 1000) continue;
        if (other.pid != ::getpid() && !JzProcess::IsAlive(other.pid)) continue;
        *why = "another freeze of the device (by process " + std::to_string(other.pid) + ") is within its time limit";
        return false;
    }
    return true;
}

std::vector<std::string> ThawDeadFreezesOf(std::string const& device, bool locked) {
    std::vector<std::string> said;
    for (FreezeRow const& row : FreezeRows(device)) {
        int64_t const age = NowMs() - row.startedMs;
        bool const pastLimit = age > int64_t(row.limitSeconds) * 1000;
        bool const pastGrace = age > int64_t(row.limitSeconds) * 1000 + kGuardGraceMs;
        bool const creatorRuns = row.pid == ::getpid() || JzProcess::IsAlive(row.pid);
        bool const guardAlive = row.guardPid > 0 && JzProcess::IsAlive(row.guardPid);
        bool const guardStopped = guardAlive && JzProcess::IsStopped(row.guardPid);
        // A guard at work: it runs, and has not let the time limit pass well
        // by without thawing.
        bool const guardWorks = guardAlive && !guardStopped && (!pastGrace || row.state == "expired");
        if (creatorRuns) {
            // Its guard ends it at the time limit. Without a guard at work, a
            // creator that hangs or is stopped would keep it frozen without end.
            if (!pastLimit || guardWorks) continue;
        } else if (guardWorks && !WaitGone(row.guardPid, 5000)) {
            continue;  // its guard thaws it on its own once it sees the end of its channel
        }
        if (!FreezeRowExists(row.id)) continue;
        JzNamedMutex mutex(FreezeMutexName(row.device));
        // Within the limit, the holder of the device's mutex is a live freeze
        // that sweeps the row itself. Past it, the thaw waits on no lock: the
        // holder may be the stopped creator itself, or any process; only
        // another freeze of the device within its own limit keeps it back.
        bool const held = locked || mutex.lock(0);
        if (!held && !pastLimit) continue;
        std::string error;
        ThawSeen const seen =
            ThawFreeze(row.mountPoint, row.device, row.command, pastLimit ? 200 : 5000, true, &error, nullptr,
                       [&](std::string* why) { return held || NoOtherFreezeOf(row.device, row.id, why); });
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

std::vector<std::string> ThawDeadFreezes() { return ThawDeadFreezesOf("", false); }

}  // namespace nuvfreeze
