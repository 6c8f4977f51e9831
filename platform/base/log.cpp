// The logger: one line per call, written whole with one write(2) on a file
// opened with O_APPEND, so lines of threads and processes never interleave,
// and a line is in the file when the call that logs it returns (a process
// killed a moment later loses none).
//
// Line: "<yyyy-mm-dd hh:mm:ss.mmm> <pid> <thread id> <job id> <level> [<tag>] <text>"
// followed by a line feed (the text is written verbatim; a line feed is added
// only when the text does not end with one).
// File: $JZ_LOG_FILE, else StatePath("logs") + "/nuvdbsnap.log"; resolved at the
// first line and again whenever JZ_LOG_FILE or JZ_SUITE_ROOT changes. A line that
// cannot be written (no file, a failed write) is dropped; the first such failure
// of each file goes to stderr.
// Level: setLevel's, else EventManager / nDebugLevel of the focus instance
// (read once, at the first question), else 1.
//
// The logger is a guest in its host's process: it starts no thread and
// installs no signal, exit or fork handler. A child of fork() is told apart by
// its process id at its first line: it leaves its parent's file state behind
// (another thread may have held its lock when the process forked) and opens
// the file again. The id is asked of the kernel for every line written at
// once; a line gathered by a batch scope takes the id the scope took when it
// opened (no system call per line), and the scope asks again before it writes,
// so a child never writes what a scope of its parent's gathered (JzLogBatch).
#include "nuvdbsnap/platform/base/log.h"
#include "nuvdbsnap/platform/base/strings.h"
#include "nuvdbsnap/platform/base/platform_info.h"
#include "nuvdbsnap/platform/suite/catalogue.h"
#include "nuvdbsnap/platform/suite/suite.h"

#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

