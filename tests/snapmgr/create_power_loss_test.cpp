// A snapshot create the snapshot client reported is on the disk: crash images
// of the state root's disk (ext4 and XFS; see support/crash_disk.h for how an
// image shows only what reached the disk) taken right after the create
// returned, and again a second and a half later, show the snapshot ready with
// its whole copy, on every road: the per-file copy (a full copy, and reflink
// clones on XFS), the block clone of an XFS loop volume and the btrfs snapshot
// of a btrfs loop volume. The loop volumes and the image pool are mounted again
// from the image, as after a reboot, to look at what they hold.
#include "snap_env.h"

#include "support/crash_disk.h"

#include "nuvdbsnap/platform/snapmgr/loop_volumes.h"

#include <fcntl.h>
#include <linux/loop.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <thread>

namespace {

using snaptest::Exists;
using snaptest::ReadFile;
using snaptest::SnapEnv;
using snaptest::WriteFile;

struct Road {
    char const* disk;    // the state root's file system
    char const* road;    // "tree" (on the disk itself), "tree-elsewhere" (another file system), "block-clone", "btrfs"
    char const* method;  // what the snapshot manager makes of it
};

std::ostream& operator<<(std::ostream& out, Road const& r) { return out << r.disk << "/" << r.road; }

constexpr int kFiles = 40;

std::string FileOf(int i) { return "/d" + std::to_string(i % 4) + "/f" + std::to_string(i); }
std::string Content(int i) { return std::string(700 + 131 * i, static_cast<char>('a' + i % 26)) + std::to_string(i); }

// A file system image mounted from a file, through a loop device of its own,
// taken down with the object.
class FileMount {
public:
    FileMount(std::string const& file, std::string const& target, char const* fsType, bool readOnly,
              char const* options)
        : m_target(target) {
        std::vector<std::string> args = {"--find", "--show", file};
        if (readOnly) args.insert(args.begin(), "-r");
        nuvtest::ProgramResult const attached = nuvtest::RunProgram("/usr/sbin/losetup", args);
        if (attached.exitCode != 0) {
            m_why = "losetup of [" + file + "]: " + attached.err;
            return;
        }
        m_device = attached.out.substr(0, attached.out.find('\n'));
        if (::mount(m_device.c_str(), target.c_str(), fsType, readOnly ? MS_RDONLY : 0, options) != 0) {
            m_why = "mount of [" + file + "] at [" + target + "]: " + std::strerror(errno);
            return;
        }
        m_mounted = true;
    }
    ~FileMount() {
        if (m_mounted) ::umount2(m_target.c_str(), MNT_DETACH);
        int const fd = m_device.empty() ? -1 : ::open(m_device.c_str(), O_RDONLY);
        if (fd >= 0) {
            ::ioctl(fd, LOOP_CLR_FD, 0);
            ::close(fd);
        }
    }
    FileMount(FileMount const&) = delete;
    FileMount& operator=(FileMount const&) = delete;
    bool mounted() const { return m_mounted; }
    std::string const& why() const { return m_why; }

private:
    std::string m_target;
    std::string m_device;
    std::string m_why;
    bool m_mounted = false;
};

class CreatePowerLossTest : public nuvtest::CrashDiskTest, public ::testing::WithParamInterface<Road> {
protected:
    CreatePowerLossTest() : CrashDiskTest(1ull << 30, GetParam().disk) {}

