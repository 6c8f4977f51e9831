/*
 * Creates, removes and remounts volumes that live in image files on loop devices. Each volume is a
 * sparse image under the pool's images folder, formatted as btrfs or xfs, attached to a loop
 * device and mounted under the state path "volumes". Its row in sm_loop_volumes starts as
 * 'creating' and becomes 'ready' in the same transaction that writes its sm_volumes row. The pool
 * is either a folder on the state root's own file system, when that file system has reflink, or a
 * btrfs file system in pool.img. EnsurePool builds the pool, PoolBackLocked mounts it again, and
 * ReleasePoolWhenEmpty takes it down. Every public entry point that changes mounts or rows holds
 * the named lock kLockName, and each function named "Locked" expects that lock to be held already.
 */
#include "nuvdbsnap/platform/snapmgr/loop_volumes.h"

#include "nuvdbsnap/foundation/unique_fd.h"
#include "nuvdbsnap/platform/base/files.h"
#include "copy_removal.h"
#include "mount_ops.h"
#include "mountinfo.h"
#include "release.h"
#include "sm_paths.h"
#include "snap_methods.h"
#include "storage_ops.h"
#include "snapshot_store.h"

#include "nuvdbsnap/platform/base/log.h"
#include "nuvdbsnap/platform/base/named_mutex.h"
#include "nuvdbsnap/platform/base/process.h"
#include "nuvdbsnap/platform/suite/catalogue.h"
#include "nuvdbsnap/platform/suite/suite.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <csignal>
#include <ctime>

