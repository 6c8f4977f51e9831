// The job clients: pending causes, phase parameters, job updates, completion.
#include "nuvdbsnap/platform/jobmgr/jobclient.h"
#include "nuvdbsnap/platform/suite/catalogue.h"
#include "nuvdbsnap/platform/suite/service_call.h"
#include "nuvdbsnap/platform/suite/json.h"
#include "nuvdbsnap/platform/suite/suite.h"
#include "jobmgr_internal.h"

#include <cstdio>

using nuvjobmgr::JobInfo;
using nuvsuite::Catalogue;
namespace detail = nuvjobmgr::detail;

namespace {

// Formats the job id the way the calls here journal it, e.g. job 42 gives "job=42"; it is the
// start of each args string passed to guard.
std::string JobArg(uint64_t jobId) {
    return "job=" + std::to_string(jobId);
}

// Codes are journalled as eight hex digits after a cast to unsigned, so a negative code keeps its
// bit pattern: -1 gives "0xffffffff" and 255 gives "0x000000ff". The 16-byte buffer holds these 10
// characters and the terminator.
std::string Hex(int code) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "0x%08x", static_cast<unsigned>(code));
    return buf;
}

}  // namespace

JZJobClient::JZJobClient() = default;

JZJobClient::JZJobClient(uint64_t jobId) : EvEvent(jobId) {}

JZJobClient::~JZJobClient() = default;

// Journals the call under "jobmgr" and asks the fault table whether it must fail. On a fault only
// the fault's text is kept in m_lastError, and the caller returns its own failure value. Every
// public method here calls this before it touches the catalogue or the pending state.
bool JZJobClient::guard(char const* call, std::string const& args) {
    nuvsuite::CallFault fault;
    if (nuvsuite::EnterCall("jobmgr", call, args, &fault)) return true;
    m_lastError = fault.text;
    return false;
}

bool JZJobClient::setPendingCauseAndEvent(int code, int level, int subcode, bool append, EvMessageType messageType,
                                          bool notify, JMGUIAlertColorLevel alertLevel, JMPendingCauseFlags flags,
                                          unsigned extra1, unsigned extra2) {
    // The arguments are taken before the guard runs, so the journal can show them; they are
    // journalled and stored as one JSON string array.
    std::vector<std::string> args = takeArguments();
    std::string const argsJson = nuvsuite::JsonStringArray(args);
    int64_t const jobId = static_cast<int64_t>(getJobId());
    if (!guard("JZJobClient::setPendingCauseAndEvent", JobArg(getJobId()) + " code=" + Hex(code) + " args=" + argsJson))
        return false;
    JobInfo job;
    // A cause may be recorded for a job that has already ended (mustBeOpen is false), and no token
    // is checked.
    if (!detail::CheckJob(jobId, nullptr, false, &job, &m_lastError)) return false;

    Catalogue& cat = Catalogue::Instance();
    int64_t const now = detail::NowSeconds();
    // Both rows go in one transaction with the same time stamp, so a pending cause is never stored
    // without its 'cause' event, or the other way round. The cause's level is stored as the
    // event's severity.
    CFzError e = cat.Transaction([&]() -> CFzError {
        CFzError r = cat.Exec(
            "INSERT INTO job_pending_causes(job_id, time, code, level, subcode, append, message_type, notify,"
            " alert_level, flags, extra1, extra2, args) VALUES(?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
            {jobId, now, int64_t(code), int64_t(level), int64_t(subcode), int64_t(append ? 1 : 0),
             int64_t(int(messageType)), int64_t(notify ? 1 : 0), int64_t(int(alertLevel)),
             int64_t(unsigned(flags)), int64_t(extra1), int64_t(extra2), argsJson});
        if (r.IsError()) return r;
        return cat.Exec(
            "INSERT INTO job_events(job_id, time, code, severity, kind, message_type, args)"
            " VALUES(?, ?, ?, ?, 'cause', ?, ?)",
            {jobId, now, int64_t(code), int64_t(level), int64_t(int(messageType)), argsJson});
    });
    if (e.IsError()) {
        m_lastError = e.AsString();
        return false;
    }
    return true;
}

