// The snapshots a thread made inside its own freeze window stay 'creating'
// until that window's thaw puts their copies on the disk and makes them ready
// (createVolumeSnaps). Inside the window the same thread may still save their
// volume entries again (updateVolumeSnaps, as a replication does for the
// replicas it made): such a save is kept by the finish.
#pragma once

#include <cstdint>

namespace nuvsnapmgr {

// True when snapshot `id` was made by this thread in its freeze window and is
// finished when the window ends.
bool FinishesAfterThisWindow(int64_t id);

// Snapshot `id`'s volume entry was saved again in the window: its finish keeps
// the saved entry.
void SavedInThisWindow(int64_t id);

}  // namespace nuvsnapmgr