namespace nuvsnapmgr {
namespace {

using nuvsuite::AsInt;
using nuvsuite::AsText;
using nuvsuite::CatRow;
using nuvsuite::Catalogue;

constexpr char const* kTag = "nuvsnapmgr::LoopVolumes";
// The one cross-process lock that create, remove, bring-back and sweep all take, so that no two of
// them work on the pool or a volume at the same time.
constexpr char const* kLockName = "snapmgr.loopvolumes";
// 256 << 30 is 256 GiB, the size the pool image reports.
constexpr uint64_t kPoolSize = 256ull << 30;  // sparse: only what the images hold takes space

// Returns the first executable copy of `name` found in these four directories, in the order
// listed. When none is found it returns the bare name unchanged.
std::string Tool(char const* name) {
    for (std::string dir : {"/usr/sbin/", "/sbin/", "/usr/bin/", "/bin/"})
        if (::access((dir + name).c_str(), X_OK) == 0) return dir + name;
    return name;
}

// Any non-zero result from JzProcess::system becomes EIO. The message carries the tool's stderr,
// or its stdout when stderr is empty, so mkfs output reaches the caller.
CFzError RunTool(std::vector<std::string> const& argv) {
    std::string out, err;
    int rc = JzProcess::system(argv, &out, &err, 600);
    if (rc != 0)
        return FXErrorUtil::ErrorErrNo(FZ_LOC, EIO, "%s failed (%d): %s", argv[0].c_str(), rc,
                                       (err.empty() ? out : err).c_str());
    return CFzError::Success();
}

// O_EXCL makes an existing file an error, so nothing already present is ever truncated. O_NOFOLLOW
// refuses a symlink as the last part of the path. ftruncate sets the length without writing any
// data, so the file starts sparse.
CFzError MakeSparseFile(std::string const& path, uint64_t size) {
    CFzError const fault = nuvbase::FileFault(FZ_LOC, "open", path);
    if (fault.IsError()) return fault;
    nuvfd::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (!fd.valid()) return FXErrorUtil::ErrorErrNo(FZ_LOC, errno, "cannot create [%s]", path.c_str());
    CFzError const sizeFault = nuvbase::FileFault(FZ_LOC, "truncate", path);
    // When the seam reports a truncate fault, rc is set to -1 so that the same cleanup path as a
    // real ftruncate failure runs.
    int rc = sizeFault.IsError() ? -1 : ::ftruncate(fd.get(), static_cast<off_t>(size));
    // errno is saved before fd.reset() closes the descriptor, because the close may change errno
    // before the message is built.
    int err = errno;
    fd.reset();
    // A file that was created but could not be sized is unlinked. The O_EXCL retry on the next run
    // then does not fail with EEXIST.
    if (rc != 0) {
        ::unlink(path.c_str());
        if (sizeFault.IsError()) return sizeFault;
        return FXErrorUtil::ErrorErrNo(FZ_LOC, err, "cannot size [%s]", path.c_str());
    }
    return CFzError::Success();
}

// xfs is made with reflink=1 so that files on it can be cloned. Every other fsType value goes to
// mkfs.btrfs, and -f overwrites any signature already on the image.
CFzError MakeFileSystem(std::string const& fsType, std::string const& image) {
    if (fsType == "xfs") return RunTool({Tool("mkfs.xfs"), "-q", "-m", "reflink=1", image});
    return RunTool({Tool("mkfs.btrfs"), "-q", "-f", image});
}

// Succeeds when `path` is already a directory, so repeated calls are harmless. A non-directory
// already at `path` is reported as ENOTDIR. Because lstat is used, a symlink that points to a
// directory is also refused.
CFzError MakeDirectory(std::string const& path, mode_t mode) {
    CFzError const fault = nuvbase::FileFault(FZ_LOC, "mkdir", path);
    if (fault.IsError()) return fault;
    if (::mkdir(path.c_str(), mode) == 0) return CFzError::Success();
    struct stat st;
    if (errno == EEXIST && ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return CFzError::Success();
    return FXErrorUtil::ErrorErrNo(FZ_LOC, errno == EEXIST ? ENOTDIR : errno, "cannot create [%s]", path.c_str());
}

// The loop device mounted at `mountPoint` when it is attached to the file
// `image` (known by device and inode), else "".
std::string DeviceMountedFrom(std::string const& mountPoint, std::string const& image) {
    std::string const real = RealPath(mountPoint);
    if (real.empty() || !IsMountPoint(real)) return std::string();
    MountEntry mount;
    // The mount that holds the resolved path is looked up in this process's mountinfo. LoopBacks
    // then has to confirm that the mount's source device is attached to `image`, matched by device
    // and inode.
    if (!FindMountForPath(ParseMountInfo(ReadSelfMountInfo()), real, &mount)) return std::string();
    return LoopBacks(mount.source, image) ? mount.source : std::string();
}

// True when `mountPoint` is mounted from a loop device whose image is `image`.
bool MountedFrom(std::string const& mountPoint, std::string const& image) {
    return !DeviceMountedFrom(mountPoint, image).empty();
}

// Attaches `image` and mounts it on `mountPoint`; on failure nothing stays attached.
CFzError AttachAndMount(std::string const& image, std::string const& mountPoint, std::string const& fsType,
                        std::string* device) {
    LoopAttachment loop;
    CFzError e = AttachLoop(image, false, &loop);
    if (e.IsError()) return e;
    *device = loop.device();
    return MountDevice(loop.device(), mountPoint, fsType, false, "");
    // the attachment closes here: the mount holds the device, or it detaches
}

// The pool image lives in the state root itself, outside the folder it is mounted on.
std::string PoolImage() { return nuvsuite::StateRootPath() + "/pool.img"; }

// The pool: the state root's own file system when it has reflink, else a btrfs
// loop file system (made once, mounted again when it is not). Under the lock.
CFzError EnsurePool() {
    std::string const pool = PoolRoot(), image = PoolImage();
    CFzError e = MakeDirectory(pool, 0700);
    if (e.IsError()) return e;
    struct stat st;
    bool const poolImageExists = ::stat(image.c_str(), &st) == 0;
    // When the pool is already a mount point, nothing is attached or made; only the two subfolders
    // are ensured.
    if (!IsMountPoint(RealPath(pool))) {
        // The reflink folder is chosen only when no pool.img exists yet. Once an image has been
        // made, every later call mounts that image, even on a file system that gained reflink
        // since.
        if (!poolImageExists && SupportsReflink(pool)) {
            // The state root's file system clones itself.
        } else {
            if (!poolImageExists) {
                // The image is built under ".partial" and renamed only after mkfs succeeds.
                // pool.img therefore exists only when it is fully formatted, and a crash leaves
                // just the partial file, which the next call unlinks.
                std::string const partial = image + ".partial";
                // Left by a killed run (under the lock: no one else makes it).
                if ((e = nuvbase::FileFault(FZ_LOC, "unlink", partial)).IsError())
                    return e.Push(FZ_LOC, "cannot make the image pool");
                ::unlink(partial.c_str());
                e = MakeSparseFile(partial, kPoolSize);
                if (!e.IsError()) e = MakeFileSystem("btrfs", partial);
                if (!e.IsError()) e = nuvbase::FileFault(FZ_LOC, "rename", image);
                if (!e.IsError() && ::rename(partial.c_str(), image.c_str()) != 0)
                    e = FXErrorUtil::ErrorErrNo(FZ_LOC, errno, "cannot put [%s] in place", image.c_str());
                if (e.IsError()) {
                    ::unlink(partial.c_str());
                    return e.Push(FZ_LOC, "cannot make the image pool");
                }
            }
            std::string device;
            e = AttachAndMount(image, pool, "btrfs", &device);
            if (e.IsError()) return e.Push(FZ_LOC, "cannot mount the image pool [%s]", image.c_str());
        }
    }
    // Both layouts need images/ for volume files and clones/ for clone images. These folders are
    // made inside the mounted file system when the pool is a loop mount.
    for (char const* sub : {"/images", "/clones"})
        if ((e = MakeDirectory(pool + sub, 0700)).IsError()) return e;
    return CFzError::Success();
}

// Uses lstat, so a dangling symlink counts as existing.
bool Exists(std::string const& path) {
    struct stat st;
    return ::lstat(path.c_str(), &st) == 0;
}

// The image pool mounted again from its image after a restart (or an
// unmount): nothing when the pool is a folder of the state root (no image).
// Under the lock.
CFzError PoolBackLocked(EvEvent* event) {
    std::string const pool = PoolRoot(), image = PoolImage();
    // With no pool.img the pool is a plain folder, or was never made, and there is nothing to
    // mount. A pool already mounted from its own image is also left alone.
    if (!Exists(image) || MountedFrom(pool, image)) return CFzError::Success();
    std::string const real = RealPath(pool);
    // Another file system mounted on the pool folder is refused with EBUSY rather than hidden
    // under a second mount.
    if (!real.empty() && IsMountPoint(real))
        return FXErrorUtil::ErrorErrNo(FZ_LOC, EBUSY,
                                       "[%s] holds a mount that is not of the image pool [%s]: unmount it, then "
                                       "run the command again",
                                       pool.c_str(), image.c_str());
    // The mount folder is made again because it may have been removed while nothing was mounted
    // there.
    CFzError e = MakeDirectory(pool, 0700);
    std::string device;
    if (!e.IsError()) e = AttachAndMount(image, pool, "btrfs", &device);
    if (e.IsError()) return e.Push(FZ_LOC, "cannot mount the image pool [%s] again at [%s]", image.c_str(), pool.c_str());
    EvDebug::DebugLvl(event, 1, kTag, "mounted the image pool [%s] again at [%s] (%s)", image.c_str(), pool.c_str(),
                      device.c_str());
    return CFzError::Success();
}

// Records the loop device a volume is attached to now (the one recorded
// before a restart may back another file since).
CFzError RecordDevice(LoopVolume const& v, std::string const& device) {
    // Nothing is written when the device is unchanged. Otherwise both tables are updated in one
    // transaction so that they never disagree: sm_loop_volumes is keyed by name and sm_volumes by
    // the volume's data path.
    if (device == v.device) return CFzError::Success();
    Catalogue& cat = Catalogue::Instance();
    return cat.Transaction([&]() -> CFzError {
        CFzError e = cat.Exec("UPDATE sm_loop_volumes SET device = ? WHERE name = ?", {device, v.name});
        if (!e.IsError()) e = cat.Exec("UPDATE sm_volumes SET device = ? WHERE path = ?", {device, v.path});
        return e;
    });
}

// A ready volume mounted again from its image (the pool first) when it is
// not mounted from it, and its device recorded. Under the lock.
CFzError VolumeBackLocked(LoopVolume const& v, EvEvent* event) {
    // A non-empty result means the mount point is already mounted from this image, so only the
    // device is recorded.
    std::string device = DeviceMountedFrom(v.mountPoint, v.image);
    if (device.empty()) {
        // The image file lies inside the pool, so the pool has to be mounted before the image can
        // be found.
        CFzError e = PoolBackLocked(event);
        if (e.IsError()) return e.Push(FZ_LOC, "volume [%s] cannot be mounted again", v.name.c_str());
        if (!Exists(v.image))
            return FXErrorUtil::ErrorErrNo(FZ_LOC, ENOENT,
                                           "the image [%s] of volume [%s] is missing: the volume cannot be mounted "
                                           "again",
                                           v.image.c_str(), v.name.c_str());
        std::string const real = RealPath(v.mountPoint);
        if (!real.empty() && IsMountPoint(real))
            return FXErrorUtil::ErrorErrNo(FZ_LOC, EBUSY,
                                           "[%s] holds a mount that is not of the image [%s] of volume [%s]: unmount "
                                           "it, then run the command again",
                                           v.mountPoint.c_str(), v.image.c_str(), v.name.c_str());
        e = MakeDirectory(v.mountPoint, 0755);
        if (!e.IsError()) e = AttachAndMount(v.image, v.mountPoint, v.fsType, &device);
        if (e.IsError())
            return e.Push(FZ_LOC, "cannot mount volume [%s] again from its image [%s]", v.name.c_str(),
                          v.image.c_str());
        EvDebug::DebugLvl(event, 1, kTag, "mounted volume [%s] again at [%s] from its image [%s] (%s)",
                          v.name.c_str(), v.mountPoint.c_str(), v.image.c_str(), device.c_str());
    }
    // This runs both after a remount and when the volume was already mounted, since the loop
    // device in use can differ from the one on record.
    CFzError e = RecordDevice(v, device);
    if (e.IsError()) return e.Push(FZ_LOC, "cannot record the device [%s] of volume [%s]", device.c_str(), v.name.c_str());
    return CFzError::Success();
}

CFzError ReadyVolumes(std::vector<LoopVolume>* out);

// A missing path counts as empty. Any other open failure, such as not being a directory or lacking
// permission, counts as not empty. The scan reads every entry; only "." and ".." are ignored.
bool IsEmptyDirectory(std::string const& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return errno == ENOENT;
    // fdopendir takes over the descriptor on success, so closedir closes it. It is closed by hand
    // only when fdopendir fails.
    DIR* dir = ::fdopendir(fd);
    if (!dir) {
        ::close(fd);
        return false;
    }
    bool empty = true;
    while (struct dirent* ent = ::readdir(dir))
        if (std::string(ent->d_name) != "." && std::string(ent->d_name) != "..") empty = false;
    ::closedir(dir);
    return empty;
}

// The pool of a loop file system goes when no image and no clone is left in
// it. The file seam is asked for the image's removal and the directory's
// before anything is taken down, so that a fault leaves the pool whole and
// mounted (a later removal releases it).
CFzError ReleasePoolWhenEmpty() {
    std::vector<CatRow> rows;
    // Any row, 'creating' as well as 'ready', keeps the pool. A failed or empty query also keeps
    // it, and that still returns success.
    if (Catalogue::Instance().Query("SELECT count(*) FROM sm_loop_volumes", {}, &rows).IsError() || rows.empty() ||
        AsInt(rows[0][0]) != 0)
        return CFzError::Success();
    std::string const pool = PoolRoot(), image = PoolImage();
    // Only a pool mounted from pool.img is released, and only when both folders are empty. A
    // reflink folder pool is never removed here.
    if (!MountedFrom(pool, image) || !IsEmptyDirectory(pool + "/images") || !IsEmptyDirectory(pool + "/clones"))
        return CFzError::Success();
    CFzError e = nuvbase::FileFault(FZ_LOC, "unlink", image);
    if (!e.IsError()) e = nuvbase::FileFault(FZ_LOC, "rmdir", pool);
    if (e.IsError()) return e.Push(FZ_LOC, "cannot release the image pool [%s]", image.c_str());
    // When the unmount fails, for example because the pool is busy, the pool stays mounted and the
    // call still succeeds; the next removal tries again.
    if (UnmountPath(RealPath(pool)).IsError()) return CFzError::Success();  // in use: it stays
    // ENOENT is accepted for both the image and the folder, so a partly finished earlier release
    // does not turn into an error.
    if (::unlink(image.c_str()) != 0 && errno != ENOENT)
        return FXErrorUtil::ErrorErrNo(FZ_LOC, errno, "cannot remove the image pool [%s]", image.c_str());
    if (::rmdir(pool.c_str()) != 0 && errno != ENOENT)
        return FXErrorUtil::ErrorErrNo(FZ_LOC, errno, "cannot remove the image pool's directory [%s]", pool.c_str());
    return CFzError::Success();
}

// One sm_loop_volumes row: the volume's paths and device, plus its lifecycle state and the pid of
// the process that created it.
struct VolumeRow {
    LoopVolume volume;
    std::string state;
    int64_t creatorPid = 0;
};

// `*found` is false both when the query fails and when no row matches. Only the query failure
// returns an error, so an unknown name gives success with found false.
CFzError GetVolumeRow(std::string const& name, VolumeRow* row, bool* found) {
    std::vector<CatRow> rows;
    CFzError e = Catalogue::Instance().Query(
        "SELECT name, fstype, size, image, mount_point, path, device, state, creator_pid FROM sm_loop_volumes "
        "WHERE name = ?",
        {name}, &rows);
    *found = !e.IsError() && !rows.empty();
    if (!*found) return e;
    CatRow const& r = rows[0];
    row->volume.name = AsText(r[0]);
    row->volume.fsType = AsText(r[1]);
    row->volume.size = static_cast<uint64_t>(AsInt(r[2]));
    row->volume.image = AsText(r[3]);
    row->volume.mountPoint = AsText(r[4]);
    row->volume.path = AsText(r[5]);
    row->volume.device = AsText(r[6]);
    row->state = AsText(r[7]);
    row->creatorPid = AsInt(r[8]);
    return CFzError::Success();
}

// Each ready name is read in full through GetVolumeRow, and the state is checked again on that
// second read. Results are appended to `out`, which is not cleared first. After the first error
// the loop does nothing more, but the volumes already appended stay in `out`.
CFzError ReadyVolumes(std::vector<LoopVolume>* out) {
    std::vector<CatRow> rows;
    CFzError e = Catalogue::Instance().Query("SELECT name FROM sm_loop_volumes WHERE state = 'ready' ORDER BY name", {},
                                             &rows);
    for (auto const& r : rows) {
        VolumeRow row;
        bool found = false;
        if (!e.IsError()) e = GetVolumeRow(AsText(r[0]), &row, &found);
        if (!e.IsError() && found && row.state == "ready") out->push_back(row.volume);
    }
    return e;
}

// Takes down what the suite made for a volume, as far as it got: only a mount
// of its own image, the directory made for it, the image under the pool.
CFzError TakeDown(LoopVolume const& v) {
    // Only a mount of the volume's own image is unmounted; a foreign mount on the mount point is
    // never touched. If the unmount fails, the function stops here and nothing is removed.
    if (MountedFrom(v.mountPoint, v.image)) {
        CFzError e = UnmountPath(RealPath(v.mountPoint));
        if (e.IsError()) return e.Push(FZ_LOC, "volume [%s] is in use", v.name.c_str());
    }
    // The mount folder is removed only when nothing is mounted on it. rmdir fails on a non-empty
    // folder, and that failure is returned; a folder that is already gone is accepted.
    if (!IsMountPoint(NormalisePath(v.mountPoint))) {
        CFzError const fault = nuvbase::FileFault(FZ_LOC, "rmdir", v.mountPoint);
        if (fault.IsError()) return fault;
        if (::rmdir(v.mountPoint.c_str()) != 0 && errno != ENOENT)
            return FXErrorUtil::ErrorErrNo(FZ_LOC, errno, "cannot remove [%s]", v.mountPoint.c_str());
    }
    // A file is unlinked only when it lies under the pool's images folder, so an image path
    // outside the pool is never deleted.
    if (PathHolds(PoolRoot() + "/images", v.image)) {
        CFzError const fault = nuvbase::FileFault(FZ_LOC, "unlink", v.image);
        if (fault.IsError()) return fault;
    }
    if (PathHolds(PoolRoot() + "/images", v.image) && ::unlink(v.image.c_str()) != 0 && errno != ENOENT)
        return FXErrorUtil::ErrorErrNo(FZ_LOC, errno, "cannot remove [%s]", v.image.c_str());
    // The rows are deleted last, in one transaction. If an earlier step fails, the rows stay and a
    // later removal or sweep can try again.
    Catalogue& cat = Catalogue::Instance();
    return cat.Transaction([&]() -> CFzError {
        CFzError e = cat.Exec("DELETE FROM sm_volumes WHERE path = ?", {v.path});
        if (!e.IsError()) e = cat.Exec("DELETE FROM sm_loop_volumes WHERE name = ?", {v.name});
        return e;
    });
}

// Allows 1 to 64 characters from letters, digits, '.', '_' and '-', and no leading '.', so "." and
// ".." are refused. The name becomes part of both the image and mount paths, and '/' is never
// allowed. For example, "db-1.x" passes while ".cache" and "a/b" fail.
bool ValidName(std::string const& name) {
    if (name.empty() || name.size() > 64 || name[0] == '.') return false;
    for (char c : name)
        if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '_' || c == '-')) return false;
    return true;
}

}  // namespace