// Only buffers the text: nothing reaches the catalogue until updateInfo. Action 1 replaces what
// was buffered and marks the write as a replacement; action 3 appends. E.g. replace "a" then
// append "b" buffers "ab" with phaseReplace set, so updateInfo sets phase_params to "ab".
bool JZJobClient::concatPhaseParams(char const* text, int action) {
    if (!guard("JZJobClient::concatPhaseParams", JobArg(getJobId()) + " action=" + std::to_string(action) +
                                        " text=" + (text ? text : "(null)")))
        return false;
    // A null text or any other action is refused only after the guard, so such a call is still
    // journalled.
    if (text == nullptr || (action != 1 && action != 3)) {
        m_lastError = "concatPhaseParams: a text and action 1 (replace) or 3 (append) expected";
        return false;
    }
    // m_pendingLock serialises this buffer with updateInfo and the other setters when they run on
    // other threads.
    std::lock_guard<std::mutex> lock(m_pendingLock);
    if (action == 1) {
        m_pending.phaseReplace = true;
        m_pending.phaseText = text;
    } else {
        m_pending.phaseText += text;
    }
    m_pending.phaseDirty = true;
    return true;
}

// Flushes the buffered changes to the job's row in one transaction, and the job must still be
// open. *sent says whether a write happened, so a call with nothing buffered succeeds with *sent
// false.
bool JZJobClient::updateInfo(bool /*urgent*/, bool* sent) {
    if (sent) *sent = false;
    if (!guard("JZJobClient::updateInfo", JobArg(getJobId()))) return false;
    int64_t const jobId = static_cast<int64_t>(getJobId());
    JobInfo job;
    if (!detail::CheckJob(jobId, nullptr, true, &job, &m_lastError)) return false;

    // The lock is held across the transaction, so a setter waiting on it cannot have its change
    // wiped by the reset below.
    std::lock_guard<std::mutex> lock(m_pendingLock);
    Pending const& p = m_pending;
    bool const any = p.phaseDirty || p.metadataDirty || p.addFiles || p.addUncompressed || p.addCompressed;
    if (!any) return true;
    Catalogue& cat = Catalogue::Instance();
    CFzError e = cat.Transaction([&]() -> CFzError {
        CFzError r;
        if (p.phaseDirty) {
            // A replacement overwrites phase_params. Otherwise the buffered text is appended with
            // SQL ||, so appends from several flushes add up in the row.
            r = p.phaseReplace
                    ? cat.Exec("UPDATE jobs SET phase_params = ? WHERE id = ?", {p.phaseText, jobId})
                    : cat.Exec("UPDATE jobs SET phase_params = phase_params || ? WHERE id = ?", {p.phaseText, jobId});
            if (r.IsError()) return r;
        }
        if (p.metadataDirty) {
            r = cat.Exec("UPDATE jobs SET metadata_collection = ? WHERE id = ?",
                         {int64_t(p.metadataCollection ? 1 : 0), jobId});
            if (r.IsError()) return r;
        }
        // The counters are added to the row's totals, not set: a row with 10 successful files and
        // addFiles 5 ends with 15.
        if (p.addFiles || p.addUncompressed || p.addCompressed) {
            r = cat.Exec("UPDATE jobs SET successful_files = successful_files + ?, uncomp_bytes = uncomp_bytes + ?,"
                         " comp_bytes = comp_bytes + ? WHERE id = ?",
                         {p.addFiles, p.addUncompressed, p.addCompressed, jobId});
        }
        return r;
    });
    if (e.IsError()) {
        m_lastError = e.AsString();
        return false;
    }
    // After a successful flush the buffer is cleared, but metadataCollection is carried over
    // because it holds the client's current setting. On failure nothing is cleared, so the next
    // call writes the same changes again.
    bool const metadata = m_pending.metadataCollection;
    m_pending = Pending();
    m_pending.metadataCollection = metadata;
    if (sent) *sent = true;
    return true;
}

