// Releasing what the snapshot manager made: a mount (unmount, remove the
// directories made for it that lie under the state root, drop its row) and a
// snapshot (its mounts, its copy - only under the snapshot root - and its row).
#pragma once

#include "snapshot_store.h"

#include "nuvdbsnap/foundation/error.h"
#include "nuvdbsnap/platform/base/named_mutex.h"

#include <string>
#include <vector>

class EvEvent;

namespace nuvsnapmgr {

// The mounts lock: every process holds it while it changes the mount rows,
// their holders and the mounts they record (mount, unmount, release, sweep),
// so that a mount is never taken down between another process's look at it
// and its hold. An flock: a killed holder lets go of it.
class MountsLock {
public:
    // How long a mount or unmount waits for another process's work on the mounts.
    static constexpr unsigned long kWaitMs = 30000;
    MountsLock() : m_mutex("snapmgr-mounts") {}
    bool lock(unsigned long timeoutMs = kWaitMs) { return m_mutex.lock(timeoutMs) != 0; }

private:
    JzNamedMutex m_mutex;
};

// Unmounts the mount only when the directory visible at its path is still the
// snapshot's copy (a mount made outside the suite, or one that took the place of
// the suite's, is left alone), removes the directories made for it that lie
// under the state root and are empty, and drops its row.
[[nodiscard]] CFzError ReleaseMount(MountRow const& mount);

// True when `path` resolves to a mount point whose root is the directory
// `snapDevice` (same device and inode): the snapshot is mounted there.
bool IsSnapshotMountedAt(std::string const& path, std::string const& snapDevice);

// Unmounts every mount of the copy `snapDevice` stacked at `path` (none there
// is no error); an error when one stays.
[[nodiscard]] CFzError UnmountSnapshotAt(std::string const& path, std::string const& snapDevice);

// The mount points that show the snapshot's copy (binds of it), from the mount table.
std::vector<std::string> MountsOfCopy(SnapshotRow const& snapshot);

// Whether a mount point lies in the suite's mount areas (mounts/, temp/ of the
// state root): the only places where a mount the suite made can be.
bool InSuiteMountAreas(std::string const& point);

// Unmounts the binds of the snapshot that no row records (left by a run killed
// before mounts were recorded first): under the suite's mount areas only, or
// `anywhere`.
[[nodiscard]] CFzError ReleaseUnrecordedMounts(SnapshotRow const& snapshot, bool anywhere, EvEvent* event);

// Releases the snapshot's mounts, its copy and its row; refused (EBUSY, naming
// the holder) while a mount of it is held by another process that runs.
// The mounts lock is taken.
[[nodiscard]] CFzError ReleaseSnapshot(SnapshotRow const& snapshot);

// Drops the holds of processes that are gone (killed before they let go) and
// releases the mounts nobody holds afterwards: their mounts, the directories
// made for them and their rows. Failures are logged. SweepAbandonedMounts
// takes the mounts lock (and passes when another process holds it a while:
// that one sweeps); SweepAbandonedMountsLocked is called with it held.
void SweepAbandonedMounts(EvEvent* event);
void SweepAbandonedMountsLocked(EvEvent* event);

// Removes what creates that died half way left behind: their partial or
// renamed copies under the snapshot root and their rows. Failures are logged.
void SweepAbandonedCreates(EvEvent* event);

}  // namespace nuvsnapmgr