namespace {

constexpr int kLevelUnset = -1000000;
constexpr size_t kBatchBytes = 64 * 1024;   // one write(2) of a batch at most this long, lines kept whole

std::string EnvOr(char const* name) {
    char const* v = getenv(name);
    return v ? std::string(v) : std::string();
}

// What a line costs is mostly its one write(2): the rest is kept cheap, since
// a road may log a line per file at the level users run. Each thread keeps
// its ids and the local time of the current second (plain data: lines may
// come while the thread's objects are destroyed).
struct LineHead {
    int pid = 0;              // 0 until the thread's first line
    long tid = 0;
    time_t second = -1;
    struct tm local;
    char stamp[32];          // "yyyy-mm-dd hh:mm:ss." of `second`
    size_t stampLength = 0;
    char ids[48];            // " <pid> <thread id> "
    size_t idsLength = 0;
};

// Appends n as decimal digits.
template <class Integer>
void AppendNumber(std::string& line, Integer n) {
    char digits[24];
    auto const made = std::to_chars(digits, digits + sizeof digits, n);
    line.append(digits, static_cast<size_t>(made.ptr - digits));
}

// The thread's head, its ids taken again in a child of fork() (the thread
// that forked goes on there under other ids).
LineHead& ThreadHead(int pid) {
    static thread_local LineHead head = {};
    if (head.pid != pid) {
        head.pid = pid;
        head.tid = static_cast<long>(syscall(SYS_gettid));
        int const n = snprintf(head.ids, sizeof head.ids, " %d %ld ", head.pid, head.tid);
        head.idsLength = n > 0 ? static_cast<size_t>(n) : 0;
    }
    return head;
}

// The head of a line: time, pid, thread, job id, level and tag. The date and
// the ids are formatted once (a second, a thread), the rest per line.
void StartLine(std::string& line, int pid, int level, char const* tag, uint64_t jobId) {
    LineHead& head = ThreadHead(pid);
    struct timeval tv;
    gettimeofday(&tv, nullptr);
    if (tv.tv_sec != head.second) {
        localtime_r(&tv.tv_sec, &head.local);
        head.second = tv.tv_sec;
        struct tm const& t = head.local;
        int const n = snprintf(head.stamp, sizeof head.stamp, "%04d-%02d-%02d %02d:%02d:%02d.", t.tm_year + 1900,
                               t.tm_mon + 1, t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec);
        head.stampLength = n > 0 ? static_cast<size_t>(n) : 0;
    }
    long const ms = static_cast<long>(tv.tv_usec / 1000);
    char const millis[3] = {static_cast<char>('0' + ms / 100), static_cast<char>('0' + ms / 10 % 10),
                            static_cast<char>('0' + ms % 10)};
    line.reserve(512);
    line.assign(head.stamp, head.stampLength);
    line.append(millis, 3);
    line.append(head.ids, head.idsLength);
    AppendNumber(line, static_cast<unsigned long long>(jobId));
    line += ' ';
    AppendNumber(line, level);
    line += " [";
    if (tag) line += tag;
    line += "] ";
}

// A format whose only conversions are plain "%s" (and "%%"): its texts are
// appended as they are, with no printf. False, with nothing appended, for
// any other format.
bool AppendTexts(std::string& line, char const* format, va_list ap) {
    for (char const* f = format; *f != '\0'; ++f)
        if (*f == '%' && f[1] != 's' && f[1] != '%') return false;
        else if (*f == '%') ++f;
    va_list copy;
    va_copy(copy, ap);
    char const* literal = format;
    for (char const* f = format; *f != '\0'; ++f) {
        if (*f != '%') continue;
        line.append(literal, static_cast<size_t>(f - literal));
        ++f;
        if (*f == '%') {
            line += '%';
        } else {
            char const* text = va_arg(copy, char const*);
            line += text != nullptr ? text : "(null)";
        }
        literal = f + 1;
    }
    line += literal;
    va_end(copy);
    return true;
}

// Appends the formatted text to a line (nothing for a null format).
void AppendFormatted(std::string& line, char const* format, va_list ap) {
    if (format == nullptr || AppendTexts(line, format, ap)) return;
    size_t const at = line.size();
    size_t room = line.capacity() > at + 256 ? line.capacity() - at : 256;
    for (;;) {
        line.resize(at + room);
        va_list copy;
        va_copy(copy, ap);
        int const n = vsnprintf(&line[at], room + 1, format, copy);   // the string keeps room for its terminator
        va_end(copy);
        if (n < 0) {
            line.resize(at);
            return;
        }
        if (static_cast<size_t>(n) <= room) {
            line.resize(at + static_cast<size_t>(n));
            return;
        }
        room = static_cast<size_t>(n);
    }
}



// True when the variable's value is `key` (an unset variable matches "").
bool SameAs(std::string const& key, char const* value) { return key == (value ? value : ""); }

// Writes the whole range (a short write is followed by the rest); false on a failure.
bool WriteAll(int fd, char const* data, size_t size) {
    while (size > 0) {
        ssize_t const w = ::write(fd, data, size);
        if (w < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        data += w;
        size -= static_cast<size_t>(w);
    }
    return true;
}

// The file a writer appends to, in one process.
struct File {
    explicit File(int owner) : pid(owner) {}
    int const pid;
    std::mutex mutex;          // the members below
    std::string path;
    std::string keyLogFile;    // JZ_LOG_FILE and JZ_SUITE_ROOT when the file was resolved
    std::string keySuiteRoot;
    bool resolved = false;
    int fd = -1;
    std::string reportedPath;  // the file whose first failure went to stderr

    // Under `mutex`: true when the file resolved for this environment is current.
    bool Current(std::string const& logFile, std::string const& suiteRoot) const {
        return resolved && logFile == keyLogFile && suiteRoot == keySuiteRoot;
    }
    bool Current(char const* logFile, char const* suiteRoot) const {
        return resolved && SameAs(keyLogFile, logFile) && SameAs(keySuiteRoot, suiteRoot);
    }

    // Under `mutex`: opens `newPath` as the file for this environment.
    void Reopen(std::string const& logFile, std::string const& suiteRoot, std::string const& newPath) {
        if (Current(logFile, suiteRoot)) return;
        if (fd >= 0) close(fd);
        keyLogFile = logFile;
        keySuiteRoot = suiteRoot;
        path = newPath;
        resolved = true;
        // Readable by the suite's users alone (the log names what jobs did).
        // The state root's log lies in a folder the database user's group
        // writes: it is opened without following a link nor waiting on a
        // FIFO, and only a regular file of one name is written.
        bool const ownLog = logFile.empty();
        int const flags = O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | (ownLog ? O_NOFOLLOW | O_NONBLOCK | O_NOCTTY : 0);
        fd = open(path.c_str(), flags, 0660);
        std::string refused;
        if (fd < 0)
            refused = errno == ELOOP && ownLog ? "it is a symbolic link: refused" : strerror(errno);
        else if (ownLog)
            refused = Unsafe(fd);
        if (!refused.empty() && fd >= 0) {
            close(fd);
            fd = -1;
        }
        if (fd < 0 && reportedPath != path) {
            reportedPath = path;
            fprintf(stderr, "nuvdbsnap: cannot open log file %s: %s\n", path.c_str(), refused.c_str());
        }
    }

    // Why the state root's log opened as `logFd` is not written ("" when it
    // is); a log of this process's user open to other users is closed to them.
    static std::string Unsafe(int logFd) {
        struct stat st {};
        if (fstat(logFd, &st) != 0) return strerror(errno);
        if (!S_ISREG(st.st_mode)) return "not a regular file: refused";
        if (st.st_nlink != 1) return "it has another name (a hard link): refused";
        if (st.st_uid == geteuid() && (st.st_mode & 07) != 0 && fchmod(logFd, st.st_mode & 07770) != 0)
            return std::string("it is open to other users and cannot be closed to them: ") + strerror(errno);
        return std::string();
    }

    // Under `mutex`: `size` bytes of whole lines, in one write(2).
    void Write(char const* data, size_t size) {
        if (fd < 0 || size == 0) return;
        if (!WriteAll(fd, data, size) && reportedPath != path) {
            reportedPath = path;
            fprintf(stderr, "nuvdbsnap: cannot write to log file %s: %s\n", path.c_str(), strerror(errno));
        }
    }
};

// The batch open on this thread, if any (see JzLogBatch).
thread_local JzLogBatch* t_batch = nullptr;

JzLogWriter* ProcessWriter() {
    static JzLogWriter* writer = new JzLogWriter();  // never destroyed: lines may come late at exit
    return writer;
}

}  // namespace

struct JzLogWriter::Impl {
    std::atomic<int> level{kLevelUnset};
    std::atomic<File*> file{nullptr};

