// The counts file of a restore job: what its batches restored, added up
// across processes.
#include "copy_parts.h"

namespace nuvrestorefiles {

std::string CountsFilePath(uint64_t jobId, int brannoxId) {
    return JobResultsDirectory(jobId, brannoxId) + "/PartialRestore.txt";
}

namespace {

std::mutex& CountsMutex() {
    static std::mutex m;
    return m;
}

// Holds the job's counts lock in this process and across processes.
class CountsLock {
public:
    explicit CountsLock(uint64_t jobId)
        : m_guard(CountsMutex()), m_named("rstcounts_" + std::to_string(jobId)) {
        m_locked = m_named.lock() != 0;
    }
    bool locked() const { return m_locked; }

private:
    std::lock_guard<std::mutex> m_guard;
    JzNamedMutex m_named;
    bool m_locked = false;
};

bool ReadCounts(std::string const& path, long long& bytes, long long& compBytes, int& files) {
    bytes = compBytes = 0;
    files = 0;
    FILE* f = std::fopen(path.c_str(), "r");
    if (f == nullptr) return false;
    // Fields fscanf does not match stay at the 0 set above, so a short file still counts as read.
    if (std::fscanf(f, "%lld %lld %d", &bytes, &compBytes, &files) < 3) { /* the rest stays 0 */ }
    std::fclose(f);
    return true;
}

}  // namespace

int AddToCountsFile(uint64_t jobId, int brannoxId, long long bytes, long long compBytes, int files) {
    // Holds the in-process mutex and the job's named lock for the whole read-add-write, so
    // concurrent adders in any process never lose each other's counts.
    CountsLock lock(jobId);
    if (!lock.locked()) return -1;
    std::string dir;
    if (MakeJobResultsDirectory(jobId, &dir, brannoxId).IsError()) return -1;
    std::string const path = CountsFilePath(jobId, brannoxId);
    long long b = 0, c = 0;
    int n = 0;
    (void)ReadCounts(path, b, c, n);
    std::string text = std::to_string(b + bytes) + " " + std::to_string(c + compBytes) + " " +
                       std::to_string(n + files) + "\n";
    return FXFile::WriteWhole(path, text, 0600).IsError() ? -1 : 0;
}

int TakeCountsFile(uint64_t jobId, int brannoxId, long long& bytes, long long& compBytes, int& files) {
    CountsLock lock(jobId);
    if (!lock.locked()) return -1;
    std::string const path = CountsFilePath(jobId, brannoxId);
    // Only a missing file returns 1 (nothing to take); any other open failure returns -1.
    if (!ReadCounts(path, bytes, compBytes, files)) return errno == ENOENT ? 1 : -1;
    // Removed under the lock, so the counts are taken once and a later add starts again from zero.
    return unlink_utf(path.c_str()) == 0 ? 0 : -1;
}

}  // namespace nuvrestorefiles