// The status is mapped to the row's text ("completed", "failed" or "killed"), and any other value
// is refused before the catalogue is read. statusFor and pendingCause are only journalled.
bool JZJobClient::complete(int status, int statusFor, int reserved, int pendingCause) {
    int64_t const jobId = static_cast<int64_t>(getJobId());
    if (!guard("JZJobClient::complete", JobArg(getJobId()) + " status=" + std::to_string(status) +
                               " for=" + std::to_string(statusFor) + " cause=" + Hex(pendingCause)))
        return false;
    char const* text = status == nuvjobmgr::kJobStatusSuccess   ? "completed"
                       : status == nuvjobmgr::kJobStatusFailure ? "failed"
                       : status == nuvjobmgr::kJobStatusKilled  ? "killed"
                                                                : nullptr;
    if (text == nullptr) {
        m_lastError = "complete: unknown status " + std::to_string(status);
        return false;
    }
    JobInfo job;
    if (!detail::CheckJob(jobId, nullptr, true, &job, &m_lastError)) return false;
    Catalogue& cat = Catalogue::Instance();
    bool ended = false;
    // On the disk before the caller is told: a power loss must not undo a job's end.
    CFzError e = cat.DurableTransaction([&]() -> CFzError {
        // Re-read inside the write lock: two processes must not both end the job.
        std::vector<nuvsuite::CatRow> rows;
        CFzError r = cat.Query("SELECT ended FROM jobs WHERE id = ?", {jobId}, &rows);
        // A missing row or a nonzero ended leaves the transaction without a write. ended then
        // stays false, and the caller reports the job as already ended, so a second complete from
        // any process fails this way.
        if (r.IsError() || rows.empty() || nuvsuite::AsInt(rows[0][0]) != 0) return r;
        r = cat.Exec("UPDATE jobs SET status = ?, status_code = ?, ended = ? WHERE id = ?",
                     {std::string(text), int64_t(status), detail::NowSeconds(), jobId});
        ended = !r.IsError();
        return r;
    });
    if (e.IsError()) {
        m_lastError = e.AsString();
        return false;
    }
    if (!ended) {
        m_lastError = "job " + std::to_string(jobId) + " has already ended";
        return false;
    }
    return true;
}

// Returns 1 to ask the caller to stop: when the fault table fails the call, when the job's row
// cannot be read, or when quit_flag is set. A client whose job id is 0 gets 0.
int JZJobClient::checkQuitFlag() {
    if (!guard("JZJobClient::checkQuitFlag", JobArg(getJobId()))) return 1;
    if (getJobId() == 0) return 0;
    JobInfo job;
    if (!nuvjobmgr::GetJob(static_cast<int64_t>(getJobId()), &job)) {
        m_lastError = "job " + std::to_string(getJobId()) + " is gone";
        return 1;
    }
    return job.quitFlag ? 1 : 0;
}

JZBkpJobClient::JZBkpJobClient() = default;

JZBkpJobClient::~JZBkpJobClient() = default;

// Binds the client to an open job, checking the token when it is non-empty. It then resets the
// pending buffer and takes metadataCollection from the row, so a client reused for another job
// starts with nothing buffered.
bool JZBkpJobClient::init(char const* server, long long jobId, int /*reserved*/, int platformType,
                          bool /*interactive*/, char const* token) {
    if (!guard("JZBkpJobClient::init", JobArg(static_cast<uint64_t>(jobId)) + " server=" + (server ? server : "") +
                           " platform=" + std::to_string(platformType)))
        return false;
    JobInfo job;
    if (!detail::CheckJob(jobId, token, true, &job, &m_lastError)) return false;
    setJobId(static_cast<uint64_t>(jobId));
    std::lock_guard<std::mutex> lock(m_pendingLock);
    m_pending = Pending();
    m_pending.metadataCollection = job.metadataCollection;
    m_lastError.clear();
    return true;
}

// Only buffers the change; updateInfo then writes metadata_collection = 0. Marking it dirty makes
// updateInfo flush even when nothing else changed.
void JZBkpJobClient::turnOffMetaDataCollection() {
    if (!guard("JZBkpJobClient::turnOffMetaDataCollection", JobArg(getJobId()))) return;  // a faulted call changes nothing
    std::lock_guard<std::mutex> lock(m_pendingLock);
    m_pending.metadataCollection = false;
    m_pending.metadataDirty = true;
}

JZRstJobClient::JZRstJobClient() = default;

JZRstJobClient::JZRstJobClient(uint64_t jobId) : JZJobClient(jobId) {}

JZRstJobClient::~JZRstJobClient() = default;
