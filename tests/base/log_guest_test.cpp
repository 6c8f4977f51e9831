// The logger as a guest in its host's process: a line is in the file when the
// call that logs it returns (a kill a moment later loses none), the host's
// threads and signal dispositions stay as they were, a child forked while
// another thread holds the logger's lock logs on; and the batch scope of a
// road that logs a line per file.
#include "nuvdbsnap/platform/base/log.h"
#include "support/suite_root.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <map>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

std::string OnDisk(std::string const& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

size_t Count(std::string const& text, std::string const& what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) ++n;
    return n;
}


// The threads of this process.
size_t Threads() {
    size_t n = 0;
    if (DIR* dir = opendir("/proc/self/task")) {
        while (dirent* e = readdir(dir))
            if (e->d_name[0] != '.') ++n;
        closedir(dir);
    }
    return n;
}

// What each signal does in this process, in a form that compares.
std::map<int, std::string> Dispositions() {
    std::map<int, std::string> out;
    for (int s = 1; s < NSIG; ++s) {
        struct sigaction sa;
        memset(&sa, 0, sizeof sa);
        if (sigaction(s, nullptr, &sa) != 0) continue;
        void* handler = (sa.sa_flags & SA_SIGINFO) ? reinterpret_cast<void*>(sa.sa_sigaction)
                                                   : reinterpret_cast<void*>(sa.sa_handler);
        out[s] = std::to_string(reinterpret_cast<uintptr_t>(handler)) + "/" + std::to_string(sa.sa_flags);
    }
    return out;
}

// Waits up to `seconds` for a child; its exit code, or -1 (the child killed) when it did not end.
int WaitChildFor(int pid, int seconds) {
    auto const until = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (std::chrono::steady_clock::now() < until) {
        int status = 0;
        pid_t const done = waitpid(pid, &status, WNOHANG);
        if (done == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        if (done < 0 && errno != EINTR) return -2;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    kill(pid, SIGKILL);
    (void)nuvtest::WaitChild(pid);
    return -1;
}

class LogGuestTest : public nuvtest::SuiteTest {
protected:
    void SetUp() override {
        // A test run again in a new process writes to the file of the first run.
        char const* given = std::getenv("NUV_TEST_LOG");
        m_file = given ? std::string(given) : m_root.base() + "/guest.log";
        setenv("JZ_LOG_FILE", m_file.c_str(), 1);
        g_ptrLogWriter->setLevel(1);
    }
    void TearDown() override { unsetenv("JZ_LOG_FILE"); }
    std::string m_file;
};

// Run in a process of its own, so that its lines are the process's first:
// logging (plain lines, errors, a batch, another file, a child) leaves the
// host with the threads and signal dispositions it had.
TEST_F(LogGuestTest, TheHostsThreadsAndSignalDispositionsAreAsTheyWere) {
    if (!nuvtest::InTestRunAgain()) {
        EXPECT_EQ(0, nuvtest::RunTestAgain({{"NUV_TEST_LOG", m_file}}));
        std::string const text = OnDisk(m_file);
        EXPECT_EQ(1u, Count(text, "] first line\n")) << text;
        EXPECT_EQ(1u, Count(text, "] child line\n")) << text;
        return;
    }
    size_t const threads = Threads();
    std::map<int, std::string> const dispositions = Dispositions();
    ASSERT_GE(threads, 1u);
    ASSERT_FALSE(dispositions.empty());

    EvDebug::Debug(nullptr, "guest", "first line");
    for (int i = 0; i < 100; ++i) EvDebug::Debug(nullptr, "guest", "line %d", i);
    EvDebug::Error(nullptr, "guest", "an error");
    {
        JzLogBatch batch;
        for (int i = 0; i < 100; ++i) g_ptrLogWriter->Write(1, "guest", 0, "batched %d", i);
    }
    setenv("JZ_LOG_FILE", (m_file + ".other").c_str(), 1);
    EvDebug::Debug(nullptr, "guest", "to another file");
    setenv("JZ_LOG_FILE", m_file.c_str(), 1);
    int const child = nuvtest::StartChild([] {
        EvDebug::Debug(nullptr, "guest", "child line");
        return 0;
    });
    EXPECT_EQ(0, nuvtest::WaitChild(child));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));   // a thread started would be there by now

    EXPECT_EQ(threads, Threads()) << "the logger started a thread";
    std::map<int, std::string> const after = Dispositions();
    for (auto const& [signal, was] : dispositions)
        EXPECT_EQ(was, after.at(signal)) << "the disposition of signal " << signal << " (" << strsignal(signal)
                                         << ") changed";
}

