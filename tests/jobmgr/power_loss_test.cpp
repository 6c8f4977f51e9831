// A job's end its agent was told of survives a power loss: crash images of
// the state root's disk taken after the agent completed its job and exited 0
// (see support/crash_disk.h for how an image shows only what reached the
// disk) show the job completed, also once the next command swept.
#include "nuvdbsnap/platform/jobmgr/jobclient.h"
#include "nuvdbsnap/platform/jobmgr/jobctrl.h"
#include "nuvdbsnap/platform/jobmgr/jobstore.h"
#include "nuvdbsnap/platform/suite/suite.h"
#include "support/crash_disk.h"
#include "support/files.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

namespace {

using PowerLossTest = nuvtest::CrashDiskTest;

TEST_F(PowerLossTest, AJobsEndTheAgentWasToldOfIsOnTheDisk) {
    std::string const report = m_root.base() + "/report";
    // The state root as a user makes it and a job of it, all on the disk.
    ASSERT_EQ(0, InChildOnDisk([&]() -> int {
        if (nuvsuite::MakeStateRoot(nullptr).IsError()) return 90;
        nuvjobmgr::JobInfo job;
        if (nuvjobmgr::NewJob(1, 1, &job).IsError()) return 91;
        nuvtest::WriteFile(report, std::to_string(job.id) + " " + job.token);
        return 0;
    }));
    std::string const written = nuvtest::ReadFile(report);
    long long const jobId = std::stoll(written.substr(0, written.find(' ')));
    std::string const token = written.substr(written.find(' ') + 1);
    ASSERT_TRUE(m_disk.Sync());

    // The agent: registers, completes the job and exits 0.
    ASSERT_EQ(0, InChildOnDisk([&]() -> int {
        JZJobCtrlClient control(0);
        if (!control.Init2(jobId, "server", 1, 4, token.c_str(), nullptr)) return 92;
        JZBkpJobClient client;
        if (!client.init("", jobId, 0, 4, false, token.c_str())) return 93;
        return client.complete(nuvjobmgr::kJobStatusSuccess, 0, 0, 0) ? 0 : 94;
    }));
    std::vector<int> images;
    images.push_back(m_disk.TakeImage());
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    images.push_back(m_disk.TakeImage());
    ASSERT_TRUE(m_disk.Unmount()) << m_disk.why();

    for (int image : images) {
        ASSERT_GE(image, 0) << m_disk.why();
        ASSERT_TRUE(m_disk.MountImage(image)) << m_disk.why();
        // As the machine came back: the next command sweeps jobs of gone processes first.
        nuvtest::ProgramResult const listed = RunOnDisk("jzsuite", {"list", "job"});
        EXPECT_EQ(0, listed.exitCode) << "image " << image << ": " << listed.err;
        EXPECT_EQ(0, InChildOnDisk([&]() -> int {
            nuvjobmgr::JobInfo job;
            bool const found = nuvjobmgr::GetJob(jobId, &job);
            nuvtest::WriteFile(report, found ? job.status : "no job");
            return found && job.status == "completed" ? 0 : 1;
        })) << "image " << image << " shows the job " << nuvtest::ReadFile(report);
        m_disk.UnmountImage();
    }
}

}  // namespace
