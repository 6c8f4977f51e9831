// Freeze and Thaw: a guarded freeze of one file system (contract in freeze_guard.h).
#include "nuvdbsnap/platform/freeze/freeze_guard.h"

#include "freeze_rows.h"

#include "nuvdbsnap/platform/base/files.h"
#include "nuvdbsnap/platform/base/job_context.h"
#include "nuvdbsnap/platform/base/library.h"
#include "nuvdbsnap/platform/base/log.h"
#include "nuvdbsnap/platform/base/named_mutex.h"
#include "nuvdbsnap/platform/base/platform_info.h"
#include "nuvdbsnap/platform/base/process.h"
#include "nuvdbsnap/platform/base/setting_rules.h"
#include "nuvdbsnap/platform/suite/service_call.h"
#include "nuvdbsnap/platform/suite/suite.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <chrono>
#include <csignal>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace nuvfreeze {
namespace {

char const* const kTag = "nuvfreeze";

// One freeze of this process, from Freeze to Thaw.
struct Active {
    std::unique_ptr<JzNamedMutex> mutex;
    std::string device;
    int64_t row = 0;
    int channel = -1;
    int guardPid = -1;
    int limitSeconds = 0;
    std::string mountPoint;
    std::thread::id thread;
    // The freeze command, while one of its programs may still run.
    FreezeCommand command;
    // Taken before the guard starts (its time limit counts from its start):
    // past limitSeconds from here, the guard may have thawed.
    BootClock::time_point since;
    // When the guard's time limit passes (the clock every process shares, told with kReady).
    BootClock::time_point guardDeadline;
};

int64_t ElapsedMs(Active const& active) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(BootClock::now() - active.since).count();
}

std::mutex s_mutex;
std::multimap<std::string, Active> s_active;  // by mount point

// The windows this thread opened with its freezes (a journal batch and a
// catalogue wait window each), not yet closed by its thaws.
thread_local int t_windowBatches = 0;

// Closes, at the end of a thaw of this thread's freeze (after the call's own
// batch), the window its freeze opened: its wait for the catalogue ends, and
// its journal rows are written then.
class WindowBatchEnd {
public:
    explicit WindowBatchEnd(bool ofThisThread) : m_close(ofThisThread && t_windowBatches > 0) {}
    ~WindowBatchEnd() {
        if (!m_close) return;
        --t_windowBatches;
        nuvsuite::CloseCatalogueWaitWindow();
        nuvsuite::CloseJournalBatch();
    }
    WindowBatchEnd(WindowBatchEnd const&) = delete;
    WindowBatchEnd& operator=(WindowBatchEnd const&) = delete;

private:
    bool m_close;
};

bool Fail(Failure* failure, int code, std::string const& text) {
    if (failure != nullptr) {
        failure->code = code;
        failure->text = text;
    }
    EvDebug::DebugLvl(nullptr, -1, kTag, "%s", text.c_str());
    return false;
}

// A guard that is gone must not end this process with SIGPIPE.
void Send(int channel, char byte) {
    while (::send(channel, &byte, 1, MSG_NOSIGNAL) < 0 && errno == EINTR) {
    }
}

