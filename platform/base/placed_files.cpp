// Files put in place in a directory that others may reach (see placed_files.h).
#include "nuvdbsnap/platform/base/placed_files.h"
#include "nuvdbsnap/platform/base/component_walk.h"
#include "nuvdbsnap/platform/base/files.h"

#include "nuvdbsnap/platform/base/process.h"

#include "nuvdbsnap/platform/suite/path_text.h"
#include "nuvdbsnap/platform/suite/service_call.h"
#include "nuvdbsnap/platform/suite/suite.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cerrno>
#include <cstring>
#include <cstdlib>
#include <deque>
#include <dirent.h>
#include <csignal>
#include <fcntl.h>
#include <mutex>
#include <set>
#include <unistd.h>
#include <utility>
#include <vector>

namespace nuvbase {
namespace {

CFzError Failed(FXCodeLocation const& loc, int err, char const* what, std::string const& path) {
    CFzError e = FXErrorUtil::ErrorErrNo(loc, err, "%s [%s]: %s", what, path.c_str(), std::strerror(err));
    errno = err;
    return e;
}

// The source of a data copy ended at `at`, before the size recorded for it.
CFzError ShortSource(std::string const& what, off_t at, uint64_t size) {
    CFzError e = FXErrorUtil::ErrorErrNo(FZ_LOC, EIO, "[%s] ends at %lld bytes, before its recorded size of %llu bytes",
                                         what.c_str(), static_cast<long long>(at),
                                         static_cast<unsigned long long>(size));
    errno = EIO;
    return e;
}

// The links this process laid out from a snapshot, by identity.
std::mutex& LaidOutMutex() {
    static std::mutex m;
    return m;
}

std::set<std::pair<uint64_t, uint64_t>>& LaidOut() {
    static std::set<std::pair<uint64_t, uint64_t>> links;
    return links;
}

bool MayFollow(struct stat const& link) {
    if (link.st_uid == 0) return true;
    std::lock_guard<std::mutex> guard(LaidOutMutex());
    return LaidOut().count({static_cast<uint64_t>(link.st_dev), static_cast<uint64_t>(link.st_ino)}) != 0;
}

// The fault point before a placement's rename.
CFzError WriteFault(std::string const& path) { return nuvbase::FileFault(FZ_LOC, "write", path); }

// Renames the temporary entry over `name`; on failure removes it. A hard link
// (`linked`) may be renamed over a name of its own inode, which rename(2)
// leaves as it is, the temporary name too, and calls done: the temporary
// name is then removed, so the inode keeps the names it had.
CFzError Commit(int dirFd, std::string const& shown, std::string const& temp, std::string const& name,
                bool linked = false) {
    std::string const path = nuvsuite::JoinPath(shown, name);
    CFzError e = WriteFault(path);
    if (e.IsError()) {
        ::unlinkat(dirFd, temp.c_str(), 0);
        return e;
    }
    if (::renameat(dirFd, temp.c_str(), dirFd, name.c_str()) != 0) {
        int const err = errno;
        ::unlinkat(dirFd, temp.c_str(), 0);
        return Failed(FZ_LOC, err, "Cannot put in place", path);
    }
    // Renamed, the temporary name is gone (ENOENT): one look, no status read.
    if (linked) (void)::unlinkat(dirFd, temp.c_str(), 0);
    return CFzError::Success();
}

// True when the entries `a` of `aDir` and `b` of `bDir` are one inode.
bool SameInode(int aDir, std::string const& a, int bDir, std::string const& b) {
    struct stat sa, sb;
    return ::fstatat(aDir, a.c_str(), &sa, AT_SYMLINK_NOFOLLOW) == 0 &&
           ::fstatat(bDir, b.c_str(), &sb, AT_SYMLINK_NOFOLLOW) == 0 && sa.st_dev == sb.st_dev &&
           sa.st_ino == sb.st_ino;
}

}  // namespace

CFzError FileDataCopier::Copy(int src, int dst, uint64_t size, std::string const& what) {
    off_t const end = static_cast<off_t>(size);
    off_t written = 0;  // where the data copied into `dst` ends
    for (off_t pos = 0; pos < end;) {
        off_t data = ::lseek(src, pos, SEEK_DATA);
        off_t hole = end;
        if (data < 0) {
            if (errno == ENXIO) break;  // no data from here to the end of the file
            data = pos;                 // no hole support: all of it is data
        } else {
            if (data >= end) break;
            hole = ::lseek(src, data, SEEK_HOLE);
            if (hole < 0 || hole > end) hole = end;
        }
        CFzError e = CopyRange(src, dst, data, hole, size, what);
        if (e.IsError()) return e;
        pos = written = hole;
    }
    // A hole up to the recorded size is data; a file that ends before it is not
    // the file that was recorded, and is never made up with zeros.
    struct stat st;
    if (::fstat(src, &st) != 0) return Failed(FZ_LOC, errno, "Cannot look at", what);
    if (st.st_size < end) return ShortSource(what, st.st_size, size);
    // Data written up to the end sized the new file already; a trailing hole
    // (or no data at all) is sized here.
    if (written != end && ::ftruncate(dst, end) != 0) return Failed(FZ_LOC, errno, "Cannot size the copy of", what);
    return CFzError::Success();
}

CFzError FileDataCopier::Copy(int src, int dst, struct stat const& st, std::string const& what) {
    uint64_t const size = st.st_size > 0 ? static_cast<uint64_t>(st.st_size) : 0;
    if (static_cast<uint64_t>(st.st_blocks) * 512 < size) return Copy(src, dst, size, what);
    // Every byte up to the size is written, so the copy has its size; a source
    // that ends early fails in the range copy.
    return CopyRange(src, dst, 0, static_cast<off_t>(size), size, what);
}

CFzError FileDataCopier::CopyRange(int src, int dst, off_t from, off_t to, uint64_t size, std::string const& what) {
    while (from < to) {
        size_t const want = static_cast<size_t>(to - from);
        ssize_t n;
        if (m_useRange) {
            loff_t in = from, out = from;
            n = ::copy_file_range(src, &in, dst, &out, want, 0);
            if (n < 0 && (errno == EXDEV || errno == EINVAL || errno == ENOSYS || errno == EOPNOTSUPP)) {
                m_useRange = false;  // across file systems: read and write
                continue;
            }
        } else {
            if (!m_buffer) m_buffer.reset(new char[kBuffer]);
            n = ::pread(src, m_buffer.get(), std::min(want, kBuffer), from);
            for (ssize_t off = 0; n > 0 && off < n;) {
                ssize_t w = ::pwrite(dst, m_buffer.get() + off, static_cast<size_t>(n - off), from + off);
                if (w < 0 && errno == EINTR) continue;
                if (w < 0) return Failed(FZ_LOC, errno, "Cannot write the copy of", what);
                off += w;
            }
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return Failed(FZ_LOC, errno, "Cannot copy", what);
        if (n == 0) return ShortSource(what, from, size);
        from += n;
    }
    return CFzError::Success();
}

bool MayFollowLink(struct stat const& link) { return MayFollow(link); }

void NoteLaidOutLink(int dirFd, std::string const& name) {
    struct stat st;
    if (::fstatat(dirFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISLNK(st.st_mode)) return;
    std::lock_guard<std::mutex> guard(LaidOutMutex());
    LaidOut().insert({static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino)});
}

bool ReadLinkAt(int dirFd, std::string const& name, std::string* target) {
    // The size a link's status gives may be 0 (links of /proc) or out of date.
    std::string buf(256, '\0');
    for (;;) {
        ssize_t const n = ::readlinkat(dirFd, name.c_str(), &buf[0], buf.size());
        if (n < 0) return false;
        if (static_cast<size_t>(n) < buf.size()) {
            buf.resize(static_cast<size_t>(n));
            *target = buf;
            return true;
        }
        if (buf.size() >= (1u << 20)) {
            errno = ENAMETOOLONG;
            return false;
        }
        buf.resize(buf.size() * 4);
    }
}

int OpenDirectoryGuarded(std::string const& path, bool make, mode_t mode, std::string* error, bool* made) {
    if (path.empty() || path[0] != '/') {
        if (error != nullptr) *error = "not an absolute path [" + path + "]: " + std::strerror(EINVAL);
        errno = EINVAL;
        return -1;
    }
    return OpenDirectoryGuardedAt(-1, "/", path, make, mode, error, made);
}

int OpenDirectoryGuardedAt(int startFd, std::string const& shown, std::string const& path, bool make, mode_t mode,
                           std::string* error, bool* made, LinkAllowance const& allow) {
    if (made != nullptr) *made = false;
    WalkRules rules;
    rules.link = [&](WalkStep const& step, struct stat const& link, std::string const& target) {
        return MayFollow(link) || (allow && allow(step.at, link, target)) ? LinkStep::Follow : LinkStep::Refuse;
    };
    rules.make = make;
    rules.mode = mode;
    if (made != nullptr) rules.made = [made](WalkStep const& step) { *made = step.last; };
    // An absolute path, or none to start from, starts at "/".
    WalkEnd end = WalkComponents(startFd, startFd < 0 ? "/" : shown, path, rules);
    if (!end.ok()) {
        if (error != nullptr) *error = end.Message();
        errno = end.err;
        return -1;
    }
    return end.dir->release();
}

namespace {

// What sets this writer's temporary names apart:
// "<pid>-<start time>-<pid namespace>-<count>". A forked child is another
// writer: it is told apart by its process id (it takes its own start time at
// its first name), so no fork handler is needed. The count goes on across a
// fork: with the process id, it stays unique.
struct Writer {
    std::atomic<pid_t> pid{0};                  // whose start time `start` is
    std::atomic<unsigned long long> start{0};
    std::atomic<unsigned long long> pidns{0};
    std::atomic<unsigned long long> count{0};
};

Writer& TheWriter() {
    static Writer* const w = new Writer;
    return *w;
}

// The start time and pid namespace of this process, `pid` (looked up once per process).
unsigned long long StartOf(pid_t pid, unsigned long long* pidns) {
    Writer& w = TheWriter();
    if (w.pid.load(std::memory_order_acquire) != pid) {
        // Threads of one process that race here store the same values.
        w.start.store(JzProcess::StartTime(pid), std::memory_order_relaxed);
        w.pidns.store(JzProcess::PidNamespace(), std::memory_order_relaxed);
        w.pid.store(pid, std::memory_order_release);
    }
    *pidns = w.pidns.load(std::memory_order_relaxed);
    return w.start.load(std::memory_order_relaxed);
}

// The writer a ReplacementNames scope of the thread took; pid 0: none.
struct ScopedWriter {
    pid_t pid = 0;
    unsigned long long start = 0;
    unsigned long long pidns = 0;
};
thread_local ScopedWriter t_scoped;

std::string WriterTag() {
    pid_t pid = t_scoped.pid;
    unsigned long long start = t_scoped.start, pidns = t_scoped.pidns;
    if (pid == 0) {
        pid = ::getpid();
        start = StartOf(pid, &pidns);
    }
    unsigned long long const count = TheWriter().count.fetch_add(1, std::memory_order_relaxed) + 1;
    char text[80];
    int const n = std::snprintf(text, sizeof text, "%d-%llx-%llx-%llx", static_cast<int>(pid), start, pidns, count);
    return std::string(text, n > 0 ? static_cast<size_t>(n) : 0);
}

char const kSuffix[] = ".nuvrst";

}  // namespace

bool ReplacementWriter(std::string const& entry, pid_t* pid, unsigned long long* start, unsigned long long* pidns) {
    size_t const suffix = sizeof kSuffix - 1;
    if (entry.size() < suffix + 2 || entry[0] != '.' ||
        entry.compare(entry.size() - suffix, suffix, kSuffix) != 0)
        return false;
    size_t const dot = entry.rfind('.', entry.size() - suffix - 1);
    if (dot == std::string::npos || dot == 0) return false;
    std::string const tag = entry.substr(dot + 1, entry.size() - suffix - dot - 1);
    int p = 0;
    unsigned long long s = 0, ns = 0, c = 0;
    char again[80];
    // Only the tag as WriterTag writes it (no signs, blanks, leading zeros or
    // case of its own), or as it wrote it before namespaces were kept.
    int const fields = std::sscanf(tag.c_str(), "%d-%llx-%llx-%llx", &p, &s, &ns, &c);
    if (fields == 4)
        std::snprintf(again, sizeof again, "%d-%llx-%llx-%llx", p, s, ns, c);
    else if (fields == 3)
        std::snprintf(again, sizeof again, "%d-%llx-%llx", p, s, ns);
    else
        return false;
    if (p <= 0 || tag != again) return false;
    *pid = p;
    *start = s;
    if (pidns) *pidns = fields == 4 ? ns : 0;
    return true;
}

std::string ReplacementName(std::string const& name) {
    std::string const tag = WriterTag();
    std::string temp = "." + name + "." + tag + kSuffix;
    if (temp.size() <= 255) return temp;
    // Too long for a name: a digest of it stands in.
    uint64_t h = 1469598103934665603ULL;
    for (unsigned char c : name) h = (h ^ c) * 1099511628211ULL;
    char text[32];
    std::snprintf(text, sizeof text, ".%016llx.", static_cast<unsigned long long>(h));
    return text + tag + kSuffix;
}

ReplacementNames::ReplacementNames()
    : m_outerPid(t_scoped.pid), m_outerStart(t_scoped.start), m_outerPidns(t_scoped.pidns) {
    pid_t const pid = ::getpid();
    t_scoped.start = StartOf(pid, &t_scoped.pidns);
    t_scoped.pid = pid;
}

ReplacementNames::~ReplacementNames() {
    t_scoped.pid = m_outerPid;
    t_scoped.start = m_outerStart;
    t_scoped.pidns = m_outerPidns;
}

bool IsStaleReplacement(std::string const& entry) {
    pid_t pid = 0;
    unsigned long long start = 0, pidns = 0;
    if (!ReplacementWriter(entry, &pid, &start, &pidns)) return false;
    // A writer that died is gone though its parent has not reaped it yet; one
    // of another pid namespace is never judged by a number that means nothing here.
    return JzProcess::Judge(JzProcess::Owner{pid, start, pidns}) == JzProcess::OwnerState::Gone;
}

int ClearStaleReplacements(int dirFd) {
    int const fd = ::openat(dirFd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return -1;
    DIR* list = ::fdopendir(fd);
    if (list == nullptr) {
        ::close(fd);
        return -1;
    }
    int removed = 0;
    while (struct dirent* e = ::readdir(list)) {
        size_t const len = std::strlen(e->d_name);
        if (len < sizeof kSuffix || std::strcmp(e->d_name + len - (sizeof kSuffix - 1), kSuffix) != 0) continue;
        // A directory a killed writer made under its temporary name is still empty.
        if (IsStaleReplacement(e->d_name) && (::unlinkat(dirFd, e->d_name, 0) == 0 ||
                                              (errno == EISDIR && ::unlinkat(dirFd, e->d_name, AT_REMOVEDIR) == 0)))
            ++removed;
    }
    ::closedir(list);
    return removed;
}

namespace {

// A new temporary name of `name` made by `make` (which fails with EEXIST when
// the name is taken); the name made, or "" with errno set.
std::string MakeTemporary(std::string const& name, std::function<int(std::string const&)> const& make) {
    for (int tries = 0; tries < 8; ++tries) {
        std::string const temp = ReplacementName(name);
        if (make(temp) == 0) return temp;
        if (errno != EEXIST) return "";
    }
    errno = EEXIST;
    return "";
}

}  // namespace

CFzError PlaceFileAt(int dirFd, std::string const& shown, std::string const& name, mode_t mode,
                     std::function<CFzError(int fd)> const& fill) {
    int fd = -1;
    std::string const temp = MakeTemporary(name, [&](std::string const& t) {
        fd = ::openat(dirFd, t.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
        return fd < 0 ? -1 : 0;
    });
    if (temp.empty()) return Failed(FZ_LOC, errno, "Cannot create", nuvsuite::JoinPath(shown, name));
    CFzError e = fill(fd);
    if (::close(fd) != 0 && !e.IsError()) e = Failed(FZ_LOC, errno, "Cannot close", nuvsuite::JoinPath(shown, temp));
    if (e.IsError()) {
        ::unlinkat(dirFd, temp.c_str(), 0);
        return e;
    }
    return Commit(dirFd, shown, temp, name);
}

CFzError PlaceSymlinkAt(int dirFd, std::string const& shown, std::string const& name, std::string const& target,
                        uid_t uid, gid_t gid) {
    std::string const temp =
        MakeTemporary(name, [&](std::string const& t) { return ::symlinkat(target.c_str(), dirFd, t.c_str()); });
    if (temp.empty()) return Failed(FZ_LOC, errno, "Cannot make the link", nuvsuite::JoinPath(shown, name));
    (void)::fchownat(dirFd, temp.c_str(), uid, gid, AT_SYMLINK_NOFOLLOW);
    return Commit(dirFd, shown, temp, name);
}

CFzError PlaceHardLinkAt(int dirFd, std::string const& shown, std::string const& name, int fromDirFd,
                         std::string const& fromName) {
    // The name holds the inode already (the same entry placed again): nothing to place.
    if (SameInode(dirFd, name, fromDirFd, fromName)) return CFzError::Success();
    std::string const temp = MakeTemporary(
        name, [&](std::string const& t) { return ::linkat(fromDirFd, fromName.c_str(), dirFd, t.c_str(), 0); });
    if (temp.empty()) return Failed(FZ_LOC, errno, "Cannot link", nuvsuite::JoinPath(shown, name));
    return Commit(dirFd, shown, temp, name, true);
}

CFzError PlaceAt(int dirFd, std::string const& shown, std::string const& name,
                 std::function<int(std::string const& temp)> const& make,
                 std::function<CFzError(std::string const& temp)> const& finish) {
    std::string const temp = MakeTemporary(name, make);
    if (temp.empty()) return Failed(FZ_LOC, errno, "Cannot make", nuvsuite::JoinPath(shown, name));
    if (finish) {
        CFzError e = finish(temp);
        if (e.IsError()) {
            ::unlinkat(dirFd, temp.c_str(), 0);
            return e;
        }
    }
    return Commit(dirFd, shown, temp, name);
}

}  // namespace nuvbase
