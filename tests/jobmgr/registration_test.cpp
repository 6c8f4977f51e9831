// Registration with a job (JZJobCtrlClient::Init2): one process runs a job.
// A job is taken only from a registration that names no process still
// running it; two processes that register at once never both win, even when
// one is held between reading the job's registration and writing its own.
#include "nuvdbsnap/platform/base/process.h"
#include "nuvdbsnap/platform/jobmgr/jobctrl.h"
#include "nuvdbsnap/platform/jobmgr/jobstore.h"
#include "nuvdbsnap/platform/suite/catalogue.h"
#include "nuvdbsnap/platform/suite/suite.h"
#include "support/files.h"
#include "support/suite_root.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <csignal>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <unistd.h>

namespace {

using nuvtest::Exists;
using nuvtest::WriteFile;

// Waits (at most a minute) until `path` exists or `stop` says to stop looking.
bool WaitFor(std::string const& path, std::function<bool()> const& stop = [] { return false; }) {
    for (int i = 0; i < 6000 && !Exists(path) && !stop(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return Exists(path);
}

class RegistrationTest : public nuvtest::SuiteTest {
protected:
    nuvjobmgr::JobInfo NewJob() {
        nuvjobmgr::JobInfo job;
        CFzError e = nuvjobmgr::NewJob(1, 1, &job);
        EXPECT_FALSE(e.IsError()) << e.AsString();
        return job;
    }

    static nuvjobmgr::JobInfo Job(int64_t id) {
        nuvjobmgr::JobInfo job;
        EXPECT_TRUE(nuvjobmgr::GetJob(id, &job));
        return job;
    }

    // A process that registers with the job, writes "<name>.result" in the
    // test's folder ("registered", or "refused: <cause>"), and stays until
    // "<name>.end" exists. Its pid.
    int StartRegistering(nuvjobmgr::JobInfo const& job, std::string const& name) {
        std::string const dir = m_root.base();
        return nuvtest::StartChild([=]() -> int {
            JZJobCtrlClient control(0);
            bool const registered = control.Init2(job.id, "server", 1, 4, job.token.c_str(), nullptr);
            std::string const result = registered ? "registered" : "refused: " + control.lastError();
            std::ofstream(dir + "/" + name + ".part") << result;
            ::rename((dir + "/" + name + ".part").c_str(), (dir + "/" + name + ".result").c_str());
            for (int i = 0; i < 12000 && !Exists(dir + "/" + name + ".end"); ++i)
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            return registered ? 0 : 1;
        });
    }

    std::string Result(std::string const& name) { return nuvtest::ReadFile(m_root.base() + "/" + name + ".result"); }
};

// What a registration meets in the job's row, and whether it takes the job.
TEST_F(RegistrationTest, AJobIsTakenOnlyFromARegistrationThatNamesNoRunningProcess) {
    struct Case {
        char const* name;
        bool taken;
        char const* cause;  // what a refusal says
    };
    std::map<std::string, Case> const cases = {
        {"new", {"never registered", true, ""}},
        {"running", {"registered with a process that runs", false, "which still runs"}},
        {"stopped", {"registered with a stopped process (SIGSTOP)", false, "which still runs"}},
        {"killed", {"registered with a killed process", true, ""}},
        {"zombie", {"registered with a process that ended and is not reaped", true, ""}},
        {"reused", {"registered with a process whose number another took since", true, ""}},
        {"own", {"registered with this process before", true, ""}},
        {"none", {"open, its registered pid naming no process (-1)", true, ""}},
        {"namespace", {"registered with a process of another pid namespace", false, "of another pid namespace"}},
    };
    std::map<std::string, nuvjobmgr::JobInfo> jobs;
    for (auto const& c : cases) jobs[c.first] = NewJob();
    nuvsuite::Catalogue& cat = nuvsuite::Catalogue::Instance();
    std::vector<int> children;
    auto registerIn = [&](std::string const& name) {
        int const pid = StartRegistering(jobs[name], name);
        children.push_back(pid);
        EXPECT_TRUE(WaitFor(m_root.base() + "/" + name + ".result")) << name;
        EXPECT_EQ("registered", Result(name)) << name;
        return pid;
    };
    registerIn("running");
    ::kill(registerIn("stopped"), SIGSTOP);
    int const killed = registerIn("killed");
    ::kill(killed, SIGKILL);
    EXPECT_EQ(128 + SIGKILL, nuvtest::WaitChild(killed));
    int const zombie = registerIn("zombie");
    WriteFile(m_root.base() + "/zombie.end", "");
    for (int i = 0; i < 6000 && JzProcess::IsAlive(zombie); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    // Registered by a process since gone; the row's number now that of a running process.
    int const reused = registerIn("reused");
    WriteFile(m_root.base() + "/reused.end", "");
    EXPECT_EQ(0, nuvtest::WaitChild(reused));
    ASSERT_FALSE(cat.Exec("UPDATE jobs SET registered_pid = ? WHERE id = ?", {int64_t(children[0]), jobs["reused"].id})
                     .IsError());
    JZJobCtrlClient before(0);
    ASSERT_TRUE(before.Init2(jobs["own"].id, "server", 1, 4, jobs["own"].token.c_str(), nullptr));
    ASSERT_FALSE(cat.Exec("UPDATE jobs SET status = 'running', started = 1, registered_pid = -1 WHERE id = ?",
                          {jobs["none"].id})
                     .IsError());
    // A container's agent sharing the state root: its number is 1 there.
    ASSERT_FALSE(cat.Exec("UPDATE jobs SET status = 'running', started = 1, registered_pid = 1, registered_start = 1,"
                          " registered_pidns = ? WHERE id = ?",
                          {static_cast<int64_t>(JzProcess::PidNamespace() + 1), jobs["namespace"].id})
                     .IsError());

    for (auto const& c : cases) {
        SCOPED_TRACE(c.second.name);
        nuvjobmgr::JobInfo const seen = Job(jobs[c.first].id);
        JZJobCtrlClient control(0);
        bool const taken = control.Init2(seen.id, "server", 1, 4, seen.token.c_str(), nullptr);
        EXPECT_EQ(c.second.taken, taken) << control.lastError();
        nuvjobmgr::JobInfo const after = Job(seen.id);
        if (c.second.taken) {
            EXPECT_EQ(::getpid(), after.registeredPid);
            EXPECT_EQ(static_cast<int64_t>(JzProcess::StartTime(::getpid())), after.registeredStart);
            EXPECT_EQ("running", after.status);
        } else {
            EXPECT_FALSE(control.isRegistered());
            EXPECT_EQ(nullptr, control.GetJobToken());
            EXPECT_NE(std::string::npos, control.lastError().find(c.second.cause)) << control.lastError();
            EXPECT_NE(std::string::npos,
                      control.lastError().find("registered with process " + std::to_string(seen.registeredPid)))
                << control.lastError();
            EXPECT_EQ(seen.registeredPid, after.registeredPid) << "the job was taken from its process";
            EXPECT_EQ(seen.registeredStart, after.registeredStart);
            EXPECT_EQ(seen.registeredPidNamespace, after.registeredPidNamespace);
        }
    }
    for (int pid : children) {
        ::kill(pid, SIGKILL);
        ::kill(pid, SIGCONT);
        nuvtest::WaitChild(pid);
    }
}

// Two processes register with one job at once, the first held after it read
// the job's registration and before it wrote its own; the second registers
// meanwhile. Exactly one holds the job: the first, let go, finds the row no
// longer as it read it, reads it again and is refused by the second's.
TEST_F(RegistrationTest, TwoRegistrationsAtOnceNeverBothWin) {
    nuvjobmgr::JobInfo const job = NewJob();
    std::string const dir = m_root.base();
    std::string const hold = nuvtest::MakeDir(dir + "/hold");
    nuvsuite::AddFault("jobmgr", "hold", 0, hold, 1, "job " + std::to_string(job.id) + ": registering");
    int const first = StartRegistering(job, "first");
    bool const held = WaitFor(hold + "/held", [&] { return Exists(dir + "/first.result"); });
    int const second = StartRegistering(job, "second");
    EXPECT_TRUE(WaitFor(dir + "/second.result"));
    WriteFile(hold + "/release", "");
    EXPECT_TRUE(WaitFor(dir + "/first.result"));
    std::string const firstResult = Result("first"), secondResult = Result("second");
    nuvjobmgr::JobInfo const after = Job(job.id);
    WriteFile(dir + "/first.end", "");
    WriteFile(dir + "/second.end", "");
    int const firstExit = nuvtest::WaitChild(first), secondExit = nuvtest::WaitChild(second);

    EXPECT_TRUE(held) << "the first registration was not held between its read and its write";
    EXPECT_EQ("registered", secondResult);
    EXPECT_EQ("refused: job " + std::to_string(job.id) + " is registered with process " + std::to_string(second) +
                  ", which still runs: a job is run by one process at a time",
              firstResult);
    EXPECT_EQ(1, firstExit);
    EXPECT_EQ(0, secondExit);
    EXPECT_EQ(second, after.registeredPid) << "the job's registration names the process that lost";
}

}  // namespace
