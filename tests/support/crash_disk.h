// A small ext4 (or XFS) file system whose disk can be imaged as a power loss
// leaves it.
//
// The file system lies on a loop device over a disk file, and that file lies
// on an XFS loop volume with reflink. TakeImage() clones the disk file
// (FICLONE): the clone is taken under the file's locks, so it is one moment of
// what the file system has written to its device, and holds none of what the
// file system still keeps in memory: a file written but not flushed, a commit
// SQLite did not sync, a directory change its journal has not committed. That
// is what a power loss at that moment leaves on the disk. Each image is then
// mounted where the file system was (its journal replayed, as after a reboot).
//
// The ext4 file system is mounted with its journal committed every second, so
// that changes nobody flushed reach the disk within a second when their file
// system's journal takes them (metadata such as a removed file), while the
// contents of files wait for the page cache's writeback (30 seconds). An XFS
// one (made with reflink, at least kLeastXfsDisk) keeps its log's defaults:
// what nobody flushed reaches its log when the log is forced (a flush, a full
// log, or its periodic work every 30 seconds); its images are mounted with
// nouuid (the live one may linger, lazily unmounted).
//
// Without root, loop devices, mkfs.ext4/mkfs.xfs or reflink the disk is not
// ready and why() says why, for GTEST_SKIP(). The destructor unmounts and
// detaches everything, also when the test failed.
#pragma once

#include "support/suite_root.h"
#include "support/xfs_loop.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace nuvtest {

class CrashDisk {
public:
    // The least disk of an XFS file system, as mkfs.xfs takes it.
    static constexpr uint64_t kLeastXfsDisk = 300ull << 20;

    // fsType: "ext4" or "xfs" (a smaller disk is made kLeastXfsDisk).
    explicit CrashDisk(uint64_t sizeBytes = 64ull << 20, std::string const& fsType = "ext4");
    ~CrashDisk();
    CrashDisk(CrashDisk const&) = delete;
    CrashDisk& operator=(CrashDisk const&) = delete;

    bool ready() const { return m_ready; }
    std::string const& why() const { return m_why; }
    // Where the file system is mounted, and each image after Unmount().
    std::string const& mountPoint() const { return m_mountPoint; }

    // Makes what the file system holds now durable (syncfs): the state a
    // scenario starts from.
    bool Sync();
    // The disk as it is now; its number (0, 1, ...), -1 on failure (why()).
    int TakeImage();
    // Takes the live file system away (the images are looked at in its place).
    bool Unmount();
    // Mounts image `n` at mountPoint(); the one mounted before goes first.
    bool MountImage(int n);
    // Unmounts the image mounted.
    void UnmountImage();

private:
    bool MountDevice(std::string const& file, std::string* device);
    void Detach(std::string* device);

    std::unique_ptr<XfsLoopVolume> m_host;
    std::string m_fsType;
    bool m_ready = false;
    std::string m_why;
    std::string m_dir;         // holds the mount point
    std::string m_mountPoint;
    std::string m_disk;        // the disk file, on the host volume
    std::string m_device;      // its loop device while mounted
    std::vector<std::string> m_images;
    std::string m_imageDevice;  // the loop device of the image mounted
    bool m_mounted = false;
};

// A test with a state root of its own (for its own program runs) and a crash
// disk whose state root <mount point>/state the scenario uses: only programs
// and children of the test work there (made with `jzsuite init`'s call in a
// child), so that the test process never holds the disk's catalogue open.
class CrashDiskTest : public SuiteTest {
protected:
    // The disk's file system: "ext4" or "xfs" (see CrashDisk).
    explicit CrashDiskTest(std::string const& fsType = "ext4") : m_disk(64ull << 20, fsType) {}
    CrashDiskTest(uint64_t sizeBytes, std::string const& fsType) : m_disk(sizeBytes, fsType) {}
    void SetUp() override;

    std::string const& diskRoot() const { return m_state; }
    // Runs a built program (out/bin/<program>) on the disk's state root.
    ProgramResult RunOnDisk(std::string const& program, std::vector<std::string> const& args);
    // Runs `body` in a child on the disk's state root; its exit code.
    int InChildOnDisk(std::function<int()> const& body);
    // Starts a child on the disk's state root (see StartChild).
    int StartChildOnDisk(std::function<int()> const& body);

    CrashDisk m_disk;

private:
    std::string m_state;
};

}  // namespace nuvtest

#define NUV_REQUIRE_CRASH_DISK(disk)                          \
    do {                                                      \
        if (!(disk).ready()) GTEST_SKIP() << (disk).why();    \
    } while (0)
