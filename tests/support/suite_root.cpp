/*
 * Sets up and drives the processes that suite tests need. ScopedSuiteRoot saves three environment
 * variables, points them at fresh temporary directories, builds a state root there, and puts
 * everything back on destruction. The fork and exec helpers flush stdio before forking and turn
 * each child's end into one exit code. StartTestAgain rebuilds the current command line so that
 * exactly the current test runs again, and InTestRunAgain tells that child apart. RunProgram
 * collects a program's stdout and stderr through two pipes.
 */
#include "support/suite_root.h"

#include "nuvdbsnap/platform/suite/suite.h"

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <poll.h>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <stdexcept>
#include <sys/wait.h>
#include <unistd.h>

namespace nuvtest {
namespace {

// Returns "" when the variable is unset and reports presence through `had`, so an unset variable
// can be told from one set to empty.
std::string GetEnv(char const* name, bool* had) {
    char const* v = std::getenv(name);
    *had = v != nullptr;
    return v ? v : "";
}

// Puts back the saved value, or unsets the variable if it was absent before the scope began.
void Restore(char const* name, bool had, std::string const& value) {
    if (had) setenv(name, value.c_str(), 1);
    else unsetenv(name);
}

}  // namespace

// The old values are read before any setenv below, so the destructor can restore them.
ScopedSuiteRoot::ScopedSuiteRoot() {
    m_oldRoot = GetEnv("JZ_SUITE_ROOT", &m_hadRoot);
    m_oldReg = GetEnv("JZREG", &m_hadReg);
    std::string tmpl = (std::filesystem::temp_directory_path() / "nuvsuite-test-XXXXXX").string();
    // mkdtemp rewrites the trailing X's in place, so it needs a writable, NUL-terminated copy
    // rather than the string's own buffer.
    std::vector<char> buf(tmpl.begin(), tmpl.end());
    buf.push_back('\0');
    if (mkdtemp(buf.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    m_base = buf.data();
    m_path = m_base + "/root";
    // Where it can, the state root lies on another file system than the test's
    // data (as the suite's state does beside a database): a freeze of a data
    // volume must never reach the suite's own files.
    struct stat tmpSt {}, shmSt {};
    // Different st_dev values mean the temporary directory and /dev/shm sit on different file
    // systems; only then does the root move to /dev/shm.
    if (stat(m_base.c_str(), &tmpSt) == 0 && stat("/dev/shm", &shmSt) == 0 && S_ISDIR(shmSt.st_mode) &&
        tmpSt.st_dev != shmSt.st_dev) {
        char shm[] = "/dev/shm/nuvsuite-root-XXXXXX";
        if (mkdtemp(shm) != nullptr) {
            m_separate = shm;
            m_path = m_separate + "/root";
        }
    }
    // A program of the base home finds its libraries at $ORIGIN/../../lib:
    // beside this root, the build's library folder, so that the copies tests
    // put in the base home run as the build's own (jzsuite init links them).
    (void)symlink((std::string(NUV_OUT_DIR) + "/lib").c_str(),
                  (m_path.substr(0, m_path.find_last_of('/')) + "/lib").c_str());
    // Set only after m_path is final, so the variables name the /dev/shm root when one was made.
    setenv("JZ_SUITE_ROOT", m_path.c_str(), 1);
    setenv("JZREG", (m_path + "/registry").c_str(), 1);
    // The machine-wide locks (a device's freeze) of this test's own: tests run
    // side by side freeze directories of one file system with stand-in tools.
    // A root made inside another's scope is another root of the same machine:
    // it shares the outer one's.
    m_oldMachineLocks = GetEnv("NUV_MACHINE_LOCK_DIR", &m_hadMachineLocks);
    // An outer scope's lock directory is kept as is; the destructor restores it unchanged.
    if (!m_hadMachineLocks) setenv("NUV_MACHINE_LOCK_DIR", (m_base + "/machine-locks").c_str(), 1);
    // Made as `jzsuite init` makes it: no command and no agent works in a path
    // that holds no state root.
    CFzError const e = nuvsuite::MakeStateRoot(nullptr);
    if (e.IsError()) throw std::runtime_error("cannot make the state root " + m_path + ": " + e.AsString());
}

// Errors from remove_all land in `ec` and are ignored, so the destructor never throws.
ScopedSuiteRoot::~ScopedSuiteRoot() {
    Restore("JZ_SUITE_ROOT", m_hadRoot, m_oldRoot);
    Restore("JZREG", m_hadReg, m_oldReg);
    Restore("NUV_MACHINE_LOCK_DIR", m_hadMachineLocks, m_oldMachineLocks);
    std::error_code ec;
    std::filesystem::remove_all(m_base, ec);
    if (!m_separate.empty()) std::filesystem::remove_all(m_separate, ec);
}

PipeSignal::PipeSignal() {
    if (pipe(m_fds) != 0) throw std::runtime_error("pipe failed");
}

PipeSignal::~PipeSignal() {
    CloseRead();
    CloseWrite();
}

// Retries only when interrupted by a signal; any other write error drops the byte without notice.
void PipeSignal::Send(char byte) {
    while (write(m_fds[1], &byte, 1) < 0 && errno == EINTR) {
    }
}

// read returns 0 only when every write end is closed, so each process must close its unused write
// end or Wait blocks instead of returning false.
bool PipeSignal::Wait() {
    char byte = 0;
    ssize_t n;
    while ((n = read(m_fds[0], &byte, 1)) < 0 && errno == EINTR) {
    }
    return n == 1;
}

// Setting -1 makes a second call, or the destructor, skip the close.
void PipeSignal::CloseRead() {
    if (m_fds[0] >= 0) close(m_fds[0]);
    m_fds[0] = -1;
}

void PipeSignal::CloseWrite() {
    if (m_fds[1] >= 0) close(m_fds[1]);
    m_fds[1] = -1;
}

// Flushing first keeps buffered output from being written twice, once by each process. A body that
// throws exits with 98. _exit skips atexit handlers and static destructors in the child. A failed
// fork returns -1.
int StartChild(std::function<int()> const& body) {
    fflush(stdout);
    fflush(stderr);
    pid_t pid = fork();
    if (pid == 0) {
        int code = 99;
        try {
            code = body();
        } catch (...) {
            code = 98;
        }
        _exit(code);
    }
    return pid;
}

// A child killed by SIGKILL (9) yields 128 + 9 = 137. A failing waitpid other than EINTR yields
// -1.
int WaitChild(int pid) {
    int status = 0;
    while (waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) return -1;
    }
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
    return -1;
}

// A failed fork passes its -1 straight through. WNOWAIT leaves the child waitable, so WaitChild
// can still reap it later.
int StartZombie() {
    int const pid = StartChild([] { return 0; });
    if (pid <= 0) return pid;
    siginfo_t info{};
    // Waits for the exit without reaping it: the child stays a zombie.
    while (waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) < 0)
        if (errno != EINTR) return -1;
    return pid;
}

// /proc/self/io holds "key: value" lines, read as word pairs until the "syscw:" key.
long long WriteCalls() {
    std::ifstream in("/proc/self/io");
    std::string key;
    long long value = 0;
    while (in >> key >> value)
        if (key == "syscw:") return value;
    return -1;
}

namespace {

// Gives "Suite.Name", or an empty string outside a running test.
std::string CurrentTestName() {
    auto const* info = ::testing::UnitTest::GetInstance()->current_test_info();
    return info != nullptr ? std::string(info->test_suite_name()) + "." + info->name() : std::string();
}

}  // namespace

int RunTestAgain(std::vector<std::pair<std::string, std::string>> const& environment) {
    int const pid = StartTestAgain(environment);
    return pid < 0 ? -1 : WaitChild(pid);
}

// /proc/self/cmdline ends each argument with NUL, so the loop stores a word at each NUL, including
// the last one. Filter, shuffle and repeat flags are dropped so the child runs only this test,
// once.
int StartTestAgain(std::vector<std::pair<std::string, std::string>> const& environment,
                   std::vector<std::string> const& wrapper) {
    std::ifstream in("/proc/self/cmdline", std::ios::binary);
    std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<std::string> words;
    std::string word;
    for (char c : all) {
        if (c != '\0') {
            word += c;
            continue;
        }
        // The child runs this one test, in order.
        if (word.rfind("--gtest_filter=", 0) != 0 && word.rfind("--gtest_shuffle", 0) != 0 &&
            word.rfind("--gtest_repeat=", 0) != 0)
            words.push_back(word);
        word.clear();
    }
    std::string const name = CurrentTestName();
    words.push_back("--gtest_filter=" + name);
    std::string program = "/proc/self/exe";
    if (!wrapper.empty()) {
        std::error_code error;
        // The wrapper execs its own arguments, so the test program must be named by its resolved
        // path; /proc/self/exe would mean the wrapper there. execv does not search PATH, so
        // wrapper[0] must be a path.
        std::string const self = std::filesystem::read_symlink("/proc/self/exe", error).string();
        if (error || words.empty()) return -1;
        words[0] = self;
        words.insert(words.begin(), wrapper.begin(), wrapper.end());
        program = wrapper[0];
    }
    // Flushes every open output stream, so nothing buffered is written twice.
    fflush(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
        std::vector<char*> argv;
        for (auto& w : words) argv.push_back(&w[0]);
        argv.push_back(nullptr);
        // The variables are set only in the child, before exec, so this process's environment is
        // unchanged.
        for (auto const& [key, value] : environment) setenv(key.c_str(), value.c_str(), 1);
        setenv("NUV_TEST_AGAIN", name.c_str(), 1);
        execv(program.c_str(), argv.data());
        // 127 reports that exec failed.
        _exit(127);
    }
    return pid < 0 ? -1 : pid;
}

// Matches only when the variable names this very test, so other tests in the child see false.
bool InTestRunAgain() {
    char const* again = std::getenv("NUV_TEST_AGAIN");
    return again != nullptr && CurrentTestName() == again;
}

// The "sh" after the script becomes $0, so `words` arrive as $1, $2 and so on.
ProgramResult RunAsNobody(std::string const& script, std::vector<std::string> const& words) {
    std::vector<std::string> args = {"--reuid=nobody", "--regid=nogroup", "--clear-groups", "--", "sh", "-c", script,
                                     "sh"};
    args.insert(args.end(), words.begin(), words.end());
    return RunProgram("/usr/bin/setpriv", args);
}

// If a pipe cannot be made, the result has exit code -1 and empty output.
ProgramResult RunProgram(std::string const& path, std::vector<std::string> const& args) {
    ProgramResult result;
    int out[2];
    int err[2];
    if (pipe(out) != 0 || pipe(err) != 0) return result;
    fflush(stdout);
    fflush(stderr);
    pid_t pid = fork();
    if (pid == 0) {
        int devnull = open("/dev/null", O_RDONLY);
        dup2(devnull, 0);
        dup2(out[1], 1);
        dup2(err[1], 2);
        close(out[0]);
        close(err[0]);
        std::vector<char*> argv;
        argv.push_back(const_cast<char*>(path.c_str()));
        for (auto const& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        execv(path.c_str(), argv.data());
        _exit(127);
    }
    // The parent closes its write ends, so each read end reaches end of file once the child and
    // its descendants close theirs.
    close(out[1]);
    close(err[1]);
    // Polling both pipes keeps a child blocked on a full stderr pipe from stalling while the
    // parent waits on stdout.
    struct pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
    std::string* sinks[2] = {&result.out, &result.err};
    int open = 2;
    while (open > 0) {
        if (poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            break;
        }
        for (int i = 0; i < 2; ++i) {
            // POLLHUP and POLLERR also lead to a read, which then returns 0 or an error and closes
            // that pipe.
            if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
            char buf[4096];
            ssize_t n = read(fds[i].fd, buf, sizeof buf);
            if (n > 0) {
                sinks[i]->append(buf, static_cast<size_t>(n));
            } else if (n == 0 || errno != EINTR) {
                close(fds[i].fd);
                fds[i].fd = -1;
                --open;
            }
        }
    }
    // Reaping happens only after both pipes are closed, or after poll fails.
    result.exitCode = WaitChild(pid);
    return result;
}

}  // namespace nuvtest

namespace nuvtest {

void LinkSelfIntoBaseHome(std::string const& name) {
    char self[4096];
    // readlink writes no terminating NUL, hence one byte kept free and the explicit terminator.
    ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    ASSERT_GT(n, 0);
    self[n] = '\0';
    std::string const home = nuvsuite::StatePath("basehome");
    (void)mkdir(home.c_str(), 0755);
    std::string const link = home + "/" + name;
    ASSERT_EQ(symlink(self, link.c_str()), 0) << link << ": " << strerror(errno);
}

// Reads argv[0] up to its first NUL. For example, "/x/bin/peer" gives "peer".
std::string OwnProgramName() {
    std::ifstream in("/proc/self/cmdline");
    std::string argv0;
    std::getline(in, argv0, '\0');
    size_t slash = argv0.rfind('/');
    return slash == std::string::npos ? argv0 : argv0.substr(slash + 1);
}

// Prepends "declare". A non-zero exit fails the test and shows the command's stderr.
void DeclareRow(std::vector<std::string> words) {
    words.insert(words.begin(), "declare");
    ProgramResult r = RunProgram(std::string(NUV_OUT_DIR) + "/bin/jzsuite", words);
    ASSERT_EQ(0, r.exitCode) << r.err;
}

}  // namespace nuvtest