    bool loopRoad() const { return std::string(GetParam().road) == "block-clone" || std::string(GetParam().road) == "btrfs"; }
};

// The files of the copy at `dir` that are not as written: "" when every one is.
std::string NotAsWritten(std::string const& dir) {
    std::string bad;
    for (int i = 0; i < kFiles; ++i) {
        std::string const path = dir + FileOf(i);
        if (!Exists(path))
            bad += "  " + path + " is missing\n";
        else if (ReadFile(path) != Content(i))
            bad += "  " + path + " holds " + std::to_string(ReadFile(path).size()) + " other bytes\n";
    }
    return bad;
}

TEST_P(CreatePowerLossTest, ASnapshotTheCreateReportedIsOnTheDiskWhole) {
    Road const road = GetParam();
    std::string const report = m_root.base() + "/report";
    std::string const state = diskRoot();
    // The state root as a user makes it, the volume and its files, all on the disk.
    int const made = InChildOnDisk([&]() -> int {
        if (nuvsuite::MakeStateRoot(nullptr).IsError()) return 90;
        std::string source = std::string(road.road) == "tree" ? m_disk.mountPoint() + "/src" : m_root.base() + "/src";
        if (loopRoad()) {
            nuvsnapmgr::LoopVolume volume;
            std::string const fs = std::string(road.road) == "btrfs" ? "btrfs" : "xfs";
            CFzError const e = nuvsnapmgr::CreateLoopVolume("v1", fs, 320ull << 20, &volume);
            if (e.IsError()) return WriteFile(report, e.AsString()), 91;
            source = volume.path;
        }
        for (int i = 0; i < kFiles; ++i) WriteFile(source + FileOf(i), Content(i));
        WriteFile(report, source);
        return 0;
    });
    ASSERT_EQ(0, made) << ReadFile(report);
    std::string const source = ReadFile(report);
    ::sync();  // the loop volumes' file systems, then what holds their images
    ::sync();
    ASSERT_TRUE(m_disk.Sync());

    int const created = InChildOnDisk([&]() -> int {
        if (!loopRoad()) SnapEnv::DeclareVolume(source);
        SMVolSnapInfo record = SnapEnv::Record(7, {source});
        JZSnapClientAPI client;
        if (!client.prepareVolumeSnaps(record) || !client.createVolumeSnaps(record) || record.getNumSnaps() != 1)
            return WriteFile(report, record.getErrorString()), 92;
        WriteFile(report, std::to_string(record.snaps()[0].getSMSnapId()));
        return 0;
    });
    ASSERT_EQ(0, created) << ReadFile(report);
    std::string const id = ReadFile(report);
    // The disk right after the create returned, and once ext4's journal has
    // committed what nobody flushed (the copy's names, its empty files).
    std::vector<int> images;
    images.push_back(m_disk.TakeImage());
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    images.push_back(m_disk.TakeImage());
    snaptest::UnmountBelow(m_disk.mountPoint());  // the volume, the pool, a clone's mount
    ASSERT_TRUE(m_disk.Unmount()) << m_disk.why();

    for (int image : images) {
        ASSERT_GE(image, 0) << m_disk.why();
        ASSERT_TRUE(m_disk.MountImage(image)) << m_disk.why();
        // As after a reboot: the image pool (a btrfs file of its own when the
        // state root has no reflink) and the btrfs volume mounted again.
        std::vector<std::unique_ptr<FileMount>> mounts;
        if (loopRoad() && Exists(state + "/pool.img"))
            mounts.emplace_back(new FileMount(state + "/pool.img", state + "/pool", "btrfs", false, ""));
        if (std::string(road.road) == "btrfs")
            mounts.emplace_back(
                new FileMount(state + "/pool/images/v1.img", state + "/volumes/v1", "btrfs", false, ""));
        for (auto const& m : mounts) ASSERT_TRUE(m->mounted()) << "image " << image << ": " << m->why();
        // The next command sweeps first.
        nuvtest::ProgramResult const listed = RunOnDisk("jzsuite", {"list", "snapshot"});
        EXPECT_EQ(0, listed.exitCode) << "image " << image << ": " << listed.err;
        ASSERT_EQ(0, InChildOnDisk([&]() -> int {
            std::vector<nuvsuite::CatRow> rows;
            CFzError const e = nuvsuite::Catalogue::Instance().Query(
                "SELECT state, failed_create, method, snap_device, image FROM sm_snapshots WHERE id = ?",
                {int64_t(std::atoll(id.c_str()))}, &rows);
            std::string text = e.IsError() ? "catalogue: " + e.AsString() : rows.empty() ? "no row" : "";
            for (int c = 0; c < 5 && !rows.empty(); ++c) text += nuvsuite::AsText(rows[0][c]) + "\n";
            WriteFile(report, text);
            return 0;
        }));
        std::string const row = ReadFile(report);
        std::vector<std::string> cols;
        for (size_t at = 0, nl; (nl = row.find('\n', at)) != std::string::npos; at = nl + 1)
            cols.push_back(row.substr(at, nl - at));
        ASSERT_EQ(5u, cols.size()) << "image " << image << ": " << row;
        EXPECT_EQ("ready", cols[0]) << "image " << image;
        EXPECT_EQ("", cols[1]) << "image " << image;
        EXPECT_EQ(road.method, cols[2]) << "image " << image;
        std::string copy = cols[3];
        std::unique_ptr<FileMount> clone;
        if (std::string(road.road) == "block-clone") {
            copy = m_root.base() + "/clone";
            ::mkdir(copy.c_str(), 0755);
            ASSERT_TRUE(Exists(cols[4])) << "image " << image << ": the clone [" << cols[4] << "] is missing";
            clone.reset(new FileMount(cols[4], copy, "xfs", true, "nouuid,norecovery"));
            ASSERT_TRUE(clone->mounted()) << "image " << image << ": " << clone->why();
        }
        std::string const bad = NotAsWritten(copy);
        EXPECT_EQ("", bad) << "image " << image << ": the copy of a ready snapshot is not whole:\n" << bad;
        clone.reset();
        while (!mounts.empty()) mounts.pop_back();
        m_disk.UnmountImage();
    }
}

INSTANTIATE_TEST_SUITE_P(Roads, CreatePowerLossTest,
                         ::testing::Values(Road{"ext4", "tree", "copy"}, Road{"xfs", "tree", "reflink"},
                                           Road{"xfs", "tree-elsewhere", "copy"},
                                           Road{"ext4", "block-clone", "block-clone"},
                                           Road{"xfs", "block-clone", "block-clone"}, Road{"ext4", "btrfs", "btrfs"},
                                           Road{"xfs", "btrfs", "btrfs"}),
                         [](::testing::TestParamInfo<Road> const& info) {
                             std::string name = std::string(info.param.disk) + "_" + info.param.road;
                             for (char& c : name)
                                 if (c == '-') c = '_';
                             return name;
                         });

}  // namespace
