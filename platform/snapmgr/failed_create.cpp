#include "nuvdbsnap/platform/snapmgr/failed_create.h"

#include "sm_call.h"
#include "snapshot_store.h"
#include "nuvdbsnap/platform/base/log.h"
#include "nuvdbsnap/platform/suite/catalogue.h"
#include "nuvdbsnap/platform/suite/service_call.h"

#include <cerrno>
#include <set>

namespace nuvsnapmgr {

CFzError MarkFailedCreate(SMVolSnapInfo const& record, std::string const& why) {
    nuvsuite::CallFault fault;
    if (!nuvsuite::EnterCall("snapmgr", "nuvsnapmgr::MarkFailedCreate", RecordArgs(record) + " why=" + why, &fault))
        return FXErrorUtil::ErrorJZResult(FZ_LOC, fault.code, "%s", fault.text.c_str());
    std::set<int64_t> ids;
    for (auto const& s : record.snaps())
        if (s.getSMSnapId() > 0) ids.insert(s.getSMSnapId());
    for (auto const& v : record.volumes())
        if (v.getSMSnapId() > 0) ids.insert(v.getSMSnapId());
    int marked = 0;
    for (int64_t id : ids) {
        bool one = false;
        CFzError e = MarkSnapshotOfFailedCreate(id, record.getJobId(), why, &one);
        if (e.IsError()) return e.Push(FZ_LOC, "cannot mark snapshot %lld", static_cast<long long>(id));
        if (one) ++marked;
    }
    if (marked == 0)
        return FXErrorUtil::ErrorErrNo(FZ_LOC, ENOENT, "the record of job %d names no ready snapshot to mark",
                                       record.getJobId());
    return CFzError::Success();
}

CFzError MarkSnapshotsOfUnfinishedJobs(EndedUnfinishedJobs const& endedUnfinished, int* marked) {
    if (marked) *marked = 0;
    nuvsuite::Catalogue& cat = nuvsuite::Catalogue::Instance();
    std::vector<nuvsuite::CatRow> rows;
    CFzError e = cat.Query(
        "SELECT DISTINCT job_id FROM sm_snapshots WHERE state = 'ready' AND failed_create = '' AND job_id > 0"
        " ORDER BY job_id",
        {}, &rows);
    if (e.IsError() || rows.empty()) return e;
    std::vector<int64_t> jobs;
    for (auto const& r : rows) jobs.push_back(nuvsuite::AsInt(r[0]));
    std::map<int64_t, std::string> ended;
    e = endedUnfinished(jobs, &ended);
    if (e.IsError()) return e;
    for (auto const& job : ended) {
        std::string const why = "job " + std::to_string(job.first) + " ended " + job.second +
                                " after the snapshot: the job did not complete";
        std::vector<nuvsuite::CatRow> taken;
        e = cat.Query(
            "UPDATE sm_snapshots SET failed_create = ? WHERE job_id = ? AND state = 'ready' AND failed_create = ''"
            " RETURNING id",
            {why, job.first}, &taken);
        if (e.IsError()) return e;
        for (auto const& t : taken)
            EvDebug::DebugLvl(nullptr, 1, "snapmgr", "snapshot %lld marked as made by a failed create: %s",
                              static_cast<long long>(nuvsuite::AsInt(t[0])), why.c_str());
        if (marked) *marked += static_cast<int>(taken.size());
    }
    return CFzError::Success();
}

}  // namespace nuvsnapmgr