bool LoopVolumesAvailable(std::string* why) { return LoopDevicesAvailable(why); }

// Reads decimal digits followed by an optional unit K, M, G or T, in either case, each a power of
// 1024. For example, "10G" gives number "10" and shift 30, so 10 << 30 = 10737418240 bytes. "1.5G"
// fails because its unit would be ".5G".
bool ParseVolumeSize(std::string const& text, uint64_t* bytes) {
    if (text.empty() || !std::isdigit(static_cast<unsigned char>(text[0]))) return false;
    size_t digits = text.find_first_not_of("0123456789");
    std::string const number = text.substr(0, digits);
    std::string const unit = digits == std::string::npos ? "" : text.substr(digits);
    unsigned shift = 0;
    if (unit == "K" || unit == "k") shift = 10;
    else if (unit == "M" || unit == "m") shift = 20;
    else if (unit == "G" || unit == "g") shift = 30;
    else if (unit == "T" || unit == "t") shift = 40;
    else if (!unit.empty()) return false;
    // At most 15 digits are accepted, so std::stoull never goes beyond its range.
    if (number.size() > 15) return false;
    uint64_t value = std::stoull(number);
    // Zero is refused. The cap UINT64_MAX >> 1 >> shift keeps the shifted result below 2^63, so it
    // fits the int64_t that CreateLoopVolume stores in the catalogue.
    if (value == 0 || value > (UINT64_MAX >> 1 >> shift)) return false;
    *bytes = value << shift;
    return true;
}

