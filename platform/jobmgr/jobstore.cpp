// Jobs, events and pending causes as catalogue rows.
#include "nuvdbsnap/platform/jobmgr/jobstore.h"
#include "nuvdbsnap/platform/base/files.h"
#include "nuvdbsnap/platform/suite/admin.h"
#include "nuvdbsnap/platform/suite/catalogue.h"
#include "nuvdbsnap/platform/suite/json.h"
#include "nuvdbsnap/platform/suite/service_call.h"
#include "nuvdbsnap/platform/suite/suite.h"
#include "jobmgr_internal.h"

#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <random>

using nuvsuite::AsInt;
using nuvsuite::AsText;
using nuvsuite::CatRow;
using nuvsuite::Catalogue;

namespace nuvjobmgr {
namespace {

// Version 1 of the "jobmgr" schema part; the parts numbered 2 and 3 below add the registration
// columns with ALTER TABLE. A new job row defaults to status 'new', with a zero start, end and
// counters. ended = 0 is what marks a job as still open for CheckJob and complete.
nuvsuite::SchemaPart s_schema{"jobmgr", 1,
    "CREATE TABLE IF NOT EXISTS jobs ("
    " id INTEGER PRIMARY KEY AUTOINCREMENT,"
    " token TEXT NOT NULL DEFAULT '',"
    " type INTEGER NOT NULL DEFAULT 0,"
    " app_id INTEGER NOT NULL DEFAULT 0,"
    " brannox_id INTEGER NOT NULL DEFAULT 2,"
    " status TEXT NOT NULL DEFAULT 'new',"
    " status_code INTEGER NOT NULL DEFAULT 0,"
    " server TEXT NOT NULL DEFAULT '',"
    " phase_params TEXT NOT NULL DEFAULT '',"
    " metadata_collection INTEGER NOT NULL DEFAULT 1,"
    " quit_flag INTEGER NOT NULL DEFAULT 0,"
    " registered_pid INTEGER NOT NULL DEFAULT 0,"
    " started INTEGER NOT NULL DEFAULT 0,"
    " ended INTEGER NOT NULL DEFAULT 0,"
    " successful_files INTEGER NOT NULL DEFAULT 0,"
    " uncomp_bytes INTEGER NOT NULL DEFAULT 0,"
    " comp_bytes INTEGER NOT NULL DEFAULT 0);"
    "CREATE TABLE IF NOT EXISTS job_events ("
    " id INTEGER PRIMARY KEY AUTOINCREMENT,"
    " job_id INTEGER NOT NULL, time INTEGER NOT NULL,"
    " code INTEGER NOT NULL, severity INTEGER NOT NULL, kind TEXT NOT NULL,"
    " message_type INTEGER NOT NULL DEFAULT 0, args TEXT NOT NULL DEFAULT '[]');"
    "CREATE INDEX IF NOT EXISTS job_events_by_job ON job_events(job_id);"
    "CREATE TABLE IF NOT EXISTS job_pending_causes ("
    " id INTEGER PRIMARY KEY AUTOINCREMENT,"
    " job_id INTEGER NOT NULL, time INTEGER NOT NULL, code INTEGER NOT NULL,"
    " level INTEGER NOT NULL, subcode INTEGER NOT NULL, append INTEGER NOT NULL,"
    " message_type INTEGER NOT NULL, notify INTEGER NOT NULL, alert_level INTEGER NOT NULL,"
    " flags INTEGER NOT NULL, extra1 INTEGER NOT NULL, extra2 INTEGER NOT NULL,"
    " args TEXT NOT NULL DEFAULT '[]');"
    "CREATE INDEX IF NOT EXISTS job_pending_causes_by_job ON job_pending_causes(job_id);"};

// The start time of the registering process: its number may be taken by
// another process once it is gone.
nuvsuite::SchemaPart s_registeredStart{"jobmgr", 2,
    "ALTER TABLE jobs ADD COLUMN registered_start INTEGER NOT NULL DEFAULT 0"};

// The pid namespace of the registering process: its number names it only there.
nuvsuite::SchemaPart s_registeredPidNamespace{"jobmgr", 3,
    "ALTER TABLE jobs ADD COLUMN registered_pidns INTEGER NOT NULL DEFAULT 0"};

// Exposes the three tables by name, keyed on id, with args handled as a JSON array for events and
// causes.
nuvsuite::AdminTable s_jobAdmin{"job", "jobs", false, "id"};
nuvsuite::AdminTable s_eventAdmin{"event", "job_events", false, "id", {{"args", nuvsuite::AdminValue::kJsonArray}}};
nuvsuite::AdminTable s_causeAdmin{"cause", "job_pending_causes", false, "id",
                                  {{"args", nuvsuite::AdminValue::kJsonArray}}};

// The column order here is the index order JobFromRow reads. registered_start and registered_pidns
// come at 17 and 18 because later schema parts added them, so a column added here must be read at
// the same position there.
char const* const kJobColumns =
    "id, token, type, app_id, brannox_id, status, status_code, server, phase_params, metadata_collection,"
    " quit_flag, registered_pid, started, ended, successful_files, uncomp_bytes, comp_bytes, registered_start,"
    " registered_pidns";

// Converts one row selected with kJobColumns; the narrower fields such as type, brannoxId and
// statusCode are cast down to int.
JobInfo JobFromRow(CatRow const& r) {
    JobInfo j;
    j.id = AsInt(r[0]);
    j.token = AsText(r[1]);
    j.type = static_cast<int>(AsInt(r[2]));
    j.appId = AsInt(r[3]);
    j.brannoxId = static_cast<int>(AsInt(r[4]));
    j.status = AsText(r[5]);
    j.statusCode = static_cast<int>(AsInt(r[6]));
    j.server = AsText(r[7]);
    j.phaseParams = AsText(r[8]);
    j.metadataCollection = AsInt(r[9]) != 0;
    j.quitFlag = AsInt(r[10]) != 0;
    j.registeredPid = AsInt(r[11]);
    j.started = AsInt(r[12]);
    j.ended = AsInt(r[13]);
    j.successfulFiles = AsInt(r[14]);
    j.uncompressedBytes = AsInt(r[15]);
    j.compressedBytes = AsInt(r[16]);
    j.registeredStart = AsInt(r[17]);
    j.registeredPidNamespace = AsInt(r[18]);
    return j;
}

// Args are stored as a JSON string array. Text that does not parse yields an empty list rather
// than a partial one, so a damaged row still lists its event.
std::vector<std::string> ParseArgs(nuvsuite::CatValue const& v) {
    std::vector<std::string> args;
    if (!nuvsuite::ParseJsonStringArray(AsText(v), &args)) args.clear();
    return args;
}

// Four 32-bit values from std::random_device, each printed as eight hex digits, make a
// 32-character token that fits the 40-byte buffer with its terminator.
std::string NewToken() {
    std::random_device rd;
    char buf[40];
    std::snprintf(buf, sizeof buf, "%08x%08x%08x%08x", rd(), rd(), rd(), rd());
    return buf;
}

}  // namespace

// The service-call step of the job store: an error with the fault's code and text when a fault fails the call.
static CFzError Enter(char const* call, std::string const& args) {
    nuvsuite::CallFault fault;
    if (nuvsuite::EnterCall("jobmgr", call, args, &fault)) return CFzError::Success();
    return FXErrorUtil::ErrorJZResult(FZ_LOC, fault.code, "%s", fault.text.c_str());
}

namespace detail {

// Wall-clock seconds since the Unix epoch, the unit of the time, started and ended columns.
int64_t NowSeconds() {
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

bool CheckJob(int64_t jobId, char const* token, bool mustBeOpen, JobInfo* job, std::string* error) {
    if (jobId <= 0) {
        *error = "no job id";
        return false;
    }
    // When the row cannot be read, a nonempty state-root refusal is reported instead of "unknown
    // job", so the error names the real cause.
    if (!GetJob(jobId, job)) {
        std::string const refusal = nuvsuite::StateRootRefusal();  // no catalogue to look in
        *error = refusal.empty() ? "unknown job " + std::to_string(jobId) : refusal;
        return false;
    }
    // ended holds the end time in seconds and is 0 while the job is open; the error shows the
    // row's status text, e.g. "job 7 has ended (failed)".
    if (mustBeOpen && job->ended != 0) {
        *error = "job " + std::to_string(jobId) + " has ended (" + job->status + ")";
        return false;
    }
    // A token is compared only when it is non-null and non-empty, so callers pass nullptr to skip
    // the check.
    if (token && *token && job->token != token) {
        *error = "job token does not match job " + std::to_string(jobId);
        return false;
    }
    return true;
}

}  // namespace detail

// Inserts the row inside a transaction, so LastInsertId gives the row just inserted. The results
// directory is made afterwards and its failure is ignored. When `job` is given, the row is read
// back so the caller sees the column defaults.
CFzError NewJob(int64_t appId, int type, JobInfo* job) {
    CFzError e = Enter("nuvjobmgr::NewJob", "app=" + std::to_string(appId) + " type=" + std::to_string(type));
    if (e.IsError()) return e;
    Catalogue& cat = Catalogue::Instance();
    int64_t id = 0;
    std::string token = NewToken();
    e = cat.Transaction([&]() -> CFzError {
        CFzError r = cat.Exec("INSERT INTO jobs(token, type, app_id, brannox_id, status) VALUES(?, ?, ?, ?, 'new')",
                              {token, int64_t(type), appId, int64_t(nuvsuite::kLocalBrannoxId)});
        if (!r.IsError()) id = cat.LastInsertId();
        return r;
    });
    if (e.IsError()) return e.Push(FZ_LOC, "cannot create a job for application %lld", (long long)appId);
    (void)MakeJobResultsDirectory(static_cast<uint64_t>(id), nullptr);  // a failure shows when the job writes there
    if (job && !GetJob(id, job))
        return FXErrorUtil::ErrorJZResult(FZ_LOC, -1, "job %lld created but not readable", (long long)id);
    return CFzError::Success();
}

// GetJob is neither journalled nor checked against the fault table, so the other calls use it as a
// plain read. A query error and a missing row both give false, and job may be null to test only
// whether the row exists.
bool GetJob(int64_t jobId, JobInfo* job) {
    std::vector<CatRow> rows;
    if (Catalogue::Instance()
            .Query(std::string("SELECT ") + kJobColumns + " FROM jobs WHERE id = ?", {jobId}, &rows)
            .IsError() ||
        rows.empty())
        return false;
    if (job) *job = JobFromRow(rows[0]);
    return true;
}

// Gives true only for a job that is not full whose nearest earlier full job (the highest smaller
// id with the same application and brannox id) completed with success status. E.g. with jobs 3
// (full, completed), 5 (full, failed) and 8 (incremental), the query picks 5 for job 8, so the
// answer is false.
bool FullRanInCurrentCycle(int64_t jobId) {
    nuvsuite::CallFault fault;
    if (!nuvsuite::EnterCall("jobmgr", "nuvjobmgr::FullRanInCurrentCycle", "job=" + std::to_string(jobId), &fault)) return false;
    JobInfo job;
    // An unknown job or a full job gives false, as does a faulted call above.
    if (!GetJob(jobId, &job) || job.type == kBackupLevelFull) return false;
    std::vector<CatRow> rows;
    if (Catalogue::Instance()
            .Query("SELECT status, status_code FROM jobs WHERE app_id = ? AND brannox_id = ? AND type = ? AND id < ?"
                   " ORDER BY id DESC LIMIT 1",
                   {job.appId, int64_t(job.brannoxId), int64_t(kBackupLevelFull), jobId}, &rows)
            .IsError() ||
        rows.empty())
        return false;
    return AsText(rows[0][0]) == "completed" && AsInt(rows[0][1]) == kJobStatusSuccess;
}

// An empty token never matches, so rows holding the default '' are not found this way. When a
// token repeats, the newest row (highest id) wins.
bool FindJobByToken(std::string const& token, JobInfo* job) {
    if (token.empty()) return false;
    std::vector<CatRow> rows;
    if (Catalogue::Instance()
            .Query(std::string("SELECT ") + kJobColumns + " FROM jobs WHERE token = ? ORDER BY id DESC LIMIT 1",
                   {token}, &rows)
            .IsError() ||
        rows.empty())
        return false;
    if (job) *job = JobFromRow(rows[0]);
    return true;
}

// Events come in insertion order (by id). A query error gives an empty list, which looks the same
// as a job with no events.
std::vector<JobEvent> ListEvents(int64_t jobId) {
    std::vector<CatRow> rows;
    std::vector<JobEvent> out;
    if (Catalogue::Instance()
            .Query("SELECT id, job_id, time, code, severity, kind, message_type, args FROM job_events"
                   " WHERE job_id = ? ORDER BY id",
                   {jobId}, &rows)
            .IsError())
        return out;
    for (CatRow const& r : rows) {
        JobEvent ev;
        ev.id = AsInt(r[0]);
        ev.jobId = AsInt(r[1]);
        ev.time = AsInt(r[2]);
        ev.code = static_cast<int>(AsInt(r[3]));
        ev.severity = static_cast<int>(AsInt(r[4]));
        ev.kind = AsText(r[5]);
        ev.messageType = static_cast<int>(AsInt(r[6]));
        ev.args = ParseArgs(r[7]);
        out.push_back(std::move(ev));
    }
    return out;
}

// Causes are read in id order, like events; flags and the extra values are cast back to unsigned
// from the int64 they were stored as.
std::vector<PendingCause> ListPendingCauses(int64_t jobId) {
    std::vector<CatRow> rows;
    std::vector<PendingCause> out;
    if (Catalogue::Instance()
            .Query("SELECT id, job_id, time, code, level, subcode, append, message_type, notify, alert_level,"
                   " flags, extra1, extra2, args FROM job_pending_causes WHERE job_id = ? ORDER BY id",
                   {jobId}, &rows)
            .IsError())
        return out;
    for (CatRow const& r : rows) {
        PendingCause pc;
        pc.id = AsInt(r[0]);
        pc.jobId = AsInt(r[1]);
        pc.time = AsInt(r[2]);
        pc.code = static_cast<int>(AsInt(r[3]));
        pc.level = static_cast<int>(AsInt(r[4]));
        pc.subcode = static_cast<int>(AsInt(r[5]));
        pc.append = AsInt(r[6]) != 0;
        pc.messageType = static_cast<int>(AsInt(r[7]));
        pc.notify = AsInt(r[8]) != 0;
        pc.alertLevel = static_cast<int>(AsInt(r[9]));
        pc.flags = static_cast<unsigned>(AsInt(r[10]));
        pc.extra1 = static_cast<unsigned>(AsInt(r[11]));
        pc.extra2 = static_cast<unsigned>(AsInt(r[12]));
        pc.args = ParseArgs(r[13]);
        out.push_back(std::move(pc));
    }
    return out;
}

// The job's existence is checked before the call is journalled, so an unknown job fails with no
// journal entry. The flag set here is what checkQuitFlag reads.
CFzError SetQuitFlag(int64_t jobId, bool quit) {
    if (!GetJob(jobId, nullptr))
        return FXErrorUtil::ErrorJZResult(FZ_LOC, -1, "unknown job %lld", (long long)jobId);
    CFzError e = Enter("nuvjobmgr::SetQuitFlag", "job=" + std::to_string(jobId) + (quit ? " quit=1" : " quit=0"));
    if (e.IsError()) return e;
    return Catalogue::Instance().Exec("UPDATE jobs SET quit_flag = ? WHERE id = ?", {int64_t(quit ? 1 : 0), jobId});
}

CFzError RecordEvent(int64_t jobId, int code, int severity, std::vector<std::string> const& args) {
    if (jobId <= 0 || !GetJob(jobId, nullptr))
        return FXErrorUtil::ErrorJZResult(FZ_LOC, -1, "unknown job %lld", (long long)jobId);
    // Any severity other than critical, major or minor is stored with kind "info", while the
    // numeric severity is stored as given.
    char const* kind = severity == kEventCritical ? "critical"
                       : severity == kEventMajor  ? "major"
                       : severity == kEventMinor  ? "minor"
                                                  : "info";
    CFzError e = Enter("nuvjobmgr::RecordEvent", "job=" + std::to_string(jobId) + " code=" + std::to_string(code));
    if (e.IsError()) return e;
    // message_type is always 0 here, unlike the 'cause' events written by setPendingCauseAndEvent.
    return Catalogue::Instance().Exec(
        "INSERT INTO job_events(job_id, time, code, severity, kind, message_type, args) VALUES(?, ?, ?, ?, ?, 0, ?)",
        {jobId, detail::NowSeconds(), int64_t(code), int64_t(severity), std::string(kind),
         nuvsuite::JsonStringArray(args)});
}

}  // namespace nuvjobmgr
