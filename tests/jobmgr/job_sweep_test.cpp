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

#include <csignal>
#include <ctime>
#include <map>
#include <string>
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

}  // namespace