// A child logs its lines, tells the parent, and is killed with SIGKILL: every
// line it logged is in the file, whole and once.
TEST_F(LogGuestTest, EveryLineLoggedBeforeAKillIsInTheFile) {
    struct Case {
        char const* name;
        int lines;
        int threads;
        bool batched;   // the lines logged in a batch scope that ended before the signal
    } const cases[] = {
        {"one", 1, 1, false},       {"hundred", 100, 1, false}, {"many", 5000, 1, false},
        {"threads", 4000, 4, false}, {"batch", 3000, 1, true},
    };
    for (Case const& c : cases) {
        nuvtest::PipeSignal logged;
        int const child = nuvtest::StartChild([&] {
            logged.CloseRead();
            auto logLines = [&c](int from, int to) {
                for (int i = from; i < to; ++i) EvDebug::Debug(nullptr, "kill", "%s line %d", c.name, i);
            };
            if (c.batched) {
                JzLogBatch batch;
                logLines(0, c.lines);
            } else {
                std::vector<std::thread> threads;
                int const each = c.lines / c.threads;
                for (int t = 0; t < c.threads; ++t) threads.emplace_back(logLines, t * each, (t + 1) * each);
                for (auto& t : threads) t.join();
            }
            logged.Send();
            for (;;) pause();
            return 0;
        });
        ASSERT_GT(child, 0);
        logged.CloseWrite();
        bool const told = logged.Wait();
        kill(child, SIGKILL);
        EXPECT_EQ(128 + SIGKILL, nuvtest::WaitChild(child)) << c.name;
        ASSERT_TRUE(told) << c.name << ": the child ended before it logged its lines";

        std::string const text = OnDisk(m_file);
        std::string const prefix = std::string("] ") + c.name + " line ";
        EXPECT_EQ(static_cast<size_t>(c.lines), Count(text, prefix)) << c.name;
        for (int i = 0; i < c.lines; ++i) {
            std::string const line = prefix + std::to_string(i) + "\n";
            if (Count(text, line) != 1) {
                ADD_FAILURE() << c.name << ": [" << line.substr(0, line.size() - 1) << "] found "
                              << Count(text, line) << " times";
                break;
            }
        }
    }
}

// A thread holds the logger's lock (its file is a FIFO nobody reads yet, so
// its open waits) while the process forks: the child logs all the same.
TEST_F(LogGuestTest, AChildForkedWhileAnotherThreadHoldsTheLoggersLockLogs) {
    std::string const fifo = m_root.base() + "/stuck.fifo";
    ASSERT_EQ(0, mkfifo(fifo.c_str(), 0600));
    setenv("JZ_LOG_FILE", fifo.c_str(), 1);
    std::thread stuck([] { EvDebug::Debug(nullptr, "guest", "to the fifo"); });
    // Until the thread waits in its open: the FIFO has a writer then.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));

    std::string const file = m_file;
    int const child = nuvtest::StartChild([&file] {
        setenv("JZ_LOG_FILE", file.c_str(), 1);
        EvDebug::Debug(nullptr, "guest", "line of a child");
        return 0;
    });
    int const code = WaitChildFor(child, 20);

    int const reader = open(fifo.c_str(), O_RDONLY);   // lets the thread go on
    stuck.join();
    setenv("JZ_LOG_FILE", m_file.c_str(), 1);
    EvDebug::Debug(nullptr, "guest", "the fifo closed");   // the logger lets go of the FIFO
    std::string got;
    char buffer[512];
    for (ssize_t n; reader >= 0 && (n = read(reader, buffer, sizeof buffer)) > 0;) got.append(buffer, n);
    if (reader >= 0) close(reader);

    EXPECT_EQ(0, code) << "-1: the child waited for a lock the parent's thread held";
    EXPECT_EQ(1u, Count(OnDisk(m_file), "] line of a child\n"));
    EXPECT_EQ(1u, Count(got, "] to the fifo\n"));
}

class LogBatchTest : public LogGuestTest {};

// Lines logged in a batch scope reach the file at its end (or 64 KiB at a
// time), in the order they were logged (a scope inside it adds nothing of its
// own), in a few writes; outside one every line is written at once.
TEST_F(LogBatchTest, LinesWaitForTheEndOfTheScopeAndGoOutInAFewWrites) {
    EvDebug::Error(nullptr, "batch", "the file is open");
    long long const before = nuvtest::WriteCalls();
    ASSERT_GE(before, 0);
    {
        JzLogBatch batch;
        // About 35 KiB: less than one write's worth.
        for (int i = 0; i < 500; ++i) g_ptrLogWriter->Write(1, "batch", 0, "line %d of a file", i);
        EXPECT_EQ(0u, Count(OnDisk(m_file), " of a file\n")) << "written before the end of the scope";
        {
            JzLogBatch inner;
            EvDebug::Debug(nullptr, "batch", "inner line");
        }
        EXPECT_EQ(0u, Count(OnDisk(m_file), "] inner line\n")) << "a scope inside another writes on its own";
        // Past 64 KiB a write goes out, of whole lines.
        for (int i = 500; i < 2000; ++i) g_ptrLogWriter->Write(1, "batch", 0, "line %d of a file", i);
        std::string const text = OnDisk(m_file);
        EXPECT_LT(0u, Count(text, " of a file\n"));
        EXPECT_GT(2000u, Count(text, " of a file\n"));
        EXPECT_EQ('\n', text.back());
    }
    EXPECT_LE(nuvtest::WriteCalls() - before, 10) << "two thousand short lines in a few writes";
    std::string const text = OnDisk(m_file);
    size_t last = 0;
    for (int i = 0; i < 2000; ++i) {
        size_t const at = text.find("] line " + std::to_string(i) + " of a file\n");
        ASSERT_NE(std::string::npos, at) << i;
        ASSERT_GE(at, last) << i;
        last = at;
        if (i == 499) {   // the inner scope's line comes where it was logged
            size_t const inner = text.find("] inner line\n");
            ASSERT_NE(std::string::npos, inner);
            ASSERT_GT(inner, last);
            last = inner;
        }
    }

    EvDebug::Debug(nullptr, "batch", "outside a scope");
    EXPECT_EQ(1u, Count(OnDisk(m_file), "] outside a scope\n")) << "a line outside a scope waits for nothing";
}