// Checks the name, the file system and the minimum size before taking the lock, so bad input never
// touches the catalogue or the disk.
CFzError CreateLoopVolume(std::string const& name, std::string const& fsType, uint64_t size, LoopVolume* out) {
    if (!ValidName(name))
        return FXErrorUtil::ErrorErrNo(FZ_LOC, EINVAL,
                                       "[%s] is no volume name (letters, digits, '.', '_', '-'; at most 64)",
                                       name.c_str());
    if (fsType != "btrfs" && fsType != "xfs")
        return FXErrorUtil::ErrorErrNo(FZ_LOC, EINVAL, "file system [%s]: btrfs or xfs", fsType.c_str());
    // The least size each mkfs takes, said before anything is made.
    uint64_t const least = fsType == "xfs" ? kLeastXfsSize : kLeastBtrfsSize;
    if (size < least)
        return FXErrorUtil::ErrorErrNo(FZ_LOC, EINVAL, "a volume of %s takes at least %lluM (%llu bytes); %llu bytes asked",
                                       fsType.c_str(), static_cast<unsigned long long>(least >> 20),
                                       static_cast<unsigned long long>(least), static_cast<unsigned long long>(size));
    std::string why;
    if (!LoopDevicesAvailable(&why)) return FXErrorUtil::ErrorErrNo(FZ_LOC, ENODEV, "%s", why.c_str());

    // The lock covers the duplicate check, the 'creating' row and every file step. This keeps two
    // creates of the same name from racing each other and from racing a sweep.
    JzNamedMutex lock(kLockName);
    if (!lock.lock()) return FXErrorUtil::ErrorErrNo(FZ_LOC, errno, "cannot take the lock of the loop volumes");
    LoopVolume v;
    v.name = name;
    v.fsType = fsType;
    v.size = size;
    // All paths come from the name: images/<name>.img in the pool and volumes/<name> under the
    // state path.
    v.image = PoolRoot() + "/images/" + name + ".img";
    v.mountPoint = nuvsuite::StatePath("volumes") + "/" + name;
    // For btrfs the data path is a "data" subvolume created at the end of the create. For xfs the
    // data path is the mount point itself.
    v.path = fsType == "btrfs" ? v.mountPoint + "/data" : v.mountPoint;

    Catalogue& cat = Catalogue::Instance();
    JzProcess::Owner const self = JzProcess::Self();
    std::vector<CatRow> existing;
    CFzError e = cat.Query("SELECT name FROM sm_loop_volumes WHERE name = ?", {name}, &existing);
    if (e.IsError()) return e;
    if (!existing.empty()) return FXErrorUtil::ErrorErrNo(FZ_LOC, EEXIST, "volume [%s] exists", name.c_str());
    // The 'creating' row is written before any file exists. It records the creator's pid, start
    // time and pid namespace, which lets SweepLeftovers tell that a create died halfway.
    e = cat.Exec(
        "INSERT INTO sm_loop_volumes(name, fstype, size, image, mount_point, path, state, creator_pid, "
        "creator_start, creator_pidns, created) VALUES(?, ?, ?, ?, ?, ?, 'creating', ?, ?, ?, ?)",
        {name, fsType, static_cast<int64_t>(size), v.image, v.mountPoint, v.path, int64_t(self.pid),
         static_cast<int64_t>(self.start), static_cast<int64_t>(self.pidns), static_cast<int64_t>(std::time(nullptr))});
    if (e.IsError()) return e.Push(FZ_LOC, "cannot record volume [%s]", name.c_str());

    // Becomes true only after MakeSparseFile succeeds. Since that call uses O_EXCL, the image on
    // disk is then known to belong to this create.
    bool imageMade = false;
    e = EnsurePool();
    if (!e.IsError()) e = MakeSparseFile(v.image, size);
    if (!e.IsError()) {
        imageMade = true;
        e = MakeFileSystem(fsType, v.image);
    }
    if (!e.IsError()) e = MakeDirectory(v.mountPoint, 0755);
    if (!e.IsError()) e = AttachAndMount(v.image, v.mountPoint, fsType, &v.device);
    if (!e.IsError() && fsType == "btrfs") e = BtrfsCreateSubvolume(v.mountPoint, "data");
    // The sm_volumes row and the switch to 'ready' happen in one transaction, so a volume is never
    // ready without its sm_volumes row.
    if (!e.IsError())
        e = cat.Transaction([&]() -> CFzError {
            CFzError r = cat.Exec("INSERT OR REPLACE INTO sm_volumes(path, device, fstype, options) VALUES(?, ?, ?, ?)",
                                  {v.path, v.device, fsType, std::string("rw")});
            if (!r.IsError())
                r = cat.Exec("UPDATE sm_loop_volumes SET state = 'ready', device = ? WHERE name = ?",
                             {v.device, name});
            return r;
        });
    // Undo takes down whatever was made, then releases the pool if this volume was its only user.
    // Undo errors are added to the original error rather than replacing it.
    if (e.IsError()) {
        LoopVolume undo = v;
        if (!imageMade) undo.image.clear();  // an image of that name is not this create's
        CFzError u = TakeDown(undo);
        if (u.IsError()) e.Push(FZ_LOC, "and cannot take the half-made volume down: %s", u.AsString().c_str());
        CFzError const pool = ReleasePoolWhenEmpty();
        if (pool.IsError()) e.Push(FZ_LOC, "and %s", pool.AsString().c_str());
        return e.Push(FZ_LOC, "cannot make volume [%s]", name.c_str());
    }
    if (out) *out = v;
    return CFzError::Success();
}

