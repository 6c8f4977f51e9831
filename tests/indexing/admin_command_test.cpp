// jzsuite index: runs of a job (good, failed, open), entries of a run, browse.
#include "indexing/index_fixture.h"

using namespace nuvtest;

TEST_F(IndexTest, AdminCommandShowsRunsEntriesAndBrowse) {
    // Three runs of one job, one per ending. A done of 1 completes the run good and 0 completes it
    // failed. A done of -1 never calls backupDone, so that run stays open. The path follows done:
    // the good run feeds /db/t2, the failed run /db/t1 and the open run /db/t0.
    for (int done : {1, 0, -1}) {
        IndexingConnection c;
        Open(c);
        ASSERT_EQ(0, Meta(c, kIdxMetaOsPath, "/data/t"));
        ASSERT_EQ(0, Send(c, "/db/t" + std::to_string(done + 1)));
        if (done >= 0) {
            ASSERT_EQ(0, c.backupDone(done));
        }
    }
    std::string const jz = std::string(NUV_OUT_DIR) + "/bin/jzsuite";
    ProgramResult runs = RunProgram(jz, {"index", "runs", "--job", std::to_string(m_job.id), "--json"});
    ASSERT_EQ(0, runs.exitCode) << runs.err;
    for (char const* status : {"\"good\"", "\"failed\"", "\"open\""})
        EXPECT_NE(std::string::npos, runs.out.find(status)) << runs.out;

    // Run 1 is expected to be the good run. It should hold /db/t2 and, as a tagged pair, the OS
    // path that Meta sent before it.
    ProgramResult entries = RunProgram(jz, {"index", "entries", "--run", "1", "--json"});
    ASSERT_EQ(0, entries.exitCode) << entries.err;
    EXPECT_NE(std::string::npos, entries.out.find("\"path\": \"/db/t2\"")) << entries.out;
    EXPECT_NE(std::string::npos, entries.out.find("0x2693795B=/data/t")) << entries.out;

    ProgramResult browse = RunProgram(jz, {"index", "browse", "/db", "--app", std::to_string(kAppId)});
    ASSERT_EQ(0, browse.exitCode) << browse.err;
    EXPECT_NE(std::string::npos, browse.out.find("/db/t2"));
    EXPECT_EQ(std::string::npos, browse.out.find("/db/t1")) << "a failed run is not browsed";
    EXPECT_EQ(std::string::npos, browse.out.find("/db/t0")) << "an open run is not browsed";

    // Browse without --app is expected to exit with 2, and so is an unknown index subcommand.
    EXPECT_EQ(2, RunProgram(jz, {"index", "browse", "/db"}).exitCode);
    EXPECT_EQ(2, RunProgram(jz, {"index", "nothing"}).exitCode);
}
