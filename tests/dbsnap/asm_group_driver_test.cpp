// A block-level Oracle job over a declared ASM disk group, run through the job
// driver as an Oracle agent derives it, from a fresh state root. The driver's
// index phase examines every listed file with stat: an ASM name
// ("+DATA/ORCL/system.dbf") is no path of this host, so the agent has each
// listed file examined where it lies on the group's mounted snapshot through
// the customized index map, filled in its PrepareIndex phase. Without the map
// the index phase fails on the first group file and the job fails.
#include "tests/dbsnap/driver_fixture.h"

#include "nuvdbsnap/dbsnap/nuv_snap_util_db.h"
#include "nuvdbsnap/platform/indexing.h"
#include "nuvdbsnap/platform/indexing/index_store.h"
#include "tests/snapmgr/snap_env.h"

#include <functional>
#include <map>

using namespace nuvdbsnaptest;

namespace {

// An Oracle agent whose database lies on ASM disk group DATA: its data paths
// are the group names of the database's files. With `mapsFiles` it mounts the
// job's snapshots for the index (the disk-group rules of the "/ora_snap"
// form) and maps each listed file to its place on them; the snapshots are
// unmounted after the index, and on every road at the end of the job.
class OracleAsmAgent : public DBSnapBackup {
public:
    OracleAsmAgent(std::vector<std::string> files, bool mapsFiles)
        : DBSnapBackup(22, 1), m_files(std::move(files)), m_mapsFiles(mapsFiles) {}

    int FindDataPaths() override {
        m_dataPaths.assign(m_files.begin(), m_files.end());
        return 0;
    }
    int QuiesceDB() override {
        ++quiesces;  // the database's begin backup
        return 0;
    }
    int UnQuiesceDB() override {
        ++unquiesces;  // its end backup
        if (afterSnap) afterSnap();
        return 0;
    }

    int PrepareIndex() override {
        if (!m_mapsFiles) return 0;
        NuvSnapUtilDb* util = m_nuvSnapUtilDb;
        for (auto const& volume : util->getSnapShotInfo().volumes()) mountPathsBefore.push_back(volume.getMountPath());
        util->m_oraSnap = true;
        bool flag = false;
        m_mounted = true;  // whatever was mounted is unmounted on every road
        CFzError e = util->mountAllSnapShotsForCurrentPhase(mounts, flag);
        if (e.IsError()) {
            EvDebug::Error(&m_ev, "OracleAsmAgent::PrepareIndex", "cannot mount the snapshots: %s",
                           e.AsString().c_str());
            return -1;
        }
        util->allocateCustomizedIndexMap();
        std::map<std::string, std::string>& examined = *util->getCustomizedIndexMap();
        for (auto const& [mountPoint, files] : util->getMountPoints()) {
            auto mount = mounts.find(mountPoint);
            if (mount == mounts.end()) return -1;
            for (std::string const& file : files) {
                std::string const onSnapshot = NuvSnapUtilDb::translatePath(file, mountPoint, mount->second);
                if (onSnapshot.empty()) return -1;
                examined[file] = onSnapshot;
            }
        }
        return 0;
    }
    int CreateIndex() override {
        int const indexed = DBSnapBackup::CreateIndex();
        int const unmounted = Unmount();
        return indexed != 0 ? indexed : unmounted;
    }
    int ExitHere(int const& result) override {
        int const outcome = Unmount() != 0 ? 1 : result;
        return DBSnapBackup::ExitHere(outcome);
    }

    std::vector<std::string> mountPathsBefore;  // the volumes' mount paths when PrepareIndex began
    std::map<std::string, std::string> mounts;  // source path -> where its snapshot was mounted
    int quiesces = 0, unquiesces = 0;
    std::function<void()> afterSnap;  // the database at work again after the snapshot

private:
    int Unmount() {
        if (!m_mounted) return 0;
        m_mounted = false;
        return m_nuvSnapUtilDb->UnmountSnapshots().IsError() ? -1 : 0;
    }

    std::vector<std::string> m_files;
    bool m_mapsFiles;
    bool m_mounted = false;
};

class AsmGroupDriverTest : public DriverTest {
protected:
    void SetUp() override {
        DriverTest::SetUp();
        DeclareAsmGroup();
        DeclareOracle();
        InstallBlockLevelLibrary();
    }

    void TearDown() override { snaptest::UnmountBelow(m_root.path()); }

    // Oracle (22) with an instance and a block-level subclient of the snapshot engine, and a job.
    void DeclareOracle() {
        nuvappmgr::InstanceDecl instance;
        instance.clientId = m_clientId;
        instance.name = "ORCL";
        instance.appType = 22;
        unsigned long instanceId = 0;
        ASSERT_FALSE(nuvappmgr::DeclareInstance(instance, &instanceId).IsError());
        nuvappmgr::SubclientDecl sub;
        sub.name = "default";
        sub.snapEngine = 2;
        sub.blockLevel = true;
        ASSERT_FALSE(nuvappmgr::DeclareSubclient(sub, &m_subclientId).IsError());
        nuvappmgr::ApplicationDecl app;
        app.clientId = m_clientId;
        app.appType = 22;
        app.instanceId = instanceId;
        app.subclientId = m_subclientId;
        ASSERT_FALSE(nuvappmgr::DeclareApplication(app, &m_appId).IsError());
        m_appType = 22;
        nuvjobmgr::JobInfo job;
        ASSERT_FALSE(nuvjobmgr::NewJob(static_cast<int64_t>(m_appId), 1, &job).IsError());
        m_jobId = job.id;
        m_jobToken = job.token;
        setenv("JZ_JOB_ID", std::to_string(m_jobId).c_str(), 1);
    }