CFzError RemoveLoopVolume(std::string const& name) {
    JzNamedMutex lock(kLockName);
    if (!lock.lock()) return FXErrorUtil::ErrorErrNo(FZ_LOC, errno, "cannot take the lock of the loop volumes");
    VolumeRow row;
    bool found = false;
    CFzError e = GetVolumeRow(name, &row, &found);
    if (e.IsError()) return e;
    if (!found) return FXErrorUtil::ErrorErrNo(FZ_LOC, ENOENT, "no volume [%s]", name.c_str());
    // The image lies in the pool: a pool that a restart took down comes back
    // first, else the removal would leave the image it reports removed.
    e = PoolBackLocked(nullptr);
    if (e.IsError()) return e.Push(FZ_LOC, "volume [%s] is not removed", name.c_str());
    std::vector<CatRow> snaps;
    // Counts snapshots taken of the volume's data path or of any path under it, through the "/%"
    // pattern. Any count above zero blocks the removal.
    e = Catalogue::Instance().Query("SELECT count(*) FROM sm_snapshots WHERE source_path = ? OR source_path LIKE ?",
                                    {row.volume.path, row.volume.path + "/%"}, &snaps);
    if (e.IsError()) return e;
    if (!snaps.empty() && AsInt(snaps[0][0]) > 0)
        return FXErrorUtil::ErrorErrNo(FZ_LOC, EBUSY, "volume [%s] still has %lld snapshots: delete them first",
                                       name.c_str(), static_cast<long long>(AsInt(snaps[0][0])));
    // TakeDown fails with "in use" while the mount is busy. In that case the rows and the image
    // both stay.
    e = TakeDown(row.volume);
    if (e.IsError()) return e;
    e = ReleasePoolWhenEmpty();
    if (e.IsError()) return e.Push(FZ_LOC, "volume [%s] is removed, the image pool stays", name.c_str());
    return CFzError::Success();
}

