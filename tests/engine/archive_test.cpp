// Snapshot archive records: one archive file and one record volume per mount
// point, the replication decision, the source-client rules and cloning.
#include "support/engine_fixture.h"

#include "nuvdbsnap/platform/archive/jzarchive.h"

using namespace nuvenginetest;

namespace {

char const* const kCreate = "JZArchive::CreateArchiveForSnapBackup";
char const* const kClose = "JZArchive::closeAfile";

// Fixture that adds a second mount point, a "logs" directory under the test root, next to m_data.
// Both are declared as read-write ext4 volumes so that addMountPoint accepts either of them.
class ArchiveTest : public EngineTest {
protected:
    void SetUp() override {
        EngineTest::SetUp();
        m_second = MakeDir(m_root.base() + "/logs");
        DeclareVolume(m_data, "/dev/fakedata", "ext4", "rw");
        DeclareVolume(m_second, "/dev/fakelogs", "ext4", "rw");
    }

    // Builds a snapshot utility for the given engine type with work spawned in process, tagged
    // with the local Brannox id. Each mount point is added in the order given, and each add must
    // return 1, so a test can pass them unsorted and check how the output is ordered.
    std::unique_ptr<NuvSnapUtil> MakeUtil(int engineType, std::vector<std::string> const& mountPoints) {
        auto util = std::make_unique<NuvSnapUtil>(engineType, JZBkpLevel(1), m_application.get(), 0, false, nullptr, nullptr,
                                                  SPAWN_IN_PROCESS);
        util->setBrannoxId(nuvsuite::kLocalBrannoxId);
        for (auto const& m : mountPoints) EXPECT_EQ(1, util->addMountPoint(m.c_str(), nullptr));
        return util;
    }

    // Sets the application's sm_replication row, replacing any earlier row for the same app_id.
    // The ASSERT sits inside a void helper, so a failed insert ends only this helper and the
    // calling test runs on.
    void Replication(int enabled, int type) {
        CFzError e = nuvsuite::Catalogue::Instance().Exec(
            "INSERT OR REPLACE INTO sm_replication (app_id, enabled, type) VALUES (?, ?, ?)",
            {static_cast<int64_t>(m_appId), static_cast<int64_t>(enabled), static_cast<int64_t>(type)});
        ASSERT_FALSE(e.IsError()) << e.AsString();
    }

