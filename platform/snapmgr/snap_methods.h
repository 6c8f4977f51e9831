// How the snapshot manager makes a volume's point-in-time copy: chosen once per
// volume from what the volume offers, as a feature with a fallback, and
// recorded with the snapshot (sm_snapshots.method):
//   "btrfs"        a btrfs subvolume: a read-only btrfs snapshot in the suite's
//                  snapshot area on the same file system (the state root's
//                  snapshots/ when it lies there, else ".nuvsuite-snapshots" at
//                  the top of the volume's mount); atomic, constant time;
//   "block-clone"  an XFS volume on a loop device whose image lies where the
//                  suite can clone it (snapshots/ or the image pool's clones/):
//                  the whole image cloned (FICLONE) while the file system is
//                  frozen (by the engine, else here for the clone alone), then
//                  attached read-only and mounted (nouuid,norecovery) at
//                  snapshots/<id>;
//   "reflink"      per-file reflink clones of the tree, else
//   "copy"         a full copy of the tree (holes and hard links kept).
// Every snapshot is seen as a directory of the volume's files (its device).
// The volume of an ASM disk group is snapped as one tree: the trees of its
// disks, copied one after another (reflink or copy) and laid over one another;
// a path that is no directory on more than one disk fails the snapshot.
#pragma once

#include "snapshot_store.h"
#include "tree_copy.h"

#include "nuvdbsnap/foundation/error.h"

#include <string>
#include <vector>

class EvEvent;

namespace nuvsnapmgr {

extern char const* const kMethodBtrfs;
extern char const* const kMethodBlockClone;
extern char const* const kMethodReflink;
extern char const* const kMethodCopy;

struct SnapPlan {
    std::string method;       // kMethodBtrfs, kMethodBlockClone or kMethodCopy (a tree: reflink or copy)
    std::string device;       // the directory that will hold the snapshot's files
    std::string image;        // block clone: the clone of the volume's image
    std::string sourceImage;  // block clone: the volume's image
    std::string mountPoint;   // block clone: the volume's mount point
    std::string fsType;       // block clone: the volume's file system
};

// The image pool of the suite's loop volumes and the folder of block clones in it.
std::string PoolRoot();
std::string CloneRoot();

// The snapshot folder (SnapshotRoot) carries a mark of the file system that
// holds the copies (the extended attribute "user.nuvsuite.copies" of the
// folder, set by the first create that puts a copy there and on the disk with
// that copy): a folder without it is not where the copies lie (its own mount
// is not mounted, after a restart), and a copy missing from it tells nothing.
// A file system without extended attributes counts as marked.
[[nodiscard]] CFzError MarkCopyArea();
bool CopyAreaMarked();

// Chooses how snapshot `id` of the volume whose files lie at `source` (resolved) is made.
SnapPlan ChooseMethod(int64_t id, std::string const& source, EvEvent* event);

// Makes the snapshot as planned; on failure nothing of it is left. A tree copy
// reports how in *stats and sets *method to "reflink" or "copy". A block clone
// made while the volume's own freeze did not hold to its end (it outlived its
// time limit, or its thaw failed) is made all the same and *torn says why: it
// is a snapshot of a failed create.
[[nodiscard]] CFzError MakeSnapshot(SnapPlan const& plan, std::string const& source,
                                    std::vector<std::string> const& excluded, EvEvent* event, CopyStats* stats,
                                    std::string* method, CFzError* torn = nullptr);

// How snapshot `id` of the volume of an ASM disk group is made: a tree at snapshots/<id>.
SnapPlan ChooseGroupMethod(int64_t id);

// Makes the snapshot of a disk group's volume from the trees of its `disks`
// (resolved paths, in order), as planned by ChooseGroupMethod; on failure
// nothing of it is left. *stats sums the copies; *method is "reflink" or "copy".
[[nodiscard]] CFzError MakeGroupSnapshot(SnapPlan const& plan, std::vector<std::string> const& disks,
                                         std::vector<std::string> const& excluded, EvEvent* event, CopyStats* stats,
                                         std::string* method);

// The event of a job whose snapshot is a per-file copy of a live volume.
constexpr int kEventSnapshotNotAtomic = 0x07000F02;

// True when each of `sources` (resolved paths) lies on a file system that a
// freeze of the suite holds now.
bool AllFrozen(std::vector<std::string> const& sources);

// "" when each of `copied` (resolved paths; the volume's files, named
// `volume` by the record) lies on the file system that the freezes of the
// suite in force at it froze (nuvfreeze::FrozenDevicesAt of the volume's path
// and of each copied path): its st_dev is that device and the mount that holds
// it is a mount of that device. Otherwise why not: the file system was
// unmounted there (lazily, while a mount of it lives on elsewhere) or mounted
// over in the freeze's window, and a copy of the path is no copy of what was
// frozen.
std::string OffTheFrozenDevice(std::string const& volume, std::vector<std::string> const& copied);

// A snapshot made by a tree copy ("reflink" or "copy") of files that nothing
// froze while they were copied is no point-in-time image: each file is as it
// was when it was copied. Said every time: an event of the job (major,
// kEventSnapshotNotAtomic, its one argument the text), an error line of the
// log and a line on standard error (the agent's output).
void SayNotAtomic(int64_t id, std::string const& volume, std::string const& method, EvEvent* event);

// True when `device` may be removed as a snapshot: strictly under the snapshot
// root, or a snapshot in a ".nuvsuite-snapshots" area (lexically, when gone).
bool IsOwnSnapshotDevice(std::string const& device);

// Puts the snapshots' copies on the disk, before any row says they are
// ready: their files, directories and entries in their folders, and a block
// clone's image; one flush for each file system among their folders and images.
[[nodiscard]] CFzError FlushSnapshotCopies(std::vector<SnapshotRow> const& rows);

// Removes whatever a snapshot's create made (its device by method, a partial
// copy, a block clone's mount and image), only where the suite keeps them;
// what is gone already counts as removed. The removal is on the disk when it
// returns (the folders it went from are flushed), so a caller may then drop
// the row that names it.
[[nodiscard]] CFzError RemoveSnapshotCopy(SnapshotRow const& row);

}  // namespace nuvsnapmgr
