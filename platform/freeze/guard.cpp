// The guard of one freeze (the work of the jzfreezeguard program).
//
// Ready at once; then it waits on its channel. The time limit passing first:
// thaw, and answer the freezing process's next "thawing" with "expired". End
// of file before the freezing process said the file system is seen thawed
// (that process died, gave up after a failed thaw or left the thaw to it), or
// a termination signal: take the device's mutex and thaw. Every thaw first
// waits for the freeze command's process group to end (a program of it may
// still freeze); from the time limit on, a group that still runs (a stopped
// or hung tool) is killed first. A thaw counts once the file system is seen
// thawed (the tool thawed it, or answered that it was not frozen), and a
// failed one is tried again. The device's mutex is waited for until the time
// limit (a little past it when the end of the channel comes later), never
// longer: without it the thaw goes on only while its holder is the freezing
// process itself (stopped or hung) and no other freeze of the device is
// within its limit; otherwise it waits for the mutex again. The mutex is the
// device's for every state root: a freeze of another root is never thawed. The row in the catalogue goes only then; a guard that
// gives up leaves it, state "thaw failed", for the sweep of the next command.
#include "nuvdbsnap/platform/freeze/freeze_guard.h"

#include "freeze_rows.h"

#include "nuvdbsnap/platform/base/log.h"
#include "nuvdbsnap/platform/base/named_mutex.h"
#include "nuvdbsnap/platform/base/process.h"
#include "nuvdbsnap/platform/suite/catalogue.h"
#include "nuvdbsnap/platform/suite/suite.h"

#include <cerrno>
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <chrono>
#include <csignal>
#include <poll.h>
#include <thread>
#include <unistd.h>