// An error line in a scope writes what was gathered, then itself, at once;
// another thread's lines are not the scope's.
TEST_F(LogBatchTest, AnErrorLineAndOtherThreadsLinesGoOutAtOnce) {
    JzLogBatch batch;
    EvDebug::Debug(nullptr, "batch", "gathered first");
    std::thread([] { EvDebug::Debug(nullptr, "batch", "of another thread"); }).join();
    EXPECT_EQ(1u, Count(OnDisk(m_file), "] of another thread\n"));
    EvDebug::Error(nullptr, "batch", "an error");
    std::string const text = OnDisk(m_file);
    ASSERT_EQ(1u, Count(text, "] gathered first\n"));
    ASSERT_EQ(1u, Count(text, "] an error\n"));
    EXPECT_LT(text.find("] gathered first\n"), text.find("] an error\n"));
}

// A child forked inside a scope by the scope's thread writes none of the
// scope's gathered lines: neither its parent's nor those it logs there itself
// (they carry its parent's process id); its error line goes out at once under
// its own id. The parent's lines go out once, at the scope's end.
TEST_F(LogBatchTest, AChildForkedInsideWritesNoneOfTheScopesLines) {
    {
        JzLogBatch batch;
        EvDebug::Debug(nullptr, "batch", "parent before fork");
        int const child = nuvtest::StartChild([] {
            EvDebug::Debug(nullptr, "batch", "child line");
            EvDebug::Error(nullptr, "batch", "child error");
            std::string const text = OnDisk(std::getenv("JZ_LOG_FILE"));
            size_t const error = text.find("] child error\n");
            if (error == std::string::npos || Count(text, "] child error\n") != 1) return 1;
            size_t const start = text.rfind('\n', error);
            std::string const line = text.substr(start == std::string::npos ? 0 : start + 1, error - start);
            return line.find(" " + std::to_string(getpid()) + " ") != std::string::npos ? 0 : 2;
        });
        EXPECT_EQ(0, nuvtest::WaitChild(child)) << "the child's error line waited (1), or carried another id (2)";
        EvDebug::Debug(nullptr, "batch", "parent after fork");
    }
    std::string const text = OnDisk(m_file);
    for (char const* line : {"] parent before fork\n", "] parent after fork\n", "] child error\n"})
        EXPECT_EQ(1u, Count(text, line)) << line << text;
    EXPECT_EQ(0u, Count(text, "] child line\n")) << text;
}

// Processes that write one file at once, each in a scope whose lines fill
// many writes, never split a line.
TEST_F(LogBatchTest, ProcessesWritingOneFileKeepLinesWhole) {
    std::string const payload(3000, 'p');
    if (nuvtest::InTestRunAgain()) {
        std::string const me = std::getenv("NUV_TEST_WRITER");
        JzLogBatch batch;
        for (int i = 0; i < 400; ++i) EvDebug::Debug(nullptr, "whole", "%s-%d %s", me.c_str(), i, payload.c_str());
        return;
    }
    std::vector<std::thread> runs;
    int codes[3] = {-1, -1, -1};
    for (int w = 0; w < 3; ++w)
        runs.emplace_back([&, w] {
            codes[w] = nuvtest::RunTestAgain({{"NUV_TEST_WRITER", "w" + std::to_string(w)}, {"NUV_TEST_LOG", m_file}});
        });
    for (auto& r : runs) r.join();
    for (int code : codes) EXPECT_EQ(0, code);
    std::map<std::string, int> seen;
    std::ifstream in(m_file);
    std::string line;
    while (std::getline(in, line)) {
        size_t const tag = line.find(" [whole] ");
        if (tag == std::string::npos) continue;
        std::string const text = line.substr(tag + 9);
        size_t const blank = text.find(' ');
        ASSERT_NE(std::string::npos, blank) << line.substr(0, 120);
        EXPECT_EQ(payload, text.substr(blank + 1)) << line.substr(0, 120);
        ++seen[text.substr(0, blank)];
    }
    EXPECT_EQ(1200u, seen.size());
    for (auto const& s : seen) EXPECT_EQ(1, s.second) << s.first;
}

}  // namespace