    std::string m_second;
};

// Two mount points should give two archive files, each created and then closed. The resulting
// record and each of its volumes carry the job, application, client, copy and Brannox ids.
TEST_F(ArchiveTest, OneClosedArchiveFilePerMountPointInOrder) {
    DeclareApp(125);
    // The mount points are given logs first, then data, so the check on the path order shows the
    // output was sorted rather than kept in insertion order.
    auto util = MakeUtil(2, {m_second, m_data});
    JZArchive archive(nullptr, false, nullptr);
    archive.SetJobID(m_jobId);
    CreateArgs_t request = Request();
    SMVolSnapInfo out;
    std::map<std::string, std::set<std::string>> files;
    ASSERT_EQ(0, util->createSnapArchiveFiles(archive, request, &out, &files));

    EXPECT_EQ(2u, JournalArgs("archive", kCreate).size());
    EXPECT_EQ(2u, JournalArgs("archive", kClose).size());
    ASSERT_EQ(2u, out.getNumVolumes());
    EXPECT_EQ(125, out.getAppTypeId());
    EXPECT_EQ(static_cast<int>(m_clientId), out.getSourceClientId());
    std::vector<std::string> paths;
    std::set<int> ids;
    for (auto it = out.volumeListBegin(); it != out.volumeListEnd(); ++it) {
        paths.push_back(it->getSourcePath());
        ids.insert(it->getArchFileId());
        EXPECT_GT(it->getArchFileId(), 0);
        EXPECT_EQ(nuvsuite::kLocalBrannoxId, it->getBrannoxId());
        EXPECT_EQ(archive.GetCopyId(), it->getCopyId());
        EXPECT_EQ(m_jobId, it->getJobId());
        EXPECT_EQ(static_cast<int>(m_appId), it->getAppId());
        EXPECT_EQ(125, it->getAppTypeId());
        EXPECT_EQ(static_cast<int>(m_clientId), it->getSourceClientId());
        EXPECT_EQ(static_cast<int>(m_clientId), it->getOriginClientId());
        EXPECT_EQ(0, it->getVolumeFlags());
    }
    EXPECT_EQ((std::vector<std::string>{m_data, m_second}), paths);  // ascending mount points
    // Each volume gets its own archive file id, so the set holds one id per volume.
    EXPECT_EQ(2u, ids.size());
    // The caller's files map is filled with the same mount-point map the utility keeps.
    EXPECT_EQ(util->getMountPoints(), files);
    EXPECT_EQ(1u, util->getBackupType());
}

// The same failure is checked twice: once with a fault on the create call and once on the close
// call. In both passes createSnapArchiveFiles returns -1 and leaves every output untouched.
TEST_F(ArchiveTest, FailedCreateOrCloseStopsAndWritesNothingOut) {
    DeclareApp(125);
    for (char const* call : {kCreate, kClose}) {
        SCOPED_TRACE(call);
        // Faults are cleared before each pass so the create fault from the first pass cannot also
        // fire in the close pass.
        nuvsuite::ClearFaults();
        nuvsuite::AddFault("archive", call, 3, "archive manager refused", 1);
        auto util = MakeUtil(2, {m_data});
        JZArchive archive(nullptr, false, nullptr);
        archive.SetJobID(m_jobId);
        CreateArgs_t request = Request();
        SMVolSnapInfo out;
        // The -7 job id acts as a sentinel: if it is still there afterwards, the failed call never
        // wrote into the output record.
        out.setJobId(-7);
        std::map<std::string, std::set<std::string>> files;
        EXPECT_EQ(-1, util->createSnapArchiveFiles(archive, request, &out, &files));
        EXPECT_EQ(-7, out.getJobId());
        EXPECT_TRUE(files.empty());
        EXPECT_EQ(0u, util->getSnapShotInfo().getNumVolumes());
    }
}

// A mount point that names a declared ASM disk group is a volume like any
// other: the archive step sets volume flags on the LREP roads only.
class DiskGroupArchiveTest : public ArchiveTest, public ::testing::WithParamInterface<int> {};

TEST_P(DiskGroupArchiveTest, TheGroupsVolumeGetsNoFlags) {
    DeclareApp(GetParam());
    std::string const disk = MakeDir(m_root.base() + "/asmdisk1");
    WriteFile(disk + "/users.dbf", "users");
    DeclareVolume(disk, "/dev/asmdisk1", "ext4", "rw");
    // The disk group DATA and its one disk, the directory made above, are declared so that a
    // "+DATA/..." mount point resolves to that disk.
    nuvtest::DeclareRow({"asmgroup", "name=DATA"});
    nuvtest::DeclareRow({"asmdisk", "group_name=DATA", "path=" + disk});
    // The file "+DATA/users.dbf" is recorded as a volume whose source path is the group name
    // "+DATA" alone.
    auto util = MakeUtil(2, {"+DATA/users.dbf", m_data});
    JZArchive archive(nullptr, false, nullptr);
    archive.SetJobID(m_jobId);
    CreateArgs_t request = Request();
    SMVolSnapInfo out;
    // A null files map is accepted; only the snapshot record is filled.
    ASSERT_EQ(0, util->createSnapArchiveFiles(archive, request, &out, nullptr));
    ASSERT_EQ(2u, out.getNumVolumes());
    EXPECT_EQ("+DATA", out.volumes()[0].getSourcePath());
    EXPECT_EQ(m_data, out.volumes()[1].getSourcePath());
    for (auto const& v : out.volumes()) {
        EXPECT_EQ(0, v.getVolumeFlags()) << v.getSourcePath();
        EXPECT_GT(v.getArchFileId(), 0) << v.getSourcePath();
    }
}

// Runs the same check for application types 22 and 80.
INSTANTIATE_TEST_SUITE_P(Oracle, DiskGroupArchiveTest, ::testing::Values(22, 80));

// The replication decision and its archive files.
struct ReplicationCase {
    char const* name;
    int engine;
    int appType;
    int enabled, type;   // replication row; enabled -1: the query fails
    // Expected values after createSnapArchiveFiles: the replication type and the engine type the
    // utility holds, whether an archive file is created and closed, and the flags on the single
    // volume.
    unsigned replicationType;
    int engineAfter;
    bool archiveFile;
    int volumeFlags;
};

class ReplicationTest : public ArchiveTest, public ::testing::WithParamInterface<ReplicationCase> {};

TEST_P(ReplicationTest, DecidesAndRecords) {
    ReplicationCase const& c = GetParam();
    DeclareApp(c.appType);
    // With enabled below zero, no row is written; instead the replication query fails, which the
    // last table row checks.
    if (c.enabled < 0)
        nuvsuite::AddFault("snapmgr", "JZMMSnapAPI::isReplicationEnabled", 9, "no answer", -1);
    else
        Replication(c.enabled, c.type);
    auto util = MakeUtil(c.engine, {m_data});
    JZArchive archive(nullptr, false, nullptr);
    archive.SetJobID(m_jobId);
    CreateArgs_t request = Request();
    SMVolSnapInfo out;
    ASSERT_EQ(0, util->createSnapArchiveFiles(archive, request, &out, nullptr));
    EXPECT_EQ(c.replicationType, util->getReplicationType());
    EXPECT_EQ(c.engineAfter, util->getEngineType());
    EXPECT_EQ(c.archiveFile ? 1u : 0u, JournalArgs("archive", kCreate).size());
    EXPECT_EQ(c.archiveFile ? 1u : 0u, JournalArgs("archive", kClose).size());
    ASSERT_EQ(1u, out.getNumVolumes());
    SMVolumeInfo const& v = *out.volumeListBegin();
    EXPECT_EQ(c.volumeFlags, v.getVolumeFlags());
    // The record's op mode is 1 exactly when the replication type is 1, and 0 otherwise.
    EXPECT_EQ(c.replicationType == 1 ? 1 : 0, out.getOpMode());
    // When no archive file is made, the volume still gets fixed ids: 999 for the archive file and
    // the copy, group 0, and the local Brannox id.
    if (!c.archiveFile) {
        EXPECT_EQ(999, v.getArchFileId());
        EXPECT_EQ(0, v.getGroupId());
        EXPECT_EQ(999, v.getCopyId());
        EXPECT_EQ(nuvsuite::kLocalBrannoxId, v.getBrannoxId());
    }
    // Only engine 48 copies the mount point into the volume's source GUID; the other engines leave
    // it empty.
    EXPECT_EQ(c.engine == 48 ? m_data : std::string(), v.getSourceGUID());
}

// Row by row: engine 3 with an enabled type-1 row becomes replication type 1, switches to engine 1
// and sets volume flags 4. A type-2 row keeps engine 3 with no replication and no flags. Engine 48
// gets replication type 1 even from a disabled row, and skips the archive file for application
// type 135 but not for 125. When the query fails, engine 48 falls back to no replication and no
// flags, and still makes the file.
INSTANTIATE_TEST_SUITE_P(
    Table, ReplicationTest,
    ::testing::Values(ReplicationCase{"Engine3Lrep", 3, 104, 1, 1, 1, 1, true, 4},
                      ReplicationCase{"Engine3OtherType", 3, 104, 1, 2, 0, 3, true, 0},
                      ReplicationCase{"VsaHanaNoArchive", 48, 135, 0, 0, 1, 48, false, 4},
                      ReplicationCase{"VsaPostgresArchive", 48, 125, 0, 0, 1, 48, true, 4},
                      ReplicationCase{"VsaQueryFails", 48, 135, -1, 0, 0, 48, true, 0}),
    [](auto const& info) { return std::string(info.param.name); });

// Which client the record and its volumes name as the source.
enum class Source { Focus, Requested, DdrHost };
// Expected source clients, given as a Source role: record is checked against the snapshot record,
// and volumes against its first volume.
struct SourceCase {
    char const* name;
    int engine;
    int appType;
    bool declareDdrHost;  // the application has a DDR host declared
    Source record;
    Source volumes;
};

class SourceClientTest : public ArchiveTest, public ::testing::WithParamInterface<SourceCase> {};

// Three clients can be told apart: the fixture's focus client, "otherclient" named in the request,
// and "ddrhost", which can be linked to the application as its DDR host.
TEST_P(SourceClientTest, FollowsTheApplicationType) {
    SourceCase const& c = GetParam();
    DeclareApp(c.appType);
    // Declares a client and returns its id. A failed declaration is reported without stopping the
    // test, and the id then stays 0.
    auto declare = [](char const* name) {
        nuvappmgr::ClientDecl client;
        client.name = name;
        unsigned long id = 0;
        EXPECT_FALSE(nuvappmgr::DeclareClient(client, &id).IsError());
        return id;
    };
    unsigned long const otherId = declare("otherclient");
    unsigned long const ddrId = declare("ddrhost");
    if (c.declareDdrHost) {
        ASSERT_FALSE(nuvsuite::Catalogue::Instance()
                         .Exec("INSERT INTO sm_ddr_hosts (app_id, client_id) VALUES (?, ?)",
                               {static_cast<int64_t>(m_appId), static_cast<int64_t>(ddrId)})
                         .IsError());
    }
    auto util = MakeUtil(c.engine, {m_data});
    JZArchive archive(nullptr, false, nullptr);
    archive.SetJobID(m_jobId);
    CreateArgs_t request = Request();
    request.clientId = static_cast<int64_t>(otherId);
    SMVolSnapInfo out;
    ASSERT_EQ(0, util->createSnapArchiveFiles(archive, request, &out, nullptr));
    // Turns a case's Source role into the client id the test expects to see.
    auto id = [&](Source s) {
        return static_cast<int>(s == Source::Focus ? m_clientId : s == Source::Requested ? otherId : ddrId);
    };
    EXPECT_EQ(id(c.record), out.getSourceClientId());
    EXPECT_EQ(id(c.volumes), out.volumeListBegin()->getSourceClientId());
    // Every row expects the volume's origin to be the requested client, whatever source is chosen.
    EXPECT_EQ(static_cast<int>(otherId), out.volumeListBegin()->getOriginClientId());
}

// Under engine 2, application type 64 names the focus client, while types 80 and 125 name the
// requested one. Under engine 15 the DDR host replaces only the volumes' source for type 29, but
// both the record's and the volumes' for type 80.
INSTANTIATE_TEST_SUITE_P(
    Table, SourceClientTest,
    ::testing::Values(SourceCase{"RacTakesRequested", 2, 80, false, Source::Requested, Source::Requested},
                      SourceCase{"DistributedTakesFocus", 2, 64, false, Source::Focus, Source::Focus},
                      SourceCase{"PlainTakesRequested", 2, 125, false, Source::Requested, Source::Requested},
                      // Engine 15: a Unix file-system type's volumes come from the application's DDR host...
                      SourceCase{"DdrUnixFsVolumesTakeHost", 15, 29, true, Source::Requested, Source::DdrHost},
                      // ... or from the requested client when it has none,
                      SourceCase{"DdrUnixFsWithoutHost", 15, 29, false, Source::Requested, Source::Requested},
                      // and other types' volumes come from the requested client whatever the DDR host;
                      SourceCase{"DdrOtherTypeTakesRequested", 15, 125, true, Source::Requested, Source::Requested},
                      // the physical node of a RAC is the DDR host when there is one.
                      SourceCase{"DdrRacTakesHost", 15, 80, true, Source::DdrHost, Source::DdrHost}),
    [](auto const& info) { return std::string(info.param.name); });

// The master map goes from a master archive id to a type. The entry whose value is 6 is not
// cloned, so only ids 10 and 12 get new, distinct ids. The clones are created in key order, type 1
// and then type 3, and none of them is closed.
TEST_F(ArchiveTest, CloneSkipsSnapshotMetadataFiles) {
    DeclareApp(125);
    auto util = MakeUtil(2, {});
    JZArchive archive(nullptr, false, nullptr);
    archive.SetJobID(m_jobId);
    CreateArgs_t request = Request();
    std::map<int, int> masters{{10, 1}, {11, 6}, {12, 3}};
    std::map<int, int> newIds;
    ASSERT_EQ(0, util->cloneSnapArchivesFromMaster(archive, request, masters, newIds));
    ASSERT_EQ(2u, newIds.size());
    EXPECT_EQ(1u, newIds.count(10));
    EXPECT_EQ(1u, newIds.count(12));
    EXPECT_NE(newIds[10], newIds[12]);
    auto creates = JournalArgs("archive", kCreate);
    ASSERT_EQ(2u, creates.size());
    EXPECT_NE(std::string::npos, creates[0].find("type=1"));
    EXPECT_NE(std::string::npos, creates[1].find("type=3"));
    EXPECT_TRUE(JournalArgs("archive", kClose).empty());
}

}  // namespace
