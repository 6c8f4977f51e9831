// A snapshot delete the admin command reported survives a power loss: crash
// images of the state root's disk taken after `jzsuite snapshot delete`
// returned (see support/crash_disk.h for how an image shows only what reached
// the disk) hold no row of the snapshot and none of its files, and no image
// ever shows a ready snapshot whose files are gone.
#include "snap_env.h"

#include "nuvdbsnap/foundation/so_interface.h"
#include "nuvdbsnap/platform/base/log.h"

#include "support/crash_disk.h"

#include <dirent.h>

#include <chrono>
#include <set>
#include <sstream>
#include <thread>

namespace {

using PowerLossTest = nuvtest::CrashDiskTest;

// What an image's catalogue says of the snapshots, and whether their copies
// are there: "<id> <state> <copy there: 1|0>" a line each.
std::string Snapshots(std::string const& report) {
    std::vector<nuvsuite::CatRow> rows;
    CFzError e = nuvsuite::Catalogue::Instance().Query("SELECT id, state, snap_device FROM sm_snapshots ORDER BY id",
                                                       {}, &rows);
    std::string text = e.IsError() ? "catalogue: " + e.AsString() + "\n" : "";
    for (auto const& r : rows)
        text += nuvsuite::AsText(r[0]) + " " + nuvsuite::AsText(r[1]) + " " +
                (snaptest::Exists(nuvsuite::AsText(r[2])) ? "1" : "0") + "\n";
    snaptest::WriteFile(report, text);
    return text;
}

TEST_F(PowerLossTest, ADeleteTheCommandReportedIsOnTheDisk) {
    std::string const report = m_root.base() + "/report";
    // The state root as a user makes it, one snapshot of a small tree, all on the disk.
    int const made = InChildOnDisk([&]() -> int {
        if (nuvsuite::MakeStateRoot(nullptr).IsError()) return 90;
        std::string const src = m_disk.mountPoint() + "/src";
        for (int i = 0; i < 20; ++i) snaptest::WriteFile(src + "/f" + std::to_string(i), std::string(3000, 'x'));
        SMVolSnapInfo record = snaptest::SnapEnv::Snap(7, {src});
        if (record.getNumSnaps() != 1) return 91;
        snaptest::WriteFile(report, std::to_string(record.snaps()[0].getSMSnapId()) + "\n" +
                                        record.snaps()[0].getSnapDevice());
        return 0;
    });
    ASSERT_EQ(0, made);
    std::string const written = snaptest::ReadFile(report);
    std::string const id = written.substr(0, written.find('\n'));
    std::string const copy = written.substr(written.find('\n') + 1);
    ASSERT_TRUE(snaptest::Exists(copy + "/f0"));
    ASSERT_TRUE(m_disk.Sync());

    nuvtest::ProgramResult const deleted = RunOnDisk("jzsuite", {"snapshot", "delete", id});
    ASSERT_EQ(0, deleted.exitCode) << deleted.err;
    // The disk right after the command returned, and once the file system's
    // journal has committed what the delete removed.
    std::vector<int> images;
    images.push_back(m_disk.TakeImage());
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    images.push_back(m_disk.TakeImage());
    ASSERT_FALSE(snaptest::Exists(copy));
    ASSERT_TRUE(m_disk.Unmount()) << m_disk.why();

    for (int image : images) {
        ASSERT_GE(image, 0) << m_disk.why();
        ASSERT_TRUE(m_disk.MountImage(image)) << m_disk.why();
        // As the machine came back: the next command sweeps first.
        nuvtest::ProgramResult const listed = RunOnDisk("jzsuite", {"list", "snapshot"});
        EXPECT_EQ(0, listed.exitCode) << "image " << image << ": " << listed.err;
        EXPECT_EQ(0, InChildOnDisk([&] { return Snapshots(report).empty() ? 0 : 1; }))
            << "image " << image << " still shows (id, state, copy there):\n" << snaptest::ReadFile(report);
        EXPECT_FALSE(snaptest::Exists(copy)) << "image " << image;
        m_disk.UnmountImage();
    }
}

// The roads of a delete, on each file system a state root may lie on.
struct DeleteRoad {
    char const* fs;    // the state root's file system
    char const* road;  // "command": `jzsuite snapshot delete N`; "library": the snapshot
                       // interface's delete of the create's record, as the engine's delete step calls it
};

void PrintTo(DeleteRoad const& road, std::ostream* out) { *out << road.fs << " " << road.road; }

class DeleteImageTest : public nuvtest::CrashDiskTest, public ::testing::WithParamInterface<DeleteRoad> {
protected:
    DeleteImageTest() : CrashDiskTest(GetParam().fs) {}
};

// What an image shows of the snapshots, looked at as the disk holds it (no
// command runs, so no sweep): a line for each copy under snapshots/ that no
// row names, and for each snapshot in `deleted` whose row stays.
std::string Unnamed(std::string const& snapshots, std::vector<std::string> const& deleted) {
    std::vector<nuvsuite::CatRow> rows;
    CFzError e = nuvsuite::Catalogue::Instance().Query("SELECT id FROM sm_snapshots", {}, &rows);
    if (e.IsError()) return "catalogue: " + e.AsString() + "\n";
    std::set<std::string> ids;
    for (auto const& r : rows) ids.insert(nuvsuite::AsText(r[0]));
    std::string text;
    DIR* dir = ::opendir(snapshots.c_str());
    if (dir == nullptr) return "cannot read " + snapshots + "\n";
    for (struct dirent* entry = ::readdir(dir); entry != nullptr; entry = ::readdir(dir)) {
        std::string name = entry->d_name;
        if (name == "." || name == "..") continue;
        if (name.compare(0, 9, ".partial-") == 0) name = name.substr(9);
        if (ids.count(name) == 0) text += "copy " + std::string(entry->d_name) + " without its row\n";
    }
    ::closedir(dir);
    for (auto const& id : deleted)
        if (ids.count(id) != 0) text += "row " + id + " of a delete that returned\n";
    return text;
}

// Each delete is on the disk when it returns: an image of the disk taken
// right after it (a power loss then) holds neither the row nor the copy, so
// no copy is ever left on the disk that no row names. The state root is one
// in use: an agent keeps the catalogue open all the while (as a job's process
// does), so its write-ahead log stays and, once checkpointed, is written again
// from its start, its file's size unchanged: a flush of the log then puts
// nothing else of the file system on the disk.
TEST_P(DeleteImageTest, ADeleteThatReturnedLeavesNoCopyWithoutItsRow) {
    std::string const report = m_root.base() + "/report";
    constexpr int kSnapshots = 4;
    nuvtest::PipeSignal toAgent, fromAgent;
    int const agent = StartChildOnDisk([&]() -> int {
        if (nuvsuite::MakeStateRoot(nullptr).IsError()) return 90;
        std::vector<nuvsuite::CatRow> rows;
        if (nuvsuite::Catalogue::Instance().Query("SELECT count(*) FROM sm_snapshots", {}, &rows).IsError()) return 91;
        fromAgent.Send();
        if (!toAgent.Wait()) return 92;
        nuvsuite::Catalogue::Instance().Checkpoint();
        fromAgent.Send();
        return toAgent.Wait() ? 0 : 93;
    });
    ASSERT_GT(agent, 0);
    ASSERT_TRUE(fromAgent.Wait()) << "the agent did not open the catalogue: " << nuvtest::WaitChild(agent);
    int const made = InChildOnDisk([&]() -> int {
        std::string ids;
        for (int n = 0; n < kSnapshots; ++n) {
            std::string const src = m_disk.mountPoint() + "/src" + std::to_string(n);
            for (int i = 0; i < 24; ++i)
                snaptest::WriteFile(src + "/d" + std::to_string(i % 3) + "/f" + std::to_string(i), std::string(3000, 'x'));
            SMVolSnapInfo record = snaptest::SnapEnv::Snap(7 + n, {src});
            if (record.getNumSnaps() != 1) return 91;
            std::string xml;
            if (JZSnapClientAPI_VolSnapInfoObjectToXMLStr(record, xml) != 0) return 92;
            snaptest::WriteFile(report + "-" + std::to_string(n), xml);
            ids += std::to_string(record.snaps()[0].getSMSnapId()) + "\n";
        }
        snaptest::WriteFile(report, ids);
        return 0;
    });
    toAgent.Send();  // the agent checkpoints the log
    ASSERT_TRUE(fromAgent.Wait());
    ASSERT_EQ(0, made);
    std::vector<std::string> ids;
    std::istringstream lines(snaptest::ReadFile(report));
    for (std::string id; std::getline(lines, id);) ids.push_back(id);
    ASSERT_EQ(static_cast<size_t>(kSnapshots), ids.size());
    ASSERT_TRUE(m_disk.Sync());

    std::vector<int> images;  // images[n]: right after the delete of ids[n] returned
    for (int n = 0; n < kSnapshots; ++n) {
        if (std::string(GetParam().road) == "command") {
            nuvtest::ProgramResult const deleted = RunOnDisk("jzsuite", {"snapshot", "delete", ids[n]});
            ASSERT_EQ(0, deleted.exitCode) << deleted.err;
        } else {
            std::string const xml = snaptest::ReadFile(report + "-" + std::to_string(n));
            ASSERT_EQ(0, InChildOnDisk([&]() -> int {
                SMVolSnapInfo record;
                if (JZSnapClientAPI_VolSnapInfoXMLStrToObject(xml, record) != 0) return 93;
                EvEvent event(static_cast<uint64_t>(record.getJobId()));
                JZSOInterface snapshots(&event);
                return snapshots.deleteVolumeSnaps(record) ? 0 : 94;
            }));
        }
        images.push_back(m_disk.TakeImage());
    }
    toAgent.Send();  // the agent ends
    EXPECT_EQ(0, nuvtest::WaitChild(agent));
    ASSERT_TRUE(m_disk.Unmount()) << m_disk.why();

    for (int n = 0; n < kSnapshots; ++n) {
        ASSERT_GE(images[n], 0) << m_disk.why();
        ASSERT_TRUE(m_disk.MountImage(images[n])) << m_disk.why();
        std::vector<std::string> const deleted(ids.begin(), ids.begin() + n + 1);
        EXPECT_EQ(0, InChildOnDisk([&] {
            std::string const seen = Unnamed(diskRoot() + "/snapshots", deleted);
            snaptest::WriteFile(report, seen);
            return seen.empty() ? 0 : 1;
        })) << "image after the delete of snapshot " << ids[n] << ":\n"
            << snaptest::ReadFile(report);
        m_disk.UnmountImage();
    }
}

INSTANTIATE_TEST_SUITE_P(Roads, DeleteImageTest,
                         ::testing::Values(DeleteRoad{"ext4", "command"}, DeleteRoad{"ext4", "library"},
                                           DeleteRoad{"xfs", "command"}, DeleteRoad{"xfs", "library"}),
                         [](::testing::TestParamInfo<DeleteRoad> const& info) {
                             return std::string(info.param.fs) + "_" + info.param.road;
                         });

}  // namespace
