/*
 * Wraps the kernel calls the snapshot manager makes on storage: loop devices over image files,
 * btrfs snapshots and subvolumes, FICLONE reflink copies, file system flushes, mounts, and a
 * freeze held around a clone. Several entry points that change storage first pass through
 * StorageStep, which asks nuvsuite::EnterCall for leave to go ahead and turns a refusal into an
 * error carrying its code. Descriptors are held in nuvfd::UniqueFd, so they close on every return
 * path, and failures are reported through FXErrorUtil with the saved errno. CloneFreeze ties a
 * freeze to an object: Hold freezes a mount unless this thread froze it already, and Release or
 * the destructor thaws only what Hold froze.
 */
#include "storage_ops.h"

#include "nuvdbsnap/platform/freeze/freeze_guard.h"
#include "nuvdbsnap/platform/base/files.h"
#include "nuvdbsnap/platform/suite/service_call.h"

#include <fcntl.h>
#include <linux/btrfs.h>
#include <linux/fs.h>
#include <linux/loop.h>
#include <linux/magic.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <thread>

namespace nuvsnapmgr {
namespace {

constexpr uint64_t kBtrfsFirstFreeObjectId = 256;  // inode number of every subvolume's root

// "/a/b" gives "/a", "/a" gives "/", and "a" gives ".".
std::string Parent(std::string const& path) {
    size_t slash = path.find_last_of('/');
    if (slash == std::string::npos) return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

// "/a/b" gives "b", and "b" gives "b".
std::string Base(std::string const& path) {
    size_t slash = path.find_last_of('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

CFzError CheckName(std::string const& name) {
    // Rejects a name that is empty, longer than BTRFS_SUBVOL_NAME_MAX, contains '/', or is "." or
    // "..", so that it names a single entry of the parent directory. The length limit also keeps
    // the strncpy calls below from cutting the name short.
    if (name.empty() || name.size() > BTRFS_SUBVOL_NAME_MAX || name.find('/') != std::string::npos || name == "." ||
        name == "..")
        return FXErrorUtil::ErrorErrNo(FZ_LOC, EINVAL, "[%s] is no subvolume name", name.c_str());
    return CFzError::Success();
}

}  // namespace

CFzError StorageStep(char const* call, std::string const& args) {
    nuvsuite::CallFault fault;
    // When EnterCall returns true the step goes ahead. Otherwise the fault's code is used if it is
    // positive, else EIO, and the message names the call and its args.
    if (nuvsuite::EnterCall("snapmgr", call, args, &fault)) return CFzError::Success();
    return FXErrorUtil::ErrorErrNo(FZ_LOC, fault.code > 0 ? fault.code : EIO, "%s [%s]: %s", call, args.c_str(),
                                   fault.text.c_str());
}

bool LoopDevicesAvailable(std::string* why) {
    // The checks run in order: effective uid 0, then read-write access to /dev/loop-control. *why
    // is set only when false is returned.
    if (::geteuid() != 0) {
        *why = "loop devices need root (this process runs as uid " + std::to_string(::geteuid()) + ")";
        return false;
    }
    if (::access("/dev/loop-control", R_OK | W_OK) != 0) {
        *why = std::string("no loop devices on this machine (/dev/loop-control: ") + std::strerror(errno) + ")";
        return false;
    }
    return true;
}

void LoopAttachment::Close() { m_fd.reset(); }

CFzError AttachLoop(std::string const& image, bool readOnly, LoopAttachment* out) {
    CFzError e = StorageStep("nuvsnapmgr::AttachLoop", image);
    if (e.IsError()) return e;
    // O_NOFOLLOW refuses a symlink at image instead of following it.
    nuvfd::UniqueFd const file(::open(image.c_str(), (readOnly ? O_RDONLY : O_RDWR) | O_CLOEXEC | O_NOFOLLOW));
    if (!file.valid()) return FXErrorUtil::ErrorErrNo(FZ_LOC, errno, "cannot open image [%s]", image.c_str());
    nuvfd::UniqueFd const control(::open("/dev/loop-control", O_RDWR | O_CLOEXEC));
    if (!control.valid()) return FXErrorUtil::ErrorErrNo(FZ_LOC, errno, "no loop devices (/dev/loop-control)");
    // result starts as EBUSY, so if all 20 attempts are lost to other processes the call ends with
    // that error.
    CFzError result = FXErrorUtil::ErrorErrNo(FZ_LOC, EBUSY, "no free loop device for [%s]", image.c_str());
    // Another process may take the free device between the look-up and the
    // configuration: then look again.
    for (int attempt = 0; attempt < 20; ++attempt) {
        // The ioctl returns the number n of a free device, so n = 3 names /dev/loop3.
        int n = ::ioctl(control.get(), LOOP_CTL_GET_FREE);
        if (n < 0) {
            result = FXErrorUtil::ErrorErrNo(FZ_LOC, errno, "no free loop device for [%s]", image.c_str());
            break;
        }
        std::string device = "/dev/loop" + std::to_string(n);
        nuvfd::UniqueFd fd(::open(device.c_str(), (readOnly ? O_RDONLY : O_RDWR) | O_CLOEXEC));
        if (!fd.valid() && errno == ENOENT) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));  // udev has not made the node yet
            fd.reset(::open(device.c_str(), (readOnly ? O_RDONLY : O_RDWR) | O_CLOEXEC));
        }
        if (!fd.valid()) {
            result = FXErrorUtil::ErrorErrNo(FZ_LOC, errno, "cannot open [%s]", device.c_str());
            break;
        }
        struct loop_config config;
        std::memset(&config, 0, sizeof config);
        config.fd = static_cast<uint32_t>(file.get());
        // LO_FLAGS_AUTOCLEAR makes the kernel detach the device once its last user closes it, so
        // the attachment lasts only while m_fd or a mount holds it.
        config.info.lo_flags = LO_FLAGS_AUTOCLEAR | (readOnly ? LO_FLAGS_READ_ONLY : 0);
        std::strncpy(reinterpret_cast<char*>(config.info.lo_file_name), image.c_str(), LO_NAME_SIZE - 1);
        // LOOP_CONFIGURE sets the backing file and the flags in one ioctl. EBUSY means another
        // process configured this device first, so the loop asks for a free device again; any
        // other error ends the attempts.
        if (::ioctl(fd.get(), LOOP_CONFIGURE, &config) == 0) {
            out->m_fd = std::move(fd);
            out->m_device = device;
            result = CFzError::Success();
            break;
        }
        // errno is saved before fd.reset(), which could overwrite it.
        int err = errno;
        fd.reset();
        if (err != EBUSY) {
            result = FXErrorUtil::ErrorErrNo(FZ_LOC, err, "cannot attach [%s] to [%s]", image.c_str(), device.c_str());
            break;
        }
    }
    return result;
}

std::string LoopBackingFile(std::string const& device) {
    // "/dev/loop3" maps to /sys/block/loop3/loop/backing_file, because substr(5) drops "/dev/". A
    // non-loop name or an unreadable file gives an empty result.
    if (device.compare(0, 9, "/dev/loop") != 0) return std::string();
    std::ifstream in("/sys/block/" + device.substr(5) + "/loop/backing_file");
    std::string line;
    std::getline(in, line);
    return line;
}

bool LoopBacks(std::string const& device, std::string const& image) {
    // The match is by inode and device, not by name: image must be a regular file whose st_ino
    // equals the loop's lo_inode.
    if (device.compare(0, 9, "/dev/loop") != 0 || image.empty()) return false;
    struct stat file;
    if (::stat(image.c_str(), &file) != 0 || !S_ISREG(file.st_mode)) return false;
    nuvfd::UniqueFd const fd(::open(device.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd.valid()) return false;
    struct loop_info64 info;
    std::memset(&info, 0, sizeof info);
    if (::ioctl(fd.get(), LOOP_GET_STATUS64, &info) != 0) return false;  // ENXIO: attached to nothing
    if (info.lo_inode != file.st_ino) return false;
    if (info.lo_device == file.st_dev) return true;
    // A kernel that reports the file system's own device where stat(2)
    // reports a subvolume's (btrfs): the inode and the backing file's place.
    std::string const backing = LoopBackingFile(device);
    struct stat named;
    return !backing.empty() && ::stat(backing.c_str(), &named) == 0 && named.st_dev == file.st_dev &&
           named.st_ino == file.st_ino;
}

bool OnBtrfs(std::string const& path) {
    struct statfs fs;
    // A failed statfs counts as not btrfs.
    return ::statfs(path.c_str(), &fs) == 0 && static_cast<unsigned long>(fs.f_type) == BTRFS_SUPER_MAGIC;
}

bool IsBtrfsSubvolume(std::string const& path) {
    struct stat st;
    // lstat is used so that a symlink to a subvolume is not taken for one. A btrfs directory with
    // inode 256 is the root of a subvolume.
    return OnBtrfs(path) && ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode) &&
           st.st_ino == kBtrfsFirstFreeObjectId;
}

namespace {
// Copies the file system's fsid bytes as they are into *fsid, so two paths on one btrfs give equal
// strings.
bool BtrfsFsid(std::string const& path, std::string* fsid) {
    nuvfd::UniqueFd const fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!fd.valid()) return false;
    struct btrfs_ioctl_fs_info_args info;
    std::memset(&info, 0, sizeof info);
    bool const ok = ::ioctl(fd.get(), BTRFS_IOC_FS_INFO, &info) == 0;
    if (ok) fsid->assign(reinterpret_cast<char const*>(info.fsid), sizeof info.fsid);
    return ok;
}
}  // namespace