    // The content index's file entries of the job's last run: name -> size.
    std::map<std::string, uint64_t> IndexedFiles(std::string* status) const {
        std::map<std::string, uint64_t> files;
        auto runs = nuvindexing::ListRuns(m_jobId);
        if (runs.empty()) return files;
        *status = runs.back().status;
        std::vector<nuvindexing::IndexEntry> entries;
        EXPECT_FALSE(nuvindexing::ListEntries(runs.back().id, &entries).IsError());
        for (auto const& entry : entries)
            if (!entry.isDir) files[entry.path] = entry.size;
        return files;
    }

    // Initialize over the job's command line, which the driver keeps.
    int Initialize(DBSnapBackup& agent) {
        m_words = CommandLine();
        m_argv.clear();
        for (std::string& word : m_words) m_argv.push_back(&word[0]);
        return agent.Initialize(static_cast<int>(m_argv.size()), m_argv.data(), nullptr, nullptr);
    }

    std::string LogText() const { return ReadFile(m_root.path() + "/logs/nuvdbsnap.log"); }

    std::vector<std::string> const m_groupFiles{"+DATA/ORCL/users.dbf", "+DATA/ORCL/system.dbf"};
    std::vector<std::string> m_words;
    std::vector<char*> m_argv;
};

class AsmGroupDriverGenerationTest : public AsmGroupDriverTest, public ::testing::WithParamInterface<bool> {};

// The job completes; its index holds the group's files under their ASM names,
// and a file of the database on a file-system volume of the job under its
// path, each with the size it had on the snapshot (the files grow after the
// snapshot); the group's snapshot was mounted by the disk-group rules for the
// index and is unmounted again.
TEST_P(AsmGroupDriverGenerationTest, JobCompletesWithTheGroupFilesExaminedOnTheSnapshot) {
    bool const v2 = GetParam();
    ASSERT_FALSE(nuvindexing::SetGeneration(2, static_cast<uint32_t>(m_appId), v2).IsError());
    std::string const control = m_data + "/control01.ctl";
    WriteFile(control, "control at the snap");
    std::vector<std::string> files = m_groupFiles;
    files.push_back(control);
    OracleAsmAgent agent(files, true);
    agent.afterSnap = [&]() {
        for (std::string const& path : {m_disk1 + "/ORCL/users.dbf", m_disk2 + "/ORCL/system.dbf", control})
            WriteFile(path, "grown by the database after the snapshot");
    };
    ASSERT_EQ(0, Initialize(agent));
    EXPECT_EQ(0, agent.RunSnapBackup()) << LogText();
    EXPECT_EQ(1, agent.quiesces);
    EXPECT_EQ(1, agent.unquiesces);
    EXPECT_EQ(0, agent.ExitHere(0));
    EXPECT_EQ("completed", JobStatus());
    EXPECT_TRUE(Causes().empty()) << ::testing::PrintToString(Causes());

    // Nothing of the job was mounted when the index was prepared: the agent
    // mounted the group's snapshot, by the disk-group rules, and the data
    // volume's; both are unmounted again.
    EXPECT_EQ((std::vector<std::string>{"", ""}), agent.mountPathsBefore);
    ASSERT_EQ(2u, agent.mounts.size()) << ::testing::PrintToString(agent.mounts);
    EXPECT_EQ(0u, agent.mounts["+DATA"].find(m_root.path() + "/mounts/asm/DATA_S")) << agent.mounts["+DATA"];
    for (auto const& mount : agent.mounts) EXPECT_FALSE(snaptest::IsMounted(mount.second)) << mount.second;

    std::string status;
    auto const indexed = IndexedFiles(&status);
    EXPECT_EQ("good", status);
    EXPECT_EQ((std::map<std::string, uint64_t>{{"+DATA/ORCL/system.dbf", std::string("system at the snap").size()},
                                               {"+DATA/ORCL/users.dbf", std::string("users at the snap").size()},
                                               {control, std::string("control at the snap").size()}}),
              indexed);
}

INSTANTIATE_TEST_SUITE_P(Generations, AsmGroupDriverGenerationTest, ::testing::Values(false, true),
                         [](::testing::TestParamInfo<bool> const& info) {
                             return std::string(info.param ? "SecondGeneration" : "FirstGeneration");
                         });

// An agent that lists the group's files but does not map them: the index
// phase stats the ASM name itself, which names nothing on this host; the job
// fails with the file's cause and the driver's.
TEST_F(AsmGroupDriverTest, WithoutTheMapTheIndexPhaseFailsOnTheFirstGroupFile) {
    ASSERT_FALSE(nuvindexing::SetGeneration(2, static_cast<uint32_t>(m_appId), false).IsError());
    OracleAsmAgent agent(m_groupFiles, false);
    ASSERT_EQ(0, Initialize(agent));
    EXPECT_EQ(1, agent.RunSnapBackup());
    EXPECT_EQ(0, agent.ExitHere(1));
    EXPECT_EQ("failed", JobStatus());
    EXPECT_EQ((std::vector<std::string>{"0x1200008d +DATA/ORCL/system.dbf", "0x070000cc  createIndex failed"}),
              Causes());
    std::string const log = LogText();
    EXPECT_NE(std::string::npos, log.find("Unable to stat the file +DATA/ORCL/system.dbf failed with an error [2]"))
        << log;
    EXPECT_NE(std::string::npos, log.find("SnapBackup failed at CreateIndex on KK")) << log;
    std::string status;
    (void)IndexedFiles(&status);
    EXPECT_NE("good", status);
}

}  // namespace
