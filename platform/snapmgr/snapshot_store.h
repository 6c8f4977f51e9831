// Catalogue rows of the snapshot manager: SM volume ids, snapshots, mounts.
#pragma once

#include "nuvdbsnap/foundation/error.h"
#include "nuvdbsnap/platform/snapmgr/sm_volume_info.h"

#include <cstdint>
#include <string>
#include <vector>

namespace nuvsnapmgr {

struct SnapshotRow {
    int64_t id = 0;
    int64_t jobId = 0;
    int64_t brannoxId = 0;
    int64_t appId = 0;
    int64_t archFileId = 0;
    int64_t smVolumeId = 0;
    std::string sourcePath;
    std::string sourceDevice;
    std::string snapDevice;
    int64_t engineId = 0;
    std::string state;  // "creating", "ready" or "abandoned" (a create that died half way)
    bool reflink = false;
    int64_t created = 0;
    std::string volumeXml;
    std::string method;  // see snap_methods.h; "" for a row of a create that has not chosen yet
    std::string image;   // a block clone's image file
    std::string failedCreate;  // why the create that made it failed after the snap; "" for a good one
};

struct MountRow {
    int64_t id = 0;
    int64_t snapshotId = 0;
    int64_t jobId = 0;
    std::string mountPath;
    std::vector<std::string> createdDirs;  // outermost first
    int64_t created = 0;
};

// A process that holds a mount (sm_mount_holders): its pid, start time
// (JzProcess::StartTime) and pid namespace (0: a hold recorded before
// namespaces were kept), judged by JzProcess::Judge; pid 0 stands for the
// processes that ended normally while they held it (their holds handed over:
// the mount stays until unmounted).
struct MountHolder {
    int64_t pid = 0;
    int64_t start = 0;
    int64_t pidns = 0;
};

// SM volume ids.
[[nodiscard]] CFzError NewVolumeId(int64_t jobId, std::string const& sourcePath, std::string const& device,
                                   int64_t* id);
[[nodiscard]] CFzError VolumeIdExists(int64_t id, bool* exists);
[[nodiscard]] CFzError DeleteVolumeId(int64_t id);

// Snapshots.
[[nodiscard]] CFzError InsertSnapshot(SnapshotRow const& row, int64_t* id);
// Snapshots whose create died half way (state 'creating', the creating process
// gone), those a sweep claimed but died before removing (state 'abandoned',
// that sweep gone), and those whose delete died half way (state 'deleting', the
// deleting process gone): each is taken with the caller as its process by
// exactly one caller, who gets its id (a create's row moves to 'abandoned', a
// delete's stays 'deleting'). The row's process (creator_pid, creator_start,
// creator_pidns) is judged by JzProcess::Judge: one of another pid namespace
// is left to that namespace, a number taken again by another process is gone.
[[nodiscard]] CFzError ClaimAbandonedCreates(std::vector<int64_t>* ids);
// What the create of snapshot `id` is about to make, so that a sweep finds it.
[[nodiscard]] CFzError PlanSnapshot(int64_t id, std::string const& method, std::string const& snapDevice,
                                    std::string const& image);
// Marks the snapshot this process creates ready, with the method that made it
// (reflink = 1 for a per-file reflink clone, kept for readers of that column)
// and, when `failedCreate` is not empty, as one of a failed create (why), in
// one commit; on the disk before it returns. Its copy must be on the disk
// first (FlushSnapshotCopies). *finished is false when the row is no longer
// this process's create (deleted since, say).
[[nodiscard]] CFzError FinishSnapshot(int64_t id, std::string const& snapDevice, std::string const& method,
                                      std::string const& volumeXml, std::string const& failedCreate,
                                      bool* finished);
[[nodiscard]] CFzError UpdateSnapshotVolume(int64_t id, std::string const& volumeXml);
// A delete in three steps, each on the disk before the next, so that no power
// loss leaves a ready row whose files are gone: the row is marked 'deleting'
// (with the caller as its process; nothing mounts, restores or copies it
// then), the files go, then the row (DeleteSnapshotRow). A delete that died
// half way is finished by the sweep (ClaimAbandonedCreates).
[[nodiscard]] CFzError MarkSnapshotDeleting(int64_t id);
[[nodiscard]] CFzError DeleteSnapshotRow(int64_t id);
// Marks a ready snapshot of job `jobId` (any job for 0) as made by a create that failed; *marked
// tells whether a row took the mark.
[[nodiscard]] CFzError MarkSnapshotOfFailedCreate(int64_t id, int64_t jobId, std::string const& why, bool* marked);
// The ready snapshot whose copy lies at `snapDevice`; *found false when none does.
[[nodiscard]] CFzError SnapshotAtCopy(std::string const& snapDevice, SnapshotRow* row, bool* found);
// found = false when there is no row with this id.
[[nodiscard]] CFzError GetSnapshot(int64_t id, SnapshotRow* row, bool* found);
// Ready snapshots with this column equal to value, oldest first ("job_id", "arch_file_id", "sm_volume_id").
[[nodiscard]] CFzError ListReadySnapshots(char const* column, int64_t value, std::vector<SnapshotRow>* rows);
[[nodiscard]] CFzError CountSnapshotsOfVolume(int64_t smVolumeId, int64_t* count);
// Every snapshot row, whatever its state, with only its id, snap_device and
// image: what names a copy on the disk (SweepOrphanCopies).
[[nodiscard]] CFzError ListSnapshotPlaces(std::vector<SnapshotRow>* rows);

// Mounts. A mount is shared: one row per mount path, and a holder row for
// each process that holds it (sm_mount_holders). A row is recorded, with the
// calling process as its first holder, before its mount is made; when a holder
// ends normally (exit, not a kill) its holds are handed over (holder pid 0) and
// their mounts stay. The mounts lock (MountsLock, release.h) is held around
// every change of the rows and the mounts they record.
[[nodiscard]] CFzError InsertMount(MountRow const& row, int64_t* id);
// This process holds the mount as well (nothing when it holds it already).
[[nodiscard]] CFzError AddMountHolder(int64_t mountId);
// This process lets go of the mount; *held tells whether it held it.
[[nodiscard]] CFzError DropMountHolder(int64_t mountId, bool* held);
[[nodiscard]] CFzError MountHolders(int64_t mountId, std::vector<MountHolder>* holders);
// True for this process.
bool IsThisProcess(MountHolder const& holder);
// True when the holder is a process (not a handed-over hold) that still runs,
// or one of another pid namespace, which cannot be judged here (JzProcess::Judge).
bool HolderRuns(MountHolder const& holder);
// The holders of the mount that are processes other than this one and still run.
[[nodiscard]] CFzError OtherLiveHolders(int64_t mountId, std::vector<MountHolder>* holders);
// "process 123" or "processes 123, 456": the holders named to a refused caller.
std::string HolderNames(std::vector<MountHolder> const& holders);
// Drops the holds of processes that are gone (killed before they let go or
// ended); *rows: the mounts that nobody holds afterwards (also those a
// sweep that died half way left without holders), to be released.
[[nodiscard]] CFzError DropGoneHolders(std::vector<MountRow>* unheld);
// Drops the row and its holders.
[[nodiscard]] CFzError DeleteMountRow(int64_t id);
[[nodiscard]] CFzError MountsOfSnapshot(int64_t snapshotId, std::vector<MountRow>* rows);
[[nodiscard]] CFzError MountAtPath(std::string const& path, MountRow* row, bool* found);

// --- On the disk and off it: the one way a create's snapshots become ready,
// and the one way a snapshot leaves the disk.

// One snapshot a create made, to be made ready.
struct ReadySnapshot {
    SnapshotRow row;            // id, device, method as planned, image
    std::string method;         // as made
    std::string volumeXml;
    std::string failedCreate;   // why its create failed after the snap; "" for a good one
};

// Makes a create's snapshots ready on the disk: their copies first (the
// folders that hold them, a block clone's image: FlushSnapshotCopies), then
// every row ready in one commit, itself on the disk before the call returns
// (FinishSnapshot): all of them or none. Each must still be this process's
// create ('creating', this process its creator): one taken from it meanwhile
// (its row deleted or claimed by another process) fails the call and none is
// made ready. One this thread removed itself since (RemoveFromDisk) is passed over.
[[nodiscard]] CFzError MakeReadyOnDisk(std::vector<ReadySnapshot> const& snapshots);

// Removes a snapshot from the disk: its copy (RemoveSnapshotCopy: a tree, a
// btrfs snapshot, a block clone and its image), that removal on the disk,
// then its row (on the disk too). The row stays when the copy cannot be
// removed: a sweep takes both once the row's process is gone.
[[nodiscard]] CFzError RemoveFromDisk(SnapshotRow const& row);

// A create inside a freeze window of its own thread leaves its snapshots
// 'creating': a flush there would last the window longer. They are made ready
// by ReadyWindowSnapshots (snapshot_ready.h), which the creator calls once
// its window is thawed.
void ReadyAfterThisWindow(std::vector<ReadySnapshot> const& snapshots);
// True when snapshot `id` waits in this thread for ReadyWindowSnapshots.
bool FinishesAfterThisWindow(int64_t id);
// Snapshot `id`'s volume entry was saved again in the window (updateVolumeSnaps,
// as a replication does for the replicas it made): it is made ready with that entry.
void SavedInThisWindow(int64_t id);

// One volume as XML (the record's XML form with that volume alone) and back.
std::string VolumeToXml(SMVolumeInfo const& volume);
bool VolumeFromXml(std::string const& xml, SMVolumeInfo* volume);

}  // namespace nuvsnapmgr