bool SameBtrfs(std::string const& a, std::string const& b) {
    std::string fa, fb;
    // Both paths must be on btrfs and report the same fsid.
    return OnBtrfs(a) && OnBtrfs(b) && BtrfsFsid(a, &fa) && BtrfsFsid(b, &fb) && fa == fb;
}

CFzError BtrfsSnapshot(std::string const& source, std::string const& parentDir, std::string const& name,
                       bool readOnly) {
    CFzError e = StorageStep("nuvsnapmgr::BtrfsSnapshot", source + " " + parentDir + "/" + name);
    if (e.IsError()) return e;
    // CheckName runs after StorageStep, so a refused step reports the refusal even when the name
    // is also bad.
    if ((e = CheckName(name)).IsError()) return e;
    nuvfd::UniqueFd const src(::open(source.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!src.valid()) return FXErrorUtil::ErrorErrNo(FZ_LOC, errno, "cannot open [%s]", source.c_str());
    nuvfd::UniqueFd const dst(::open(parentDir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!dst.valid()) return FXErrorUtil::ErrorErrNo(FZ_LOC, errno, "cannot open [%s]", parentDir.c_str());
    struct btrfs_ioctl_vol_args_v2 args;
    std::memset(&args, 0, sizeof args);
    args.fd = src.get();
    args.flags = readOnly ? BTRFS_SUBVOL_RDONLY : 0;
    std::strncpy(args.name, name.c_str(), sizeof args.name - 1);
    // The ioctl is issued on the target parent directory's fd, and the source is given by its own
    // fd in args.fd.
    int const rc = ::ioctl(dst.get(), BTRFS_IOC_SNAP_CREATE_V2, &args);
    // errno is saved right after the ioctl, before anything else can overwrite it.
    int const err = errno;
    if (rc != 0)
        return FXErrorUtil::ErrorErrNo(FZ_LOC, err, "btrfs snapshot of [%s] as [%s/%s] failed", source.c_str(),
                                       parentDir.c_str(), name.c_str());
    return CFzError::Success();
}

CFzError BtrfsCreateSubvolume(std::string const& parentDir, std::string const& name) {
    // Unlike BtrfsSnapshot, this does not pass through StorageStep.
    CFzError e = CheckName(name);
    if (e.IsError()) return e;
    nuvfd::UniqueFd const dst(::open(parentDir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!dst.valid()) return FXErrorUtil::ErrorErrNo(FZ_LOC, errno, "cannot open [%s]", parentDir.c_str());
    struct btrfs_ioctl_vol_args args;
    std::memset(&args, 0, sizeof args);
    std::strncpy(args.name, name.c_str(), sizeof args.name - 1);
    int const rc = ::ioctl(dst.get(), BTRFS_IOC_SUBVOL_CREATE, &args);
    int const err = errno;
    if (rc != 0)
        return FXErrorUtil::ErrorErrNo(FZ_LOC, err, "cannot create subvolume [%s/%s]", parentDir.c_str(),
                                       name.c_str());
    return CFzError::Success();
}

CFzError BtrfsDeleteSubvolume(std::string const& path) {
    // Anything that is not a btrfs subvolume root is refused, so an ordinary directory is never
    // handed to SNAP_DESTROY.
    if (!IsBtrfsSubvolume(path))
        return FXErrorUtil::ErrorErrNo(FZ_LOC, EINVAL, "[%s] is no btrfs subvolume: not deleted", path.c_str());
    // The ioctl takes the parent's fd and the entry name: "/s/snap1" becomes parent "/s" and name
    // "snap1".
    std::string const parent = Parent(path), name = Base(path);
    nuvfd::UniqueFd const dir(::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!dir.valid()) return FXErrorUtil::ErrorErrNo(FZ_LOC, errno, "cannot open [%s]", parent.c_str());
    struct btrfs_ioctl_vol_args args;
    std::memset(&args, 0, sizeof args);
    std::strncpy(args.name, name.c_str(), sizeof args.name - 1);
    int const rc = ::ioctl(dir.get(), BTRFS_IOC_SNAP_DESTROY, &args);
    int const err = errno;
    if (rc != 0) return FXErrorUtil::ErrorErrNo(FZ_LOC, err, "cannot delete subvolume [%s]", path.c_str());
    return CFzError::Success();
}

bool SupportsReflink(std::string const& dir) {
    // Tests by doing: it writes 5 bytes to a probe file in dir, tries FICLONE into a second file,
    // and unlinks both whatever the result. The pid in the name together with O_EXCL keeps two
    // processes probing one dir apart; a leftover probe file with this name makes the test report
    // false.
    std::string const a = dir + "/.reflink-probe-" + std::to_string(::getpid()), b = a + "-clone";
    nuvfd::UniqueFd fa(::open(a.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
    if (!fa.valid()) return false;
    bool ok = false;
    if (::write(fa.get(), "probe", 5) == 5) {
        nuvfd::UniqueFd fb(::open(b.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
        if (fb.valid()) {
            ok = ::ioctl(fb.get(), FICLONE, fa.get()) == 0;
            fb.reset();
            ::unlink(b.c_str());
        }
    }
    fa.reset();
    ::unlink(a.c_str());
    return ok;
}

CFzError CloneWholeFile(std::string const& source, std::string const& dest) {
    CFzError e = StorageStep("nuvsnapmgr::CloneWholeFile", source + " " + dest);
    if (e.IsError()) return e;
    nuvfd::UniqueFd src(::open(source.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    if (!src.valid()) return FXErrorUtil::ErrorErrNo(FZ_LOC, errno, "cannot open [%s]", source.c_str());
    // nuvbase::FileFault is consulted before dest is created, and an error from it stops the
    // clone.
    if ((e = nuvbase::FileFault(FZ_LOC, "open", dest)).IsError()) return e;
    // O_EXCL means an existing dest is never overwritten; a new one gets mode 0600.
    nuvfd::UniqueFd dst(::open(dest.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (!dst.valid()) return FXErrorUtil::ErrorErrNo(FZ_LOC, errno, "cannot create [%s]", dest.c_str());
    int const rc = ::ioctl(dst.get(), FICLONE, src.get());
    int const err = errno;
    // Both fds are closed before a possible unlink, so no descriptor to a removed file stays open.
    src.reset();
    dst.reset();
    if (rc != 0) {
        ::unlink(dest.c_str());
        return FXErrorUtil::ErrorErrNo(FZ_LOC, err, "clone of [%s] into [%s] failed", source.c_str(), dest.c_str());
    }
    return CFzError::Success();
}

CFzError FlushFileSystems(std::vector<std::string> const& places) {
    std::string args;
    // The places are joined with spaces for StorageStep: {"/a", "/b"} gives "/a /b".
    for (std::string const& place : places) args += (args.empty() ? "" : " ") + place;
    CFzError e = StorageStep("nuvsnapmgr::FlushFileSystems", args);
    if (e.IsError()) return e;
    std::vector<dev_t> flushed;
    for (std::string const& place : places) {
        if ((e = nuvbase::FileFault(FZ_LOC, "syncfs", place)).IsError()) return e;
        // O_NONBLOCK keeps the open from blocking if a place is a FIFO or a device node.
        nuvfd::UniqueFd const fd(::open(place.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
        struct stat st;
        if (!fd.valid() || ::fstat(fd.get(), &st) != 0)
            return FXErrorUtil::ErrorErrNo(FZ_LOC, errno, "cannot open [%s] to flush it", place.c_str());
        // syncfs flushes a whole file system, so places that share st_dev are flushed once:
        // "/data/x" and "/data/y" on one device cost a single syncfs.
        if (std::find(flushed.begin(), flushed.end(), st.st_dev) != flushed.end()) continue;
        if (::syncfs(fd.get()) != 0)
            return FXErrorUtil::ErrorErrNo(FZ_LOC, errno, "cannot flush the file system of [%s]", place.c_str());
        flushed.push_back(st.st_dev);
    }
    return CFzError::Success();
}

CFzError MountDevice(std::string const& device, std::string const& target, std::string const& fsType, bool readOnly,
                     std::string const& options) {
    CFzError e = StorageStep("nuvsnapmgr::MountDevice", device + " " + target);
    if (e.IsError()) return e;
    // MS_NODEV and MS_NOSUID are always set, and MS_RDONLY only on request. An empty options
    // string passes nullptr as the data.
    unsigned long flags = MS_NODEV | MS_NOSUID | (readOnly ? MS_RDONLY : 0);
    if (::mount(device.c_str(), target.c_str(), fsType.c_str(), flags, options.empty() ? nullptr : options.c_str()) !=
        0)
        return FXErrorUtil::ErrorErrNo(FZ_LOC, errno, "mount of [%s] (%s, %s) on [%s] failed", device.c_str(),
                                       fsType.c_str(), options.c_str(), target.c_str());
    return CFzError::Success();
}

CloneFreeze::~CloneFreeze() {
    // An empty m_mountPoint means Hold froze nothing or Release already thawed, so there is
    // nothing to undo.
    if (m_mountPoint.empty()) return;
    nuvfreeze::Failure failure;
    (void)nuvfreeze::Thaw(m_mountPoint, &failure);  // a failed thaw is the guard's to finish
}

CFzError CloneFreeze::Hold(std::string const& mountPoint) {
    if (nuvfreeze::FrozenByThisThread(mountPoint)) return CFzError::Success();  // the engine's: it thaws
    nuvfreeze::Failure failure;
    // Only a freeze made here is recorded in m_mountPoint, so Release and the destructor thaw
    // exactly what this object froze.
    if (nuvfreeze::Freeze(mountPoint, &failure)) {
        m_mountPoint = mountPoint;
        return CFzError::Success();
    }
    return FXErrorUtil::ErrorErrNo(FZ_LOC, failure.code > 0 ? failure.code : EIO,
                                   "cannot freeze [%s] for its clone: %s", mountPoint.c_str(), failure.text.c_str());
}

CFzError CloneFreeze::Release() {
    if (m_mountPoint.empty()) return CFzError::Success();
    std::string const mountPoint = m_mountPoint;
    // m_mountPoint is cleared before the thaw, so after a failed Release the destructor does not
    // try to thaw again.
    m_mountPoint.clear();
    nuvfreeze::Failure failure;
    if (nuvfreeze::Thaw(mountPoint, &failure)) return CFzError::Success();
    return FXErrorUtil::ErrorErrNo(FZ_LOC, failure.code > 0 ? failure.code : EIO,
                                   "the freeze of [%s] for its clone did not hold: %s", mountPoint.c_str(),
                                   failure.text.c_str());
}

}  // namespace nuvsnapmgr
