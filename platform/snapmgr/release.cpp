#include "release.h"

#include "bring_back.h"
#include "mount_ops.h"
#include "mountinfo.h"
#include "sm_paths.h"
#include "snap_methods.h"

#include "nuvdbsnap/platform/base/files.h"
#include "nuvdbsnap/platform/base/log.h"
#include "nuvdbsnap/platform/suite/suite.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>

namespace nuvsnapmgr {
namespace {

// Mounts of one snapshot stacked on one point that an unmount takes down at most.
constexpr int kMaxStacked = 64;

// How long an unmount tries again while the mount is busy: a program that
// used it (a restore's file-restore program killed with its restore, say)
// may still be ending.
constexpr int kBusyWaitMs = 3000;

// Unmounts `target`, trying again while it is busy, for kBusyWaitMs at most.
CFzError UnmountWhenFree(std::string const& target) {
    auto const deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kBusyWaitMs);
    int pauseMs = 5;
    for (;;) {
        CFzError e = UnmountPath(target);
        if (!e.IsError() || !FXErrorUtil::IsErrNo(e, EBUSY) || std::chrono::steady_clock::now() >= deadline) return e;
        FZSLEEP_InTeRnAl(static_cast<unsigned long>(pauseMs), __FILE__, __LINE__);
        pauseMs = std::min(pauseMs * 2, 100);
    }
}

}  // namespace

bool IsSnapshotMountedAt(std::string const& path, std::string const& snapDevice) {
    std::string target = RealPath(path);  // the mount table shows resolved paths
    if (target.empty() || snapDevice.empty() || !IsMountPoint(target)) return false;
    struct stat mounted, copy;
    if (::stat(target.c_str(), &mounted) != 0 || ::stat(snapDevice.c_str(), &copy) != 0) return false;
    return S_ISDIR(copy.st_mode) && mounted.st_dev == copy.st_dev && mounted.st_ino == copy.st_ino;
}

CFzError UnmountSnapshotAt(std::string const& path, std::string const& snapDevice) {
    for (int n = 0; n < kMaxStacked && IsSnapshotMountedAt(path, snapDevice); ++n) {
        CFzError e = UnmountWhenFree(RealPath(path));
        if (e.IsError()) return e;
    }
    if (IsSnapshotMountedAt(path, snapDevice))
        return FXErrorUtil::ErrorErrNo(FZ_LOC, EBUSY, "[%s] still holds [%s] after %d unmounts", path.c_str(),
                                       snapDevice.c_str(), kMaxStacked);
    return CFzError::Success();
}

std::vector<std::string> MountsOfCopy(SnapshotRow const& snapshot) {
    std::vector<std::string> out;
    std::string const copy = RealPath(snapshot.snapDevice);
    if (copy.empty()) return out;
    for (std::string const& point : MountPointsShowing(ParseMountInfo(ReadSelfMountInfo()), copy))
        if (std::find(out.begin(), out.end(), point) == out.end()) out.push_back(point);
    return out;
}

bool InSuiteMountAreas(std::string const& point) {
    std::string const mounts = RealPath(MountRoot()), temp = RealPath(nuvsuite::StatePath("temp"));
    return (!mounts.empty() && PathHolds(mounts, point)) || (!temp.empty() && PathHolds(temp, point));
}

CFzError ReleaseUnrecordedMounts(SnapshotRow const& snapshot, bool anywhere, EvEvent* event) {
    static char const* const kTag = "nuvsnapmgr::ReleaseUnrecordedMounts";
    for (std::string const& point : MountsOfCopy(snapshot)) {
        if (!anywhere && !InSuiteMountAreas(point)) continue;
        MountRow row;
        bool found = false;
        CFzError e = MountAtPath(point, &row, &found);
        if (e.IsError()) return e;
        if (found && row.snapshotId == snapshot.id) continue;  // a recorded mount: released by its row
        e = UnmountSnapshotAt(point, snapshot.snapDevice);
        if (e.IsError()) return e;
        EvDebug::DebugLvl(event, 1, kTag, "unmounted snapshot %lld at [%s], which no row recorded",
                          static_cast<long long>(snapshot.id), point.c_str());
    }
    return CFzError::Success();
}

CFzError ReleaseMount(MountRow const& mount) {
    static char const* const kTag = "nuvsnapmgr::ReleaseMount";
    EvEvent event(mount.jobId > 0 ? static_cast<uint64_t>(mount.jobId) : 0);
    std::string target = RealPath(mount.mountPath);
    if (!target.empty() && IsMountPoint(target)) {
        SnapshotRow snapshot;
        bool found = false;
        CFzError e = GetSnapshot(mount.snapshotId, &snapshot, &found);
        if (e.IsError()) return e;
        if (found && IsSnapshotMountedAt(target, snapshot.snapDevice)) {
            // Every mount of the snapshot stacked there goes (a run killed
            // before this suite recorded its mounts may have left more than one).
            e = UnmountSnapshotAt(target, snapshot.snapDevice);
            if (e.IsError()) return e;
        } else {
            // The suite's mount is gone and another one sits there now: not the suite's to unmount.
            EvDebug::DebugLvl(&event, 1, kTag, "[%s] no longer holds snapshot %lld: the mount there is left alone",
                              target.c_str(), static_cast<long long>(mount.snapshotId));
        }
    }
    std::string stateRoot = RealPath(nuvsuite::StateRootPath());
    for (auto it = mount.createdDirs.rbegin(); it != mount.createdDirs.rend(); ++it) {
        std::string real = RealPath(*it);
        if (real.empty()) continue;  // already gone
        if (stateRoot.empty() || !PathHolds(stateRoot, real) || real == stateRoot) continue;  // not ours to remove
        // A fault keeps the row, so that a later release removes what stays.
        if (CFzError const fault = nuvbase::FileFault(FZ_LOC, "rmdir", real); fault.IsError()) return fault;
        if (::rmdir(real.c_str()) != 0 && errno != ENOENT) {
            int const err = errno;
            if (err == ENOTEMPTY || err == EEXIST || err == EBUSY) {
                // It holds something the suite did not put there: it stays.
                EvDebug::DebugLvl(&event, 1, kTag, "mount directory [%s] is not empty: kept", real.c_str());
                continue;
            }
            return FXErrorUtil::ErrorErrNo(FZ_LOC, err, "cannot remove mount directory [%s]", real.c_str());
        }
    }
    return DeleteMountRow(mount.id);
}

