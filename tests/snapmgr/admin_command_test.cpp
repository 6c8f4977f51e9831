// One snapshot unmounted and deleted with the admin command, through the
// snapshot client's own calls and rules.
#include "snap_env.h"

#include "nuvdbsnap/platform/suite/service_call.h"
#include "support/suite_root.h"

#include <sys/wait.h>

#include <csignal>

namespace {

using snaptest::Exists;
using snaptest::IsMounted;
using snaptest::SnapEnv;
using snaptest::WriteFile;

std::string const kJzsuite = NUV_OUT_DIR "/bin/jzsuite";

// Counts a catalogue table's rows. The table name is pasted into the SQL, so only a fixed name
// belongs here. A failed or empty query gives -1, which no expected count below equals, so the
// check that uses it fails instead of passing.
int64_t Rows(char const* table) {
    std::vector<nuvsuite::CatRow> rows;
    EXPECT_FALSE(
        nuvsuite::Catalogue::Instance().Query(std::string("SELECT COUNT(*) FROM ") + table, {}, &rows).IsError());
    return rows.empty() ? -1 : nuvsuite::AsInt(rows[0][0]);
}

// Each test starts from one ready snapshot of a one-file source tree, made as job 7. m_id is the
// snapshot's catalogue id as text for the command line, and m_copy is its snap device, the
// directory that holds the copy.
class SnapshotCommandTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The skip comes before any setup, so nothing is snapped or mounted without root.
        if (!snaptest::IsRoot()) GTEST_SKIP() << "mounting needs root";
        m_src = m_env.dir() + "/src";
        WriteFile(m_src + "/f", "x");
        m_record = SnapEnv::Snap(7, {m_src});
        ASSERT_EQ(1u, m_record.getNumSnaps()) << m_record.getErrorString();
        m_id = std::to_string(m_record.snaps()[0].getSMSnapId());
        m_copy = m_record.snaps()[0].getSnapDevice();
    }
    // Runs jzsuite as its own process, so each command goes through the program's argument parsing
    // and exit codes.
    nuvtest::ProgramResult Jz(std::vector<std::string> const& args) { return nuvtest::RunProgram(kJzsuite, args); }

    SnapEnv m_env;
    std::string m_src, m_id, m_copy;
    SMVolSnapInfo m_record;
};

TEST_F(SnapshotCommandTest, AMountedSnapshotIsUnmountedBeforeItCanBeDeleted) {
    JZSnapClientAPI client;
    ASSERT_TRUE(client.mountVolumes(m_record)) << m_record.getErrorString();
    std::string const mount = m_record.volumes()[0].getMountPath();
    ASSERT_TRUE(IsMounted(mount));
    // Handed over, as a process that mounted it and ended normally leaves it:
    // the operator's to unmount (one a running process holds is refused).
    ASSERT_FALSE(nuvsuite::Catalogue::Instance()
                     .Exec("UPDATE sm_mount_holders SET holder_pid = 0, holder_start = 0", {})
                     .IsError());

    // While the suite's mount stands, the delete exits 1, and the mount, the copy's file and the
    // catalogue row must all stay as they were.
    nuvtest::ProgramResult refused = Jz({"snapshot", "delete", m_id});
    EXPECT_EQ(1, refused.exitCode);
    EXPECT_NE(std::string::npos, refused.err.find("is mounted at [" + mount + "]: unmount it first")) << refused.err;
    EXPECT_TRUE(IsMounted(mount));
    EXPECT_TRUE(Exists(m_copy + "/f"));
    EXPECT_EQ(1, Rows("sm_snapshots"));

    // The unmount removes the mount and its sm_mounts row but keeps the copy. A second unmount,
    // with nothing left mounted, still exits 0.
    nuvtest::ProgramResult unmounted = Jz({"snapshot", "unmount", m_id});
    ASSERT_EQ(0, unmounted.exitCode) << unmounted.err;
    EXPECT_FALSE(IsMounted(mount));
    EXPECT_EQ(0, Rows("sm_mounts"));
    EXPECT_TRUE(Exists(m_copy + "/f"));
    EXPECT_EQ(0, Jz({"snapshot", "unmount", m_id}).exitCode) << "nothing mounted: nothing to do";

    // Only once unmounted does the delete go through: the copy and its row are gone, while the
    // source tree is untouched.
    nuvtest::ProgramResult deleted = Jz({"snapshot", "delete", m_id});
    ASSERT_EQ(0, deleted.exitCode) << deleted.err;
    EXPECT_FALSE(Exists(m_copy));
    EXPECT_EQ(0, Rows("sm_snapshots"));
    EXPECT_TRUE(Exists(m_src + "/f"));

    // Both went through the snapshot client's calls.
    auto journal = nuvsuite::ReadJournal("snapmgr");
    // Tells whether any entry in the snapmgr journal names the given call.
    auto called = [&](std::string const& call) {
        return std::any_of(journal.begin(), journal.end(), [&](auto const& j) { return j.call == call; });
    };
    EXPECT_TRUE(called("JZSnapClientAPI::unmount"));
    EXPECT_TRUE(called("JZSnapClientAPI::deleteVolumeSnaps"));
}

