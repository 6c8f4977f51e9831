// The prepare and snap phases of the job driver through the fault table and
// the agent's hooks: which hooks run, how often the database is resumed, the
// phase's result and the pending causes raised.
#include "tests/dbsnap/driver_fixture.h"

#include "nuvdbsnap/platform/snapmgr/snap_client.h"

#include <sys/stat.h>

using namespace nuvdbsnaptest;

namespace {

// One row of the Snap phase table: the driver's hook return codes, an optional fault, and what the
// phase must then show. For example, QuiesceFails sets quiesceRc to -1, so Snap() returns -1 after
// one quiesce and no unquiesce, and no cause is raised.
struct SnapRoad {
    char const* name;
    // What fails: a fault (service, call, match) or an agent hook.
    char const* service;
    char const* call;
    char const* match;
    // Copied into the TestDriver before Init; a nonzero value makes that hook of the agent fail.
    int quiesceRc, entityRc, dbListRc;
    int phaseRc;            // Snap()
    // How often the driver quiesced and resumed the database during Snap(); equal counts mean
    // every quiesce was resumed.
    int quiesces, unquiesces;
    bool failed;            // the driver's failure flag after the phase
    std::vector<std::string> causes;
};

// Google Test finds this overload by argument lookup, so a failing case prints only its name
// instead of the raw bytes of the struct.
void PrintTo(SnapRoad const& r, std::ostream* os) { *os << r.name; }

class SnapRoadTest : public DriverTest, public ::testing::WithParamInterface<SnapRoad> {};

// Init, FindDataPaths and PrepareSnap must all succeed first, so any fault or hook failure lands
// in Snap() alone.
TEST_P(SnapRoadTest, ResumesAndReportsAsThePhaseSays) {
    SnapRoad const& r = GetParam();
    DeclarePostgres();
    TestDriver driver;
    driver.dataPaths = {m_data};
    driver.quiesceRc = r.quiesceRc;
    driver.entityRc = r.entityRc;
    driver.dbListRc = r.dbListRc;
    ASSERT_EQ(0, driver.Init(CommandLine()));
    ASSERT_EQ(0, driver.FindDataPaths());
    ASSERT_EQ(0, driver.PrepareSnap());
    // A null service means no fault. The fault is added only after the prepare, so prepare-phase
    // calls are not hit; match narrows it to calls whose arguments contain that text.
    if (r.service != nullptr) nuvsuite::AddFault(r.service, r.call, 42, "injected by the test", -1, r.match);

    EXPECT_EQ(r.phaseRc, driver.Snap());
    EXPECT_EQ(r.quiesces, driver.quiesces);
    EXPECT_EQ(r.unquiesces, driver.unquiesces);
    EXPECT_EQ(r.failed, driver.failed());
    // Causes are compared exactly, in order and spacing, against the pending causes the run
    // raised.
    EXPECT_EQ(r.causes, Causes());
}

// The name lambda turns each row's name into the test's name, so names must stay unique and be
// plain identifiers. PreSnapTaskFails matches phase=1, so only the pre-snap task fails: the
// database is never quiesced (0, 0) and the phase returns -1; PostSnapTaskFails matches phase=2
// and the phase still returns 0.
INSTANTIATE_TEST_SUITE_P(
    Roads, SnapRoadTest,
    ::testing::Values(
        SnapRoad{"AllGood", nullptr, nullptr, "", 0, 0, 0, 0, 1, 1, false, {}},
        SnapRoad{"QuiesceFails", nullptr, nullptr, "", -1, 0, 0, -1, 1, 0, false, {}},
        SnapRoad{"EntityListFails", nullptr, nullptr, "", 0, -1, 0, -1, 1, 1, false,
                 {"0x070000cb creation of snap entity list failed"}},
        SnapRoad{"DatabaseListFails", nullptr, nullptr, "", 0, 0, -1, -1, 1, 1, false, {}},
        SnapRoad{"PreSnapTaskFails", "snapbase", "NuvSnapUtilBase::runPrePostSnapTask", "phase=1", 0, 0, 0, -1, 0, 0, false,
                 {"0x070000cb PreSnap task failed"}},
        // Pre- and post-create failures raise no cause of the driver's own.
        SnapRoad{"PreCreateFails", "snapmgr", "JZSnapClientAPI::preCreateVolumeSnaps", "", 0, 0, 0, -1, 0, 0, false, {}},
        // The callback raises the engine's text, the driver its own; the database is resumed once.
        SnapRoad{"CreateFails", "snapmgr", "JZSnapClientAPI::createVolumeSnaps", "", 0, 0, 0, -1, 1, 1, true,
                 {"0x070000cb injected by the test", "0x070000cb  snap shot creation failed"}},
        SnapRoad{"PostCreateFails", "snapmgr", "JZSnapClientAPI::postCreateVolumeSnaps", "", 0, 0, 0, -1, 1, 1, false, {}},
        // A failed post-snap task is raised, and the phase still succeeds.
        SnapRoad{"PostSnapTaskFails", "snapbase", "NuvSnapUtilBase::runPrePostSnapTask", "phase=2", 0, 0, 0, 0, 1, 1, false,
                 {"0x070000cb  PostSnap task failed"}}),
    [](::testing::TestParamInfo<SnapRoad> const& info) { return std::string(info.param.name); });

// A fault on a call of the prepare phase and the causes it must raise; in these tables prepare
// causes carry 0x070000ca and snap causes 0x070000cb.
struct PrepareRoad {
    char const* name;
    char const* service;
    char const* call;
    std::vector<std::string> causes;
};

void PrintTo(PrepareRoad const& r, std::ostream* os) { *os << r.name; }

class PrepareRoadTest : public DriverTest, public ::testing::WithParamInterface<PrepareRoad> {};

TEST_P(PrepareRoadTest, FailsThePhaseWithItsCause) {
    PrepareRoad const& r = GetParam();
    DeclarePostgres();
    TestDriver driver;
    driver.dataPaths = {m_data};
    ASSERT_EQ(0, driver.Init(CommandLine()));
    nuvsuite::AddFault(r.service, r.call, 42, "injected by the test", -1);
    // RunSnapBackup returns 1 when the run fails; no quiesce shows the failure stopped it before
    // the Snap phase.
    EXPECT_EQ(1, driver.RunSnapBackup());
    EXPECT_EQ(0, driver.quiesces);
    EXPECT_EQ(r.causes, Causes());
}

INSTANTIATE_TEST_SUITE_P(
    Roads, PrepareRoadTest,
    ::testing::Values(PrepareRoad{"ArchiveRecord", "archive", "JZArchive::CreateArchiveForSnapBackup",
                                  {"0x070000ca Failure in creating snap archive file"}},
                      PrepareRoad{"Prepare", "snapmgr", "JZSnapClientAPI::prepareVolumeSnaps",
                                  {"0x070000ca Snap manager utility prepare snapshot failed"}}),
    [](::testing::TestParamInfo<PrepareRoad> const& info) { return std::string(info.param.name); });

TEST_F(DriverTest, APathOnNoVolumeFailsThePrepare) {
    DeclarePostgres();
    TestDriver driver;
    // The second path is never created, so no volume holds it and populating the mount points
    // fails for the whole prepare.
    driver.dataPaths = {m_data, m_root.base() + "/missing"};
    ASSERT_EQ(0, driver.Init(CommandLine()));
    EXPECT_EQ(1, driver.RunSnapBackup());
    EXPECT_EQ(std::vector<std::string>{"0x070000ca Failure populating mountpoints to snap manager utility"}, Causes());
}

// A data directory on the root file system that no declared volume holds:
// the prepare fails with its cause, and the job's log names the path and the
// command that declares a volume.
TEST_F(DriverTest, ADataDirectoryOnNoDeclaredVolumeSaysHowToDeclareOne) {
    std::string const plain = MakeDir(m_root.base() + "/plain");
    // Comparing st_dev with that of / keeps the case to a directory on the root file system; a
    // folder on its own device could be held by a declared volume and take another road.
    struct stat here {}, top {};
    ASSERT_EQ(0, stat(plain.c_str(), &here));
    ASSERT_EQ(0, stat("/", &top));
    if (here.st_dev != top.st_dev) GTEST_SKIP() << "the test's folder lies on a file system of its own";
    DeclarePostgres();
    TestDriver driver;
    driver.dataPaths = {plain};
    ASSERT_EQ(0, driver.Init(CommandLine()));
    EXPECT_EQ(1, driver.RunSnapBackup());
    EXPECT_EQ(std::vector<std::string>{"0x070000ca Snap manager utility prepare snapshot failed"}, Causes());
    // Only the last 4000 characters of the log are printed on failure, so the message stays
    // bounded.
    ASSERT_NE(nullptr, g_ptrLogWriter);
    std::string const log = ReadFile(g_ptrLogWriter->path());
    EXPECT_NE(std::string::npos, log.find("[" + plain + "] lies on no declared volume")) << log;
    EXPECT_NE(std::string::npos, log.find("declare one (jzsuite declare volume path=" + plain + " "))
        << log.substr(log.size() > 4000 ? log.size() - 4000 : 0);
}

TEST_F(DriverTest, FindDataPathsFailureStopsBeforeAnySnapshotWork) {
    DeclarePostgres();
    TestDriver driver;
    // With the find step failing, the run must stop before the snap utility is made and before any
    // archive record is asked for.
    driver.findRc = -1;
    ASSERT_EQ(0, driver.Init(CommandLine()));
    EXPECT_EQ(1, driver.RunSnapBackup());
    EXPECT_EQ(nullptr, driver.getSnapUtil());
    EXPECT_TRUE(JournalArgs("archive", "JZArchive::CreateArchiveForSnapBackup").empty());
}

TEST_F(DriverTest, ErrorCallbackSetsTheFailureAndRaisesOnlyTypeMinusOne) {
    DeclarePostgres();
    TestDriver driver;
    ASSERT_EQ(0, driver.Init(CommandLine()));
    // A type other than -1 only marks the driver failed; the failure flag then stays set while the
    // -1 call adds the one cause with the 0x070000cb prefix.
    DBSnapBackup::errorHandler(&driver, 2, "/data", 7, "only logged");
    EXPECT_TRUE(driver.failed());
    EXPECT_TRUE(Causes().empty());
    DBSnapBackup::errorHandler(&driver, -1, "/data", 7, "raised");
    EXPECT_EQ(std::vector<std::string>{"0x070000cb raised"}, Causes());
}

// Runs the three phases by hand, then reads the snap records back by job id: exactly one snapshot,
// whose device holds the data file's text, and one archive record call.
TEST_F(DriverTest, WholeRunSnapsTheDataAndMakesOneArchiveRecordPerVolume) {
    DeclarePostgres();
    TestDriver driver;
    driver.dataPaths = {m_data};
    ASSERT_EQ(0, driver.Init(CommandLine()));
    ASSERT_EQ(0, driver.FindDataPaths());
    ASSERT_EQ(0, driver.PrepareSnap());
    ASSERT_EQ(0, driver.Snap());
    SMVolSnapInfo record;
    record.setJobId(static_cast<int>(m_jobId));
    JZSnapClientAPI client;
    ASSERT_TRUE(client.getVolumeSnaps(record));
    ASSERT_EQ(1u, record.getNumSnaps());
    EXPECT_EQ("rows of the first table\n", ReadFile(record.snapListBegin()->getSnapDevice() + "/table.dat"));
    EXPECT_EQ(1u, JournalArgs("archive", "JZArchive::CreateArchiveForSnapBackup").size());
}

}  // namespace

