// The door example (examples/snapdemo) run as an operator runs it: the rows
// declared with jzsuite, the job in JZ_JOB_ID. A number that names no job is
// refused, naming it, before anything is stored for it.
#include "support/files.h"
#include "support/suite_root.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

namespace {

std::string const kJzsuite = NUV_OUT_DIR "/bin/jzsuite";
std::string const kSnapdemo = NUV_OUT_DIR "/bin/snapdemo";

class SnapdemoJobTest : public nuvtest::SuiteTest {
protected:
    std::string Jz(std::vector<std::string> const& words) {
        nuvtest::ProgramResult const r = nuvtest::RunProgram(kJzsuite, words);
        EXPECT_EQ(0, r.exitCode) << words[0] << ": " << r.err;
        return r.out;
    }
    // What the suite holds of jobs' archive files and snapshots.
    std::string Stored() {
        return Jz({"list", "afile", "--json"}) + Jz({"list", "snapshot", "--json"}) + Jz({"list", "job", "--json"});
    }
    nuvtest::ProgramResult Snapdemo(std::string const& job, std::string const& data) {
        setenv("JZ_JOB_ID", job.c_str(), 1);
        nuvtest::ProgramResult r = nuvtest::RunProgram(kSnapdemo, {"--data", data, "--app", "1"});
        unsetenv("JZ_JOB_ID");
        return r;
    }
};

TEST_F(SnapdemoJobTest, AJobIdThatNamesNoJobIsRefusedBeforeAnythingIsStored) {
    std::string const data = m_root.base() + "/hana";
    nuvtest::WriteFile(data + "/data/volume1.dat", "pages");
    Jz({"set", "Base", "sClientName", "doorclient"});
    Jz({"declare", "client", "id=1", "name=doorclient"});
    Jz({"declare", "subclient", "id=1", "name=default"});
    Jz({"declare", "application", "id=1", "client_id=1", "app_type=135", "subclient_id=1"});
    Jz({"declare", "volume", "path=" + data, "device=/dev/hanadata", "fstype=ext4", "options=rw"});
    std::string const job = Jz({"job", "new", "--app", "1"});
    ASSERT_FALSE(job.empty());
    int64_t const jobId = std::stoll(job);

    std::string const before = Stored();
    for (int64_t const missing : {jobId + 1, int64_t(4294967295)}) {
        SCOPED_TRACE(missing);
        nuvtest::ProgramResult const r = Snapdemo(std::to_string(missing), data);
        EXPECT_EQ(2, r.exitCode) << r.out << r.err;
        EXPECT_EQ("snapdemo: JZ_JOB_ID: no job " + std::to_string(missing) + " (jzsuite job new --app ID)\n", r.err);
        EXPECT_EQ("", r.out);
        EXPECT_EQ(before, Stored());
        EXPECT_FALSE(nuvtest::Exists(m_root.path() + "/jobresults/JZ_JobResults/2/0/" + std::to_string(missing)));
    }

    // The job that is there is snapped.
    nuvtest::ProgramResult const made = Snapdemo(std::to_string(jobId), data);
    EXPECT_EQ(0, made.exitCode) << made.out << made.err;
    EXPECT_NE(std::string::npos, made.out.find("snapshot archive record: 2:")) << made.out;
}

}  // namespace
