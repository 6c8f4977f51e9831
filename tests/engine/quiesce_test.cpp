// Freeze and thaw of XFS mount points around the snap, with the freeze tool
// replaced by /bin/true through the suite's substitution table: the journal
// shows each run with its exact argument vector.
#include "support/engine_fixture.h"

#include "nuvdbsnap/platform/archive/jzarchive.h"

#include <sys/stat.h>

#include <cerrno>
#include <algorithm>
#include <chrono>
#include <functional>
#include <thread>

using namespace nuvenginetest;

namespace {

// Builds a volume for the quiesce rules. The options take the form "fstype:mount options", for
// example "xfs:rw", and the application type defaults to 22.
SMVolumeInfo Volume(std::string const& path, std::string const& options, int flags = 0, int appType = 22) {
    SMVolumeInfo v;
    v.setSourcePath(path);
    v.setMountOptions(options);
    v.setVolumeFlags(flags);
    v.setAppTypeId(appType);
    return v;
}

class QuiesceTest : public ::testing::Test {
protected:
    // With /bin/true in place of the freeze tool, nothing real is frozen, but each run is still
    // journaled with its argument vector for FreezeRuns to read back.
    void SetUp() override { nuvsuite::SetSubstitution(NuvDBQuiesceFS::kFreezeTool, "/bin/true"); }
    nuvtest::ScopedSuiteRoot m_root;
};

struct Decision {
    char const* name;
    // A null value leaves the setting unset, so the defaults for the application type apply.
    char const* doQuiesce;  // FileSystemAgent / nDoQuiesce, null when unset
    int appType;
    int engine;
    std::vector<std::string> expected;  // freeze runs
};

class QuiesceDecisionTest : public QuiesceTest, public ::testing::WithParamInterface<Decision> {};

// Five volumes are offered that differ in file-system type, in options, and in one flag. The rules
// pick which of them to freeze. Each freeze must be recorded in frozen, and the unquiesce must run
// one thaw per freeze and empty the list, which doubles the run count.
TEST_P(QuiesceDecisionTest, FreezesWhatTheRulesSay) {
    Decision const& c = GetParam();
    if (c.doQuiesce != nullptr) SetSetting("FileSystemAgent", "nDoQuiesce", c.doQuiesce);
    SMVolSnapInfo record;
    record.setSnapShotEngineId(c.engine);
    record.addVolume(Volume("/", "xfs:rw", 0, c.appType));
    record.addVolume(Volume("/b", "ext4:rw", 0, c.appType));
    record.addVolume(Volume("/c", "rw", 0, c.appType));
    record.addVolume(Volume("/d", "xfs:rw", 0x00100000, c.appType));
    record.addVolume(Volume("/e", "xfs:rw,context=system_u:object_r:db_t:s0", 0, c.appType));
    std::list<std::string> frozen;
    NuvDBQuiesceFS quiesce;
    ASSERT_EQ(0, quiesce.QuiesceFileSystem(record, frozen));
    EXPECT_EQ(c.expected, FreezeRuns());
    EXPECT_EQ(c.expected.size(), frozen.size());
    ASSERT_EQ(0, quiesce.UnQuiesceFileSystem(record, frozen));
    EXPECT_TRUE(frozen.empty());
    EXPECT_EQ(2 * c.expected.size(), FreezeRuns().size());
}

// When the setting is unset, application types 135 and 136 freeze and type 22 does not. "0" turns
// freezing off for 136, and "1" turns it on for 22. Engine 1 freezes nothing even with the setting
// on. In every row that freezes anything, only /e is frozen.
INSTANTIATE_TEST_SUITE_P(
    Rules, QuiesceDecisionTest,
    ::testing::Values(Decision{"UnsetOracle", nullptr, 22, 2, {}},
                      Decision{"UnsetHana", nullptr, 135, 2, {"-f /e"}},
                      Decision{"UnsetHana136", nullptr, 136, 2, {"-f /e"}},
                      Decision{"OffHana", "0", 136, 2, {}},
                      Decision{"OnOracle", "1", 22, 2, {"-f /e"}},
                      Decision{"OnEngine1", "1", 22, 1, {}}),
    [](auto const& info) { return std::string(info.param.name); });

// The suite writes its catalogue, copies and log while the snap runs: when a
// volume to freeze shares its file system with any of them, nothing at all is
// frozen and the quiesce fails, naming the place.
struct SharedPlace {
    char const* name;
    char const* expected;  // in the failure's text
    // Makes the place share the file system of `volume` (test data, not the state root's).
    std::function<void(std::string const& root, std::string const& volume)> arrange;
};

class QuiesceSharedTest : public QuiesceTest, public ::testing::WithParamInterface<SharedPlace> {
protected:
    // LogFileBesideTheData sets this variable, so it is cleared to keep the log location from
    // carrying into later tests.
    void TearDown() override { unsetenv("JZ_LOG_FILE"); }
};

// The first volume is harmless and would be frozen first if freezes were made one by one. Since
// nothing runs at all, every volume is checked before any freeze. The refusal is reported as
// EDEADLK and names the shared place.
TEST_P(QuiesceSharedTest, NothingIsFrozen) {
    SetSetting("FileSystemAgent", "nDoQuiesce", "1");
    std::string const volume = MakeDir(m_root.base() + "/volume");
    GetParam().arrange(m_root.path(), volume);

    SMVolSnapInfo record;
    record.addVolume(Volume("/not/on/the/suite", "xfs:rw"));  // frozen first, were the second not refused
    record.addVolume(Volume(volume, "xfs:rw"));
    std::list<std::string> frozen;
    NuvDBQuiesceFS quiesce;
    EXPECT_EQ(-1, quiesce.QuiesceFileSystem(record, frozen));
    EXPECT_TRUE(FreezeRuns().empty());
    EXPECT_TRUE(JournalArgs("freeze", "nuvfreeze::Freeze").empty());
    EXPECT_TRUE(frozen.empty());
    EXPECT_TRUE(quiesce.lastFailure().refused);
    EXPECT_EQ(EDEADLK, quiesce.lastFailure().code);
    EXPECT_NE(std::string::npos, quiesce.lastFailure().text.find(GetParam().expected)) << quiesce.lastFailure().text;
}

INSTANTIATE_TEST_SUITE_P(
    Places, QuiesceSharedTest,
    ::testing::Values(
        SharedPlace{"StateRootOnTheVolume", "the state root",
                    [](std::string const& root, std::string const& volume) {
                        // The volume is a folder of the state root itself.
                        std::string const inRoot = nuvsuite::StatePath("temp") + "/db";
                        // The volume's folder is replaced by a link into the state root's temp
                        // folder, so the volume resolves inside the state root.
                        ASSERT_EQ(0, mkdir(inRoot.c_str(), 0755));
                        ASSERT_EQ(0, rmdir(volume.c_str()));
                        ASSERT_EQ(0, symlink(inRoot.c_str(), volume.c_str()));
                    }},
        SharedPlace{"LinkedSnapshotFolder", "the suite's folder snapshots/",
                    [](std::string const& root, std::string const& volume) {
                        // A copies folder is made beside the volume, and the suite's snapshots
                        // folder becomes a link to it. The rmdir result is ignored because the
                        // folder may not exist yet.
                        std::string const target = MakeDir(volume + "/../copies");
                        (void)rmdir((root + "/snapshots").c_str());
                        ASSERT_EQ(0, symlink(target.c_str(), (root + "/snapshots").c_str()));
                    }},
        SharedPlace{"LogFileBesideTheData", "the log file",
                    [](std::string const& root, std::string const& volume) {
                        // Points the suite's log at a file in the volume's parent folder.
                        setenv("JZ_LOG_FILE", (volume + "/../agent.log").c_str(), 1);
                    }}),
    [](auto const& info) { return std::string(info.param.name); });

// The freeze of /two fails, so /three is never tried. The list keeps only /one, the one mount
// point that is really frozen.
TEST_F(QuiesceTest, SecondFreezeFailingStopsTheWalk) {
    SetSetting("FileSystemAgent", "nDoQuiesce", "1");
    nuvsuite::AddFault("process", "JzProcess::system", 1, "freeze refused", -1, "-f\x1f/two");
    SMVolSnapInfo record;
    for (char const* p : {"/one", "/two", "/three"}) record.addVolume(Volume(p, "xfs:rw"));
    std::list<std::string> frozen;
    NuvDBQuiesceFS quiesce;
    EXPECT_EQ(-1, quiesce.QuiesceFileSystem(record, frozen));
    EXPECT_EQ(std::list<std::string>{"/one"}, frozen);
    EXPECT_EQ((std::vector<std::string>{"-f /one", "-f /two"}), FreezeRuns());
}

// Unlike the freeze walk, the thaw walk goes on after a failure. Only the thaw of /one fails, /two
// is still thawed and removed, and the list keeps just the mount point still frozen.
TEST_F(QuiesceTest, FailedThawKeepsOnlyThatMountPoint) {
    nuvsuite::AddFault("process", "JzProcess::system", 1, "thaw refused", -1, "-u\x1f/one");
    SMVolSnapInfo record;
    std::list<std::string> frozen{"/one", "/two"};
    NuvDBQuiesceFS quiesce;
    EXPECT_EQ(-1, quiesce.UnQuiesceFileSystem(record, frozen));
    EXPECT_EQ(std::list<std::string>{"/one"}, frozen);
    EXPECT_EQ((std::vector<std::string>{"-u /one", "-u /two"}), FreezeRuns());
}

// The create's freeze, snap and thaw on declared XFS volumes (plain directories).
class CreateFreezeTest : public EngineTest {
protected:
    void SetUp() override {
        EngineTest::SetUp();
        nuvsuite::SetSubstitution(NuvDBQuiesceFS::kFreezeTool, "/bin/true");
        DeclareApp(135);
    }

