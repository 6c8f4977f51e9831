// Jobs whose process is gone: the sweep of every jzsuite command ends them as
// failed, with an end time and a reason `jzsuite job show` gives; a job whose
// process lives (running or stopped), a job not started yet and a job its
// agent ended are left as they are.
#include "nuvdbsnap/platform/jobmgr/jobclient.h"
#include "nuvdbsnap/platform/jobmgr/jobctrl.h"
#include "nuvdbsnap/platform/jobmgr/jobstore.h"
#include "nuvdbsnap/platform/suite/catalogue.h"
#include "support/suite_root.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <unistd.h>

namespace {

std::string const kJzsuite = NUV_OUT_DIR "/bin/jzsuite";

class JobSweepTest : public nuvtest::SuiteTest {
protected:
    nuvjobmgr::JobInfo NewJob() {
        nuvjobmgr::JobInfo job;
        CFzError e = nuvjobmgr::NewJob(1, 1, &job);
        EXPECT_FALSE(e.IsError()) << e.AsString();
        return job;
    }

    // An agent in a child process: registers the job (Init2), tells the test,
    // then does `then` (its exit code is the child's); -1 when it did not register.
    static int StartAgent(nuvjobmgr::JobInfo const& job, int (*then)(nuvjobmgr::JobInfo const&)) {
        nuvtest::PipeSignal registered;
        int const pid = nuvtest::StartChild([&]() -> int {
            registered.CloseRead();
            JZJobCtrlClient control(0);
            if (!control.Init2(job.id, "server", 1, 4, job.token.c_str(), nullptr)) return 90;
            registered.Send();
            return then(job);
        });
        registered.CloseWrite();
        return registered.Wait() ? pid : -1;
    }

