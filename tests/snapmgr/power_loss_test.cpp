// A snapshot delete the admin command reported survives a power loss: crash
// images of the state root's disk taken after `jzsuite snapshot delete`
// returned (see support/crash_disk.h for how an image shows only what reached
// the disk) hold no row of the snapshot and none of its files, and no image
// ever shows a ready snapshot whose files are gone.
#include "snap_env.h"

#include "support/crash_disk.h"

#include <chrono>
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

}  // namespace