namespace nuvfreeze {
namespace {

char const* const kTag = "jzfreezeguard";
volatile sig_atomic_t s_stop = 0;

void OnStop(int) { s_stop = 1; }

void CatchStopSignals() {
    struct sigaction sa {};
    sa.sa_handler = OnStop;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = 0;  // no restart: poll returns at once
    for (int s : {SIGTERM, SIGINT, SIGHUP, SIGQUIT}) sigaction(s, &sa, nullptr);
    signal(SIGPIPE, SIG_IGN);
}

void Send(int channel, char byte) {
    while (::write(channel, &byte, 1) < 0 && errno == EINTR && !s_stop) {
    }
}

// One thaw of the freeze of `device` (as recorded); true when the file system
// is seen thawed. `kill`: the time limit has passed, a freeze command that
// still runs is ended. `unlocked` (when set): the device's mutex, not held:
// the thaw goes on only while its holder is the freezing process itself and
// no other freeze of the device is in force (MayThawWithoutTheLock).
bool ThawOnce(std::string const& mountPoint, std::string const& device, int64_t row, JzProcess::Owner const& creator,
              char const* why, bool kill, JzNamedMutex* unlocked = nullptr, std::string const& lockDevice = "") {
    int const owner = static_cast<int>(creator.pid);
    // A sweep that found this guard stopped or hung thawed and removed the row
    // (this guard may have been continued since): the device may be another
    // create's by now.
    if (!FreezeRowExists(row)) {
        EvDebug::DebugLvl(nullptr, -1, kTag, "%s [%s] of process %d: its record is gone, thawed by a sweep", why,
                          mountPoint.c_str(), owner);
        return true;
    }
    std::string error;
    ThawSeen const seen = ThawFreeze(mountPoint, device, FreezeCommandOf(row), kill ? 200 : 1000, kill, &error,
                                     nullptr, [&](std::string* whyNot) {
                                         return unlocked == nullptr ||
                                                MayThawWithoutTheLock(*unlocked, lockDevice, row, creator, whyNot);
                                     });
    EvDebug::DebugLvl(nullptr, -1, kTag, "%s [%s] of process %d: %s %s", why, mountPoint.c_str(), owner,
                      seen == ThawSeen::Thawed      ? "thawed"
                      : seen == ThawSeen::NotFrozen ? "not frozen"
                                                    : "thaw failed",
                      error.c_str());
    return seen != ThawSeen::Failed;
}

}  // namespace

int RunGuard(int channel, std::string const& mountPoint, int limitSeconds, int64_t row, int owner) {
    CatchStopSignals();
    // The catalogue is opened before the freeze: the thaw must not wait for it.
    std::vector<nuvsuite::CatRow> ignored;
    (void)nuvsuite::Catalogue::Instance().Query("SELECT 1", {}, &ignored);
    std::string const device = FreezeDeviceOf(row);  // recorded before the guard starts
    // The freezing process, which started this guard and runs as it starts.
    JzProcess::Owner const creator{owner, JzProcess::StartTime(owner), JzProcess::PidNamespace()};

    using Clock = BootClock;
    auto const deadline = Clock::now() + std::chrono::seconds(limitSeconds);
    bool expired = false;  // the time limit passed
    bool thawed = false;   // this guard saw the file system thawed
    bool done = false;     // the freezing process saw it thawed
    {
        char ready[1 + sizeof(int64_t)] = {kReady};
        int64_t const since =
            std::chrono::duration_cast<std::chrono::nanoseconds>((deadline - std::chrono::seconds(limitSeconds))
                                                                     .time_since_epoch())
                .count();
        std::memcpy(ready + 1, &since, sizeof since);
        while (::write(channel, ready, sizeof ready) < 0 && errno == EINTR && !s_stop) {
        }
    }
    while (!s_stop) {
        int waitMs = -1;
        if (!expired) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
            waitMs = left > 0 ? static_cast<int>(left) : 0;
        } else if (!thawed) {
            waitMs = 500;  // the thaw at the time limit failed: again
        }
        struct pollfd pfd = {channel, POLLIN, 0};
        int const r = ::poll(&pfd, 1, waitMs);
        if (r < 0) {
            if (errno == EINTR) continue;
            break;
        }
        if (r == 0) {
            if (!expired) {
                EvDebug::DebugLvl(nullptr, -1, kTag, "The freeze of [%s] by process %d passed its time limit of %d seconds",
                                  mountPoint.c_str(), owner, limitSeconds);
                expired = true;
            }
            thawed = ThawOnce(mountPoint, device, row, creator, "Time limit:", true);
            // The freezing process asks for the answer soon: no long wait on the catalogue.
            nuvsuite::CatalogueWaitBound const bound(kThawCatalogueWaitMs);
            SetFreezeState(row, thawed ? "expired" : "thaw failed");
            continue;
        }
        char byte = 0;
        ssize_t const n = ::read(channel, &byte, 1);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;  // end of file: the freezing process is gone or left the thaw to this guard
        if (byte == kThawing) {
            Send(channel, expired ? kExpired : kYouThaw);
        } else if (byte == kDone) {
            done = !expired || thawed;
            break;
        }
    }
    if (!done && !thawed) {
        // The freezing process is gone or let its mutex go: the device's freezes wait for this thaw.
        // Its holder may be stopped or hung, or be any process: the mutex is
        // waited for until the time limit (at least the grace a guard is given).
        std::string const lockDevice = device.empty() ? "path:" + mountPoint : device;
        JzNamedMutex mutex(FreezeMutexName(lockDevice), FreezeMutexScope(lockDevice));
        auto const lockUntil = std::max(deadline, Clock::now()) + std::chrono::milliseconds(kGuardGraceMs);
        auto const leftMs = [](Clock::time_point until) {
            auto const ms = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
            return static_cast<unsigned long>(ms > 0 ? ms : 0);
        };
        bool held = mutex.lock(leftMs(lockUntil)) != 0;
        auto const giveUp = Clock::now() + std::chrono::seconds(std::max(limitSeconds, 60));
        int pauseMs = 100;
        for (;;) {
            if (!held) held = mutex.lock(0) != 0;
            thawed = ThawOnce(mountPoint, device, row, creator, "Left frozen:", Clock::now() >= deadline,
                              held ? nullptr : &mutex, lockDevice);
            if (thawed || Clock::now() >= giveUp) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(pauseMs));
            pauseMs = std::min(pauseMs * 2, 1000);
        }
    }
    if (done || thawed) {
        DeleteFreezeRow(row);
    } else {
        SetFreezeState(row, "thaw failed");
    }
    return 0;
}