// `size` bytes that follow at once (within a second); false without them.
bool ReceiveExact(int channel, void* data, size_t size) {
    char* at = static_cast<char*>(data);
    while (size > 0) {
        struct pollfd pfd = {channel, POLLIN, 0};
        int const r = ::poll(&pfd, 1, 1000);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) return false;
        ssize_t const n = ::read(channel, at, size);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        at += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

// One byte from the channel within `ms`; 0 on time-out, end of file or error.
char Receive(int channel, int ms) {
    struct pollfd pfd = {channel, POLLIN, 0};
    int r;
    while ((r = ::poll(&pfd, 1, ms)) < 0 && errno == EINTR) {
    }
    if (r <= 0) return 0;
    char byte = 0;
    ssize_t n;
    while ((n = ::read(channel, &byte, 1)) < 0 && errno == EINTR) {
    }
    return n == 1 ? byte : 0;
}

// Guards that were still thawing when their freezer stopped waiting for them:
// reaped by a later freeze.
std::vector<int> s_detached;

void ReapDetachedGuards() {
    std::lock_guard<std::mutex> lock(s_mutex);
    for (auto it = s_detached.begin(); it != s_detached.end();)
        it = JzProcess::wait(*it, 0, false) == -2 ? it + 1 : s_detached.erase(it);
}

// How long a freezer waits for a guard that thaws on its own.
constexpr int kGuardThawWaitMs = 5000;
// How long a freezer waits for its guard's answer, and for a guard told to
// stand down to end (a stopped or hung guard is then killed: the file system
// is seen thawed and this process removes the row itself).
constexpr int kGuardAnswerWaitMs = 3000;

// How long a freezer whose guard is gone waits for its freeze command to end
// before it kills it and thaws.
constexpr int kOwnThawCommandWaitMs = 1000;

// Ends the freeze's guard. `seenThawed`: the file system is seen thawed (or was
// never frozen): the guard stands down and the row goes. Otherwise the end of
// the channel leaves the thaw to the guard, which keeps the row until it sees
// the file system thawed; the device's mutex is let go first, as the guard
// takes it for that thaw. A guard that is gone (or stopped) thaws nothing:
// this process then thaws itself first, on the recorded device, the device's
// mutex still held (its freeze command waited for a second, then killed), and
// the guard is left the thaw only when that fails. What became of the thaw
// is in *who: "" when the file system was seen thawed already, else who thaws.
void Release(Active& active, bool seenThawed, std::string* who = nullptr) {
    if (who != nullptr) who->clear();
    if (!seenThawed && active.guardPid > 0 &&
        (JzProcess::wait(active.guardPid, 0, false) != -2 || JzProcess::IsStopped(active.guardPid))) {
        if (!JzProcess::IsAlive(active.guardPid)) active.guardPid = -1;  // reaped
        std::string error;
        ThawSeen const seen =
            ThawFreeze(active.mountPoint, active.device, active.command, kOwnThawCommandWaitMs, true, &error);
        while (!error.empty() && (error.back() == '\n' || error.back() == ' ')) error.pop_back();
        seenThawed = seen != ThawSeen::Failed;
        std::string const said = seen == ThawSeen::Thawed      ? "thawed it"
                                 : seen == ThawSeen::NotFrozen ? "found it not frozen"
                                                               : "could not thaw it: " + error;
        EvDebug::DebugLvl(nullptr, -1, kTag, "the freeze guard of [%s] is gone or stopped: this process %s",
                          active.mountPoint.c_str(), said.c_str());
        if (who != nullptr) *who = seenThawed ? "its guard is gone: this process " + said : said;
    } else if (!seenThawed && who != nullptr) {
        *who = "its guard thaws the file system";
    }
    if (active.channel >= 0) {
        if (seenThawed) Send(active.channel, kDone);
        ::close(active.channel);
        active.channel = -1;
    }
    if (!seenThawed && active.mutex) (void)active.mutex->unlock();
    if (active.guardPid > 0) {
        int ended = JzProcess::wait(active.guardPid, seenThawed ? kGuardAnswerWaitMs : kGuardThawWaitMs, false);
        if (ended == -2 && seenThawed) ended = JzProcess::wait(active.guardPid, kGuardAnswerWaitMs, true);
        if (ended == -2) {
            std::lock_guard<std::mutex> lock(s_mutex);
            s_detached.push_back(active.guardPid);
        }
    }
    active.guardPid = -1;
    if (seenThawed && active.row > 0) DeleteFreezeRow(active.row);
    active.row = 0;
    if (active.mutex) (void)active.mutex->unlock();
}

// Starts the guard with its end of a socket pair as its descriptor 3; ours
// (close-on-exec) stays in active->channel.
bool StartGuard(std::string const& mountPoint, Active* active, std::string* error) {
    int pair[2] = {-1, -1};
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) {
        *error = std::string("socketpair: ") + std::strerror(errno);
        return false;
    }
    int const rc = JzProcess::spawn({GuardProgramPath(), mountPoint, std::to_string(active->limitSeconds),
                                     std::to_string(active->row), std::to_string(::getpid())},
                                    pair[1], &active->guardPid, error);
    int const err = errno;
    ::close(pair[1]);
    if (rc != 0) {
        ::close(pair[0]);
        active->guardPid = -1;
        errno = err;
        return false;
    }
    active->channel = pair[0];
    return true;
}

