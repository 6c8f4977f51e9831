// The indexing service's plumbing: journal and fault table, the choice of the
// runs a reader sees, and the reading of entries with their metadata.
#pragma once

#include "pattern.h"
#include "nuvdbsnap/foundation/error.h"
#include "nuvdbsnap/platform/indexing/index_store.h"

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace nuvindexing {
namespace detail {

// Journals the call ("indexing", call, args) and consults the fault table.
// False when the call must fail: *code (never 0) and *text then say how.
bool Enter(char const* call, std::string const& args, int* code = nullptr, std::string* text = nullptr);

// The job a reader of this application sees: the job of its newest good run
// whose job started at or before `to` (0: any; the job's backup time, so a
// window up to the creation of the job's archive files finds it; a job never
// registered has no start and passes) and that
// ended at or after `from` (0: any), passing over a job that did not
// complete (nuvjobmgr::JobMayBeServed). 0 when there is none.
[[nodiscard]] CFzError ChooseJob(uint32_t appId, int64_t from, int64_t to, int64_t* jobId);

// The good runs of a job (and application), oldest first; none for a job
// that did not complete (its runs are no good backup's index).
[[nodiscard]] CFzError GoodRuns(int64_t jobId, uint32_t appId, std::vector<int64_t>* runs);

// The entries the runs hold, as their ends counted them (0 when unknown): at
// most what a read of them answers.
uint64_t EntriesOf(std::vector<int64_t> const& runs);

// What a reader takes of an entry: all of it, or all but its GUIDs (left empty).
enum class EntryColumns { kWhole, kWithoutGuids };

// Entries of these runs that the pattern selects, newest run first for a path
// (only the newest copy of each path is handed on), in path order.
[[nodiscard]] CFzError SelectEntries(std::vector<int64_t> const& runs, PathPattern const& pattern,
                                     std::function<bool(IndexEntry const&)> const& sink,
                                     EntryColumns columns = EntryColumns::kWhole);

// Tells whether an entry is met for the first time in a read of several
// patterns: an entry that several of them select is handed on once. Every
// path a pattern selects begins with the pattern's literal prefix (its
// directory, for a pattern without wildcards): when no pattern's beginning
// begins another's, no entry can be selected twice and no record is kept.
class FirstSight {
public:
    explicit FirstSight(std::vector<PathPattern> const& patterns);
    bool operator()(int64_t entryId) { return !m_overlap || Insert(entryId); }
    // The same for an entry that the pattern of this index selected: only an
    // entry that a later pattern may select too is remembered.
    bool operator()(IndexEntry const& entry, size_t pattern);

private:
    // The ids answered, when patterns overlap: an open-addressed table of the
    // ids themselves, at most half full, each id's place a mix of all its bits
    // (ids a power of two apart do not crowd one slot). kFree marks a free
    // slot; the id kFree itself is kept apart.
    static constexpr int64_t kFree = INT64_MIN;
    bool Insert(int64_t entryId);
    bool Contains(int64_t entryId) const;

    // Where each pattern may select: the paths that begin with `text`, or
    // the path `text` alone.
    struct Reach {
        std::string text;
        bool exact = false;
        bool Holds(std::string const& path) const {
            return exact ? path == text : path.compare(0, text.size(), text) == 0;
        }
    };
    std::vector<Reach> m_reach;

    bool m_overlap = false;
    std::vector<int64_t> m_slots;
    size_t m_count = 0;
    int m_shift = 64;   // 64 - log2 of the slot count
    bool m_freeIdSeen = false;
};

// The generation declared for an application (first when none): 0, or -1
// when the catalogue cannot be read. Not journalled (a step of other calls).
int Generation(unsigned long brannoxId, unsigned long appId, bool* useV2);

// Application type of a run (0 when unknown).
uint32_t RunAppType(int64_t runId);

}  // namespace detail
}  // namespace nuvindexing
