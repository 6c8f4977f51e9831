/*
 * Looks up the snap job's record in the job manager and refuses a restore only when the job is
 * known but neither completed nor new.
 */
#include "snap_job.h"

#include "nuvdbsnap/platform/jobmgr/jobstore.h"

bool SnapJobRestorable(int64_t snapJob, std::string* cause) {
    nuvjobmgr::JobInfo snap;
    // A failed GetJob also returns true, and *cause is then left untouched.
    if (!nuvjobmgr::GetJob(snapJob, &snap) || snap.status == "completed" || snap.status == "new") return true;
    *cause = "snap job " + std::to_string(snapJob) + " did not complete (it is " + snap.status +
             "): it made no backup to restore";
    return false;
}