std::string ToolFailure(char const* what, std::string const& mountPoint, int rc, std::string const& error) {
    std::string text = std::string(what) + " [" + mountPoint + "] failed";
    text += error.empty() ? " with exit status " + std::to_string(rc) : ": " + error;
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
    return text;
}

// The thaw of a freeze of `device` ("major:minor") when its tool cannot start.
ThawSeen ThawWithoutTool(std::string const& mountPoint, std::string const& device, std::string* error) {
    unsigned maj = 0, min = 0;
    char end = 0;
    if (std::sscanf(device.c_str(), "%u:%u%c", &maj, &min, &end) != 2) return ThawSeen::Failed;
    int const err = ThawFileSystemAt(mountPoint, makedev(maj, min));
    if (err == 0) return ThawSeen::Thawed;
    if (err == EINVAL) return ThawSeen::NotFrozen;
    *error += "; nor could it be thawed without it: " + std::string(std::strerror(err));
    return ThawSeen::Failed;
}

bool Faulted(char const* call, std::string const& mountPoint, Failure* failure) {
    nuvsuite::CallFault fault;
    if (nuvsuite::EnterCall("freeze", call, mountPoint, &fault)) return false;
    Fail(failure, fault.code, fault.text);
    return true;
}

}  // namespace

int FreezeTimeLimitSeconds() {
    JZPlatformInfo settings;
    settings.setFocus(JZPI_Focus::getFocus());
    std::string stored;
    if (settings.getString("FileSystemAgent", "nFreezeTimeLimit", &stored) == 0) return kDefaultTimeLimitSeconds;
    // The stored value is taken by the rule that setting it obeys (a value
    // written into the settings file by hand may break it).
    std::string why;
    if (!nuvbase::CheckSettingValue("FileSystemAgent", "nFreezeTimeLimit", stored, &why)) {
        g_ptrLogWriter->WriteText(-1, "nuvfreeze::FreezeTimeLimitSeconds", nuvbase::ProcessJobId(),
                                  "unusable " + why + "; the limit is " + std::to_string(kDefaultTimeLimitSeconds) +
                                      " seconds");
        return kDefaultTimeLimitSeconds;
    }
    return std::stoi(stored);
}

std::string GuardProgramPath() {
    std::string dir = CFzLibrary::DirectoryOf(reinterpret_cast<void const*>(&GuardProgramPath));
    return (dir.empty() ? std::string(".") : dir) + "/nuvdbsnap/jzfreezeguard";
}