    ~Impl() {
        if (File* f = file.load()) {
            if (f->fd >= 0 && f->pid == static_cast<int>(getpid())) close(f->fd);
            delete f;
        }
    }

    // The file state of this process. In a child of fork() the parent's is
    // left as it is (its lock may be held by a thread the child does not
    // have; its descriptor is closed) and a fresh one takes its place.
    File* Mine(int pid) {
        File* f = file.load(std::memory_order_acquire);
        while (f == nullptr || f->pid != pid) {
            File* fresh = new File(pid);
            if (file.compare_exchange_strong(f, fresh, std::memory_order_acq_rel)) {
                if (f != nullptr && f->fd >= 0) close(f->fd);
                return fresh;
            }
            delete fresh;   // another thread of this process was first: `f` is its
        }
        return f;
    }

    // Makes `f` current for the environment; the path is worked out outside
    // the lock (the state root may log while it is created: those lines are dropped).
    void Resolve(File* f, std::string const& logFile, std::string const& suiteRoot) {
        {
            std::lock_guard<std::mutex> lock(f->mutex);
            if (f->Current(logFile, suiteRoot)) return;
        }
        static thread_local bool resolving = false;
        if (resolving) return;
        resolving = true;
        std::string newPath = logFile.empty() ? nuvsuite::StatePath("logs") + "/nuvdbsnap.log" : logFile;
        resolving = false;
        std::lock_guard<std::mutex> lock(f->mutex);
        f->Reopen(logFile, suiteRoot, newPath);
    }

    // `size` bytes of whole lines to the file of the environment, in one write(2).
    void Write(int pid, char const* data, size_t size) {
        char const* logFile = getenv("JZ_LOG_FILE");
        char const* suiteRoot = getenv("JZ_SUITE_ROOT");
        File* f = Mine(pid);
        std::unique_lock<std::mutex> lock(f->mutex);
        if (!f->Current(logFile, suiteRoot)) {
            lock.unlock();
            Resolve(f, logFile ? logFile : "", suiteRoot ? suiteRoot : "");
            lock.lock();
            if (!f->Current(logFile, suiteRoot)) return;
        }
        f->Write(data, size);
    }

    // The process id of a line of `level`: the batch's, for a line the
    // thread's batch gathers, else this process's (see the top of the file).
    static int LinePid(int level) {
        JzLogBatch const* batch = t_batch;
        if (batch != nullptr && level >= 0) return batch->m_pid;
        return static_cast<int>(getpid());
    }

