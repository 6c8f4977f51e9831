// After a restart of the machine (every mount of the state root gone, the
// loop devices detached, their numbers free for other files) every road that
// reaches a ready snapshot works as before it: what the suite made (the image
// pool, its loop volumes, a block clone's mount) comes back by its image
// file, never by the loop device number it had; what cannot come back is
// named. A snapshot folder that is a mount of its own and is not mounted
// marks nothing, and a snapshot of a failed create is never mounted.
#include "snap_env.h"

#include "platform/snapmgr/release.h"
#include "platform/snapmgr/storage_ops.h"

#include "nuvdbsnap/platform/base/log.h"
#include "nuvdbsnap/platform/snapmgr/loop_volumes.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/loop.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <thread>

namespace {

using snaptest::Exists;
using snaptest::ReadFile;
using snaptest::SnapEnv;
using snaptest::WriteFile;

std::string const kJzSuite = NUV_OUT_DIR "/bin/jzsuite";

// Loop devices ("/dev/loopN") whose backing file lies below `dir`.
std::vector<std::string> LoopsBelow(std::string const& dir) {
    std::vector<std::string> out;
    DIR* d = ::opendir("/sys/block");
    if (!d) return out;
    while (struct dirent* e = ::readdir(d)) {
        if (std::strncmp(e->d_name, "loop", 4) != 0) continue;
        std::string const backing = ReadFile(std::string("/sys/block/") + e->d_name + "/loop/backing_file");
        if (backing.compare(0, dir.size() + 1, dir + "/") == 0) out.push_back(std::string("/dev/") + e->d_name);
    }
    ::closedir(d);
    return out;
}

// Waits (10 s at most) until no loop device is attached to a file below `dir`.
bool LoopsBelowGone(std::string const& dir) {
    auto const until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!LoopsBelow(dir).empty()) {
        if (std::chrono::steady_clock::now() > until) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

// What a restart leaves of the state root: its files, no mount below it and
// no loop device attached to its images.
void Restart(SnapEnv const& env) {
    auto mounts = snaptest::MountPoints();
    std::sort(mounts.begin(), mounts.end(), [](auto const& a, auto const& b) { return a.size() > b.size(); });
    for (auto const& m : mounts) {
        if (m.compare(0, env.dir().size() + 1, env.dir() + "/") == 0) {
            ASSERT_EQ(0, ::umount2(m.c_str(), 0)) << m << ": " << std::strerror(errno);
        }
    }
    for (auto const& device : LoopsBelow(env.state())) {
        int const fd = ::open(device.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) continue;
        (void)::ioctl(fd, LOOP_CLR_FD, 0);  // ENXIO: its auto-clear came first
        ::close(fd);
    }
    ASSERT_TRUE(LoopsBelowGone(env.state())) << "loop devices stay attached to the state root's images";
}

// Another file attached to a given loop device number (as another state root's
// image takes the number a volume had before the restart); detached at the end.
class OtherImage {
public:
    OtherImage(std::string const& dir, std::string const& device) : m_device(device) {
        std::string const image = dir + "/other.img";
        int const file = ::open(image.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        if (file < 0 || ::ftruncate(file, 1 << 20) != 0) return;
        int const fd = ::open(device.c_str(), O_RDWR | O_CLOEXEC);
        if (fd >= 0) {
            struct loop_config config;
            std::memset(&config, 0, sizeof config);
            config.fd = static_cast<uint32_t>(file);
            m_attached = ::ioctl(fd, LOOP_CONFIGURE, &config) == 0;
            ::close(fd);
        }
        ::close(file);
    }
    ~OtherImage() {
        if (!m_attached) return;
        int const fd = ::open(m_device.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd >= 0) (void)::ioctl(fd, LOOP_CLR_FD, 0);
        if (fd >= 0) ::close(fd);
    }
    bool attached() const { return m_attached; }

private:
    std::string m_device;
    bool m_attached = false;
};

struct SnapRow {
    bool found = false;
    std::string failedCreate, sourceDevice, image;
};

SnapRow RowOf(int64_t id) {
    std::vector<nuvsuite::CatRow> rows;
    EXPECT_FALSE(nuvsuite::Catalogue::Instance()
                     .Query("SELECT failed_create, source_device, image FROM sm_snapshots WHERE id = ?", {id}, &rows)
                     .IsError());
    SnapRow row;
    if (rows.empty()) return row;
    row.found = true;
    row.failedCreate = nuvsuite::AsText(rows[0][0]);
    row.sourceDevice = nuvsuite::AsText(rows[0][1]);
    row.image = nuvsuite::AsText(rows[0][2]);
    return row;
}

SMVolSnapInfo Snapped(int job, std::string const& path) {
    SMVolSnapInfo r = SnapEnv::Record(job, {path});
    JZSnapClientAPI client;
    EXPECT_TRUE(client.prepareVolumeSnaps(r)) << r.getErrorString();
    EXPECT_TRUE(client.createVolumeSnaps(r)) << r.getErrorString();
    return r;
}

// Mounts the record's snapshot, reads `file` in it and unmounts it; "" with
// the error in *error when the mount is refused.
std::string ReadThroughMount(SMVolSnapInfo record, std::string const& file, std::string* error) {
    JZSnapClientAPI client;
    if (!client.mountVolumes(record)) {
        *error = record.getErrorString();
        return std::string();
    }
    std::string const text = ReadFile(record.volumes()[0].getMountPath() + "/" + file);
    EXPECT_TRUE(client.unmount(record)) << record.getErrorString();
    return text;
}

struct FsCase {
    char const* fs;
    char const* method;
};

class RestartRoads : public ::testing::TestWithParam<FsCase> {};

// The mount (what every restore road does first), a new snapshot, the
// operator's delete, the volume's removal and a new volume of its name, each
// after a restart, with the volume's loop device number taken by another file.
TEST_P(RestartRoads, EveryRoadWorksByTheImagesAfterARestart) {
    SnapEnv env;
    std::string why;
    if (!nuvsnapmgr::LoopVolumesAvailable(&why)) GTEST_SKIP() << why;
    nuvsnapmgr::LoopVolume volume;
    CFzError made = nuvsnapmgr::CreateLoopVolume("v1", GetParam().fs, 512ull << 20, &volume);
    if (made.IsError()) GTEST_SKIP() << made.AsString();
    WriteFile(volume.path + "/tables/t1", "before the restart");
    SMVolSnapInfo first = Snapped(1, volume.path);
    ASSERT_EQ(1u, first.getNumSnaps());
    int64_t const firstId = first.snaps()[0].getSMSnapId();

    ASSERT_NO_FATAL_FAILURE(Restart(env));
    OtherImage other(env.dir(), volume.device);
    ASSERT_TRUE(other.attached()) << volume.device;

    std::string error;
    EXPECT_EQ("before the restart", ReadThroughMount(first, "tables/t1", &error)) << error;

    // A new snapshot of the volume (mounted again from its image) records the device that holds it now.
    SMVolSnapInfo second = Snapped(2, volume.path);
    EXPECT_TRUE(snaptest::IsMounted(volume.mountPoint)) << "the volume comes back from its image";
    ASSERT_EQ(1u, second.getNumSnaps());
    int64_t const secondId = second.snaps()[0].getSMSnapId();
    std::string const source = RowOf(secondId).sourceDevice;
    EXPECT_NE(volume.device, source);
    EXPECT_TRUE(nuvsnapmgr::LoopBacks(source, volume.image)) << source;

    // The operator's delete after a restart removes the copies it reports removed.
    ASSERT_NO_FATAL_FAILURE(Restart(env));
    std::vector<std::string> images;
    for (int64_t id : {firstId, secondId}) {
        std::string const image = RowOf(id).image;
        if (!image.empty()) images.push_back(image);
        nuvtest::ProgramResult const deleted = nuvtest::RunProgram(kJzSuite, {"snapshot", "delete", std::to_string(id)});
        EXPECT_EQ(0, deleted.exitCode) << deleted.err;
        EXPECT_FALSE(RowOf(id).found);
    }
    EXPECT_EQ(std::string(GetParam().method) == "block-clone" ? 2u : 0u, images.size());
    for (auto const& image : images) EXPECT_FALSE(Exists(image)) << image << " stays";

    // The removal after a restart takes the image away; a volume of the name is made again.
    ASSERT_NO_FATAL_FAILURE(Restart(env));
    nuvtest::ProgramResult const removed = nuvtest::RunProgram(kJzSuite, {"volume", "remove", "v1"});
    EXPECT_EQ(0, removed.exitCode) << removed.err;
    EXPECT_FALSE(Exists(volume.image)) << "the volume's image stays";
    nuvtest::ProgramResult const again =
        nuvtest::RunProgram(kJzSuite, {"volume", "create", "v1", "--size", "512M", "--fs", GetParam().fs});
    EXPECT_EQ(0, again.exitCode) << again.err;
}

INSTANTIATE_TEST_SUITE_P(Methods, RestartRoads,
                         ::testing::Values(FsCase{"btrfs", "btrfs"}, FsCase{"xfs", "block-clone"}),
                         [](auto const& info) { return std::string(info.param.fs); });

// A delete that died half way (its row "deleting", its process gone) before
// a restart is finished by the next sweep of a create or command only once
// the pool that holds the clone's image is mounted again: the row never goes
// while the image stays out of reach.
TEST(Restart, TheSweepFinishesADeleteInThePoolOnlyOnceItIsMountedAgain) {
    SnapEnv env;
    std::string why;
    if (!nuvsnapmgr::LoopVolumesAvailable(&why)) GTEST_SKIP() << why;
    nuvsnapmgr::LoopVolume volume;
    CFzError made = nuvsnapmgr::CreateLoopVolume("v1", "xfs", 512ull << 20, &volume);
    if (made.IsError()) GTEST_SKIP() << made.AsString();
    WriteFile(volume.path + "/f", "data");
    SMVolSnapInfo record = Snapped(1, volume.path);
    ASSERT_EQ(1u, record.getNumSnaps());
    int64_t const id = record.snaps()[0].getSMSnapId();
    std::string const image = RowOf(id).image;
    ASSERT_FALSE(image.empty()) << "no block clone";
    pid_t const dead = ::fork();
    if (dead == 0) ::_exit(0);
    ASSERT_EQ(dead, ::waitpid(dead, nullptr, 0));
    ASSERT_FALSE(nuvsuite::Catalogue::Instance()
                     .Exec("UPDATE sm_snapshots SET state = 'deleting', creator_pid = ? WHERE id = ?",
                           {int64_t(dead), id})
                     .IsError());
    ASSERT_NO_FATAL_FAILURE(Restart(env));

    EvEvent event;
    nuvsnapmgr::SweepAbandonedCreates(&event);
    EXPECT_FALSE(RowOf(id).found);
    ASSERT_FALSE(nuvsnapmgr::BringBackLoopVolumes(&event).IsError());  // the pool, to look into
    EXPECT_FALSE(Exists(image)) << "the delete left the clone's image in the pool";
}

// The snapshot folder as a mount of its own, not mounted again after a
// restart: the sweep marks nothing, a mount and a delete are refused naming
// the folder to mount again, and once it is mounted the snapshot restores.
TEST(Restart, ASnapshotFolderThatIsNotMountedMarksNothing) {
    if (!snaptest::IsRoot()) GTEST_SKIP() << "mounts need root";
    SnapEnv env;
    std::string const area = env.dir() + "/area", snapshots = env.state() + "/snapshots";
    ASSERT_EQ(0, ::mkdir(area.c_str(), 0700));
    ASSERT_EQ(0, ::mount(area.c_str(), snapshots.c_str(), nullptr, MS_BIND, nullptr)) << std::strerror(errno);
    std::string const src = env.dir() + "/src";
    WriteFile(src + "/f", "data");
    SMVolSnapInfo record = SnapEnv::Snap(3, {src});
    ASSERT_EQ(1u, record.getNumSnaps());
    int64_t const id = record.snaps()[0].getSMSnapId();
    ASSERT_EQ(0, ::umount2(snapshots.c_str(), 0));

    nuvtest::ProgramResult const listed = nuvtest::RunProgram(kJzSuite, {"list", "snapshot"});
    EXPECT_EQ(0, listed.exitCode) << listed.err;
    EXPECT_EQ("", RowOf(id).failedCreate);
    std::string error;
    EXPECT_EQ("", ReadThroughMount(record, "f", &error));
    EXPECT_NE(std::string::npos, error.find("mount it again")) << error;
    EXPECT_NE(std::string::npos, error.find(snapshots)) << error;
    nuvtest::ProgramResult const deleted = nuvtest::RunProgram(kJzSuite, {"snapshot", "delete", std::to_string(id)});
    EXPECT_NE(0, deleted.exitCode) << "a delete that cannot reach the copy reports success";
    EXPECT_TRUE(RowOf(id).found);

    ASSERT_EQ(0, ::mount(area.c_str(), snapshots.c_str(), nullptr, MS_BIND, nullptr)) << std::strerror(errno);
    EXPECT_EQ("data", ReadThroughMount(record, "f", &error)) << error;
    EXPECT_EQ("", RowOf(id).failedCreate);
}

// A snapshot marked as one of a failed create is refused by every mount (the
// record of its job, the newest of its volume), naming why.
TEST(Restart, ASnapshotOfAFailedCreateIsNeverMounted) {
    if (!snaptest::IsRoot()) GTEST_SKIP() << "mounts need root";
    SnapEnv env;
    std::string const src = env.dir() + "/src";
    WriteFile(src + "/f", "data");
    SMVolSnapInfo record = SnapEnv::Snap(4, {src});
    ASSERT_EQ(1u, record.getNumSnaps());
    int64_t const id = record.snaps()[0].getSMSnapId();
    ASSERT_FALSE(nuvsuite::Catalogue::Instance()
                     .Exec("UPDATE sm_snapshots SET failed_create = 'the freeze did not hold (110)' WHERE id = ?", {id})
                     .IsError());
    SMVolSnapInfo looked;
    looked.setJobId(4);
    JZSnapClientAPI client;
    ASSERT_TRUE(client.getVolumeSnaps(looked)) << looked.getErrorString();
    SMVolSnapInfo byVolume = SnapEnv::Record(4, {src});
    byVolume.volumes()[0].setSMVolumeId(record.volumes()[0].getSMVolumeId());
    for (SMVolSnapInfo const& r : {looked, byVolume}) {
        std::string error;
        EXPECT_EQ("", ReadThroughMount(r, "f", &error));
        EXPECT_NE(std::string::npos, error.find("snapshot " + std::to_string(id))) << error;
        EXPECT_NE(std::string::npos, error.find("belongs to a failed create (the freeze did not hold (110))"))
            << error;
    }
    for (auto const& m : snaptest::MountPoints()) EXPECT_NE(0u, m.find(env.state() + "/mounts")) << m;
}

}  // namespace
