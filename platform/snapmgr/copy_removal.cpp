#include "copy_removal.h"

#include "mountinfo.h"
#include "sm_paths.h"
#include "snap_methods.h"
#include "snapshot_store.h"
#include "storage_ops.h"
#include "tree_copy.h"

#include "nuvdbsnap/foundation/unique_fd.h"
#include "nuvdbsnap/platform/base/files.h"
#include "nuvdbsnap/platform/base/log.h"
#include "nuvdbsnap/platform/base/named_mutex.h"
#include "nuvdbsnap/platform/suite/suite.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <set>

namespace nuvsnapmgr {
namespace {

constexpr char const* kTag = "nuvsnapmgr::SweepOrphanCopies";

// What `name` names in the folder `dirFd` (AT_FDCWD: a path; "" with
// AT_EMPTY_PATH: the folder itself), a link not followed; false when it cannot
// be looked at or its mount cannot be told.
bool Examine(int dirFd, char const* name, int flags, struct statx* st) {
    if (::statx(dirFd, name, flags | AT_SYMLINK_NOFOLLOW | AT_NO_AUTOMOUNT, STATX_TYPE | STATX_MNT_ID, st) != 0)
        return false;
    return (st->stx_mask & STATX_MNT_ID) != 0;
}

// The id that `text` spells as a create spells it (digits, no leading zero); 0 for anything else.
int64_t IdSpelled(std::string const& text) {
    if (text.empty() || text.size() > 18 || text[0] == '0' || text.find_first_not_of("0123456789") != std::string::npos)
        return 0;
    return std::stoll(text);
}

// A copy found in an area: a folder ("<id>", ".partial-<id>") or a block clone's image ("<id>.img").
struct Found {
    std::string area;  // the area's path (a real folder)
    std::string name;
    bool image = false;
};

// The entries of `area` that name a snapshot's copy by its id, when `area` is
// a real folder (not a link) on the mount `mount`: folders (when `folders`)
// and regular files "<id>.img", each on that same mount (nothing mounted on it).
void ListArea(std::string const& area, uint64_t mount, bool folders, std::multimap<int64_t, Found>* out) {
    nuvfd::UniqueFd fd(::open(area.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    struct statx st;
    if (!fd.valid() || !Examine(fd.get(), "", AT_EMPTY_PATH, &st) || st.stx_mnt_id != mount) return;
    DIR* dir = ::fdopendir(fd.get());
    if (dir == nullptr) return;
    fd.release();  // the stream owns it now
    for (struct dirent* entry = ::readdir(dir); entry != nullptr; entry = ::readdir(dir)) {
        std::string const name = entry->d_name;
        bool const image = name.size() > 4 && name.compare(name.size() - 4, 4, ".img") == 0;
        std::string const spelled = image                                        ? name.substr(0, name.size() - 4)
                                    : name.compare(0, 9, ".partial-") == 0 ? name.substr(9)
                                                                                 : name;
        int64_t const id = IdSpelled(spelled);
        if (id == 0 || (!image && !folders)) continue;
        if (!Examine(::dirfd(dir), name.c_str(), 0, &st) || st.stx_mnt_id != mount) continue;
        if (image ? !S_ISREG(st.stx_mode) : !S_ISDIR(st.stx_mode)) continue;
        out->emplace(id, Found{area, name, image});
    }
    ::closedir(dir);
}

// The mount of `path` itself (a link not followed) when it is a real folder; 0 otherwise.
uint64_t FolderMount(std::string const& path) {
    struct statx st;
    return Examine(AT_FDCWD, path.c_str(), 0, &st) && S_ISDIR(st.stx_mode) ? st.stx_mnt_id : 0;
}

// What keeps `path` (a real path) from removal: a mount point at it or below it,
// or a mount from a loop device over it; "" when nothing does.
std::string MountedThere(std::vector<MountEntry> const& table, std::string const& path, bool image) {
    for (MountEntry const& m : table) {
        if (!image && PathHolds(path, m.mountPoint)) return m.mountPoint;
        if (image && m.source.compare(0, 9, "/dev/loop") == 0) {
            std::string const backing = LoopBackingFile(m.source);
            if (!backing.empty() && RealPath(backing) == path) return m.mountPoint;
        }
    }
    return std::string();
}

CFzError RemoveFound(Found const& f) {
    std::string const path = f.area + "/" + f.name;
    if (!f.image) return IsBtrfsSubvolume(path) ? BtrfsDeleteSubvolume(path) : RemoveTree(path);
    CFzError const fault = nuvbase::FileFault(FZ_LOC, "unlink", path);
    if (fault.IsError()) return fault;
    if (::unlink(path.c_str()) != 0 && errno != ENOENT)
        return FXErrorUtil::ErrorErrNo(FZ_LOC, errno, "cannot remove [%s]", path.c_str());
    return CFzError::Success();
}

}  // namespace

CFzError FlushDirectories(std::vector<std::string> const& dirs) {
    for (std::string const& dir : dirs) {
        CFzError const fault = nuvbase::FileFault(FZ_LOC, "fsync", dir);
        if (fault.IsError()) return fault;
        nuvfd::UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (!fd.valid()) {
            if (errno == ENOENT) continue;  // nothing of it to flush
            return FXErrorUtil::ErrorErrNo(FZ_LOC, errno, "cannot open [%s] to flush it", dir.c_str());
        }
        if (::fsync(fd.get()) != 0) return FXErrorUtil::ErrorErrNo(FZ_LOC, errno, "cannot flush [%s]", dir.c_str());
    }
    return CFzError::Success();
}

void SweepOrphanCopies(EvEvent* event) {
    JzNamedMutex lock("snapmgr-orphans");
    if (!lock.lock(0)) return;  // another process sweeps them now
    std::string const stateRoot = RealPath(nuvsuite::StateRootPath());
    struct statx st;
    if (stateRoot.empty() || !Examine(AT_FDCWD, stateRoot.c_str(), 0, &st)) return;
    uint64_t const rootMount = st.stx_mnt_id;

    // The copies on the disk first, then the rows: a create records its row
    // before it makes its copy, and a removal drops the row after the copy, so
    // a copy listed here whose row is missing below has none to come.
    std::multimap<int64_t, Found> found;
    ListArea(SnapshotRoot(), rootMount, true, &found);
    // The pool: a folder of the state root's file system, or the suite's own
    // pool file system, mounted from an image inside the state root.
    std::string const pool = PoolRoot();
    uint64_t const poolMount = FolderMount(pool);
    bool ownPool = poolMount != 0 && poolMount == rootMount;
    std::vector<MountEntry> const table = ParseMountInfo(ReadSelfMountInfo());
    MountEntry mount;
    if (poolMount != 0 && !ownPool && FindMountForPath(table, RealPath(pool), &mount) &&
        mount.mountPoint == RealPath(pool)) {
        std::string const backing = RealPath(LoopBackingFile(mount.source));
        ownPool = !backing.empty() && PathHolds(stateRoot, backing);
    }
    if (ownPool) ListArea(CloneRoot(), poolMount, false, &found);
    if (found.empty()) return;

    std::vector<SnapshotRow> rows;
    CFzError e = ListSnapshotPlaces(&rows);
    if (e.IsError()) {
        EvDebug::Error(event, kTag, "cannot look for copies that no snapshot names: %s", e.AsString().c_str());
        return;
    }
    std::set<int64_t> named;
    std::set<std::string> places;  // what rows name, should one name a copy by another id
    for (SnapshotRow const& row : rows) {
        named.insert(row.id);
        if (!row.snapDevice.empty()) places.insert(RealPath(row.snapDevice));
        if (!row.image.empty()) places.insert(RealPath(row.image));
    }
    std::set<int64_t> keep;  // ids with something mounted on or in a copy: all of theirs stays
    std::map<int64_t, std::vector<Found>> orphans;
    for (auto const& [id, f] : found) {
        if (named.count(id) != 0) continue;
        std::string const real = RealPath(f.area) + "/" + f.name;
        if (places.count(real) != 0) continue;
        std::string const holder = MountedThere(table, real, f.image);
        if (!holder.empty()) {
            keep.insert(id);
            EvDebug::DebugLvl(event, 1, kTag, "[%s] is named by no snapshot, but [%s] is mounted on it: left alone",
                              real.c_str(), holder.c_str());
            continue;
        }
        orphans[id].push_back(f);
    }
    for (auto const& [id, copies] : orphans) {
        if (keep.count(id) != 0) continue;
        for (Found const& f : copies) {
            std::string const path = f.area + "/" + f.name;
            e = RemoveFound(f);
            if (e.IsError())
                EvDebug::Error(event, kTag, "cannot remove [%s], which no snapshot names: %s", path.c_str(),
                               e.AsString().c_str());
            else
                EvDebug::DebugLvl(event, 1, kTag, "removed [%s]: no snapshot names it", path.c_str());
        }
    }
}

}  // namespace nuvsnapmgr