    // One whole line, a line feed added when it has none: written at once,
    // or gathered by the batch open on the thread.
    void Append(std::string& line, int pid, bool error) {
        if (line.empty() || line.back() != '\n') line += '\n';
        JzLogBatch* batch = t_batch;
        if (batch == nullptr || batch->m_pid != pid) {
            Write(pid, line.data(), line.size());
            return;
        }
        if (batch->m_writer != this || error || batch->m_lines.size() + line.size() > kBatchBytes)
            batch->WriteOut();
        if (error || line.size() > kBatchBytes) {
            // A line too long to gather carries the batch's id: written only by the batch's process.
            if (error || pid == static_cast<int>(getpid())) Write(pid, line.data(), line.size());
            return;
        }
        batch->m_writer = this;
        batch->m_lines += line;
    }
};

// The outermost scope of the thread (in this process) gathers; one inside it
// adds nothing of its own, so the lines keep the order they were logged in.
JzLogBatch::JzLogBatch() : m_outer(t_batch), m_pid(static_cast<int>(getpid())) {
    if (m_outer == nullptr || m_outer->m_pid != m_pid) t_batch = this;
}

JzLogBatch::~JzLogBatch() {
    if (t_batch != this) return;
    t_batch = m_outer;
    WriteOut();
}

void JzLogBatch::WriteOut() {
    if (!m_lines.empty() && m_writer != nullptr && m_pid == static_cast<int>(getpid())) {
        int const savedErrno = errno;
        m_writer->Write(m_pid, m_lines.data(), m_lines.size());
        errno = savedErrno;
    }
    m_lines.clear();
}

JzLogWriter* g_ptrLogWriter = ProcessWriter();

namespace {

// Damage of the catalogue (malformed, lost) reaches the log as an error line.
void LogCatalogueDamage(std::string const& text) {
    g_ptrLogWriter->WriteText(-1, "nuvsuite::Catalogue", nuvbase::ProcessJobId(), text);
}

bool const s_damageReporterSet = (nuvsuite::SetCatalogueDamageReporter(&LogCatalogueDamage), true);

}  // namespace

JzLogWriter::JzLogWriter() : m_impl(new Impl) {}

JzLogWriter::~JzLogWriter() { delete m_impl; }

int JzLogWriter::getLevel() const {
    int level = m_impl->level.load(std::memory_order_relaxed);
    if (level != kLevelUnset) return level;
    static thread_local bool reading = false;  // the registry read may itself log
    if (reading) return 1;
    reading = true;
    unsigned long value = 1;
    JZPlatformInfo info;
    if (info.getNumber("EventManager", "nDebugLevel", &value) == 0) value = 1;
    reading = false;
    int expected = kLevelUnset;
    m_impl->level.compare_exchange_strong(expected, static_cast<int>(value));
    return m_impl->level.load(std::memory_order_relaxed);
}

void JzLogWriter::setLevel(int level) {
    if (level == kLevelUnset) level = kLevelUnset + 1;
    m_impl->level.store(level, std::memory_order_relaxed);
}

void JzLogWriter::Write(int level, char const* tag, uint64_t jobId, char const* format, ...) {
    if (!enabled(level)) return;
    va_list ap;
    va_start(ap, format);
    WriteV(level, tag, jobId, format, ap);
    va_end(ap);
}

void JzLogWriter::WriteV(int level, char const* tag, uint64_t jobId, char const* format, va_list ap) {
    if (!enabled(level)) return;
    int savedErrno = errno;  // logging never disturbs the caller's errno
    int const pid = Impl::LinePid(level);
    std::string line;
    StartLine(line, pid, level, tag, jobId);
    AppendFormatted(line, format, ap);
    m_impl->Append(line, pid, level < 0);
    errno = savedErrno;
}

void JzLogWriter::WriteText(int level, char const* tag, uint64_t jobId, std::string const& text) {
    if (!enabled(level)) return;
    int savedErrno = errno;
    int const pid = Impl::LinePid(level);
    std::string line;
    StartLine(line, pid, level, tag, jobId);
    line += text;
    m_impl->Append(line, pid, level < 0);
    errno = savedErrno;
}

std::string const& JzLogWriter::path() const {
    File* file = m_impl->Mine(static_cast<int>(getpid()));
    m_impl->Resolve(file, EnvOr("JZ_LOG_FILE"), EnvOr("JZ_SUITE_ROOT"));
    return file->path;
}

EvEvent::EvEvent() : m_jobId(nuvbase::ProcessJobId()) {}
EvEvent::EvEvent(uint64_t jobId) : m_jobId(jobId) {}
EvEvent::~EvEvent() {}

EvEvent& EvEvent::addArgument(char const* text, int /*type*/) {
    m_arguments.emplace_back(text ? text : "");
    return *this;
}

std::vector<std::string> EvEvent::takeArguments() {
    std::vector<std::string> out;
    out.swap(m_arguments);
    return out;
}

namespace {
uint64_t JobOf(EvEvent* ev) { return ev ? ev->getJobId() : nuvbase::ProcessJobId(); }
JzLogWriter* Writer() { return g_ptrLogWriter ? g_ptrLogWriter : ProcessWriter(); }
}  // namespace

void EvDebug::Debug(EvEvent* ev, char const* tag, char const* format, ...) {
    if (!Writer()->enabled(0)) return;
    va_list ap;
    va_start(ap, format);
    Writer()->WriteV(0, tag, JobOf(ev), format, ap);
    va_end(ap);
}

void EvDebug::DebugLvl(EvEvent* ev, int level, char const* tag, char const* format, ...) {
    if (!Writer()->enabled(level)) return;
    va_list ap;
    va_start(ap, format);
    Writer()->WriteV(level, tag, JobOf(ev), format, ap);
    va_end(ap);
}

void EvDebug::Error(EvEvent* ev, char const* tag, char const* format, ...) {
    va_list ap;
    va_start(ap, format);
    Writer()->WriteV(-1, tag, JobOf(ev), format, ap);
    va_end(ap);
}

int EvDebug::getDebugLevel() { return Writer()->getLevel(); }

std::string EvDebug::getClientName() { return JZPI_Focus::getFocusClientName(true); }
