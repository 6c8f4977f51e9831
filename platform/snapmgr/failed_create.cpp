/*
 * Marks ready snapshot rows in sm_snapshots as made by a failed create by writing a reason into
 * failed_create. A row gets marked when a create's record names it, when its job ended without
 * completing, or when its copy is missing from the disk. Each update matches only rows still
 * 'ready' with an empty failed_create, so a row is marked once and a row already taken out of
 * 'ready' is left alone. RETURNING id reports which rows the update really changed, and only those
 * are counted and logged.
 */
#include "nuvdbsnap/platform/snapmgr/failed_create.h"

#include "sm_call.h"
#include "sm_paths.h"
#include "snap_methods.h"
#include "snapshot_store.h"
#include "nuvdbsnap/platform/base/log.h"
#include "nuvdbsnap/platform/suite/catalogue.h"
#include "nuvdbsnap/platform/suite/service_call.h"

#include <sys/stat.h>

#include <cerrno>
#include <set>

namespace nuvsnapmgr {

CFzError MarkFailedCreate(SMVolSnapInfo const& record, std::string const& why) {
    nuvsuite::CallFault fault;
    if (!nuvsuite::EnterCall("snapmgr", "nuvsnapmgr::MarkFailedCreate", RecordArgs(record) + " why=" + why, &fault))
        return FXErrorUtil::ErrorJZResult(FZ_LOC, fault.code, "%s", fault.text.c_str());
    // A std::set drops duplicates, so a snapshot named by both a snap and a volume is marked once.
    // Ids of 0 or below are ignored.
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
    // Zero marked is an ENOENT error, and that includes a record with no positive ids.
    if (marked == 0)
        return FXErrorUtil::ErrorErrNo(FZ_LOC, ENOENT, "the record of job %d names no ready snapshot to mark",
                                       record.getJobId());
    return CFzError::Success();
}

// `marked` may be null. The callback gets the distinct job ids of unmarked ready rows and returns
// the ended ones mapped to a text. Job 42 mapped to "X" gives the reason "job 42 ended X after the
// snapshot: the job did not complete".
CFzError MarkSnapshotsOfUnfinishedJobs(EndedUnfinishedJobs const& endedUnfinished, int* marked) {
    if (marked) *marked = 0;
    nuvsuite::Catalogue& cat = nuvsuite::Catalogue::Instance();
    std::vector<nuvsuite::CatRow> rows;
    CFzError e = cat.Query(
        "SELECT DISTINCT job_id FROM sm_snapshots WHERE state = 'ready' AND failed_create = '' AND job_id > 0"
        " ORDER BY job_id",
        {}, &rows);
    // With no rows the callback is not called, and `e` is success here.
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
        // The filter is repeated in the update, so rows marked or moved out of 'ready' since the
        // select stay untouched.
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

namespace {

// True when `path` is missing while the folder that should hold it is there
// and is where the copies lie: the snapshot folder tells only while it
// carries its mark (a folder whose own mount is not mounted tells nothing).
bool MissingFromItsFolder(std::string const& path, bool copyAreaMarked) {
    // An empty or relative path never counts as missing.
    if (path.empty() || path[0] != '/') return false;
    struct stat st;
    // Only ENOENT counts. A path that exists or cannot be examined for another reason is not
    // missing.
    if (::lstat(path.c_str(), &st) == 0 || errno != ENOENT) return false;
    // Inside the snapshot folder, absence means something only while the area carries its mark.
    // Otherwise the folder's mount may simply be absent.
    if (!copyAreaMarked && PathHolds(NormalisePath(SnapshotRoot()), NormalisePath(path))) return false;
    size_t const slash = path.find_last_of('/');
    // "/a" gives "/", and "/a/b" gives "/a". The parent must be a real folder without following a
    // link, or the absence says nothing.
    std::string const folder = slash == 0 ? "/" : path.substr(0, slash);
    return ::lstat(folder.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

CFzError MarkSnapshotsWithoutTheirCopy(int* marked) {
    if (marked) *marked = 0;
    nuvsuite::Catalogue& cat = nuvsuite::Catalogue::Instance();
    std::vector<nuvsuite::CatRow> rows;
    CFzError e = cat.Query(
        "SELECT id, snap_device, image FROM sm_snapshots WHERE state = 'ready' AND failed_create = '' ORDER BY id", {},
        &rows);
    if (e.IsError()) return e;
    // The mark is read once for the whole pass.
    bool const copyAreaMarked = CopyAreaMarked();
    for (auto const& r : rows) {
        int64_t const id = nuvsuite::AsInt(r[0]);
        std::string missing;
        // snap_device is checked before image, and the first missing one is named in the reason.
        for (std::string const& place : {nuvsuite::AsText(r[1]), nuvsuite::AsText(r[2])})
            if (missing.empty() && MissingFromItsFolder(place, copyAreaMarked)) missing = place;
        if (missing.empty()) continue;
        std::string const why =
            "its copy [" + missing + "] is missing: the create did not put it on the disk whole";
        // A delete that began since takes the row out of 'ready' first.
        std::vector<nuvsuite::CatRow> taken;
        e = cat.Query(
            "UPDATE sm_snapshots SET failed_create = ? WHERE id = ? AND state = 'ready' AND failed_create = ''"
            " RETURNING id",
            {why, id}, &taken);
        if (e.IsError()) return e;
        // An empty result means the row changed since the select, so it is neither logged nor
        // counted.
        if (taken.empty()) continue;
        EvDebug::DebugLvl(nullptr, 1, "snapmgr", "snapshot %lld marked as made by a failed create: %s",
                          static_cast<long long>(id), why.c_str());
        if (marked) ++*marked;
    }
    return CFzError::Success();
}

}  // namespace nuvsnapmgr
