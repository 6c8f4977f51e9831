// A snapshot that is a per-file copy of a live volume nothing froze is no
// point-in-time image: each create of one says so, as an event of its job and
// on the agent's standard error, every time. Run as an operator runs it: a
// fresh state root, the rows declared with jzsuite, the agent a program of its
// own (snapdemo, the SAP HANA road) with its job in JZ_JOB_ID.
#include "nuvdbsnap/platform/jobmgr/jobstore.h"
#include "support/files.h"
#include "support/suite_root.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

namespace {

std::string const kJzsuite = NUV_OUT_DIR "/bin/jzsuite";
std::string const kSnapdemo = NUV_OUT_DIR "/bin/snapdemo";
constexpr int kEventSnapshotNotAtomic = 0x07000F02;

class NotAtomicTest : public nuvtest::SuiteTest {
protected:
    std::string Jz(std::vector<std::string> const& words) {
        nuvtest::ProgramResult const r = nuvtest::RunProgram(kJzsuite, words);
        EXPECT_EQ(0, r.exitCode) << words[0] << ": " << r.err;
        return r.out;
    }
};

TEST_F(NotAtomicTest, ACopyOfALiveVolumeSaysItIsNotAtomicEveryTime) {
    std::string const data = m_root.base() + "/hana";
    nuvtest::WriteFile(data + "/data/volume1.dat", "pages");
    nuvtest::WriteFile(data + "/log/segment1.log", "redo");
    Jz({"set", "Base", "sClientName", "atomclient"});
    Jz({"declare", "client", "id=1", "name=atomclient"});
    Jz({"declare", "subclient", "id=1", "name=default"});
    Jz({"declare", "application", "id=1", "client_id=1", "app_type=135", "subclient_id=1"});
    Jz({"declare", "volume", "path=" + data, "device=/dev/hanadata", "fstype=ext4", "options=rw"});
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE("create " + std::to_string(round + 1));
        std::string const job = Jz({"job", "new", "--app", "1"});
        ASSERT_FALSE(job.empty());
        int64_t const jobId = std::stoll(job);
        setenv("JZ_JOB_ID", std::to_string(jobId).c_str(), 1);
        nuvtest::ProgramResult const agent = nuvtest::RunProgram(kSnapdemo, {"--data", data, "--app", "1"});
        unsetenv("JZ_JOB_ID");
        ASSERT_EQ(0, agent.exitCode) << agent.err;
        EXPECT_NE(std::string::npos, agent.err.find("is a per-file copy of the live volume")) << agent.err;
        EXPECT_NE(std::string::npos, agent.err.find("not atomic")) << agent.err;
        EXPECT_NE(std::string::npos, agent.err.find("nDoQuiesce")) << agent.err;
        int said = 0;
        for (auto const& ev : nuvjobmgr::ListEvents(jobId)) {
            if (ev.code != kEventSnapshotNotAtomic) continue;
            ++said;
            EXPECT_EQ("major", ev.kind);
            ASSERT_EQ(1u, ev.args.size());
            EXPECT_NE(std::string::npos, ev.args[0].find("[" + data + "]")) << ev.args[0];
        }
        EXPECT_EQ(1, said) << "one event for the one volume";
        std::string const shown = Jz({"job", "show", std::to_string(jobId)});
        EXPECT_NE(std::string::npos, shown.find("not atomic")) << shown;
    }
}

}  // namespace
