// The snapshots a create makes inside its own freeze window become ready
// after the thaw: a flush of their copies inside the window would last it
// longer (and the database's writers wait that long).
#pragma once

#include "nuvdbsnap/foundation/error.h"

#include <string>

namespace nuvsnapmgr {

// Makes ready on the disk the snapshots that this thread's createVolumeSnaps
// made inside a freeze window of this thread (nuvfreeze::Freeze), which it
// left 'creating': their copies are flushed, then every row becomes ready in
// one commit (all of them or none). The creator calls it once that window is
// thawed, whether the thaw succeeded or was left to the freeze's guard. When
// they cannot be made ready (a flush failed, a row was taken from the create
// meanwhile) every one of them is removed from the disk, copy then row, and
// the error says why: the create has failed. Success at once when there are
// none. With `failedCreate` not empty (the create failed after its snap: a
// replication that failed, a snap that reported failure) they are made ready
// as a failed create's, why `failedCreate` (one marked already keeps its own
// why), so that none is taken for a good one. Takes the service-call step
// ("snapmgr", "nuvsnapmgr::ReadyWindowSnapshots").
[[nodiscard]] CFzError ReadyWindowSnapshots(std::string const& failedCreate = std::string());

}  // namespace nuvsnapmgr
