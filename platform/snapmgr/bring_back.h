// What a snapshot's copy needs after a restart, brought back by its image
// files: the image pool, the loop volume that holds its folder, a block
// clone's read-only mount of its image.
#pragma once

#include "snapshot_store.h"

#include "nuvdbsnap/foundation/error.h"

class EvEvent;

namespace nuvsnapmgr {

// Brings back the pool and the loop volume that hold the copy of snapshot
// `row`; for a mount (`forMount`) also its block clone's mount, and the copy
// must be there. An error names what is missing and how it comes back: a
// folder of the copy on a file system that is not mounted (the operator's,
// or the snapshot folder's own mount: "mount it again"), an image gone. A
// copy that is missing from its folder is no error without `forMount` (a
// delete has nothing to remove).
[[nodiscard]] CFzError BringBackSnapshot(SnapshotRow const& row, bool forMount, EvEvent* event);

}  // namespace nuvsnapmgr
