/*
 * Measures a freeze's window from outside it. WriterProbe forks a writer that touches a file every
 * 20 ms and reports each write over a pipe to a reader thread, which records the longest gap.
 * CatalogueLocker runs the sqlite3 shell inside an exclusive transaction, so another process holds
 * the catalogue's write lock until its input is closed.
 */
#include "support/frozen_window.h"

#include "support/suite_root.h"
#include "support/xfs_loop.h"

#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

namespace nuvtest {

WriterProbe::WriterProbe(std::string const& dir, bool ownNamespace) : m_dir(dir) {
    int fds[2];
    // Without a pipe no reader thread starts, so running() is false and the destructor does
    // nothing.
    if (pipe(fds) != 0) return;
    PipeSignal ready;
    m_pid = StartChild([&]() -> int {
        close(fds[0]);
        // The private recursive remount keeps this child's mounts from propagating back, so the
        // writer's view of the volume outlives an unmount in the parent.
        if (ownNamespace &&
            (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0))
            return 2;
        ready.Send();
        for (unsigned i = 0;; ++i) {
            // Cycles through 32 names, so the directory never holds more than 32 probe files.
            std::string const path = dir + "/probe-" + std::to_string(i % 32);
            int const fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            if (fd < 0 || write(fd, "x", 1) != 1) return 3;
            close(fd);
            if (write(fds[1], "w", 1) != 1) return 4;
            usleep(20000);
        }
    });
    // Closing the parent's write end lets the reader's read return 0 once the child dies.
    close(fds[1]);
    ready.CloseWrite();
    if (m_pid <= 0 || !ready.Wait()) {
        close(fds[0]);
        return;
    }
    // Gaps are measured from here, so a writer that never writes still shows a growing gap.
    m_last = Clock::now();
    m_reader = std::thread([this, fd = fds[0]] {
        char byte;
        while (read(fd, &byte, 1) == 1) {
            std::lock_guard<std::mutex> lock(m_mutex);
            auto const now = Clock::now();
            m_longest = std::max(m_longest, now - m_last);
            m_last = now;
            ++m_writes;
        }
        close(fd);
    });
}

WriterProbe::~WriterProbe() {
    // Thaws through the child's /proc root, which reaches the volume even when the writer is in a
    // mount namespace of its own, before the kill.
    if (m_pid <= 0) return;
    (void)ThawIfFrozen("/proc/" + std::to_string(m_pid) + "/root" + m_dir);
    kill(m_pid, SIGKILL);
    (void)WaitChild(m_pid);
    // Joins only after the kill: the child's death closes the pipe and ends the reader's loop.
    if (m_reader.joinable()) m_reader.join();
}

long WriterProbe::writes() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_writes;
}

double WriterProbe::longestGapSeconds() {
    std::lock_guard<std::mutex> lock(m_mutex);
    // Counts the wait since the last write too, so a writer stuck in a freeze shows a long gap
    // before its next write lands.
    return std::chrono::duration<double>(std::max(m_longest, Clock::now() - m_last)).count();
}

bool WriterProbe::WaitForWrites(long more, int seconds) {
    long const from = writes();
    // Polls every 10 ms, so seconds * 100 rounds cover the timeout; for example, 3 seconds gives
    // 300 polls.
    for (int i = 0; i < seconds * 100; ++i) {
        if (writes() >= from + more) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

CatalogueLocker::CatalogueLocker(std::string const& catalogue) {
    int in[2], out[2];
    if (pipe2(in, O_CLOEXEC) != 0) return;
    if (pipe2(out, O_CLOEXEC) != 0) {
        close(in[0]), close(in[1]);
        return;
    }
    m_pid = fork();
    if (m_pid == 0) {
        // dup2 gives the shell plain stdin and stdout; the O_CLOEXEC originals are closed at exec.
        dup2(in[0], 0);
        dup2(out[1], 1);
        close(in[0]), close(in[1]), close(out[0]), close(out[1]);
        execlp("sqlite3", "sqlite3", catalogue.c_str(), static_cast<char*>(nullptr));
        _exit(127);
    }
    close(in[0]);
    close(out[1]);
    m_in = in[1];
    // The shell prints the SELECT's result only after BEGIN EXCLUSIVE has the lock, so reading
    // "locked" shows the lock is held.
    std::string const begin = "BEGIN EXCLUSIVE;\nSELECT 'locked';\n";
    if (write(m_in, begin.data(), begin.size()) != static_cast<ssize_t>(begin.size())) return;
    std::string said;
    char c;
    while (said.find("locked\n") == std::string::npos && read(out[0], &c, 1) == 1) said += c;
    close(out[0]);
    m_locked = said.find("locked\n") != std::string::npos;
}

void CatalogueLocker::Unlock() {
    if (m_in >= 0) close(m_in);  // end of input: the shell rolls back and exits
    m_in = -1;
    // Reaps the shell once it has rolled back; both fields reset, so the destructor's second call
    // does nothing.
    if (m_pid > 0) waitpid(m_pid, nullptr, 0);
    m_pid = -1;
}

// system() returns 0 only when `command -v` found sqlite3 on the PATH.
bool CatalogueLocker::HaveSqliteShell() { return system("command -v sqlite3 >/dev/null 2>&1") == 0; }

}  // namespace nuvtest