TEST_F(SnapshotCommandTest, ADeleteIsRefusedForAForeignMountUnknownIdsAndFaults) {
    // Something the suite did not make is mounted inside the copy.
    std::string const inner = m_copy + "/inner";
    ASSERT_EQ(0, ::mkdir(inner.c_str(), 0755));
    WriteFile(m_env.dir() + "/other/g", "y");
    // A bind of a directory the suite knows nothing about, placed inside the copy. The delete must
    // refuse and name it, and the bound directory's file must survive, so the delete never reached
    // through the bind.
    ASSERT_EQ(0, ::mount((m_env.dir() + "/other").c_str(), inner.c_str(), nullptr, MS_BIND, nullptr));
    nuvtest::ProgramResult refused = Jz({"snapshot", "delete", m_id});
    EXPECT_EQ(1, refused.exitCode);
    EXPECT_NE(std::string::npos, refused.err.find("[" + inner + "] mounted on it")) << refused.err;
    EXPECT_TRUE(Exists(m_env.dir() + "/other/g"));
    // The bind is taken down so that the cases below meet a copy with nothing mounted inside it.
    ASSERT_EQ(0, ::umount(inner.c_str()));

    // A well-formed id that names nothing exits 1. Malformed usage, such as a bad number or an
    // unknown action, exits 2.
    struct Case {
        char const* name;
        std::vector<std::string> args;
        int exitCode;
        char const* complaint;
    } const cases[] = {
        {"unknown snapshot", {"snapshot", "delete", "99"}, 1, "no snapshot 99"},
        {"unknown snapshot unmounted", {"snapshot", "unmount", "99"}, 1, "no snapshot 99"},
        {"id not a number", {"snapshot", "delete", "1x"}, 2, "no whole decimal number"},
        {"unknown action", {"snapshot", "copy", m_id}, 2, "unknown action"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        nuvtest::ProgramResult r = Jz(c.args);
        EXPECT_EQ(c.exitCode, r.exitCode);
        EXPECT_NE(std::string::npos, r.err.find(c.complaint)) << r.err;
    }

    // The next deleteVolumeSnaps reports "array offline". The delete passes that text on with exit
    // 1 and leaves the copy's file in place. The retry that follows must succeed.
    nuvsuite::AddFault("snapmgr", "JZSnapClientAPI::deleteVolumeSnaps", 5, "array offline", 1);
    nuvtest::ProgramResult faulted = Jz({"snapshot", "delete", m_id});
    EXPECT_EQ(1, faulted.exitCode);
    EXPECT_NE(std::string::npos, faulted.err.find("array offline")) << faulted.err;
    EXPECT_TRUE(Exists(m_copy + "/f"));
    ASSERT_EQ(0, Jz({"snapshot", "delete", m_id}).exitCode);
    EXPECT_FALSE(Exists(m_copy));
}

// An operator's own bind of the copy outside the state root is not the
// suite's: an unmount takes down the suite's mounts and leaves it, saying so;
// a delete is refused while it stands, naming it as the operator's.
TEST_F(SnapshotCommandTest, AnOperatorsBindOutsideTheStateRootIsLeftAlone) {
    JZSnapClientAPI client;
    ASSERT_TRUE(client.mountVolumes(m_record)) << m_record.getErrorString();
    std::string const suiteMount = m_record.volumes()[0].getMountPath();
    // Handed over, as a process that mounted it and ended normally leaves it.
    ASSERT_FALSE(nuvsuite::Catalogue::Instance()
                     .Exec("UPDATE sm_mount_holders SET holder_pid = 0, holder_start = 0", {})
                     .IsError());
    // The operator's bind of the copy lies under env.dir(), outside the state root, so the suite
    // has no record of it.
    std::string const own = m_env.dir() + "/operator-look";
    ASSERT_EQ(0, ::mkdir(own.c_str(), 0755));
    ASSERT_EQ(0, ::mount(m_copy.c_str(), own.c_str(), nullptr, MS_BIND, nullptr));

    // The unmount exits 0: it takes down the suite's own mount, leaves the operator's bind
    // standing, and says so on stderr.
    nuvtest::ProgramResult unmounted = Jz({"snapshot", "unmount", m_id});
    EXPECT_EQ(0, unmounted.exitCode) << unmounted.err;
    EXPECT_FALSE(IsMounted(suiteMount));
    EXPECT_TRUE(IsMounted(own)) << "the operator's bind was taken down";
    EXPECT_TRUE(Exists(own + "/f"));
    EXPECT_NE(std::string::npos, unmounted.err.find("mounted at [" + own + "], which the suite did not make: left alone"))
        << unmounted.err;

    nuvtest::ProgramResult refused = Jz({"snapshot", "delete", m_id});
    EXPECT_EQ(1, refused.exitCode);
    EXPECT_NE(std::string::npos, refused.err.find("[" + own + "], which the suite did not make")) << refused.err;
    EXPECT_TRUE(Exists(m_copy + "/f"));

    // Once the operator's bind is gone, nothing blocks the delete.
    ASSERT_EQ(0, ::umount(own.c_str()));
    EXPECT_EQ(0, Jz({"snapshot", "delete", m_id}).exitCode);
}

// A delete killed half way (its row marked, its files not all gone) is seen
// by nothing as a snapshot to use, and the next command finishes it.
TEST_F(SnapshotCommandTest, ADeleteKilledHalfWayIsFinishedByTheNextCommand) {
    std::string const hold = m_env.dir() + "/hold";
    ASSERT_EQ(0, ::mkdir(hold.c_str(), 0755));
    // Makes the delete pause at the step labelled "deleting <id>". The test takes a file named
    // held appearing in hold as the sign that the pause was reached.
    nuvsuite::AddFault("snapmgr", "hold", 0, hold, 1, "deleting " + m_id);
    // The child replaces itself with jzsuite. 127 is returned only if execv itself fails.
    int const deleter = nuvtest::StartChild([&]() -> int {
        std::string const id = m_id;
        char* const argv[] = {const_cast<char*>(kJzsuite.c_str()), const_cast<char*>("snapshot"),
                              const_cast<char*>("delete"), const_cast<char*>(id.c_str()), nullptr};
        ::execv(kJzsuite.c_str(), argv);
        return 127;
    });
    ASSERT_GT(deleter, 0);
    bool reached = false, ended = false;
    int status = 0;
    // Polls every 10 ms for up to 120000 ms, two minutes, until held appears or the child ends.
    for (int waited = 0; waited < 120000 && !reached && !ended; waited += 10) {
        reached = Exists(hold + "/held");
        // waitpid runs only while held is absent, so a child paused at the hold is not reaped and
        // can still be killed.
        ended = !reached && ::waitpid(deleter, &status, WNOHANG) == deleter;
        if (!reached && !ended) ::usleep(10000);
    }
    // Killing the paused child stands for a process killed half way. WaitChild reports a death by
    // signal as 128 plus the signal, 137 for SIGKILL.
    if (!ended) {
        ::kill(deleter, SIGKILL);
        EXPECT_EQ(128 + SIGKILL, nuvtest::WaitChild(deleter));
    }
    ASSERT_TRUE(reached) << "the delete never marked the snapshot before removing its files";
    // Marked, its files still there, its process gone: not a snapshot to
    // mount or to list as ready.
    std::vector<nuvsuite::CatRow> rows;
    // The row must still be there, marked "deleting", and the copy's file must still exist.
    ASSERT_FALSE(
        nuvsuite::Catalogue::Instance().Query("SELECT state FROM sm_snapshots WHERE id = ?", {std::stoll(m_id)}, &rows).IsError());
    ASSERT_EQ(1u, rows.size());
    EXPECT_EQ("deleting", nuvsuite::AsText(rows[0][0]));
    EXPECT_TRUE(Exists(m_copy + "/f"));
    JZSnapClientAPI client;
    SMVolSnapInfo record = m_record;
    // Mounting a snapshot marked "deleting" must fail and leave no mount behind, even though its
    // files are all there.
    EXPECT_FALSE(client.mountVolumes(record)) << "a snapshot being deleted was mounted";
    EXPECT_FALSE(IsMounted(record.volumes()[0].getMountPath()));
    std::vector<nuvsuite::CatRow> ready;
    EXPECT_FALSE(
        nuvsuite::Catalogue::Instance().Query("SELECT id FROM sm_snapshots WHERE state = 'ready'", {}, &ready).IsError());
    EXPECT_TRUE(ready.empty());

    // A plain listing, the next command run, completes the pending delete: row and copy gone,
    // source kept.
    nuvtest::ProgramResult const listed = Jz({"list", "snapshot"});
    EXPECT_EQ(0, listed.exitCode) << listed.err;
    EXPECT_EQ(0, Rows("sm_snapshots"));
    EXPECT_FALSE(Exists(m_copy));
    EXPECT_TRUE(Exists(m_src + "/f"));
}

}  // namespace
