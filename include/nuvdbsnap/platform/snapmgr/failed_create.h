// A snapshot made by a create that reported failure afterwards (its thaw was
// refused, say) is kept, for nothing may delete what the create made, but the
// snapshot manager records why (catalogue column sm_snapshots.failed_create)
// and never hands it out as a good one without saying so: the records it
// returns carry kSnapFlagExFailedCreate in the snapshot's extended flags, a
// lookup or a copy of it logs a warning, and a mount of it (every restore
// road mounts what it restores) is refused, naming why.
#pragma once

#include "nuvdbsnap/foundation/error.h"
#include "nuvdbsnap/platform/snapmgr/sm_vol_snap_info.h"

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace nuvsnapmgr {

// Extended snapshot flag (SMSnapInfo::getSnapFlagsEx) of a snapshot of a failed create.
constexpr uint64_t kSnapFlagExFailedCreate = 0x200000000ull;

// Marks the ready snapshots of the record (its snaps and its volumes' SM snap
// ids, of the record's job) as made by a create that failed: `why`. An error
// when none of them could be marked. Takes the service-call step ("snapmgr",
// "nuvsnapmgr::MarkFailedCreate").
[[nodiscard]] CFzError MarkFailedCreate(SMVolSnapInfo const& record, std::string const& why);

// Of the jobs given, those that ended without completing, with their status
// (the job manager's nuvjobmgr::JobsEndedUnfinished).
using EndedUnfinishedJobs =
    std::function<CFzError(std::vector<int64_t> const& jobs, std::map<int64_t, std::string>* ended)>;

// The sweep's mark of what a failed job made: every ready snapshot not marked
// yet whose job `endedUnfinished` names is marked as a failed create's, why
// "job N ended <status> ...". A job that did not complete made no good backup
// (its agent may have been killed after the snap, before the backup label was
// kept). *marked (may be null) gets the number of snapshots marked.
[[nodiscard]] CFzError MarkSnapshotsOfUnfinishedJobs(EndedUnfinishedJobs const& endedUnfinished, int* marked = nullptr);

// The sweep's mark of a ready snapshot whose copy is not there: its copy (a
// tree's folder, a btrfs snapshot, a block clone's image or its folder) is
// missing from the folder that should hold it (a tree left as
// ".partial-<id>", or never on the disk: a create that made its row ready
// before its copy reached the disk, and then a power loss). Every ready
// snapshot not marked yet is looked at; such a one is marked as a failed
// create's, why "its copy [<path>] is missing ...", so that nothing restores
// it. A folder that is missing itself (a loop volume or the image pool not
// mounted), and a snapshot folder without its mark (its own mount not
// mounted: MarkCopyArea), tell nothing of the copy: its snapshots are left
// alone. *marked
// (may be null) gets the number of snapshots marked.
[[nodiscard]] CFzError MarkSnapshotsWithoutTheirCopy(int* marked = nullptr);

}  // namespace nuvsnapmgr
