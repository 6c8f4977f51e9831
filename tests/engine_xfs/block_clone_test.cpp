// The engine's create on an XFS loop volume of the suite: the engine freezes
// the volume, the snapshot is a block clone of its image taken inside that
// freeze, the clone shows the files as they were, and the volume is thawed.
// Skipped where root or loop devices are missing.
#include "tests/engine_xfs/xfs_fixture.h"

#include "nuvdbsnap/platform/archive/jzarchive.h"
#include "nuvdbsnap/platform/freeze/freeze_guard.h"
#include "nuvdbsnap/platform/jobmgr/jobstore.h"
#include "nuvdbsnap/platform/snapmgr/loop_volumes.h"
#include "nuvdbsnap/platform/snapmgr/snap_client.h"

#include <sys/mount.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <sstream>

using namespace nuvenginetest;

namespace {

class BlockCloneTest : public EngineTest {
protected:
    void SetUp() override {
        EngineTest::SetUp();
        std::string why;
        if (!nuvsnapmgr::LoopVolumesAvailable(&why)) GTEST_SKIP() << why;
        CFzError e = nuvsnapmgr::CreateLoopVolume("db", "xfs", 512ull << 20, &m_volume);
        if (e.IsError()) GTEST_SKIP() << "cannot make an XFS loop volume: " << e.AsString();
        m_made = true;
        DeclareApp(135);  // SAP HANA freezes its XFS mount points by default
    }

    void TearDown() override {
        if (!m_made) return;
        // Everything mounted below the state root goes (clones first, then volumes, then the pool).
        std::vector<std::string> mounts;
        std::ifstream in("/proc/self/mountinfo");
        for (std::string line; std::getline(in, line);) {
            std::istringstream words(line);
            std::string w, mp;
            for (int i = 0; i < 5 && words >> w; ++i) mp = w;
            if (mp.compare(0, m_root.path().size() + 1, m_root.path() + "/") == 0) mounts.push_back(mp);
        }
        std::sort(mounts.begin(), mounts.end(), [](auto const& a, auto const& b) { return a.size() > b.size(); });
        for (auto const& m : mounts) umount2(m.c_str(), MNT_DETACH);
    }