bool Freeze(std::string const& mountPoint, Failure* failure) {
    if (Faulted("nuvfreeze::Freeze", mountPoint, failure)) return false;
    std::string const held = nuvsuite::SuiteStateOn(mountPoint);
    if (!held.empty())
        return Fail(failure, EDEADLK,
                    "the file system of [" + mountPoint + "] also holds " + held +
                        "; freezing it would stop the suite itself: keep the suite's state off the database's volumes");

    ReapDetachedGuards();
    Active active;
    active.mountPoint = mountPoint;
    active.device = DeviceKey(mountPoint);
    active.thread = std::this_thread::get_id();
    // A second mount point of a file system this thread froze already: its
    // device's mutex is held (the tool itself then tells whether it can be frozen twice).
    bool mutexHeld = false;
    {
        std::lock_guard<std::mutex> lock(s_mutex);
        for (auto const& [frozenAt, other] : s_active) {
            if (other.thread != active.thread) continue;  // another thread's: wait for the mutex
            if (frozenAt == mountPoint)
                return Fail(failure, EBUSY, "[" + mountPoint + "] is already frozen by this create");
            if (other.device == active.device) mutexHeld = true;
        }
    }
    active.limitSeconds = FreezeTimeLimitSeconds();
    if (!mutexHeld) {
        active.mutex.reset(new JzNamedMutex(FreezeMutexName(active.device), FreezeMutexScope(active.device)));
        // Waited for in turns: between them, a freeze of another state root
        // that holds the lock (its creator stopped or hung past its limit,
        // its guard stopped or gone) is swept by that root's sweep.
        auto const lockUntil = BootClock::now() + std::chrono::seconds(active.limitSeconds + 60);
        int turnMs = 1000;
        bool locked = active.mutex->lock(0) != 0;
        while (!locked && errno == EWOULDBLOCK) {
            (void)ThawDeadFreezesOfOtherRoots(active.device, *active.mutex);
            int64_t const leftMs =
                std::chrono::duration_cast<std::chrono::milliseconds>(lockUntil - BootClock::now()).count();
            if (leftMs <= 0) {
                errno = EWOULDBLOCK;
                break;
            }
            locked = active.mutex->lock(static_cast<unsigned long>(std::min<int64_t>(leftMs, turnMs))) != 0;
            turnMs = std::min(turnMs * 2, 8000);
        }
        if (!locked) {
            int const err = errno;
            if (err != EWOULDBLOCK)
                return Fail(failure, err,
                            "cannot take the freeze lock of the file system of [" + mountPoint + "]: " +
                                (active.mutex->failure().empty()
                                     ? active.mutex->lockFilePath() + ": " + std::strerror(err)
                                     : active.mutex->failure()));
            return Fail(failure, EBUSY,
                        "another freeze of the file system of [" + mountPoint + "] lasted longer than " +
                            std::to_string(active.limitSeconds + 60) + " seconds (its lock is held by " +
                            active.mutex->holderText() + ")");
        }
        (void)ThawDeadFreezesOf(active.device, true);
        // A freeze of the device that another state root recorded (the lock's
        // last holder's) and nothing else ends: thawed by that root's sweep.
        (void)ThawDeadFreezesOfOtherRoots(active.device, *active.mutex);
    }

    active.since = BootClock::now();
    int64_t startedMs = 0;
    active.row = InsertFreezeRow(mountPoint, active.device, active.limitSeconds, &startedMs);
    if (active.row <= 0) {
        Release(active, true);
        return Fail(failure, EIO, "cannot record the freeze of [" + mountPoint + "] in the catalogue");
    }
    HoldWhereFaulted("freeze-record", mountPoint);  // a test's hold: recorded, the guard not yet started
    std::string error;
    if (!StartGuard(mountPoint, &active, &error)) {
        int const err = errno;
        Release(active, true);
        return Fail(failure, err != 0 ? err : EIO, "cannot start the freeze guard for [" + mountPoint + "]: " + error);
    }
    SetFreezeGuard(active.row, active.guardPid);
    int64_t guardSince = 0;
    if (Receive(active.channel, 10000) != kReady || !ReceiveExact(active.channel, &guardSince, sizeof guardSince)) {
        ::kill(active.guardPid, SIGKILL);
        Release(active, true);
        return Fail(failure, EIO, "the freeze guard for [" + mountPoint + "] did not start");
    }

    active.guardDeadline =
        BootClock::time_point(std::chrono::nanoseconds(guardSince)) + std::chrono::seconds(active.limitSeconds);
    // The limit counts from the freeze's record (as a sweep counts it), or
    // from the guard's start where that comes first: a process stopped or
    // held between the two is late by the whole of it.
    BootClock::time_point const deadline =
        std::min(active.guardDeadline, active.since + std::chrono::seconds(active.limitSeconds));
    auto const beforeTheGuardsLimit = [deadline] { return BootClock::now() < deadline; };

    // The tool runs in a process group of its own, recorded before it may run:
    // should this process die at any moment, the guard (or, with the guard gone
    // too, the next sweep) waits for every program of it to end before it thaws.
    // Its programs carry the command's mark, by which no other group of the
    // same number is ever taken for it. A tool still running (stopped, hung)
    // when the time limit passes is killed with its group.
    int group = 0;
    std::string const mark = FreezeCommandMark(active.row, startedMs);
    int64_t const leftMs = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - BootClock::now()).count();
    std::string notRecorded;
    int const rc = RunFreezeTool(
        "-f", mountPoint, &error,
        [&active, &group, &mark, &beforeTheGuardsLimit, &notRecorded](int pid) {
            group = pid;
            active.command = FreezeCommand{pid, JzProcess::StartTime(pid), mark};
            // Recorded first: a thaw of the guard at its limit from here on
            // waits for (or ends) the tool. Stopped or held until that limit
            // passed, or its record settled by a sweep meanwhile, this
            // process is too late to freeze.
            return SetFreezeGroup(active.row, pid, &notRecorded) && beforeTheGuardsLimit();
        },
        mark, static_cast<int>(std::max<int64_t>(1, (leftMs + 999) / 1000)));
    bool const cancelled = rc == -1 && errno == ECANCELED;
    // From here on the volume may be frozen: until this thread thaws it, its
    // statements wait for another process's write of the catalogue
    // kWindowCatalogueWaitMs in all. Inside the window no write (of the
    // freeze, of the create's snapshot, a callback's, a fault's use) may keep
    // the volume frozen for long; held longer, the write fails, and with it
    // the create, which thaws at once.
    nuvsuite::OpenCatalogueWaitWindow(kWindowCatalogueWaitMs);
    // Waited for, the command is forgotten once no program of it runs: its
    // number may soon lead an unrelated group, which no thaw must wait for.
    if (group > 0 && !JzProcess::GroupAlive(group, 0, mark)) {
        ForgetFreezeGroup(active.row);
        active.command = FreezeCommand();
    }
    // Frozen only now: the guard's limit passed while the tool ran (its thaw
    // may have come first), or a sweep settled the record meanwhile (it may
    // have thawed before the tool froze). No such freeze is kept: this
    // process thaws it (it holds the device's lock) and the freeze fails.
    if (rc == 0 && (BootClock::now() >= active.guardDeadline || !FreezeRowFrozen(active.row))) {
        nuvsuite::CloseCatalogueWaitWindow();
        std::string why;
        ThawSeen const seen = ThawFreeze(mountPoint, active.device, active.command, kOwnThawCommandWaitMs, true, &why);
        while (!why.empty() && (why.back() == '\n' || why.back() == ' ')) why.pop_back();
        Release(active, seen != ThawSeen::Failed);
        return Fail(failure, ETIMEDOUT,
                    "the freeze of [" + mountPoint + "] took hold only after its time limit of " +
                        std::to_string(active.limitSeconds) + " seconds had passed or its record was settled: " +
                        (seen == ThawSeen::Failed ? "its thaw failed (" + why + "), left to its guard"
                                                  : std::string("thawed at once")));
    }
    if (rc != 0) {
        nuvsuite::CloseCatalogueWaitWindow();
        // Ended by a signal, the tool may have left a program of its own
        // that still freezes: the guard waits for it and thaws (this process
        // does, when its guard is gone). Otherwise the tool refused, and
        // nothing of this freeze is frozen.
        std::string thawedBy;
        Release(active, rc < 128, &thawedBy);
        if (cancelled && group > 0 && !notRecorded.empty())
            return Fail(failure, ETIMEDOUT,
                        "the freeze of [" + mountPoint + "] cannot start: " + notRecorded +
                            " (its time limit of " + std::to_string(active.limitSeconds) +
                            " seconds passed before the freeze tool could run)");
        if (cancelled && group > 0 && !beforeTheGuardsLimit())
            return Fail(failure, ETIMEDOUT,
                        "the time limit of " + std::to_string(active.limitSeconds) + " seconds for [" + mountPoint +
                            "] passed before the freeze tool could run");
        if (rc == 128 + SIGKILL && !beforeTheGuardsLimit())
            return Fail(failure, ETIMEDOUT,
                        "the freeze tool did not end within the time limit of " +
                            std::to_string(active.limitSeconds) + " seconds for [" + mountPoint +
                            "] and was ended; " + thawedBy);
        return Fail(failure, rc, ToolFailure("freeze of", mountPoint, rc, error));
    }
    {
        std::lock_guard<std::mutex> lock(s_mutex);
        s_active.emplace(mountPoint, std::move(active));
    }
    // Until this thread thaws, its journal rows wait in a batch, written once
    // the thaw is done (and its wait window stays open).
    nuvsuite::OpenJournalBatch();
    ++t_windowBatches;
    HoldWhereFaulted("freeze", mountPoint);  // a test's hold inside the freeze window
    return true;
}

