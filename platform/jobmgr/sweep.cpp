// Jobs whose process is gone: a job that its process registered (Init2) and
// that no complete() ended stays 'running' for ever once that process is gone
// (killed, or ended without ending its job). The sweep ends such a job as
// failed, with its end time and an event that says why. A pid names a process
// only within its pid namespace: a job registered in another namespace than
// the sweeping process's is not judged by a number that there names another
// process (or none).
#include "nuvdbsnap/platform/jobmgr/jobstore.h"

#include "nuvdbsnap/platform/base/process.h"
#include "nuvdbsnap/platform/suite/catalogue.h"
#include "nuvdbsnap/platform/suite/json.h"
#include "jobmgr_internal.h"

#include <unistd.h>

#include <algorithm>
#include <climits>
#include <map>
#include <variant>

namespace nuvjobmgr {

using nuvsuite::AsInt;
using nuvsuite::AsText;
using nuvsuite::Catalogue;
using nuvsuite::CatRow;
using nuvsuite::CatValue;

namespace {

std::string ValueText(CatValue const& v) {
    if (std::holds_alternative<std::nullptr_t>(v)) return "null";
    if (std::string const* s = std::get_if<std::string>(&v)) return "'" + *s + "'";
    return AsText(v);
}

}  // namespace

namespace detail {

JzProcess::OwnerState JudgeRegistration(int64_t pid, int64_t start, int64_t pidns) {
    return JzProcess::Judge(
        JzProcess::Owner{pid, static_cast<unsigned long long>(start), static_cast<unsigned long long>(pidns)});
}

bool PidOfAProcess(CatValue const& v) {
    int64_t const* pid = std::get_if<int64_t>(&v);
    return pid != nullptr && *pid > 0 && *pid <= INT_MAX;
}

}  // namespace detail

using detail::JudgeRegistration;
using detail::PidOfAProcess;

CFzError SweepAbandonedJobs(int* swept) {
    if (swept) *swept = 0;
    Catalogue& cat = Catalogue::Instance();
    std::vector<CatRow> rows;
    // A job never registered ('new', no pid) is left alone; a registered one
    // whose pid is no process's number is ended too: nothing else ever could.
    CFzError e = cat.Query(
        "SELECT id, registered_pid, registered_start, registered_pidns FROM jobs WHERE ended = 0 AND"
        " ((typeof(registered_pid) = 'integer' AND registered_pid > 0) OR status <> 'new')",
        {}, &rows);
    if (e.IsError()) return e;
    for (CatRow const& r : rows) {
        int64_t const job = AsInt(r[0]), start = AsInt(r[2]);
        CatValue const& pidValue = r[1];
        std::string reason;
        if (PidOfAProcess(pidValue)) {
            int64_t const pid = std::get<int64_t>(pidValue);
            // Still running, or of another namespace, where its number means nothing here.
            if (JudgeRegistration(pid, start, AsInt(r[3])) != JzProcess::OwnerState::Gone) continue;
            reason = "the process " + std::to_string(pid) + " that ran job " + std::to_string(job) +
                     " is gone and did not end the job (killed, or ended without completing it):"
                     " the job was ended as failed";
        } else {
            reason = "job " + std::to_string(job) + " is open but registered by no process (registered pid " +
                     ValueText(pidValue) + "): nothing could ever end it; the job was ended as failed";
        }
        bool ended = false;
        // Ended by one sweep only, and never after the job's own complete():
        // the row is taken while it is still open and still registered as seen.
        // The end is on the disk before it is reported, as complete()'s is.
        e = cat.DurableTransaction([&]() -> CFzError {
            std::vector<CatRow> taken;
            int64_t const now = detail::NowSeconds();
            CFzError err = cat.Query(
                "UPDATE jobs SET status = 'failed', status_code = ?, ended = ?"
                " WHERE id = ? AND ended = 0 AND registered_pid IS ? AND registered_start IS ? RETURNING id",
                {int64_t(kJobStatusFailure), now, job, pidValue, r[2]}, &taken);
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

bool JobMayBeServed(int64_t jobId, std::string* status) {
    if (status) status->clear();
    JobInfo job;
    if (jobId <= 0 || !GetJob(jobId, &job)) return true;  // no job to judge by
    if (status) *status = job.status;
    if (job.ended != 0) return job.status == "completed";
    if (job.status == "new" && job.registeredPid == 0) return true;  // never registered: nobody runs it
    if (job.registeredPid <= 0 || job.registeredPid > INT_MAX) return false;
    return JudgeRegistration(job.registeredPid, job.registeredStart, job.registeredPidNamespace) !=
           JzProcess::OwnerState::Gone;
}

CFzError JobsEndedUnfinished(std::vector<int64_t> const& ids, std::map<int64_t, std::string>* ended) {
    ended->clear();
    size_t const kBatch = 500;
    for (size_t at = 0; at < ids.size(); at += kBatch) {
        size_t const n = std::min(kBatch, ids.size() - at);
        std::string sql = "SELECT id, status FROM jobs WHERE ended <> 0 AND status <> 'completed' AND id IN (";
        std::vector<CatValue> params;
        for (size_t i = 0; i < n; ++i) {
            sql += i ? ",?" : "?";
            params.emplace_back(ids[at + i]);
        }
        std::vector<CatRow> rows;
        CFzError e = Catalogue::Instance().Query(sql + ")", params, &rows);
        if (e.IsError()) return e;
        for (CatRow const& r : rows) (*ended)[AsInt(r[0])] = AsText(r[1]);
    }
    return CFzError::Success();
}

}  // namespace nuvjobmgr
