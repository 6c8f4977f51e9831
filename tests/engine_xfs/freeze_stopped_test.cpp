// The time limit of a freeze holds on a real XFS loop volume whatever else is
// stopped or dead: the creator stopped in its freeze with its guard killed, the
// guard stopped, the freeze tool stopped once it froze (with or without its
// creator and guard). A writer on the volume measures how long it stays
// frozen; suite commands (the sweep) run every 300 ms as an operator's would
// (or none: then the guard, or the creator that finds its guard gone, thaws).
#include "tests/engine_xfs/xfs_fixture.h"

#include "nuvdbsnap/platform/base/process.h"
#include "nuvdbsnap/platform/freeze/freeze_guard.h"

#include <chrono>
#include <csignal>
#include <thread>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>

using namespace nuvenginetest;

namespace {

// Waits for the process's state in /proc: `state`, or gone (0). The test acts
// once the process is what it was made to be, never after a time.
bool WaitForState(int pid, char state) {
    for (;;) {
        JzProcess::Stat stat;
        if (!JzProcess::ReadStat(pid, &stat)) return state == 0;
        if (stat.state == state || (state == 0 && (stat.state == 'Z' || stat.state == 'X'))) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

int64_t NowMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// A child that rewrites a file on the volume every 5 ms and records the
// longest time between two writes that went through: a frozen file system
// holds the writer until it is thawed.
class WriterProbe {
public:
    void Start(std::string const& dir) {
        void* shared = mmap(nullptr, sizeof(Shared), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
        ASSERT_NE(MAP_FAILED, shared);
        m_shared = new (shared) Shared;
        m_shared->last = NowMs();
        m_pid = nuvtest::StartChild([this, dir]() -> int {
            for (unsigned n = 0;; ++n) {
                std::string const path = dir + "/probe-" + std::to_string(n % 32);
                int const fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
                if (fd < 0 || write(fd, "probe\n", 6) != 6) return 1;
                close(fd);
                int64_t const now = NowMs();
                m_shared->longest = std::max<int64_t>(m_shared->longest, now - m_shared->last);
                m_shared->last = now;
                m_shared->writes += 1;
                usleep(5000);
            }
        });
    }

    // The writer's longest stall so far, the one it is in now included.
    int64_t LongestStallMs() const {
        return std::max<int64_t>(m_shared->longest, NowMs() - m_shared->last);
    }
    int64_t Writes() const { return m_shared->writes; }

    // The volume must be thawed first: a writer held by a frozen file system
    // ends only once it is.
    void Stop() {
        if (m_pid > 0) {
            kill(m_pid, SIGKILL);
            nuvtest::WaitChild(m_pid);
        }
        m_pid = 0;
        if (m_shared != nullptr) munmap(m_shared, sizeof(Shared));
        m_shared = nullptr;
    }

private:
    struct Shared {
        std::atomic<int64_t> last{0};
        std::atomic<int64_t> longest{0};
        std::atomic<int64_t> writes{0};
    };
    Shared* m_shared = nullptr;
    int m_pid = 0;
};

// What is stopped or killed once the volume is frozen.
enum class Disturb {
    CreatorStoppedGuardKilled,  // the creator holds the device's mutex
    GuardStopped,
    ToolStopped,                  // the freeze tool stops itself once it froze
    ToolStoppedCreatorAndGuardKilled,
    ToolStoppedGuardKilled,  // the creator ends the tool at the limit and must thaw itself
};

struct StoppedCase {
    char const* name;
    Disturb disturb;
    bool sweeps;  // suite commands run meanwhile (else the guard alone must hold the limit)
};

void PrintTo(StoppedCase const& c, std::ostream* os) { *os << c.name; }

// The creator's exit codes.
constexpr int kThawed = 0, kLapsed = 2, kFreezeFailedLate = 4, kOther = 5;

class XfsStoppedFreezeTest : public XfsFreezeTest, public ::testing::WithParamInterface<StoppedCase> {
protected:
    static constexpr int kLimitSeconds = 3;

    void SetUp() override {
        XfsFreezeTest::SetUp();
        if (IsSkipped()) return;
        SetSetting("FileSystemAgent", "nFreezeTimeLimit", std::to_string(kLimitSeconds));
        m_probe.Start(MakeDir(m_volume.mountPoint() + "/probe"));
        ASSERT_TRUE(WaitFor([this] { return m_probe.Writes() > 3; }));
    }

    void TearDown() override {
        if (m_creator > 0) {
            kill(m_creator, SIGKILL);
            nuvtest::WaitChild(m_creator);
        }
        // The guard, if a failed test left it stopped (and it is still that process).
        if (m_guard > 0 && JzProcess::StartTime(m_guard) == m_guardStart) kill(m_guard, SIGKILL);
        // The stopping tool, if a failed test left it (and it is still that program).
        if (!m_frozenMark.empty() && Exists(m_frozenMark)) {
            int const tool = std::atoi(ReadFile(m_frozenMark).c_str());
            if (tool > 0 && ReadFile("/proc/" + std::to_string(tool) + "/cmdline").find("stopping_freeze") !=
                                std::string::npos)
                kill(tool, SIGKILL);
        }
        if (m_volume.ready()) (void)nuvfreeze::ThawDeadFreezes();
        XfsFreezeTest::TearDown();  // thaws what is left
        m_probe.Stop();
    }

    // A freeze tool that stops itself once the volume is frozen (the file
    // "frozen" says it has), and stays stopped: the kernel's hang-up and
    // continue for a group its creator's death orphans do not end it.
    void StoppingTool() {
        m_frozenMark = m_root.base() + "/frozen";
        std::string const tool = m_root.base() + "/stopping_freeze";
        WriteFile(tool, "#!/bin/bash\n"
                        "if [ \"$1\" = -f ]; then\n"
                        "  " + std::string(nuvfreeze::kFreezeTool) + " \"$@\" || exit $?\n"
                        "  echo $$ > '" + m_frozenMark + "'\n"
                        "  trap '' HUP\n"
                        "  while :; do kill -STOP $$; done\n"
                        "fi\n"
                        "exec " + std::string(nuvfreeze::kFreezeTool) + " \"$@\"\n");
        ASSERT_EQ(0, chmod(tool.c_str(), 0755));
        nuvsuite::SetSubstitution(nuvfreeze::kFreezeTool, tool);
    }

    // The creator, in a child: freezes, says so, thaws on the word; its exit
    // code tells how the create ended.
    void StartCreator() {
        // Made after the writer started, so that only the creator holds their other ends.
        m_frozen = std::make_unique<nuvtest::PipeSignal>();
        m_go = std::make_unique<nuvtest::PipeSignal>();
        m_creator = nuvtest::StartChild([this]() -> int {
            nuvfreeze::Failure failure;
            if (!nuvfreeze::Freeze(m_volume.mountPoint(), &failure))
                return failure.code == ETIMEDOUT ? kFreezeFailedLate : kOther;
            m_frozen->Send();
            if (!m_go->Wait()) return kOther;
            if (nuvfreeze::Thaw(m_volume.mountPoint(), &failure)) return kThawed;
            return failure.code == ETIMEDOUT ? kLapsed : kOther;
        });
        m_frozen->CloseWrite();
        m_go->CloseRead();
    }

    static int GuardPid() {
        std::vector<nuvsuite::CatRow> rows;
        EXPECT_FALSE(nuvsuite::Catalogue::Instance().Query("SELECT guard_pid FROM freezes", {}, &rows).IsError());
        return rows.size() == 1 ? static_cast<int>(nuvsuite::AsInt(rows[0][0])) : 0;
    }

    // The child's exit code once it ends within `seconds`; -1 when it does not.
    static int EndsWithin(int pid, int seconds) {
        for (int i = 0; i < seconds * 100; ++i) {
            int status = 0;
            if (waitpid(pid, &status, WNOHANG) == pid)
                return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return -1;
    }

    WriterProbe m_probe;
    std::unique_ptr<nuvtest::PipeSignal> m_frozen, m_go;
    int m_creator = 0;
    int m_guard = 0;
    unsigned long long m_guardStart = 0;
    std::string m_frozenMark;
};

TEST_P(XfsStoppedFreezeTest, FrozenNoLongerThanTheLimit) {
    StoppedCase const& c = GetParam();
    std::string const mnt = m_volume.mountPoint();
    bool const toolStops = c.disturb == Disturb::ToolStopped || c.disturb == Disturb::ToolStoppedCreatorAndGuardKilled ||
                           c.disturb == Disturb::ToolStoppedGuardKilled;
    if (toolStops) StoppingTool();
    StartCreator();
    if (toolStops) {
        ASSERT_TRUE(WaitFor([this] { return Exists(m_frozenMark); }));
    } else {
        ASSERT_TRUE(m_frozen->Wait());
    }
    ASSERT_TRUE(IsFrozen(mnt));
    // Writes counted from here on went through after a thaw (one more for a
    // write that had ended as the freeze came and was not counted yet).
    int64_t const writesWhileFrozen = m_probe.Writes() + 1;
    m_guard = GuardPid();
    ASSERT_GT(m_guard, 0);
    m_guardStart = JzProcess::StartTime(m_guard);
    switch (c.disturb) {
    case Disturb::CreatorStoppedGuardKilled:
        ASSERT_EQ(0, kill(m_creator, SIGSTOP));
        ASSERT_EQ(0, kill(m_guard, SIGKILL));
        ASSERT_TRUE(WaitForState(m_creator, 'T'));
        ASSERT_TRUE(WaitForState(m_guard, 0));
        break;
    case Disturb::GuardStopped:
        ASSERT_EQ(0, kill(m_guard, SIGSTOP));
        ASSERT_TRUE(WaitForState(m_guard, 'T'));
        break;
    case Disturb::ToolStopped:
        break;
    case Disturb::ToolStoppedGuardKilled:
        ASSERT_EQ(0, kill(m_guard, SIGKILL));
        ASSERT_TRUE(WaitForState(m_guard, 0));
        break;
    case Disturb::ToolStoppedCreatorAndGuardKilled:
        ASSERT_EQ(0, kill(m_guard, SIGKILL));
        ASSERT_TRUE(WaitForState(m_guard, 0));
        ASSERT_EQ(0, kill(m_creator, SIGKILL));
        EXPECT_EQ(128 + SIGKILL, nuvtest::WaitChild(m_creator));
        m_creator = 0;
        break;
    }

    // Until the writer goes on (at most well past the limit).
    std::vector<std::string> said;
    int64_t const giveUp = NowMs() + (kLimitSeconds + 30) * 1000;
    while (m_probe.Writes() <= writesWhileFrozen && NowMs() < giveUp) {
        if (c.sweeps)
            for (std::string const& line : nuvfreeze::ThawDeadFreezes()) said.push_back(line);
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
    }
    // The limit, the grace a guard is given, a sweep's wait for a tool of a
    // dead creator (5 s) and the time a loaded machine takes to run them.
    int64_t const bound = (kLimitSeconds + 9) * 1000;
    RecordProperty("longest_stall_ms", std::to_string(m_probe.LongestStallMs()));
    EXPECT_LT(m_probe.LongestStallMs(), bound) << "said: " << ::testing::PrintToString(said);
    EXPECT_FALSE(IsFrozen(mnt));

    // The creator never waits without bound on its guard or tool, and its create fails.
    switch (c.disturb) {
    case Disturb::CreatorStoppedGuardKilled:
        ASSERT_EQ(0, kill(m_creator, SIGCONT));
        [[fallthrough]];
    case Disturb::GuardStopped:
        m_go->Send();
        if (int const ended = EndsWithin(m_creator, 30); ended >= 0) {
            EXPECT_EQ(kLapsed, ended);
            m_creator = 0;
        } else {
            ADD_FAILURE() << "the creator's thaw did not end";
        }
        ASSERT_EQ(1u, said.size()) << ::testing::PrintToString(said);
        EXPECT_NE(std::string::npos, said[0].find("thawed [" + mnt + "], left frozen by process ")) << said[0];
        break;
    case Disturb::ToolStopped:
    case Disturb::ToolStoppedGuardKilled:
        if (int const ended = EndsWithin(m_creator, 30); ended >= 0) {
            EXPECT_EQ(kFreezeFailedLate, ended);
            m_creator = 0;
        } else {
            ADD_FAILURE() << "the creator's freeze did not end";
        }
        break;
    case Disturb::ToolStoppedCreatorAndGuardKilled:
        break;
    }
    EXPECT_FALSE(IsFrozen(mnt));
    // No record is left once the next suite commands ran (within 30 s).
    bool recordsGone = false;
    for (int64_t const until = NowMs() + 30000; !recordsGone && NowMs() < until;) {
        (void)nuvfreeze::ThawDeadFreezes();
        std::vector<nuvsuite::CatRow> rows;
        recordsGone =
            !nuvsuite::Catalogue::Instance().Query("SELECT id FROM freezes", {}, &rows).IsError() && rows.empty();
        if (!recordsGone) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    EXPECT_TRUE(recordsGone);
}

INSTANTIATE_TEST_SUITE_P(
    Stopped, XfsStoppedFreezeTest,
    ::testing::Values(StoppedCase{"CreatorStoppedGuardKilled", Disturb::CreatorStoppedGuardKilled, true},
                      StoppedCase{"GuardStopped", Disturb::GuardStopped, true},
                      StoppedCase{"ToolStopped", Disturb::ToolStopped, false},
                      StoppedCase{"ToolStoppedCreatorAndGuardKilled", Disturb::ToolStoppedCreatorAndGuardKilled,
                                  true},
                      // No suite command comes: the creator, which knows its guard is gone, thaws before it ends.
                      StoppedCase{"ToolStoppedGuardKilled", Disturb::ToolStoppedGuardKilled, false}),
    [](auto const& info) { return std::string(info.param.name); });

}  // namespace
