// The job-control client.
#include "nuvdbsnap/platform/jobmgr/jobctrl.h"
#include "nuvdbsnap/platform/base/files.h"
#include "nuvdbsnap/platform/base/log.h"
#include "nuvdbsnap/platform/base/process.h"
#include "nuvdbsnap/platform/suite/catalogue.h"
#include "nuvdbsnap/platform/suite/service_call.h"
#include "jobmgr_internal.h"

#include <unistd.h>

#include <variant>
#include <vector>

using nuvjobmgr::JobInfo;
namespace detail = nuvjobmgr::detail;

JZJobCtrlClient::JZJobCtrlClient(int verbose) : m_verbose(verbose) {}

JZJobCtrlClient::~JZJobCtrlClient() {
    if (m_contextTicket != 0) nuvbase::UnregisterJobContext(m_contextTicket);
}

namespace {

using nuvsuite::CatRow;
using nuvsuite::CatValue;

// True when the registration names this process (a start of 0, recorded
// before start times were kept: by its number).
bool IsThisProcess(int64_t pid, int64_t start) {
    return pid == ::getpid() &&
           (start == 0 || static_cast<unsigned long long>(start) == JzProcess::StartTime(::getpid()));
}

// Why the registration a job's row holds keeps this process from the job:
// "" when the row names no process that could still run it (never
// registered, a number that names no process, a process gone, this process),
// else the cause. A process of another pid namespace cannot be judged here:
// it may still run the job, so it keeps it.
std::string RegisteredElsewhere(int64_t jobId, CatValue const& pid, int64_t start, int64_t pidns) {
    if (!detail::PidOfAProcess(pid)) return std::string();
    int64_t const registered = std::get<int64_t>(pid);
    std::string const job = "job " + std::to_string(jobId);
    JzProcess::OwnerState const state = detail::JudgeRegistration(registered, start, pidns);
    if (state == JzProcess::OwnerState::Unjudged)
        return job + " is registered with process " + std::to_string(registered) +
               " of another pid namespace, which may still run it: a job is run by one process at a time";
    if (state == JzProcess::OwnerState::Gone || IsThisProcess(registered, start)) return std::string();
    return job + " is registered with process " + std::to_string(registered) +
           ", which still runs: a job is run by one process at a time";
}

}  // namespace

// The registration is taken as a check and set: the row's registration is
// read and judged, then replaced only if it is still the one judged (another
// process's registration in between is read and judged again). A job whose
// registered process still runs is never taken from it.
bool JZJobCtrlClient::Init2(long long jobId, char const* server, int flags, int platformType, char const* token,
                            void* /*reserved*/) {
    std::string args = "job=" + std::to_string(jobId) + " server=" + (server ? server : "") +
                       " flags=" + std::to_string(flags) + " platform=" + std::to_string(platformType);
    nuvsuite::CallFault fault;
    if (!nuvsuite::EnterCall("jobmgr", "JZJobCtrlClient::Init2", args, &fault)) {
        m_lastError = fault.text;
        return false;
    }
    nuvsuite::Catalogue& cat = nuvsuite::Catalogue::Instance();
    std::string const at = "job " + std::to_string(jobId) + ": ";
    int64_t const ownPid = ::getpid();
    int64_t const ownStart = static_cast<int64_t>(JzProcess::StartTime(::getpid()));
    int64_t const ownNamespace = static_cast<int64_t>(JzProcess::PidNamespace());
    JobInfo job;
    bool taken = false;
    for (int attempt = 0; attempt < 100 && !taken; ++attempt) {
        if (!detail::CheckJob(jobId, token, true, &job, &m_lastError)) return false;
        std::vector<CatRow> rows;
        CFzError e = cat.Query("SELECT registered_pid, registered_start, registered_pidns FROM jobs WHERE id = ?",
                               {int64_t(jobId)}, &rows);
        if (e.IsError() || rows.empty()) {
            m_lastError = e.IsError() ? e.AsString() : "unknown job " + std::to_string(jobId);
            return false;
        }
        CatRow const& seen = rows[0];
        std::string const refusal = RegisteredElsewhere(jobId, seen[0], nuvsuite::AsInt(seen[1]),
                                                        nuvsuite::AsInt(seen[2]));
        if (!refusal.empty()) {
            m_lastError = refusal;
            return false;
        }
        HoldWhereFaulted("jobmgr", at + "registering");  // a test's hold: the row judged, not yet taken
        e = cat.Transaction([&]() -> CFzError {
            std::vector<CatRow> set;
            CFzError err = cat.Query(
                "UPDATE jobs SET registered_pid = ?, registered_start = ?, registered_pidns = ?, server = ?,"
                " status = CASE WHEN status = 'new' THEN 'running' ELSE status END,"
                " started = CASE WHEN started = 0 THEN ? ELSE started END"
                " WHERE id = ? AND ended = 0 AND registered_pid IS ? AND registered_start IS ?"
                " AND registered_pidns IS ? RETURNING id",
                {ownPid, ownStart, ownNamespace, std::string(server ? server : ""), detail::NowSeconds(),
                 int64_t(jobId), seen[0], seen[1], seen[2]},
                &set);
            taken = !err.IsError() && !set.empty();
            return err;
        });
        if (e.IsError()) {
            m_lastError = e.AsString();
            return false;
        }
    }
    if (!taken) {
        m_lastError = "the registration of job " + std::to_string(jobId) + " kept changing while it was taken";
        return false;
    }
    m_jobId = static_cast<uint64_t>(jobId);
    m_token = job.token;
    m_registered = true;
    if (m_contextTicket != 0) nuvbase::UnregisterJobContext(m_contextTicket);
    m_contextTicket = nuvbase::RegisterJobContext(m_jobId);
    m_lastError.clear();
    HoldWhereFaulted("jobmgr", at + "registered");  // a test's hold: the job registered, nothing else done
    return true;
}

int JZJobCtrlClient::checkQuitFlag() {
    nuvsuite::CallFault fault;
    if (!nuvsuite::EnterCall("jobmgr", "JZJobCtrlClient::checkQuitFlag", "job=" + std::to_string(m_jobId), &fault)) {
        m_lastError = fault.text;
        return 1;
    }
    if (m_jobId == 0) return 0;  // no job: nobody can ask it to stop
    JobInfo job;
    if (!nuvjobmgr::GetJob(static_cast<int64_t>(m_jobId), &job)) {
        m_lastError = "job " + std::to_string(m_jobId) + " is gone";
        return 1;
    }
    return job.quitFlag ? 1 : 0;
}

std::string constructJobToken(long long jobId, unsigned long, unsigned long, unsigned long) {
    nuvjobmgr::JobInfo job;
    if (jobId <= 0 || !nuvjobmgr::GetJob(jobId, &job)) return std::string();
    return job.token;
}
