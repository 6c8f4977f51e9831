// Jobs whose process is gone: a job that its process registered (Init2) and
// that no complete() ended stays 'running' for ever once that process is gone
// (killed, or ended without ending its job). The sweep ends such a job as
// failed, with its end time and an event that says why.
#include "nuvdbsnap/platform/jobmgr/jobstore.h"

#include "nuvdbsnap/platform/base/process.h"
#include "nuvdbsnap/platform/suite/catalogue.h"
#include "nuvdbsnap/platform/suite/json.h"
#include "jobmgr_internal.h"

#include <unistd.h>

namespace nuvjobmgr {

using nuvsuite::AsInt;
using nuvsuite::Catalogue;
using nuvsuite::CatRow;

namespace {

// The process registered as (pid, start) is gone: it does not run, or its
// number now names another process (another start time).
bool ProcessGone(int64_t pid, int64_t start) {
    if (!JzProcess::IsAlive(static_cast<int>(pid))) return true;
    if (start == 0) return false;  // registered before start times were kept: the number alone decides
    unsigned long long const now = JzProcess::StartTime(static_cast<int>(pid));
    return now != 0 && now != static_cast<unsigned long long>(start);
}

}  // namespace

CFzError SweepAbandonedJobs(int* swept) {
    if (swept) *swept = 0;
    Catalogue& cat = Catalogue::Instance();
    std::vector<CatRow> rows;
    CFzError e = cat.Query(
        "SELECT id, registered_pid, registered_start FROM jobs WHERE ended = 0 AND registered_pid > 0 AND"
        " registered_pid != ?",
        {int64_t(::getpid())}, &rows);
    if (e.IsError()) return e;
    for (CatRow const& r : rows) {
        int64_t const job = AsInt(r[0]), pid = AsInt(r[1]), start = AsInt(r[2]);
        if (!ProcessGone(pid, start)) continue;
        std::string const reason = "the process " + std::to_string(pid) + " that ran job " + std::to_string(job) +
                                   " is gone and did not end the job (killed, or ended without completing it):"
                                   " the job was ended as failed";
        bool ended = false;
        // Ended by one sweep only, and never after the job's own complete():
        // the row is taken while it is still open and still this process's.
        // The end is on the disk before it is reported, as complete()'s is.
        e = cat.DurableTransaction([&]() -> CFzError {
            std::vector<CatRow> taken;
            int64_t const now = detail::NowSeconds();
            CFzError err = cat.Query(
                "UPDATE jobs SET status = 'failed', status_code = ?, ended = ?"
                " WHERE id = ? AND ended = 0 AND registered_pid = ? AND registered_start = ? RETURNING id",
                {int64_t(kJobStatusFailure), now, job, pid, start}, &taken);
            if (err.IsError() || taken.empty()) return err;
            err = cat.Exec(
                "INSERT INTO job_events(job_id, time, code, severity, kind, message_type, args)"
                " VALUES(?, ?, ?, ?, 'critical', 0, ?)",
                {job, now, int64_t(kEventJobProcessGone), int64_t(kEventCritical),
                 nuvsuite::JsonStringArray({reason})});
            ended = !err.IsError();
            return err;
        });
        if (e.IsError()) return e;
        if (ended && swept) ++*swept;
    }
    return CFzError::Success();
}

}  // namespace nuvjobmgr
