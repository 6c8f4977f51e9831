// Shared pieces of the job manager's units.
#pragma once

#include "nuvdbsnap/platform/base/process.h"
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
// The registered process (a pid of which PidOfAProcess holds) by the one rule
// of liveness, JzProcess::Judge: Unjudged for one of another pid namespace,
// Gone when it does not run or its number names another process now (a start
// of 0, before start times were kept: the number alone decides).
JzProcess::OwnerState JudgeRegistration(int64_t pid, int64_t start, int64_t pidns);

}  // namespace detail
}  // namespace nuvjobmgr
