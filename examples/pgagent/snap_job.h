// Whether a snap job made a backup that a restore may build on: the one check
// of every road of the sample agent that restores a snap job (pgsnaprestore,
// pgcluster restore --job).
#pragma once

#include <cstdint>
#include <string>

// False when the job manager knows snap job `snapJob` and it did not complete
// (failed, killed, or still running: its agent killed after the snapshot, say,
// before the backup label was kept), with *cause saying so: "snap job N did
// not complete (it is STATUS): it made no backup to restore". A job never
// registered ('new') has no outcome the job manager could tell: its snapshots
// are taken as they are.
bool SnapJobRestorable(int64_t snapJob, std::string* cause);