int RunDeviceSweep(std::string const& device) {
    pid_t const parent = ::getppid();
    JzProcess::Owner const asker{parent, JzProcess::StartTime(parent), JzProcess::PidNamespace()};
    for (std::string const& line : SweepDeviceFor(device, asker)) std::printf("%s\n", line.c_str());
    return std::fflush(stdout) == 0 ? 0 : 1;
}

int RunDeviceThaw(std::string const& device) {
    // Nothing of this thaw waits long on the catalogue; its journal rows come after it.
    nuvsuite::CatalogueWaitBound const bound(kThawCatalogueWaitMs);
    nuvsuite::JournalBatch const journal;
    auto fail = [](std::string const& text) {
        std::fprintf(stderr, "%s\n", text.c_str());
        return 3;
    };
    unsigned major = 0, minor = 0;
    char end = 0;
    if (std::sscanf(device.c_str(), "%u:%u%c", &major, &minor, &end) != 2) return fail("no device number: " + device);
    // The device's node, as the kernel names it.
    std::string name;
    {
        std::ifstream uevent("/sys/dev/block/" + device + "/uevent");
        for (std::string line; std::getline(uevent, line);)
            if (line.compare(0, 8, "DEVNAME=") == 0) name = line.substr(8);
    }
    // A device of no size (a loop device detached once nothing mounted it)
    // holds no file system: nothing of the freeze is left.
    {
        std::ifstream size("/sys/dev/block/" + device + "/size");
        long long sectors = -1;
        if (!(size >> sectors) || sectors == 0) {
            std::fprintf(stderr, "device %s holds no file system any more\n", device.c_str());
            return 4;
        }
    }
    std::string const node = "/dev/" + name;
    struct stat st {};
    if (name.empty() || ::stat(node.c_str(), &st) != 0 || !S_ISBLK(st.st_mode) ||
        st.st_rdev != makedev(major, minor))
        return fail("no block device of number " + device);
    // A mount namespace of its own: the mount is seen by no one else and goes
    // with this process, whatever ends it.
    if (::unshare(CLONE_NEWNS) != 0) return fail(std::string("unshare: ") + std::strerror(errno));
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
        return fail(std::string("private mounts: ") + std::strerror(errno));
    std::string dir = nuvsuite::StatePath("temp") + "/thaw-XXXXXX";
    if (::mkdtemp(&dir[0]) == nullptr) return fail("cannot make a mount point in temp/: " + std::string(std::strerror(errno)));
    // Read-only without log recovery where nothing else mounts the device
    // (then it is not frozen); a file system mounted writable elsewhere
    // refuses that, and is joined as it is (nothing is written by the mount).
    unsigned long const flags = MS_NOSUID | MS_NODEV | MS_NOEXEC;
    int rc = 3;
    std::string error;
    if (::mount(node.c_str(), dir.c_str(), "xfs", flags | MS_RDONLY, "norecovery") == 0 ||
        (errno == EBUSY && ::mount(node.c_str(), dir.c_str(), "xfs", flags, nullptr) == 0)) {
        rc = RunFreezeTool("-u", dir, &error);
        (void)::umount2(dir.c_str(), MNT_DETACH);
    } else {
        error = "mount of " + node + ": " + std::strerror(errno);
    }
    (void)::rmdir(dir.c_str());
    while (!error.empty() && (error.back() == '\n' || error.back() == ' ')) error.pop_back();
    if (!error.empty()) std::fprintf(stderr, "%s\n", error.c_str());
    return rc;
}

}  // namespace nuvfreeze