CFzError BringBackLoopVolumes(EvEvent* event) {
    // A quick check without the lock: when there is no pool image and no rows, there is nothing to
    // bring back, and the query's result is returned as it is.
    if (!Exists(PoolImage())) {
        std::vector<CatRow> rows;
        CFzError e = Catalogue::Instance().Query("SELECT count(*) FROM sm_loop_volumes", {}, &rows);
        if (e.IsError() || rows.empty() || AsInt(rows[0][0]) == 0) return e;  // nothing of the kind was made
    }
    JzNamedMutex lock(kLockName);
    if (!lock.lock()) return FXErrorUtil::ErrorErrNo(FZ_LOC, errno, "cannot take the lock of the loop volumes");
    CFzError e = PoolBackLocked(event);
    if (e.IsError()) return e;
    std::vector<LoopVolume> volumes;
    e = ReadyVolumes(&volumes);
    if (e.IsError()) return e;
    // Every ready volume is tried. The first error is kept and returned after the loop, so one
    // broken volume does not stop the others.
    CFzError first;
    for (LoopVolume const& v : volumes) {
        CFzError one = VolumeBackLocked(v, event);
        if (one.IsError() && !first.IsError()) first = one;
    }
    return first;
}

CFzError BringBackSnapshot(SnapshotRow const& row, bool forMount, EvEvent* event) {
    std::string const device = NormalisePath(row.snapDevice);
    std::string const id = std::to_string(row.id);
    std::string const pool = NormalisePath(PoolRoot());
    std::string const snapshots = NormalisePath(SnapshotRoot());
    // The pool is mounted first only when the snapshot's image or its device path lies inside the
    // pool.
    bool const inPool = (!row.image.empty() && PathHolds(pool, NormalisePath(row.image))) || PathHolds(pool, device);
    bool const isClone = row.method == kMethodBlockClone && !row.image.empty();
    // Returns the parent folder, or "/" for a top-level path or a path without any slash. For
    // example, "/a/b" gives "/a" and "/a" gives "/".
    auto const folderOf = [](std::string const& path) {
        size_t const slash = path.find_last_of('/');
        return slash == std::string::npos || slash == 0 ? std::string("/") : path.substr(0, slash);
    };
    JzNamedMutex lock(kLockName);
    if (!lock.lock()) return FXErrorUtil::ErrorErrNo(FZ_LOC, errno, "cannot take the lock of the loop volumes");
    CFzError e = inPool ? PoolBackLocked(event) : CFzError::Success();
    if (e.IsError()) return e.Push(FZ_LOC, "snapshot %s lies in the image pool", id.c_str());
    std::vector<LoopVolume> volumes;
    e = ReadyVolumes(&volumes);
    if (e.IsError()) return e;
    for (LoopVolume const& v : volumes) {
        // Only volumes whose mount point contains the snapshot's device path are mounted again.
        if (!PathHolds(NormalisePath(v.mountPoint), device)) continue;
        e = VolumeBackLocked(v, event);
        if (e.IsError()) return e.Push(FZ_LOC, "snapshot %s lies in volume [%s]", id.c_str(), v.name.c_str());
    }
    // What nothing of the suite brings back: the operator's own mounts.
    if (!device.empty() && !Exists(folderOf(device)))
        return FXErrorUtil::ErrorErrNo(FZ_LOC, ENOENT,
                                       "the folder [%s] of snapshot %s is missing: the file system that holds it is "
                                       "not mounted; mount it again, then run the command again",
                                       folderOf(device).c_str(), id.c_str());
    // A missing copy under the snapshot root, in an area that CopyAreaMarked does not report as
    // marked, means the file system holding the copies is not mounted.
    if (PathHolds(snapshots, device) && !Exists(device) && !CopyAreaMarked())
        return FXErrorUtil::ErrorErrNo(FZ_LOC, ENOENT,
                                       "snapshot %s is not in [%s], which holds no copies of the suite: the file "
                                       "system that held them is not mounted there; mount it again, then run the "
                                       "command again",
                                       id.c_str(), snapshots.c_str());
    // Callers that do not need a mount stop here; clone mounting and the final existence check are
    // skipped.
    if (!forMount) return CFzError::Success();
    if (isClone && !MountedFrom(device, row.image)) {
        if (!Exists(row.image))
            return FXErrorUtil::ErrorErrNo(FZ_LOC, ENOENT, "the clone image [%s] of snapshot %s is missing",
                                           row.image.c_str(), id.c_str());
        // The image must resolve strictly inside the clone root or the snapshot root before it is
        // attached.
        if (!(ResolvesStrictlyUnder(CloneRoot(), row.image) || ResolvesStrictlyUnder(SnapshotRoot(), row.image)))
            return FXErrorUtil::ErrorErrNo(FZ_LOC, EPERM, "the clone image [%s] of snapshot %s is no image of the suite",
                                           row.image.c_str(), id.c_str());
        struct stat st;
        bool const there = ::lstat(device.c_str(), &st) == 0;
        // The target may already exist only as a plain directory that is not a mount point. It may
        // also be absent, in which case it is made and removed again if the mount fails.
        if (there && (!S_ISDIR(st.st_mode) || IsMountPoint(device)))
            return FXErrorUtil::ErrorErrNo(FZ_LOC, EBUSY,
                                           "[%s] is no empty folder for the clone of snapshot %s: it holds another "
                                           "mount or is no directory",
                                           device.c_str(), id.c_str());
        if (!there && (e = MakeDirectory(device, 0755)).IsError()) return e;
        LoopAttachment loop;
        e = AttachLoop(row.image, true, &loop);
        // Mounted read-only with nouuid, because an xfs clone carries the same UUID as its source,
        // and with norecovery, which xfs allows only on a read-only mount.
        if (!e.IsError()) e = MountDevice(loop.device(), device, "xfs", true, "nouuid,norecovery");
        std::string const used = loop.device();
        loop.Close();  // the mount holds the device; without one it detaches
        if (e.IsError()) {
            // Only a folder made by this call is removed; a folder that already existed is left in
            // place.
            if (!there) ::rmdir(device.c_str());
            return e.Push(FZ_LOC, "cannot mount the clone [%s] of snapshot %s again", row.image.c_str(), id.c_str());
        }
        EvDebug::DebugLvl(event, 1, kTag, "mounted the clone [%s] of snapshot %s again at [%s] (%s)",
                          row.image.c_str(), id.c_str(), device.c_str(), used.c_str());
    }
    if (!Exists(device))
        return FXErrorUtil::ErrorErrNo(FZ_LOC, ENOENT, "the copy [%s] of snapshot %s is missing", device.c_str(),
                                       id.c_str());
    return CFzError::Success();
}