CFzError ReleaseSnapshot(SnapshotRow const& snapshot) {
    MountsLock lock;
    if (!lock.lock())
        return FXErrorUtil::ErrorErrNo(FZ_LOC, errno ? errno : EBUSY, "cannot take the mounts lock for snapshot %lld",
                                       static_cast<long long>(snapshot.id));
    std::vector<MountRow> mounts;
    CFzError e = MountsOfSnapshot(snapshot.id, &mounts);
    if (e.IsError()) return e;
    // Nothing goes while another process that runs holds a mount of it.
    for (auto const& m : mounts) {
        std::vector<MountHolder> holders;
        e = OtherLiveHolders(m.id, &holders);
        if (e.IsError()) return e;
        if (!holders.empty())
            return FXErrorUtil::ErrorErrNo(FZ_LOC, EBUSY, "snapshot %lld is mounted at [%s] and held by %s, which still runs",
                                           static_cast<long long>(snapshot.id), m.mountPath.c_str(),
                                           HolderNames(holders).c_str());
    }
    for (auto const& m : mounts) {
        e = ReleaseMount(m);
        if (e.IsError()) return e.Push(FZ_LOC, "snapshot %lld is mounted at [%s]", (long long)snapshot.id,
                                       m.mountPath.c_str());
    }
    // A copy in a volume or the pool that a restart took down is reached
    // again first: a delete never reports removed what it could not reach.
    e = BringBackSnapshot(snapshot, false, nullptr);
    if (e.IsError()) return e.Push(FZ_LOC, "snapshot %lld is not deleted", static_cast<long long>(snapshot.id));
    if (!IsOwnSnapshotDevice(snapshot.snapDevice))
        return FXErrorUtil::ErrorErrNo(FZ_LOC, EPERM, "[%s] lies outside the snapshot root: not removed",
                                       snapshot.snapDevice.c_str());
    e = MarkSnapshotDeleting(snapshot.id);
    if (e.IsError()) return e;
    HoldWhereFaulted("snapmgr", "deleting " + std::to_string(snapshot.id));  // a test's hold: marked, files still there
    return RemoveFromDisk(snapshot);
}

void SweepAbandonedMounts(EvEvent* event) {
    MountsLock lock;
    // Another process works on the mounts: it sweeps too (a mount or an
    // unmount), or this sweep runs at the next command.
    if (!lock.lock(2000)) {
        EvDebug::DebugLvl(event, 1, "nuvsnapmgr::SweepAbandonedMounts", "the mounts are busy: no sweep now");
        return;
    }
    SweepAbandonedMountsLocked(event);
}

void SweepAbandonedMountsLocked(EvEvent* event) {
    static char const* const kTag = "nuvsnapmgr::SweepAbandonedMounts";
    std::vector<MountRow> rows;
    CFzError e = DropGoneHolders(&rows);
    if (e.IsError()) {
        EvDebug::Error(event, kTag, "cannot look for abandoned mounts: %s", e.AsString().c_str());
        return;
    }
    for (MountRow const& row : rows) {
        e = ReleaseMount(row);
        if (e.IsError()) {
            // Its row stays, held by nobody: the next sweep tries again.
            EvDebug::Error(event, kTag, "cannot release the mount at [%s] of snapshot %lld: %s", row.mountPath.c_str(),
                           static_cast<long long>(row.snapshotId), e.AsString().c_str());
            continue;
        }
        EvDebug::DebugLvl(event, 1, kTag, "released the mount at [%s] of snapshot %lld: every process that held it is gone",
                          row.mountPath.c_str(), static_cast<long long>(row.snapshotId));
    }
}

void SweepAbandonedCreates(EvEvent* event) {
    static char const* const kTag = "nuvsnapmgr::SweepAbandonedCreates";
    std::vector<int64_t> ids;
    CFzError e = ClaimAbandonedCreates(&ids);
    if (e.IsError()) {
        EvDebug::Error(event, kTag, "cannot look for abandoned snapshots: %s", e.AsString().c_str());
        return;
    }
    for (int64_t id : ids) {
        SnapshotRow row;
        bool found = false;
        e = GetSnapshot(id, &row, &found);
        if (!e.IsError() && !found) continue;
        // A copy in a volume or the pool that a restart took down is reached
        // first: never a row dropped while its copy stays out of reach.
        if (!e.IsError()) e = BringBackSnapshot(row, false, event);
        if (!e.IsError()) e = RemoveFromDisk(row);
        bool const removed = !e.IsError();
        if (!removed)
            EvDebug::Error(event, kTag, "cannot remove what snapshot %lld left: %s", static_cast<long long>(id),
                           e.AsString().c_str());
        else if (row.state == "deleting")
            EvDebug::DebugLvl(event, 1, kTag, "finished the delete of snapshot %lld that died half way",
                              static_cast<long long>(id));
        else if (removed)
            EvDebug::DebugLvl(event, 1, kTag, "removed snapshot %lld of a create that died half way",
                              static_cast<long long>(id));
    }
}

}  // namespace nuvsnapmgr
