// The job context of a process: JZ_JOB_ID, else the latest job that a
// job-control client of the process registered with.
#include "nuvdbsnap/platform/base/job_context.h"

#include <cstdlib>
#include <mutex>
#include <utility>
#include <vector>

namespace nuvbase {
namespace {

// The jobs that job-control clients of this process registered with, in the
// order they did, each with its ticket; never destroyed (lines may come late
// at exit).
struct RegisteredJobs {
    std::mutex mutex;
    uint64_t lastTicket = 0;
    std::vector<std::pair<uint64_t, uint64_t>> jobs;   // (ticket, job)
};

RegisteredJobs& Registered() {
    static RegisteredJobs* registered = new RegisteredJobs();
    return *registered;
}

}  // namespace

uint64_t RegisterJobContext(uint64_t jobId) {
    RegisteredJobs& r = Registered();
    std::lock_guard<std::mutex> lock(r.mutex);
    r.jobs.emplace_back(++r.lastTicket, jobId);
    return r.lastTicket;
}

void UnregisterJobContext(uint64_t ticket) {
    RegisteredJobs& r = Registered();
    std::lock_guard<std::mutex> lock(r.mutex);
    for (auto it = r.jobs.begin(); it != r.jobs.end(); ++it)
        if (it->first == ticket) {
            r.jobs.erase(it);
            return;
        }
}

uint64_t RegisteredJobId() {
    RegisteredJobs& r = Registered();
    std::lock_guard<std::mutex> lock(r.mutex);
    return r.jobs.empty() ? 0 : r.jobs.back().second;
}

uint64_t ProcessJobId() {
    char const* v = getenv("JZ_JOB_ID");
    if (v == nullptr || *v == '\0') return RegisteredJobId();
    char* end = nullptr;
    unsigned long long id = strtoull(v, &end, 10);
    return (end && *end == '\0') ? static_cast<uint64_t>(id) : 0;
}

}  // namespace nuvbase
