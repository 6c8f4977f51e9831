// What the tests of a freeze's window measure it with: a writer on the volume
// (never the suite's own records) and another process that holds the
// catalogue's write lock.
#pragma once

#include <chrono>
#include <mutex>
#include <string>
#include <thread>

namespace nuvtest {

// A process that writes a small file on the volume every 20 ms (in a mount
// namespace of its own when asked, so that its mount of the volume outlives
// an unmount here) and says so on a pipe after each write; a thread here
// keeps the longest time between two writes. Ends by thawing the volume as
// its writer sees it (a test that failed leaves nothing frozen) and killing it.
class WriterProbe {
public:
    WriterProbe(std::string const& dir, bool ownNamespace);
    ~WriterProbe();
    WriterProbe(WriterProbe const&) = delete;
    WriterProbe& operator=(WriterProbe const&) = delete;

    bool running() const { return m_reader.joinable(); }
    long writes();
    // The longest time between two writes so far, the current wait included.
    double longestGapSeconds();
    // Waits until the writer wrote `more` files more than it had.
    bool WaitForWrites(long more, int seconds);

private:
    using Clock = std::chrono::steady_clock;
    std::string m_dir;
    int m_pid = -1;
    std::thread m_reader;
    std::mutex m_mutex;
    Clock::time_point m_last;
    Clock::duration m_longest{};
    long m_writes = 0;
};

// Another process holds the catalogue's write lock (the sqlite3 shell inside
// BEGIN EXCLUSIVE) from its construction until Unlock() or its end. Needs the
// sqlite3 shell (HaveSqliteShell).
class CatalogueLocker {
public:
    explicit CatalogueLocker(std::string const& catalogue);
    ~CatalogueLocker() { Unlock(); }
    CatalogueLocker(CatalogueLocker const&) = delete;
    CatalogueLocker& operator=(CatalogueLocker const&) = delete;

    bool locked() const { return m_locked; }
    void Unlock();

    static bool HaveSqliteShell();

private:
    int m_pid = -1;
    int m_in = -1;
    bool m_locked = false;
};

}  // namespace nuvtest