// The order matters: volumes and pool come back first, then the three sweeps run, then 'creating'
// rows whose creator is gone are taken down, and last the pool is released when it has become
// empty.
void SweepLeftovers(EvEvent* event) {
    // What a restart took down comes back first: the sweeps and marks see
    // the volumes' and the pool's files.
    CFzError const back = BringBackLoopVolumes(event);
    if (back.IsError()) EvDebug::Error(event, kTag, "%s", back.AsString().c_str());
    SweepAbandonedMounts(event);
    SweepAbandonedCreates(event);
    SweepOrphanCopies(event);
    std::vector<CatRow> rows;
    // These rows are read without the lock. Each one is read again under the lock before anything
    // is taken down.
    if (Catalogue::Instance()
            .Query("SELECT name, creator_pid, creator_start, creator_pidns FROM sm_loop_volumes WHERE state = 'creating'",
                   {}, &rows)
            .IsError() ||
        rows.empty())
        return;
    JzNamedMutex lock(kLockName);
    if (!lock.lock(0)) return;  // a create runs: its rows are not left over
    for (auto const& r : rows) {
        // Its creator still runs, or is of another pid namespace: not left over here.
        JzProcess::Owner const creator{AsInt(r[1]), static_cast<unsigned long long>(AsInt(r[2])),
                                       static_cast<unsigned long long>(AsInt(r[3]))};
        // Only a creator that JzProcess::Judge reports as Gone is treated as dead. A live creator,
        // or one of another pid namespace, keeps its row.
        if (JzProcess::Judge(creator) != JzProcess::OwnerState::Gone) continue;
        VolumeRow row;
        bool found = false;
        // The row may have become 'ready' or been removed between the unlocked query and the lock,
        // so its state is checked again here.
        if (GetVolumeRow(AsText(r[0]), &row, &found).IsError() || !found || row.state != "creating") continue;
        CFzError e = TakeDown(row.volume);
        if (e.IsError())
            EvDebug::Error(event, kTag, "cannot take down volume [%s] of a killed create: %s",
                           row.volume.name.c_str(), e.AsString().c_str());
        else
            EvDebug::DebugLvl(event, 1, kTag, "took down volume [%s] of a create that died half way",
                              row.volume.name.c_str());
    }
    // Runs once after all takedowns, so a pool that only dead creates were using is released.
    CFzError const pool = ReleasePoolWhenEmpty();
    if (pool.IsError()) EvDebug::Error(event, kTag, "%s", pool.AsString().c_str());
}

}  // namespace nuvsnapmgr