    // Each path is made and declared as an XFS volume on /dev/fake, and then prepared in this
    // process.
    std::unique_ptr<NuvSnapUtil> Prepared(std::vector<std::string> const& volumes) {
        for (auto const& v : volumes) {
            MakeDir(v);
            DeclareVolume(v, "/dev/fake", "xfs", "rw");
        }
        return PrepareUtil(volumes, SPAWN_IN_PROCESS);
    }

    // Counts the rows of the freezes table. The test that uses it expects one row while a failed
    // thaw is still pending and none once the volume is seen thawed.
    static size_t FreezeCount() {
        std::vector<nuvsuite::CatRow> rows;
        EXPECT_FALSE(nuvsuite::Catalogue::Instance().Query("SELECT id FROM freezes", {}, &rows).IsError());
        return rows.size();
    }

    // Polls every 10 ms, up to 3000 times, which is about 30 seconds.
    static bool WaitUntil(std::function<bool()> const& condition) {
        for (int i = 0; i < 3000; ++i) {
            if (condition()) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return false;
    }

    // freeze / snap / thaw in journal order: of this process, or of the others
    // (the freeze's guard) with `others`. A freeze's window journals its calls
    // once it is thawed: only one process's rows are in the order they were made.
    static std::vector<std::string> Sequence(bool others = false) {
        std::vector<std::string> seq;
        for (auto const& e : nuvsuite::ReadJournal()) {
            // A row is kept when its pid differs from this process exactly when others is set.
            if ((e.pid != getpid()) != others) continue;
            if (e.service == "snapmgr" && e.call == "JZSnapClientAPI::createVolumeSnaps") seq.push_back("snap");
            if (e.service == "process" && e.call == "JzProcess::system") {
                auto argv = SplitArgv(e.args);
                // Only freeze-tool runs with exactly three arguments are labelled, as "freeze" for
                // -f and "thaw" otherwise, followed by the path's last component. For example, "-f
                // /x/v1" becomes "freeze v1".
                if (argv.size() == 3 && argv[0] == NuvDBQuiesceFS::kFreezeTool)
                    seq.push_back((argv[1] == "-f" ? "freeze " : "thaw ") + argv[2].substr(argv[2].rfind('/') + 1));
            }
        }
        return seq;
    }
};

TEST_F(CreateFreezeTest, ThawFollowsTheSnapWhateverItsResult) {
    auto util = Prepared({m_root.base() + "/v1"});
    EXPECT_EQ(0, util->createSnapShot(nullptr, nullptr, false, nullptr));
    EXPECT_EQ((std::vector<std::string>{"freeze v1", "snap", "thaw v1"}), Sequence());
}

// The snap fails after both volumes are frozen, and both are still thawed. The callback is called
// once, and the util stays prepared, so a failed snap does not drop the prepare.
TEST_F(CreateFreezeTest, FailedSnapStillThaws) {
    auto util = Prepared({m_root.base() + "/v1", m_root.base() + "/v2"});
    nuvsuite::AddFault("snapmgr", "JZSnapClientAPI::createVolumeSnaps", 5, "copy failed", -1);
    CallbackLog log;
    EXPECT_EQ(-1, util->createSnapShot(&CallbackLog::Record, &log, false, nullptr));
    EXPECT_EQ((std::vector<std::string>{"freeze v1", "freeze v2", "snap", "thaw v1", "thaw v2"}), Sequence());
    EXPECT_EQ(1u, log.calls.size());
    EXPECT_TRUE(util->isPrepared());
}

// The failed freeze of v2 leaves only v1 to thaw, and no snap is attempted.
TEST_F(CreateFreezeTest, FailedFreezeThawsTheOnesFrozenAndSnapsNothing) {
    auto util = Prepared({m_root.base() + "/v1", m_root.base() + "/v2"});
    nuvsuite::AddFault("process", "JzProcess::system", 1, "freeze refused", -1, "-f\x1f" + m_root.base() + "/v2");
    EXPECT_EQ(-1, util->createSnapShot(nullptr, nullptr, false, nullptr));
    EXPECT_EQ((std::vector<std::string>{"freeze v1", "freeze v2", "thaw v1"}), Sequence());
}

// The failed thaw fails the create and clears the prepare. Other processes then repeat only the
// thaw of v1, and the freeze's record stays while the fault holds. Once the faults are cleared,
// the record must disappear within the wait.
TEST_F(CreateFreezeTest, FailedThawFailsTheCreateAndClearsPrepared) {
    auto util = Prepared({m_root.base() + "/v1"});
    nuvsuite::AddFault("process", "JzProcess::system", 1, "thaw refused", -1, "-u\x1f");
    EXPECT_EQ(-1, util->createSnapShot(nullptr, nullptr, false, nullptr));
    EXPECT_FALSE(util->isPrepared());
    // The freeze's guard goes on trying the thaw after the create's failed,
    // and keeps the freeze's record until the volume is seen thawed.
    EXPECT_EQ((std::vector<std::string>{"freeze v1", "snap", "thaw v1"}), Sequence());
    std::vector<std::string> const guard = Sequence(true);
    ASSERT_GE(guard.size(), 1u);
    EXPECT_EQ(guard.size(), static_cast<size_t>(std::count(guard.begin(), guard.end(), "thaw v1")));
    EXPECT_EQ(1u, FreezeCount());
    nuvsuite::ClearFaults();
    EXPECT_TRUE(WaitUntil([this] { return FreezeCount() == 0; }));
}

// The path holds spaces, a semicolon and $(...). Each freeze run must receive it as a single
// argument, and no file named pwned may appear in the working directory or the base.
TEST_F(CreateFreezeTest, MountPointIsOneArgumentWhateverItHolds) {
    // A shell would create "pwned" in its working directory.
    std::string const odd = m_root.base() + "/vol a;b $(touch pwned)";
    auto util = Prepared({odd});
    EXPECT_EQ(0, util->createSnapShot(nullptr, nullptr, false, nullptr));
    EXPECT_EQ((std::vector<std::string>{"-f " + odd, "-u " + odd}), FreezeRuns());
    EXPECT_FALSE(Exists("pwned"));
    EXPECT_FALSE(Exists(m_root.base() + "/pwned"));
}

}  // namespace
