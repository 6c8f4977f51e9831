/*
 * Builds an ext4 or xfs file system on a loop device whose backing file lies on an XfsLoopVolume
 * host, so that FICLONE copies of that file are images of what the disk held at that moment. A
 * test writes, calls Sync, takes images, unmounts the disk with Unmount, and then mounts an image
 * with MountImage at the same mount point. The constructor stores in m_why the first reason it
 * stops, and sets m_ready only once a probe clone works. CrashDiskTest skips when the disk is not
 * ready, and runs programs and children with JZ_SUITE_ROOT and JZREG pointed at a state directory
 * on the disk.
 */
#include "support/crash_disk.h"

#include "support/suite_root.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <linux/loop.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>

namespace nuvtest {
namespace {

// The path of an installed tool; "" when there is none.
std::string Tool(char const* name) {
    // The directories are tried in this order and the first executable found wins.
    for (char const* dir : {"/usr/sbin/", "/sbin/", "/usr/bin/"}) {
        std::string const path = std::string(dir) + name;
        if (::access(path.c_str(), X_OK) == 0) return path;
    }
    return std::string();
}

// Drops trailing newlines and spaces, as losetup prints the device followed by a newline.
std::string Trim(std::string s) {
    while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
    return s;
}

}  // namespace

CrashDisk::CrashDisk(uint64_t sizeBytes, std::string const& fsType) : m_fsType(fsType) {
    if (::geteuid() != 0) {
        m_why = "a crash disk needs root";
        return;
    }
    bool const xfs = fsType == "xfs";
    if (!xfs && fsType != "ext4") {
        m_why = "no crash disk of file system [" + fsType + "]";
        return;
    }
    std::string const mkfs = Tool(xfs ? "mkfs.xfs" : "mkfs.ext4");
    if (mkfs.empty() || Tool("losetup").empty()) {
        m_why = "mkfs." + fsType + " or losetup is not installed";
        return;
    }
    // An xfs request below kLeastXfsDisk is raised to it, so the file truncated below is never
    // smaller than that.
    if (xfs && sizeBytes < kLeastXfsDisk) sizeBytes = kLeastXfsDisk;
    // The host holds the disk, sparse, and the images' blocks that differ from it.
    m_host.reset(new XfsLoopVolume(std::max<uint64_t>(320ull << 20, 2 * sizeBytes)));
    if (!m_host->ready()) {
        m_why = m_host->why();
        return;
    }
    char tmpl[] = "/tmp/crashdisk-XXXXXX";
    if (!::mkdtemp(tmpl)) {
        m_why = std::string("mkdtemp failed: ") + std::strerror(errno);
        return;
    }
    m_dir = tmpl;
    m_mountPoint = m_dir + "/mnt";
    m_disk = m_host->mountPoint() + "/disk";
    // O_EXCL makes this fail rather than reuse a disk file already on the host.
    int const fd = ::open(m_disk.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
    if (fd < 0 || ::ftruncate(fd, static_cast<off_t>(sizeBytes)) != 0) {
        m_why = std::string("cannot make the disk file: ") + std::strerror(errno);
        if (fd >= 0) ::close(fd);
        return;
    }
    ::close(fd);
    // Programs run as they are (never through the suite's process calls:
    // those journal into whatever state root the test points at).
    ProgramResult const made =
        xfs ? RunProgram(mkfs, {"-q", "-f", "-m", "reflink=1", m_disk})
            : RunProgram(mkfs, {"-q", "-F", "-E", "lazy_itable_init=0,lazy_journal_init=0", m_disk});
    if (made.exitCode != 0) {
        m_why = "mkfs." + fsType + " failed: " + made.err;
        return;
    }
    if (::mkdir(m_mountPoint.c_str(), 0755) != 0) {
        m_why = std::string("cannot make the mount point: ") + std::strerror(errno);
        return;
    }
    if (!MountDevice(m_disk, &m_device)) return;
    m_mounted = true;
    // Cloning is what makes an image: refused where the host cannot share extents.
    int const probe = TakeImage();
    if (probe < 0) return;
    ::unlink(m_images[static_cast<size_t>(probe)].c_str());
    m_images.clear();
    m_ready = true;
}

CrashDisk::~CrashDisk() {
    UnmountImage();
    if (m_mounted) ::umount2(m_mountPoint.c_str(), MNT_DETACH);
    m_mounted = false;
    Detach(&m_device);
    if (!m_dir.empty()) {
        std::error_code ec;
        std::filesystem::remove_all(m_dir, ec);
    }
    m_host.reset();  // its volume goes with the disk and the images
}

bool CrashDisk::MountDevice(std::string const& file, std::string* device) {
    // --find picks a free loop device and --show prints its name, which becomes the device.
    ProgramResult const attached = RunProgram(Tool("losetup"), {"--find", "--show", file});
    if (attached.exitCode != 0) {
        m_why = "losetup failed (no free loop device?): " + attached.err;
        return false;
    }
    *device = Trim(attached.out);
    // The xfs disk mounts with no options, while its images, being clones, carry its UUID and need
    // nouuid; ext4 commits its journal every second.
    char const* const options = m_fsType == "xfs" ? (file == m_disk ? "" : "nouuid") : "commit=1";
    if (::mount(device->c_str(), m_mountPoint.c_str(), m_fsType.c_str(), 0, options) != 0) {
        m_why = std::string("mounting [") + file + "] failed: " + std::strerror(errno);
        // A failed mount still detaches the loop device, so `device` is left empty.
        Detach(device);
        return false;
    }
    return true;
}

void CrashDisk::Detach(std::string* device) {
    if (device->empty()) return;
    int const fd = ::open(device->c_str(), O_RDONLY);
    if (fd >= 0) {
        ::ioctl(fd, LOOP_CLR_FD, 0);  // deferred by the kernel while a lazily unmounted file system uses it
        ::close(fd);
    }
    device->clear();
}

bool CrashDisk::Sync() {
    int const fd = ::open(m_mountPoint.c_str(), O_RDONLY | O_DIRECTORY);
    // syncfs flushes this file system's dirty data to the disk file, so an image taken next holds
    // what was written.
    bool const synced = fd >= 0 && ::syncfs(fd) == 0;
    if (fd >= 0) ::close(fd);
    return synced;
}

int CrashDisk::TakeImage() {
    std::string const image = m_host->mountPoint() + "/image-" + std::to_string(m_images.size());
    int const from = ::open(m_disk.c_str(), O_RDONLY);
    int const to = ::open(image.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
    bool const cloned = from >= 0 && to >= 0 && ::ioctl(to, FICLONE, from) == 0;
    // errno is saved here because the close calls below may change it.
    int const err = errno;
    if (from >= 0) ::close(from);
    if (to >= 0) ::close(to);
    if (!cloned) {
        m_why = std::string("cannot clone the disk file: ") + std::strerror(err);
        ::unlink(image.c_str());
        return -1;
    }
    m_images.push_back(image);
    return static_cast<int>(m_images.size() - 1);
}

bool CrashDisk::Unmount() {
    if (!m_mounted) return true;
    // A busy mount point falls back to a lazy detach; only when both calls fail does the disk stay
    // marked mounted.
    if (::umount2(m_mountPoint.c_str(), 0) != 0 && ::umount2(m_mountPoint.c_str(), MNT_DETACH) != 0) {
        m_why = std::string("cannot unmount the disk: ") + std::strerror(errno);
        return false;
    }
    m_mounted = false;
    Detach(&m_device);
    return true;
}

bool CrashDisk::MountImage(int n) {
    UnmountImage();
    // An image mounts at the disk's own mount point, so the disk must be unmounted first; any
    // image mounted before is unmounted at the top.
    if (m_mounted || n < 0 || static_cast<size_t>(n) >= m_images.size()) {
        m_why = "no image " + std::to_string(n) + " to mount, or the disk is still mounted";
        return false;
    }
    return MountDevice(m_images[static_cast<size_t>(n)], &m_imageDevice);
}

void CrashDisk::UnmountImage() {
    if (m_imageDevice.empty()) return;
    if (::umount2(m_mountPoint.c_str(), 0) != 0) ::umount2(m_mountPoint.c_str(), MNT_DETACH);
    Detach(&m_imageDevice);
}

namespace {

// Points JZ_SUITE_ROOT and JZREG at `root` while it lives.
class RootSwitch {
public:
    // A variable that was unset comes back after the switch set to an empty string.
    explicit RootSwitch(std::string const& root) : m_root(Get("JZ_SUITE_ROOT")), m_reg(Get("JZREG")) {
        ::setenv("JZ_SUITE_ROOT", root.c_str(), 1);
        ::setenv("JZREG", (root + "/registry").c_str(), 1);
    }
    ~RootSwitch() {
        ::setenv("JZ_SUITE_ROOT", m_root.c_str(), 1);
        ::setenv("JZREG", m_reg.c_str(), 1);
    }

private:
    static std::string Get(char const* name) {
        char const* value = std::getenv(name);
        return value ? value : "";
    }
    std::string m_root, m_reg;
};

}  // namespace

void CrashDiskTest::SetUp() {
    if (!m_disk.ready()) GTEST_SKIP() << m_disk.why();
    // This names the state directory on the mounted disk but does not make it.
    m_state = m_disk.mountPoint() + "/state";
}

ProgramResult CrashDiskTest::RunOnDisk(std::string const& program, std::vector<std::string> const& args) {
    // The switch lasts through the call, so the program inherits the disk's root and registry.
    RootSwitch on(m_state);
    return RunProgram(std::string(NUV_OUT_DIR) + "/bin/" + program, args);
}

int CrashDiskTest::InChildOnDisk(std::function<int()> const& body) {
    int const pid = StartChildOnDisk(body);
    // -1 means no child was started, and no wait happens.
    return pid > 0 ? WaitChild(pid) : -1;
}

int CrashDiskTest::StartChildOnDisk(std::function<int()> const& body) {
    // The child is forked while the switch holds, so it keeps the disk's root after the parent's
    // environment is restored.
    RootSwitch on(m_state);
    return StartChild(body);
}

}  // namespace nuvtest