bool FrozenByThisThread(std::string const& mountPoint) {
    std::lock_guard<std::mutex> lock(s_mutex);
    for (auto it = s_active.lower_bound(mountPoint); it != s_active.upper_bound(mountPoint); ++it)
        if (it->second.thread == std::this_thread::get_id()) return true;
    return false;
}

bool ThisThreadFreezes() {
    std::lock_guard<std::mutex> lock(s_mutex);
    for (auto const& active : s_active)
        if (active.second.thread == std::this_thread::get_id()) return true;
    return false;
}

namespace {

bool ThawOne(std::string const& mountPoint, Failure* failure) {
    // The thaw's statements keep their own bound (kThawCatalogueWaitMs each),
    // whatever the window of this thread's freezes has spent.
    nuvsuite::CatalogueWaitWindowAside const aside;
    Active active;
    bool guarded = false;
    {
        std::lock_guard<std::mutex> lock(s_mutex);
        auto found = s_active.end();
        for (auto it = s_active.lower_bound(mountPoint); it != s_active.upper_bound(mountPoint); ++it)
            if (it->second.thread == std::this_thread::get_id() || found == s_active.end()) found = it;
        if (found != s_active.end()) {
            active = std::move(found->second);
            s_active.erase(found);
            guarded = true;
        }
    }
    // The thaw comes first: the journal rows of this call, and those of the
    // window this thread's freeze opened, are written after it (another
    // process may hold the catalogue's write lock).
    WindowBatchEnd const windowEnd(guarded && active.thread == std::this_thread::get_id());
    nuvsuite::JournalBatch const journal;
    if (Faulted("nuvfreeze::Thaw", mountPoint, failure)) {
        if (guarded) Release(active, false);  // the guard thaws on the end of its channel
        return false;
    }
    std::string error;
    if (!guarded) {
        int const rc = RunFreezeTool("-u", mountPoint, &error);
        return rc == 0 || Fail(failure, rc, ToolFailure("thaw of", mountPoint, rc, error));
    }
    Send(active.channel, kThawing);
    char const answer = Receive(active.channel, kGuardAnswerWaitMs);
    if (answer == kExpired) {
        Release(active, false);
        return Fail(failure, ETIMEDOUT,
                    "the freeze of [" + mountPoint + "] outlived its time limit of " +
                        std::to_string(active.limitSeconds) + " seconds and was thawed by its guard");
    }
    // No answer: the guard is gone, stopped or hung. This process thaws, and
    // its own clock tells whether the time limit passed (then a sweep may have
    // thawed in the meantime: the freeze did not hold for the whole window).
    bool const lapsed = answer != kYouThaw && ElapsedMs(active) > int64_t(active.limitSeconds) * 1000;
    // Seen on the recorded device only (the mount point may name another file
    // system by now). A failed thaw is left to the guard, which tries until it
    // sees the file system thawed.
    int rc = 0;
    ThawSeen seen = ThawFreeze(mountPoint, active.device, FreezeCommand(), 0, false, &error, &rc);
    // The tool could not start (no process or descriptor left to this process
    // or its cgroup): thawed from here, on the recorded device.
    if (seen == ThawSeen::Failed && rc == -1) seen = ThawWithoutTool(mountPoint, active.device, &error);
    Release(active, seen != ThawSeen::Failed);
    if (lapsed)
        return Fail(failure, ETIMEDOUT,
                    "the freeze of [" + mountPoint + "] outlived its time limit of " +
                        std::to_string(active.limitSeconds) + " seconds; its guard did not answer");
    return seen == ThawSeen::Thawed || Fail(failure, rc != 0 ? rc : EIO, ToolFailure("thaw of", mountPoint, rc, error));
}

}  // namespace

bool Thaw(std::string const& mountPoint, Failure* failure) { return ThawOne(mountPoint, failure); }

}  // namespace nuvfreeze
