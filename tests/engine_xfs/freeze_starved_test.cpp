// The create of an agent (snapdemo, the SAP HANA road, which freezes its XFS
// volume) that runs out of what it needs inside its freeze window: no process
// or thread can start (its pids cgroup is full), it has few descriptors, or
// the catalogue file is deleted. Each create fails with a message naming the
// cause, never by an abort and never reporting into nowhere, and the volume is
// thawed by the creator itself: the time frozen is measured by a writer on the
// volume.
#include "support/files.h"
#include "support/suite_root.h"
#include "support/xfs_loop.h"

#include "nuvdbsnap/platform/suite/suite.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <mutex>
#include <sstream>
#include <thread>

namespace {

using Clock = std::chrono::steady_clock;

std::string const kJzsuite = NUV_OUT_DIR "/bin/jzsuite";
std::string const kSnapdemo = NUV_OUT_DIR "/bin/snapdemo";
constexpr int kLimitSeconds = 30;

// Polls every 10 ms, for at most `seconds`.
bool WaitFor(std::function<bool()> const& condition, int seconds = 60) {
    for (int i = 0; i < seconds * 100; ++i) {
        if (condition()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

std::string ReadAll(std::string const& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

bool WriteText(std::string const& path, std::string const& text) {
    int const fd = open(path.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0) return false;
    bool const ok = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    return close(fd) == 0 && ok;
}

// A thread that writes a small file on the volume every 20 ms and keeps the
// longest time between two writes (the current wait included).
class Writer {
public:
    explicit Writer(std::string const& dir) : m_last(Clock::now()) {
        m_thread = std::thread([this, dir] {
            for (unsigned i = 0; !m_stop; ++i) {
                int const fd = open((dir + "/probe-" + std::to_string(i % 16)).c_str(),
                                    O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
                if (fd >= 0) {
                    (void)!write(fd, "x", 1);
                    close(fd);
                }
                {
                    std::lock_guard<std::mutex> lock(m_mutex);
                    m_longest = std::max(m_longest, Clock::now() - m_last);
                    m_last = Clock::now();
                    ++m_writes;
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            }
        });
    }
    // Stopped once the volume can be written (the test thaws it first).
    ~Writer() {
        m_stop = true;
        m_thread.join();
    }
    long writes() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_writes;
    }
    double longestGapSeconds() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return std::chrono::duration<double>(std::max(m_longest, Clock::now() - m_last)).count();
    }
    bool WaitForWrites(long more, int seconds) {
        long const from = writes();
        return WaitFor([&] { return writes() >= from + more; }, seconds);
    }

private:
    std::atomic<bool> m_stop{false};
    std::mutex m_mutex;
    Clock::time_point m_last;
    Clock::duration m_longest{};
    long m_writes = 0;
    std::thread m_thread;
};

// A pids cgroup of the test's own (cgroup v2, else the v1 pids hierarchy):
// processes moved into it, then no process or thread more may start in it.
// Whatever still runs in it at the end is killed (only processes this test
// started are ever in it) and it is removed.
class PidsCgroup {
public:
    PidsCgroup() {
        std::string const name = "/nuvtest-starved-" + std::to_string(getpid());
        std::string const controllers = ReadAll("/sys/fs/cgroup/cgroup.controllers");
        if (controllers.find("pids") != std::string::npos) {
            if (ReadAll("/sys/fs/cgroup/cgroup.subtree_control").find("pids") == std::string::npos) {
                m_why = "the pids controller of cgroup v2 is not enabled for child groups";
                return;
            }
            m_dir = "/sys/fs/cgroup" + name;
        } else if (access("/sys/fs/cgroup/pids/cgroup.procs", W_OK) == 0) {
            m_dir = "/sys/fs/cgroup/pids" + name;
        } else {
            m_why = "no pids cgroup controller (cgroup v2 or the v1 pids hierarchy) to use";
            return;
        }
        if (mkdir(m_dir.c_str(), 0755) != 0) {
            m_why = "cannot make the cgroup " + m_dir + ": " + strerror(errno);
            m_dir.clear();
        }
    }
    ~PidsCgroup() {
        if (m_dir.empty()) return;
        (void)Open();
        for (int round = 0; round < 500 && rmdir(m_dir.c_str()) != 0; ++round) {
            std::istringstream procs(ReadAll(m_dir + "/cgroup.procs"));
            for (int pid; procs >> pid;) kill(pid, SIGKILL);
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }
    bool ready() const { return !m_dir.empty(); }
    std::string const& why() const { return m_why; }
    // Moves the calling process in (for a child before it executes).
    bool JoinHere() const { return WriteText(m_dir + "/cgroup.procs", std::to_string(getpid())); }
    // No more processes or threads than run in it now.
    bool Fill() const {
        std::string const current = ReadAll(m_dir + "/pids.current");
        return !current.empty() && WriteText(m_dir + "/pids.max", current);
    }
    bool Open() const { return WriteText(m_dir + "/pids.max", "max"); }

private:
    std::string m_dir;
    std::string m_why;
};

class StarvedCreateTest : public nuvtest::SuiteTest {
protected:
    void SetUp() override {
        if (!m_volume.ready()) GTEST_SKIP() << m_volume.why();
        m_mnt = m_volume.mountPoint();
        for (std::string const folder : {"data", "log", "conf"})
            for (int i = 0; i < 20; ++i)
                nuvtest::WriteFile(m_mnt + "/" + folder + "/f" + std::to_string(i), "rows of " + folder);
        Jz({"set", "Base", "sClientName", "starvedclient"});
        Jz({"set", "FileSystemAgent", "nFreezeTimeLimit", std::to_string(kLimitSeconds)});
        Jz({"declare", "client", "id=1", "name=starvedclient"});
        Jz({"declare", "subclient", "id=1", "name=default"});
        Jz({"declare", "application", "id=1", "client_id=1", "app_type=135", "subclient_id=1"});
        Jz({"declare", "volume", "path=" + m_mnt, "device=" + m_volume.device(), "fstype=xfs", "options=rw"});
        std::string const job = Jz({"job", "new", "--app", "1"});
        m_jobId = job.empty() ? 0 : std::stoll(job);
        m_hold = nuvtest::MakeDir(m_root.base() + "/hold");
        m_stderr = m_root.base() + "/agent.err";
    }

    void TearDown() override {
        if (m_agent > 0) {
            kill(m_agent, SIGKILL);
            (void)nuvtest::WaitChild(m_agent);
        }
        if (m_volume.ready()) (void)nuvtest::ThawIfFrozen(m_mnt);  // never leave the volume frozen
    }

    std::string Jz(std::vector<std::string> const& words) {
        nuvtest::ProgramResult const r = nuvtest::RunProgram(kJzsuite, words);
        EXPECT_EQ(0, r.exitCode) << words[0] << ": " << r.err;
        std::string out = r.out;
        while (!out.empty() && out.back() == '\n') out.pop_back();
        return out;
    }

    // The agent's create, its error output in m_stderr; `inChild` runs in the
    // child before it executes (false: it ends with 126).
    void StartAgent(std::function<bool()> const& inChild) {
        m_agent = nuvtest::StartChild([&]() -> int {
            int const err = open(m_stderr.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            if (err < 0 || dup2(err, 2) != 2) return 125;
            close(err);
            if (!inChild()) return 126;
            setenv("JZ_JOB_ID", std::to_string(m_jobId).c_str(), 1);
            // The leak check at the end needs a thread of its own, which a
            // full pids cgroup does not give.
            setenv("ASAN_OPTIONS", "detect_leaks=0:abort_on_error=1", 1);
            execl(kSnapdemo.c_str(), kSnapdemo.c_str(), "--data", m_mnt.c_str(), "--app", "1",
                  static_cast<char*>(nullptr));
            return 127;
        });
    }

    // Holds the agent's create in its freeze window until Release().
    void HoldInTheWindow() { nuvsuite::AddFault("freeze", "hold", 0, m_hold, 1); }
    bool WaitUntilHeld() { return WaitFor([this] { return nuvtest::Exists(m_hold + "/held"); }); }
    void Release() { nuvtest::WriteFile(m_hold + "/release", "go"); }

    // The agent's exit status (128 + signal when a signal ended it).
    int WaitAgent() {
        int const rc = nuvtest::WaitChild(m_agent);
        m_agent = -1;
        return rc;
    }

    nuvtest::XfsLoopVolume m_volume;
    std::string m_mnt;
    int64_t m_jobId = 0;
    std::string m_hold;
    std::string m_stderr;
    int m_agent = -1;
};

// The agent and its freeze guard in a pids cgroup that is full from the hold
// on: the copy's threads and the freeze tool cannot start.
TEST_F(StarvedCreateTest, NoProcessOrThreadCanStartInTheWindow) {
    PidsCgroup cgroup;
    if (!cgroup.ready()) GTEST_SKIP() << cgroup.why();
    ASSERT_GT(m_jobId, 0);
    Writer writer(m_mnt);
    ASSERT_TRUE(writer.WaitForWrites(3, 10));
    HoldInTheWindow();
    StartAgent([&] { return cgroup.JoinHere(); });
    bool const held = WaitUntilHeld();
    bool const filled = held && cgroup.Fill();
    bool const frozen = held && nuvtest::IsFrozen(m_mnt);
    Release();
    int const rc = WaitAgent();
    // Thawed by the agent itself before it ended: nothing in the cgroup could
    // start the tool, and nothing outside it thawed.
    bool const thawedByTheAgent = !nuvtest::IsFrozen(m_mnt) && writer.WaitForWrites(3, 15);
    double const frozenFor = writer.longestGapSeconds();
    (void)cgroup.Open();
    (void)nuvtest::ThawIfFrozen(m_mnt);
    std::string const err = ReadAll(m_stderr);
    ASSERT_TRUE(held);
    ASSERT_TRUE(filled);
    ASSERT_TRUE(frozen);

    EXPECT_NE(128 + SIGABRT, rc) << err;
    EXPECT_EQ(1, rc) << err;
    EXPECT_NE(std::string::npos, err.find(strerror(EAGAIN))) << err;
    EXPECT_TRUE(thawedByTheAgent);
    EXPECT_LT(frozenFor, kLimitSeconds) << err;
}

// The catalogue file deleted in the window: the create's result would be
// recorded in a file no one reads any more.
TEST_F(StarvedCreateTest, TheCatalogueIsDeletedInTheWindow) {
    ASSERT_GT(m_jobId, 0);
    std::string const catalogue = m_root.path() + "/catalogue.db";
    ASSERT_TRUE(nuvtest::Exists(catalogue));
    Writer writer(m_mnt);
    ASSERT_TRUE(writer.WaitForWrites(3, 10));
    HoldInTheWindow();
    StartAgent([] { return true; });
    bool const held = WaitUntilHeld();
    bool const frozen = held && nuvtest::IsFrozen(m_mnt);
    bool const deleted = held && unlink(catalogue.c_str()) == 0;
    Release();
    int const rc = WaitAgent();
    bool const thawed = !nuvtest::IsFrozen(m_mnt) && writer.WaitForWrites(3, 15);
    double const frozenFor = writer.longestGapSeconds();
    (void)nuvtest::ThawIfFrozen(m_mnt);
    std::string const err = ReadAll(m_stderr);
    ASSERT_TRUE(held);
    ASSERT_TRUE(frozen);
    ASSERT_TRUE(deleted) << strerror(errno);

    EXPECT_EQ(1, rc) << err;
    EXPECT_NE(std::string::npos, err.find("was deleted while this process had it open")) << err;
    EXPECT_TRUE(thawed);
    EXPECT_LT(frozenFor, kLimitSeconds) << err;
}

// Few descriptors: the agent says what it could not do.
class FewDescriptorsTest : public StarvedCreateTest, public ::testing::WithParamInterface<int> {};

TEST_P(FewDescriptorsTest, TheAgentSaysWhy) {
    ASSERT_GT(m_jobId, 0);
    rlimit const few{static_cast<rlim_t>(GetParam()), static_cast<rlim_t>(GetParam())};
    StartAgent([&] { return setrlimit(RLIMIT_NOFILE, &few) == 0; });
    int const rc = WaitAgent();
    std::string const err = ReadAll(m_stderr);
    EXPECT_FALSE(nuvtest::IsFrozen(m_mnt));
    EXPECT_EQ(1, rc) << err;
    EXPECT_NE(std::string::npos, err.find(strerror(EMFILE))) << err;
    EXPECT_EQ(std::string::npos, err.find("exit status -1")) << err;
}

INSTANTIATE_TEST_SUITE_P(Limits, FewDescriptorsTest, ::testing::Values(12, 16),
                         [](auto const& info) { return "NoFile" + std::to_string(info.param); });

}  // namespace
