// What the removal of a snapshot's copy leaves on the disk: the folders it was
// removed from are flushed before its row may go, and copies that no row names
// (left by a crash between a removal and its row, or by a removal that failed
// after its row went) are found and removed by a sweep.
#pragma once

#include "nuvdbsnap/foundation/error.h"

#include <string>
#include <vector>

class EvEvent;

namespace nuvsnapmgr {

// Flushes each of `dirs` that exists (fsync of the directory, fault point
// "file" "fsync" on its path): what was removed from them is on the disk when
// it returns, whichever process removed it.
[[nodiscard]] CFzError FlushDirectories(std::vector<std::string> const& dirs);

// Removes the copies that no snapshot row names: in the state root's
// snapshots/ a "<id>" or ".partial-<id>" folder or a "<id>.img" block clone, in
// the image pool's clones/ a "<id>.img", where no row has that id (a create
// records its row before it makes anything, a removal drops the row last, so
// no live create's copy is taken). Only real folders and regular files on the
// file system of their area are touched: a link is never followed nor removed,
// an entry with a file system mounted on it or below it is left alone (named in
// the log), and an area that is a link or lies on another file system than the
// state root (the pool: other than the suite's own pool image) is not looked
// at. One process sweeps at a time; the others pass. Failures are logged.
void SweepOrphanCopies(EvEvent* event);

}  // namespace nuvsnapmgr