    static int WaitForever(nuvjobmgr::JobInfo const&) {
        for (;;) ::pause();
    }
};

TEST_F(JobSweepTest, JobsOfGoneProcessesEndAsFailedWithAReason) {
    struct Case {
        char const* name;
        std::string status;  // after the sweep
        bool reason;         // the sweep's event
    };
    std::map<std::string, Case> const cases = {
        {"killed", {"killed agent", "failed", true}},
        {"exited", {"agent that ended without ending its job", "failed", true}},
        {"reused", {"number taken by another process", "failed", true}},
        {"completed", {"agent that completed its job", "completed", false}},
        {"running", {"agent still running", "running", false}},
        {"stopped", {"agent stopped (SIGSTOP)", "running", false}},
        {"new", {"job no agent started yet", "new", false}},
    };
    std::map<std::string, nuvjobmgr::JobInfo> jobs;
    for (auto const& c : cases) jobs[c.first] = NewJob();

    int const killed = StartAgent(jobs["killed"], &WaitForever);
    ASSERT_GT(killed, 0);
    ::kill(killed, SIGKILL);
    EXPECT_EQ(128 + SIGKILL, nuvtest::WaitChild(killed));

    int const exited = StartAgent(jobs["exited"], [](nuvjobmgr::JobInfo const&) { return 1; });  // Initialize failed
    ASSERT_GT(exited, 0);
    EXPECT_EQ(1, nuvtest::WaitChild(exited));

    int const completed = StartAgent(jobs["completed"], [](nuvjobmgr::JobInfo const& job) {
        JZBkpJobClient client;
        if (!client.init("", job.id, 0, 4, false, job.token.c_str())) return 91;
        return client.complete(nuvjobmgr::kJobStatusSuccess, 0, 0, 0) ? 0 : 92;
    });
    ASSERT_GT(completed, 0);
    EXPECT_EQ(0, nuvtest::WaitChild(completed));

    int const running = StartAgent(jobs["running"], &WaitForever);
    int const stopped = StartAgent(jobs["stopped"], &WaitForever);
    ASSERT_GT(running, 0);
    ASSERT_GT(stopped, 0);
    ::kill(stopped, SIGSTOP);

    // Registered by a process that is gone, whose number a live process took since.
    int const reused = StartAgent(jobs["reused"], [](nuvjobmgr::JobInfo const&) { return 0; });
    ASSERT_GT(reused, 0);
    EXPECT_EQ(0, nuvtest::WaitChild(reused));
    nuvjobmgr::JobInfo before;
    ASSERT_TRUE(nuvjobmgr::GetJob(jobs["reused"].id, &before));
    ASSERT_NE(0, before.registeredStart) << "the start time of the registering process is kept";
    ASSERT_FALSE(nuvsuite::Catalogue::Instance()
                     .Exec("UPDATE jobs SET registered_pid = ? WHERE id = ?", {int64_t(running), jobs["reused"].id})
                     .IsError());

    int64_t const sweptAfter = static_cast<int64_t>(std::time(nullptr));
    for (int round = 0; round < 2; ++round) {  // a second command finds nothing more to do
        nuvtest::ProgramResult const r = nuvtest::RunProgram(kJzsuite, {"list", "job"});
        EXPECT_EQ(0, r.exitCode) << r.err;
    }
    for (auto const& c : cases) {
        SCOPED_TRACE(c.second.name);
        int64_t const id = jobs[c.first].id;
        nuvjobmgr::JobInfo job;
        ASSERT_TRUE(nuvjobmgr::GetJob(id, &job));
        EXPECT_EQ(c.second.status, job.status);
        if (c.second.status == "running" || c.second.status == "new") EXPECT_EQ(0, job.ended);
        else EXPECT_GE(job.ended, sweptAfter - 60);
        int reasons = 0;
        for (auto const& ev : nuvjobmgr::ListEvents(id))
            if (ev.code == nuvjobmgr::kEventJobProcessGone) ++reasons;
        EXPECT_EQ(c.second.reason ? 1 : 0, reasons);
        if (!c.second.reason) continue;
        EXPECT_EQ(nuvjobmgr::kJobStatusFailure, job.statusCode);
        // What an operator reads.
        nuvtest::ProgramResult const shown = nuvtest::RunProgram(kJzsuite, {"job", "show", std::to_string(id)});
        EXPECT_EQ(0, shown.exitCode) << shown.err;
        EXPECT_NE(std::string::npos, shown.out.find("status failed")) << shown.out;
        EXPECT_NE(std::string::npos, shown.out.find("is gone and did not end the job")) << shown.out;
    }
    ::kill(stopped, SIGKILL);
    ::kill(running, SIGKILL);
    nuvtest::WaitChild(stopped);
    nuvtest::WaitChild(running);
}

// A job that its process ends after the sweep looked keeps its own end: the
// sweep ends only a job still open and still registered as it saw it, and the
// agent's complete() after a sweep ended its job is refused.
TEST_F(JobSweepTest, TheSweepNeverEndsAJobTwice) {
    nuvjobmgr::JobInfo job = NewJob();
    int const agent = StartAgent(job, [](nuvjobmgr::JobInfo const&) { return 0; });
    ASSERT_GT(agent, 0);
    EXPECT_EQ(0, nuvtest::WaitChild(agent));
    int swept = 0;
    ASSERT_FALSE(nuvjobmgr::SweepAbandonedJobs(&swept).IsError());
    EXPECT_EQ(1, swept);
    ASSERT_FALSE(nuvjobmgr::SweepAbandonedJobs(&swept).IsError());
    EXPECT_EQ(0, swept);
    JZBkpJobClient late;
    EXPECT_FALSE(late.init("", job.id, 0, 4, false, job.token.c_str()));  // ended: no client binds to it
    JZJobClient client(static_cast<uint64_t>(job.id));
    EXPECT_FALSE(client.complete(nuvjobmgr::kJobStatusSuccess, 0, 0, 0));
    nuvjobmgr::JobInfo after;
    ASSERT_TRUE(nuvjobmgr::GetJob(job.id, &after));
    EXPECT_EQ("failed", after.status);
}

// An open job whose row names no process (a crashed or foreign writer left
// -1, 0, a text, a number no pid can be) could never be ended by anyone: the
// sweep ends it failed, its event naming the number; a job never registered
// stays 'new'.
TEST_F(JobSweepTest, AnOpenJobRegisteredByNoProcessEndsFailedWithTheCause) {
    struct Case {
        char const* name;
        nuvsuite::CatValue pid;
        char const* shown;  // how the event names it
    };
    std::vector<Case> const cases = {
        {"minus one", int64_t(-1), "-1"},
        {"zero", int64_t(0), "0"},
        {"a text", std::string("agent"), "'agent'"},
        {"beyond any pid", int64_t(1) << 40, "1099511627776"},
        {"a fraction", 2.5, "2.5"},
    };
    std::vector<int64_t> ids;
    for (Case const& c : cases) {
        nuvjobmgr::JobInfo const job = NewJob();
        ids.push_back(job.id);
        ASSERT_FALSE(nuvsuite::Catalogue::Instance()
                         .Exec("UPDATE jobs SET status = 'running', started = 1, registered_pid = ? WHERE id = ?",
                               {c.pid, job.id})
                         .IsError());
    }
    nuvjobmgr::JobInfo const fresh = NewJob();
    for (int round = 0; round < 2; ++round) {  // a second command finds nothing more to do
        nuvtest::ProgramResult const r = nuvtest::RunProgram(kJzsuite, {"list", "job"});
        EXPECT_EQ(0, r.exitCode) << r.err;
    }
    for (size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(cases[i].name);
        nuvjobmgr::JobInfo job;
        ASSERT_TRUE(nuvjobmgr::GetJob(ids[i], &job));
        EXPECT_EQ("failed", job.status);
        EXPECT_EQ(nuvjobmgr::kJobStatusFailure, job.statusCode);
        EXPECT_NE(0, job.ended);
        std::vector<std::string> reasons;
        for (auto const& ev : nuvjobmgr::ListEvents(ids[i]))
            if (ev.code == nuvjobmgr::kEventJobProcessGone && !ev.args.empty()) reasons.push_back(ev.args[0]);
        ASSERT_EQ(1u, reasons.size());
        EXPECT_NE(std::string::npos, reasons[0].find(std::string("registered pid ") + cases[i].shown + ")"))
            << reasons[0];
    }
    nuvjobmgr::JobInfo after;
    ASSERT_TRUE(nuvjobmgr::GetJob(fresh.id, &after));
    EXPECT_EQ("new", after.status);
    EXPECT_TRUE(nuvjobmgr::ListEvents(fresh.id).empty());
}

// A pid is a process's number only within its pid namespace. An agent of
// another namespace (a container sharing the state root) registers its job
// as pid 1 there: the sweep here, where 1 is another process, leaves the job
// alone while its agent runs; and a sweep run in a namespace of its own
// leaves a job of this namespace, whose agent runs here, alone.
TEST_F(JobSweepTest, AJobOfAnotherPidNamespaceIsNotEndedByANumberThatNamesAnotherProcessHere) {
    if (nuvtest::InTestRunAgain()) {
        // The agent in the namespace: registers the job of the test's state root, says so, waits for the word.
        std::string const dir = std::getenv("NUV_TEST_DIR");
        setenv("JZ_SUITE_ROOT", std::getenv("NUV_TEST_ROOT"), 1);
        setenv("JZREG", std::getenv("NUV_TEST_REG"), 1);
        JZJobCtrlClient control(0);
        if (!control.Init2(std::atoll(std::getenv("NUV_TEST_JOB")), "server", 1, 4, std::getenv("NUV_TEST_TOKEN"),
                           nullptr)) {
            ADD_FAILURE() << "cannot register: " << control.lastError();
            return;
        }
        std::ofstream(dir + "/registered") << ::getpid();
        struct stat st {};
        for (int i = 0; i < 12000 && ::stat((dir + "/release").c_str(), &st) != 0; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        return;
    }
    if (::geteuid() != 0) GTEST_SKIP() << "a pid namespace of its own needs root";
    if (::access("/usr/bin/unshare", X_OK) != 0) GTEST_SKIP() << "unshare is not installed";
    std::string const dir = m_root.base();
    nuvjobmgr::JobInfo const job = NewJob();
    int const agent = nuvtest::StartTestAgain(
        {{"NUV_TEST_DIR", dir}, {"NUV_TEST_ROOT", std::getenv("JZ_SUITE_ROOT")}, {"NUV_TEST_REG", std::getenv("JZREG")},
         {"NUV_TEST_JOB", std::to_string(job.id)}, {"NUV_TEST_TOKEN", job.token}},
        {"/usr/bin/unshare", "--pid", "--fork", "--mount-proc", "--kill-child"});
    ASSERT_GT(agent, 0);
    auto running = [agent]() {  // looked at, not reaped
        siginfo_t info {};
        return ::waitid(P_PID, static_cast<id_t>(agent), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == 0;
    };
    struct stat st {};
    for (int i = 0; i < 12000 && ::stat((dir + "/registered").c_str(), &st) != 0 && running(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    bool const registered = ::stat((dir + "/registered").c_str(), &st) == 0;

    // A job of this namespace whose agent runs here, judged by a sweep in a namespace of its own.
    nuvjobmgr::JobInfo const here = NewJob();
    int const hereAgent = StartAgent(here, &WaitForever);

    nuvjobmgr::JobInfo seen;
    if (registered) {
        ASSERT_TRUE(nuvjobmgr::GetJob(job.id, &seen));
        EXPECT_EQ(1, seen.registeredPid) << "the agent is the first process of its namespace";
        EXPECT_NE(0, seen.registeredPidNamespace);
        nuvjobmgr::JobInfo mine;
        ASSERT_TRUE(nuvjobmgr::GetJob(here.id, &mine));
        EXPECT_NE(seen.registeredPidNamespace, mine.registeredPidNamespace);
        nuvtest::ProgramResult const r = nuvtest::RunProgram(kJzsuite, {"list", "job"});
        EXPECT_EQ(0, r.exitCode) << r.err;
        nuvtest::ProgramResult const inside =
            nuvtest::RunProgram("/usr/bin/unshare", {"--pid", "--fork", "--mount-proc", kJzsuite, "list", "job"});
        EXPECT_EQ(0, inside.exitCode) << inside.err;
    }
    std::ofstream(dir + "/release") << "go";
    EXPECT_EQ(0, nuvtest::WaitChild(agent));
    ::kill(hereAgent, SIGKILL);
    nuvtest::WaitChild(hereAgent);
    ASSERT_TRUE(registered) << "the agent in its own pid namespace never registered";
    for (int64_t id : {job.id, here.id}) {
        SCOPED_TRACE(id);
        nuvjobmgr::JobInfo after;
        ASSERT_TRUE(nuvjobmgr::GetJob(id, &after));
        EXPECT_EQ("running", after.status);
        EXPECT_TRUE(nuvjobmgr::ListEvents(id).empty());
    }
}

}  // namespace
