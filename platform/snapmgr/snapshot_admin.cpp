// Single snapshots taken down by the operator, through the snapshot client.
#include "nuvdbsnap/platform/snapmgr/snapshot_admin.h"
#include "nuvdbsnap/platform/snapmgr/snap_client.h"

#include "nuvdbsnap/platform/base/log.h"

#include "mountinfo.h"
#include "release.h"
#include "sm_paths.h"
#include "snapshot_store.h"

#include <cerrno>

namespace nuvsnapmgr {
namespace {

// Tells a missing row (ENOENT) apart from an unreadable one (the read's error, with the id pushed
// onto it), so callers can report each case as it is.
CFzError Known(int64_t id, SnapshotRow* row) {
    bool found = false;
    CFzError e = GetSnapshot(id, row, &found);
    if (e.IsError()) return e.Push(FZ_LOC, "cannot read snapshot %lld", static_cast<long long>(id));
    if (!found) return FXErrorUtil::ErrorErrNo(FZ_LOC, ENOENT, "no snapshot %lld", static_cast<long long>(id));
    return CFzError::Success();
}

// A record naming the one snapshot, under its job.
SMVolSnapInfo RecordOf(SnapshotRow const& row) {
    // The record names the snapshot twice, as a volume and as a snap, both under the row's id; the
    // job and snapshot ids are narrowed to int for the client.
    SMVolSnapInfo record;
    record.setJobId(static_cast<int>(row.jobId));
    SMVolumeInfo volume;
    volume.setSourcePath(row.sourcePath);
    volume.setSMSnapId(static_cast<int>(row.id));
    record.addVolume(volume);
    SMSnapInfo snap;
    snap.setSMSnapId(static_cast<int>(row.id));
    snap.setSnapDevice(row.snapDevice);
    record.addSnap(snap);
    return record;
}

// A mount point strictly below the copy (a mount on the copy itself is the
// suite's own block clone); "" when none.
std::string MountBelow(std::string const& copy) {
    // An empty copy path is answered without reading the mount table.
    if (copy.empty()) return std::string();
    // Scans this process's mount table in its own order and returns the first mount strictly below
    // the copy, so a copy with several such mounts names only one.
    for (MountEntry const& m : ParseMountInfo(ReadSelfMountInfo()))
        if (m.mountPoint != copy && PathHolds(copy, m.mountPoint)) return m.mountPoint;
    return std::string();
}

CFzError ClientError(JZSnapClientAPI const& client, char const* what, int64_t id) {
    std::string text;
    int const code = client.getErrCodeAndStr(text);
    // A client that reports code 0 still yields a failure: -1 takes the place of 0.
    return FXErrorUtil::ErrorJZResult(FZ_LOC, code != 0 ? code : -1, "cannot %s snapshot %lld: %s", what,
                                      static_cast<long long>(id), text.c_str());
}

}  // namespace

CFzError UnmountSnapshot(int64_t id, std::vector<std::string>* leftAlone) {
    // Cleared first, so the list holds only what this call left mounted, even when it fails early.
    if (leftAlone) leftAlone->clear();
    SnapshotRow row;
    CFzError e = Known(id, &row);
    if (e.IsError()) return e;
    SMVolSnapInfo record = RecordOf(row);
    JZSnapClientAPI client;
    // The recorded mounts go through the client first; only then are unrecorded binds looked for.
    if (!client.unmount(record)) return ClientError(client, "unmount", id);
    // Binds that no row records (a run killed before mounts were recorded
    // first left them) go too when they lie where the suite mounts; none of
    // those may stay. A bind elsewhere is not the suite's: it is left alone.
    EvEvent event(row.jobId > 0 ? static_cast<uint64_t>(row.jobId) : 0);
    e = ReleaseUnrecordedMounts(row, false, &event);
    if (e.IsError()) return e.Push(FZ_LOC, "cannot unmount snapshot %lld", static_cast<long long>(id));
    // Any mount of the copy still standing in a suite mount area fails the call with EBUSY at the
    // first one found; mounts elsewhere are logged and collected without failing it.
    for (std::string const& point : MountsOfCopy(row)) {
        if (InSuiteMountAreas(point))
            return FXErrorUtil::ErrorErrNo(FZ_LOC, EBUSY, "snapshot %lld is still mounted at [%s]",
                                           static_cast<long long>(id), point.c_str());
        EvDebug::DebugLvl(&event, 1, "nuvsnapmgr::UnmountSnapshot",
                          "snapshot %lld is also mounted at [%s], which the suite did not make: left alone",
                          static_cast<long long>(id), point.c_str());
        if (leftAlone) leftAlone->push_back(point);
    }
    return CFzError::Success();
}

CFzError DeleteSnapshot(int64_t id) {
    SnapshotRow row;
    CFzError e = Known(id, &row);
    if (e.IsError()) return e;
    // A snapshot still being created is never deleted, since its copy may still be growing.
    if (row.state == "creating")
        return FXErrorUtil::ErrorErrNo(FZ_LOC, EBUSY, "snapshot %lld is still being made: not deleted",
                                       static_cast<long long>(id));
    std::vector<MountRow> mounts;
    e = MountsOfSnapshot(id, &mounts);
    if (e.IsError()) return e;
    // Recorded mounts are checked before live binds, so the operator is sent to the suite's
    // unmount command first.
    if (!mounts.empty())
        return FXErrorUtil::ErrorErrNo(FZ_LOC, EBUSY,
                                       "snapshot %lld is mounted at [%s]: unmount it first (jzsuite snapshot unmount %lld)",
                                       static_cast<long long>(id), mounts.front().mountPath.c_str(),
                                       static_cast<long long>(id));
    std::vector<std::string> const binds = MountsOfCopy(row);
    // Only the first live bind decides which message is shown: inside a suite area the operator is
    // pointed at the suite's unmount, elsewhere at a plain umount.
    if (!binds.empty() && InSuiteMountAreas(binds.front()))
        return FXErrorUtil::ErrorErrNo(FZ_LOC, EBUSY,
                                       "snapshot %lld is mounted at [%s]: unmount it first (jzsuite snapshot unmount %lld)",
                                       static_cast<long long>(id), binds.front().c_str(), static_cast<long long>(id));
    if (!binds.empty())
        return FXErrorUtil::ErrorErrNo(FZ_LOC, EBUSY,
                                       "snapshot %lld is mounted at [%s], which the suite did not make: unmount it "
                                       "first (umount %s)",
                                       static_cast<long long>(id), binds.front().c_str(), binds.front().c_str());
    // The device is resolved first so that its path can match the mount table's mount points.
    std::string const holder = MountBelow(RealPath(row.snapDevice));
    if (!holder.empty())
        return FXErrorUtil::ErrorErrNo(FZ_LOC, EBUSY, "snapshot %lld has [%s] mounted on it: not deleted",
                                       static_cast<long long>(id), holder.c_str());
    SMVolSnapInfo record = RecordOf(row);
    JZSnapClientAPI client;
    // Deletion is asked of the client only after every busy check has passed; if any check fails,
    // the snapshot is left as it was.
    if (!client.deleteVolumeSnaps(record)) return ClientError(client, "delete", id);
    return CFzError::Success();
}

}  // namespace nuvsnapmgr
