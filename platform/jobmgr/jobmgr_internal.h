// Shared pieces of the job manager's units.
#pragma once

#include "nuvdbsnap/platform/jobmgr/jobstore.h"
#include "nuvdbsnap/platform/suite/catalogue.h"

#include <cstdint>
#include <string>

namespace nuvjobmgr {
namespace detail {

int64_t NowSeconds();

// The job's row for a client that must act on it: false with *error set when
// the job is 0, unknown, or (with mustBeOpen) already ended, or when `token`
// is non-empty and not the job's token.
bool CheckJob(int64_t jobId, char const* token, bool mustBeOpen, JobInfo* job, std::string* error);

// How a job's registration (its registered_pid, registered_start and
// registered_pidns as the row holds them) is judged, by the sweep of gone
// processes and by a registration that would take the job over.
// A registered pid that can name a process: a whole number 1..INT_MAX. A row
// written otherwise (-1, 0, a text) names none that anybody could ever judge.
bool PidOfAProcess(nuvsuite::CatValue const& v);
// The row's pid was given in the namespace `ns` (0: not recorded, rows of
// registrations before namespaces were kept: taken as this one's).
bool OfThisNamespace(int64_t ns, unsigned long long own);
// The process registered as (pid, start) is gone: it does not run, or its
// number now names another process (another start time).
bool ProcessGone(int64_t pid, int64_t start);

}  // namespace detail
}  // namespace nuvjobmgr