    nuvsnapmgr::LoopVolume m_volume;
    bool m_made = false;
};

TEST_F(BlockCloneTest, TheEngineFreezesAndTheSnapshotIsABlockCloneOfTheImage) {
    WriteFile(m_volume.path + "/table.dat", "committed rows\n");
    auto util = std::make_unique<NuvSnapUtil>(2, JZBkpLevel(1), m_application.get(), 0, false, nullptr, nullptr,
                                              SPAWN_IN_PROCESS);
    ASSERT_EQ(1, util->addMountPoint(m_volume.path.c_str(), nullptr));
    JZArchive archive(nullptr, false, nullptr);
    archive.SetJobID(m_jobId);
    CreateArgs_t request = Request();
    ASSERT_EQ(0, util->createSnapArchiveFiles(archive, request, nullptr, nullptr));
    ASSERT_EQ(0, util->prepareSnapShot(nullptr, nullptr, false));
    nuvsuite::ClearJournal();
    SMVolSnapInfo made;
    ASSERT_EQ(0, util->createSnapShot(nullptr, nullptr, false, &made));

    // Frozen by the engine, cloned inside the freeze, thawed after.
    EXPECT_EQ((std::vector<std::string>{"-f " + m_volume.path, "-u " + m_volume.path}), FreezeRuns());
    std::vector<std::string> order;
    for (auto const& entry : nuvsuite::ReadJournal())
        if (entry.call == "JzProcess::system" || entry.call == "nuvsnapmgr::CloneWholeFile") order.push_back(entry.call);
    EXPECT_EQ((std::vector<std::string>{"JzProcess::system", "nuvsnapmgr::CloneWholeFile", "JzProcess::system"}), order);

    ASSERT_EQ(1u, made.getNumSnaps());
    std::vector<nuvsuite::CatRow> rows;
    ASSERT_FALSE(nuvsuite::Catalogue::Instance()
                     .Query("SELECT method, image FROM sm_snapshots WHERE id = ?",
                            {int64_t(made.snaps()[0].getSMSnapId())}, &rows)
                     .IsError());
    ASSERT_EQ(1u, rows.size());
    EXPECT_EQ("block-clone", nuvsuite::AsText(rows[0][0]));
    EXPECT_EQ(m_root.path() + "/pool/clones/" + std::to_string(made.snaps()[0].getSMSnapId()) + ".img",
              nuvsuite::AsText(rows[0][1]));
    EXPECT_EQ("committed rows\n", ReadFile(made.snaps()[0].getSnapDevice() + "/table.dat"));
    WriteFile(m_volume.path + "/after.dat", "thawed");  // would hang on a frozen volume
    EXPECT_EQ("thawed", ReadFile(m_volume.path + "/after.dat"));
    EXPECT_FALSE(Exists(made.snaps()[0].getSnapDevice() + "/after.dat"));
}

// The clone made in the engine's freeze window is made ready after the thaw;
// when its flush then fails the create fails: the caller's callback and the
// job's pending cause say why, and neither the clone nor its row is left.
TEST_F(BlockCloneTest, AFlushAfterTheThawThatFailsFailsTheCreate) {
    WriteFile(m_volume.path + "/table.dat", "committed rows\n");
    auto util = std::make_unique<NuvSnapUtil>(2, JZBkpLevel(1), m_application.get(), 0, false, nullptr, nullptr,
                                              SPAWN_IN_PROCESS);
    ASSERT_EQ(1, util->addMountPoint(m_volume.path.c_str(), nullptr));
    JZArchive archive(nullptr, false, nullptr);
    archive.SetJobID(m_jobId);
    CreateArgs_t request = Request();
    ASSERT_EQ(0, util->createSnapArchiveFiles(archive, request, nullptr, nullptr));
    ASSERT_EQ(0, util->prepareSnapShot(nullptr, nullptr, false));
    nuvsuite::AddFault("file", "syncfs", EIO, "disk gone", 1);
    CallbackLog log;
    SMVolSnapInfo made;
    EXPECT_NE(0, util->createSnapShot(&CallbackLog::Record, &log, false, &made));

    EXPECT_EQ((std::vector<std::string>{"-f " + m_volume.path, "-u " + m_volume.path}), FreezeRuns());
    ASSERT_EQ(1u, log.calls.size());
    EXPECT_NE(std::string::npos, log.calls[0].text.find("disk gone")) << log.calls[0].text;
    auto const causes = nuvjobmgr::ListPendingCauses(m_jobId);
    ASSERT_EQ(1u, causes.size());
    ASSERT_EQ(1u, causes[0].args.size());
    EXPECT_EQ(log.calls[0].text, causes[0].args[0]);
    std::vector<nuvsuite::CatRow> rows;
    ASSERT_FALSE(nuvsuite::Catalogue::Instance().Query("SELECT id FROM sm_snapshots", {}, &rows).IsError());
    EXPECT_TRUE(rows.empty()) << "a snapshot of the failed create is left";
    std::error_code ec;
    std::string const clones = m_root.path() + "/pool/clones";
    EXPECT_TRUE(!std::filesystem::exists(clones, ec) || std::filesystem::is_empty(clones, ec))
        << "the clone's image is left";
}

// Nobody else froze the volume: the snapshot manager freezes it for the clone
// alone. A freeze it cannot make (another one holds the device past its time
// limit and a minute: EBUSY) fails the create before anything is cloned; a
// freeze that outlived its time limit while the clone was made (the guard
// thawed it, and the writer went on) fails the create and leaves the snapshot
// marked as one of a failed create.
struct CloneFreezeCase {
    char const* name;
    bool lapsed;  // else: the freeze is refused as busy
};

void PrintTo(CloneFreezeCase const& c, std::ostream* os) { *os << c.name; }

class CloneFreezeTest : public BlockCloneTest, public ::testing::WithParamInterface<CloneFreezeCase> {};

TEST_P(CloneFreezeTest, AFreezeThatDoesNotHoldFailsTheCreate) {
    std::string const mnt = m_volume.path;
    WriteFile(mnt + "/table.dat", "committed rows\n");
    SMVolSnapInfo record;
    record.setJobId(static_cast<int>(m_jobId));
    record.setBrannoxId(2);
    SMVolumeInfo volume;
    volume.setSourcePath(mnt);
    volume.setJobId(static_cast<int>(m_jobId));
    volume.setBrannoxId(2);
    record.addVolume(volume, true);
    if (GetParam().lapsed) {
        // A second volume of the same create, copied after the torn clone.
        DeclareVolume(m_data, "/dev/fake", "ext4", "rw");
        SMVolumeInfo second = volume;
        second.setSourcePath(m_data);
        record.addVolume(second, true);
    }
    JZSnapClientAPI client;
    ASSERT_TRUE(client.prepareVolumeSnaps(record)) << record.getErrorString();

    bool made = true;
    if (!GetParam().lapsed) {
        nuvsuite::AddFault("freeze", "nuvfreeze::Freeze", EBUSY,
                           "another freeze of the file system of [" + mnt + "] lasted longer than 61 seconds", 1);
        made = client.createVolumeSnaps(record);
        EXPECT_NE(std::string::npos, record.getErrorString().find("lasted longer than 61 seconds"))
            << record.getErrorString();
        EXPECT_EQ(0u, record.getNumSnaps());
        EXPECT_TRUE(FreezeRuns().empty());
        EXPECT_TRUE(JournalArgs("snapmgr", "nuvsnapmgr::CloneWholeFile").empty());
    } else {
        SetSetting("FileSystemAgent", "nFreezeTimeLimit", "4");
        std::string const hold = MakeDir(m_root.base() + "/hold");
        nuvsuite::AddFault("freeze", "hold", 0, hold, 1);
        std::thread create([&] { made = client.createVolumeSnaps(record); });
        bool const held = WaitFor([&] { return Exists(hold + "/held"); });
        bool const thawed = held && WaitFor([&] { return !IsFrozen(mnt); });
        if (thawed) WriteFile(mnt + "/written-after-the-limit.dat", "the freeze no longer holds");
        WriteFile(hold + "/release", "go");
        create.join();
        ASSERT_TRUE(held);
        ASSERT_TRUE(thawed);
        EXPECT_NE(std::string::npos, record.getErrorString().find("time limit of 4 seconds")) << record.getErrorString();
        // The snapshots stay, known as a failed create's: never good ones,
        // the other volume's no more than the torn clone.
        ASSERT_EQ(2u, record.getNumSnaps());
        std::vector<nuvsuite::CatRow> rows;
        ASSERT_FALSE(nuvsuite::Catalogue::Instance()
                         .Query("SELECT method, failed_create FROM sm_snapshots WHERE id IN (?, ?) ORDER BY id",
                                {int64_t(record.snaps()[0].getSMSnapId()), int64_t(record.snaps()[1].getSMSnapId())},
                                &rows)
                         .IsError());
        ASSERT_EQ(2u, rows.size());
        EXPECT_EQ("block-clone", nuvsuite::AsText(rows[0][0]));
        for (auto const& row : rows)
            EXPECT_NE(std::string::npos, nuvsuite::AsText(row[1]).find("did not hold")) << nuvsuite::AsText(row[1]);
    }
    EXPECT_FALSE(made);
    EXPECT_FALSE(IsFrozen(mnt));
    EXPECT_TRUE(WaitFor([] {
        std::vector<nuvsuite::CatRow> rows;
        return !nuvsuite::Catalogue::Instance().Query("SELECT id FROM freezes", {}, &rows).IsError() && rows.empty();
    }));
}

INSTANTIATE_TEST_SUITE_P(Freezes, CloneFreezeTest,
                         ::testing::Values(CloneFreezeCase{"Busy", false}, CloneFreezeCase{"Lapsed", true}),
                         [](auto const& info) { return std::string(info.param.name); });

}  // namespace