namespace {

TEST_F(DriverTest, VolumeFlagSwitchNeedsThePrepareOnEngine48) {
    DeclarePostgres();
    TestDriver driver;
    // With the default engine both calls are no-ops; engine 48 needs state made by PrepareSnap,
    // which this driver never ran, so both return -1.
    EXPECT_EQ(0, driver.SetVolumeFlagsBeforeMount());  // other engines: nothing to do
    driver.engineType() = 48;
    EXPECT_EQ(-1, driver.SetVolumeFlagsBeforeMount());
    EXPECT_EQ(-1, driver.UnsetVolumeFlagsAfterMount());
}

// The application type picks which settings section and key UseAppAwareSnapForIndexing reads.
struct AppAwareCase {
    int appType;
    char const* section;
    char const* key;
};

class AppAwareSettingTest : public DriverTest, public ::testing::WithParamInterface<AppAwareCase> {};

TEST_P(AppAwareSettingTest, ReadsTheApplicationsKey) {
    AppAwareCase const& c = GetParam();
    TestDriver driver(c.appType);
    // An absent key gives 0; "yes" and "Y" give 1 and "no" gives 0, so the value is read as a
    // yes/no flag and not only as a single exact word.
    EXPECT_EQ(0, driver.UseAppAwareSnapForIndexing());  // absent
    SetSetting(c.section, c.key, "yes");
    EXPECT_EQ(1, driver.UseAppAwareSnapForIndexing());
    SetSetting(c.section, c.key, "Y");
    EXPECT_EQ(1, driver.UseAppAwareSnapForIndexing());
    SetSetting(c.section, c.key, "no");
    EXPECT_EQ(0, driver.UseAppAwareSnapForIndexing());
}

INSTANTIATE_TEST_SUITE_P(Apps, AppAwareSettingTest,
                         ::testing::Values(AppAwareCase{125, "PostGres", "POSTGRES_INDEX_APPAWARESNAP"},
                                           AppAwareCase{104, "MySQL", "MYSQL_INDEX_APPAWARESNAP"},
                                           AppAwareCase{5, "Nuvantry", "USE_INDEX_APPAWARESNAP"}),
                         [](::testing::TestParamInfo<AppAwareCase> const& info) {
                             // Test names become App125, App104 and App5, one per application
                             // type.
                             return "App" + std::to_string(info.param.appType);
                         });

}  // namespace
