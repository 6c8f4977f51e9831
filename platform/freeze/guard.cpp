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
// longer: without it the thaw goes on unless another freeze of the device is
// within its limit. The row in the catalogue goes only then; a guard that
// gives up leaves it, state "thaw failed", for the sweep of the next command.
#include "nuvdbsnap/platform/freeze/freeze_guard.h"

#include "freeze_rows.h"

#include "nuvdbsnap/platform/base/log.h"
#include "nuvdbsnap/platform/base/named_mutex.h"
#include "nuvdbsnap/platform/suite/catalogue.h"

#include <cerrno>
#include <algorithm>
#include <chrono>
#include <cstring>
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

// One thaw; true when the file system is seen thawed. `kill`: the time limit
// has passed, a freeze command that still runs is ended. `device` (when set):
// the device's mutex is not held, so another freeze of it must not be in force.
bool ThawOnce(std::string const& mountPoint, int64_t row, int owner, char const* why, bool kill,
              std::string const& device = "") {
    // A sweep that found this guard stopped or hung thawed and removed the row
    // (this guard may have been continued since): the device may be another
    // create's by now.
    if (!FreezeRowExists(row)) {
        EvDebug::DebugLvl(nullptr, -1, kTag, "%s [%s] of process %d: its record is gone, thawed by a sweep", why,
                          mountPoint.c_str(), owner);
        return true;
    }
    std::string error;
    ThawSeen const seen = ThawFreeze(mountPoint, FreezeCommandOf(row), kill ? 200 : 1000, kill, &error,
                                     [&device, row](std::string* whyNot) {
                                         return device.empty() || NoOtherFreezeOf(device, row, whyNot);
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

    using Clock = std::chrono::steady_clock;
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
            thawed = ThawOnce(mountPoint, row, owner, "Time limit:", true);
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
        std::string device = FreezeDeviceOf(row);
        if (device.empty()) device = "path:" + mountPoint;
        JzNamedMutex mutex(FreezeMutexName(device));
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
            thawed = ThawOnce(mountPoint, row, owner, "Left frozen:", Clock::now() >= deadline, held ? "" : device);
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

}  // namespace nuvfreeze
