// Claims of directory trees by restores (see tree_claim.h).
#include "nuvdbsnap/platform/base/tree_claim.h"
#include "nuvdbsnap/foundation/path_rules.h"

#include "nuvdbsnap/platform/base/component_walk.h"
#include "nuvdbsnap/platform/base/files.h"
#include "nuvdbsnap/platform/base/log.h"
#include "nuvdbsnap/platform/base/named_mutex.h"
#include "nuvdbsnap/platform/base/placed_files.h"
#include "nuvdbsnap/platform/base/process.h"
#include "nuvdbsnap/platform/suite/path_text.h"
#include "nuvdbsnap/platform/suite/suite.h"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <set>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <unordered_map>
#include <dirent.h>
#include <fcntl.h>
#include <linux/magic.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>
#include <vector>

namespace nuvbase {
namespace {

char const kSuffix[] = ".claim";
char const kTag[] = "TreeClaim";
char const kLock[] = "restore-claims";
// How long a look waits for the claims' lock: its holders keep it for the
// few file operations of a take, a release or a sweep, so a longer wait is
// a holder stopped or stuck (named to the waiter), never one at work.
constexpr unsigned long kLockWaitMs = 30000;

// Takes the claims' lock within kLockWaitMs; false with *why naming the lock
// file and its holder (or why it could not be opened) otherwise.
bool LockClaims(JzNamedMutex& guard, std::string* why) {
    if (guard.lock(kLockWaitMs) != 0) return true;
    int const err = errno;
    if (err == EWOULDBLOCK)
        *why = "the restore claims are locked by " + guard.holderText() + " for more than " +
               std::to_string(kLockWaitMs / 1000) + " s [" + guard.lockFilePath() + "]: it is stopped or stuck";
    else
        *why = "cannot lock the restore claims: " +
               (guard.failure().empty() ? std::string(std::strerror(err)) : guard.failure());
    errno = err;
    return false;
}

std::string ReadAll(int fd) {
    std::string text;
    char buf[4096];
    off_t at = 0;
    for (;;) {
        ssize_t const n = ::pread(fd, buf, sizeof buf, at);
        if (n <= 0) break;
        text.append(buf, static_cast<size_t>(n));
        at += n;
    }
    return text;
}

std::string Folder() { return nuvsuite::StatePath("locks") + "/claims"; }

// Puts the names of the directory `path` on the disk.
bool SyncDirectory(std::string const& path) {
    int const fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return false;
    bool const synced = ::fsync(fd) == 0;
    ::close(fd);
    return synced;
}

// The claim files this process wrote and holds, by name: its own claims never
// exclude each other, so a take passes them by without reading them.
std::mutex& OwnMutex() {
    static std::mutex m;
    return m;
}

std::set<std::string>& OwnClaims() {
    static std::set<std::string> names;
    return names;
}

// True for a claim file of this process (its name starts with this process's
// pid, start time and pid namespace; a forked child's parent's claims are not
// its own).
bool IsOwnClaim(std::string const& name, std::string const& selfPrefix) {
    if (name.compare(0, selfPrefix.size(), selfPrefix) != 0) return false;
    std::lock_guard<std::mutex> guard(OwnMutex());
    return OwnClaims().count(name) != 0;
}

// The claim files of the folder; false (errno set) when it cannot be read.
bool ClaimFiles(std::string const& folder, std::vector<std::string>* names) {
    DIR* list = ::opendir(folder.c_str());
    if (list == nullptr) return false;
    while (struct dirent* e = ::readdir(list)) {
        std::string const name = e->d_name;
        if (name.size() > sizeof kSuffix && name.compare(name.size() - (sizeof kSuffix - 1), std::string::npos, kSuffix) == 0)
            names->push_back(name);
    }
    ::closedir(list);
    return true;
}

// What a claim file says: "<pid> <start time> <pid namespace>\n<path>\n<holder>\n"
// (claims written before namespaces were kept: "<pid> <start time>"), then a
// line for each further tree of the same claim. Each line ends with its
// newline: a line a power loss cut short (or left as zeros) is no part of the
// claim, and a claim without its first two whole lines is none. After the
// holder, a line "@ <device> <inode> <below>" tells what the tree named last
// is (see Identity); a reader that knows no such line takes it as a tree
// that is no absolute path, which holds nothing and is not swept.
char const kIdentityMark = '@';

// What a tree is: the deepest directory along its path that existed when it
// was claimed (its device and inode) and how many components of the path lie
// below it (0: the tree itself). A place reached by another name (a bind
// mount) is the same directory, whatever the path that leads there.
struct Identity {
    bool known = false;
    dev_t dev = 0;
    ino_t ino = 0;
    size_t below = 0;
};

struct Claim {
    pid_t pid = 0;
    unsigned long long start = 0;  // 0: not recorded
    unsigned long long pidns = 0;  // 0: not recorded
    std::vector<std::string> paths;
    std::vector<Identity> identities;  // of each of `paths`; not known when a writer recorded none
    std::vector<std::pair<dev_t, ino_t>> covered;  // the directories its restore made or entered (cover)
    std::string holder;
};

// A directory a claim covers: "+ <device> <inode>".
char const kCoverMark = '+';

std::string CoverLine(dev_t dev, ino_t ino) {
    return std::string(1, kCoverMark) + " " + std::to_string(dev) + " " + std::to_string(ino) + "\n";
}

bool ParseCover(std::string_view line, std::pair<dev_t, ino_t>* out) {
    if (line.size() < 2 || line[0] != kCoverMark || line[1] != ' ') return false;
    std::string const text(line.substr(2));
    char* end = nullptr;
    unsigned long long const dev = std::strtoull(text.c_str(), &end, 10);
    if (end == text.c_str() || *end != ' ') return false;
    char const* at = end + 1;
    unsigned long long const ino = std::strtoull(at, &end, 10);
    if (end == at || *end != '\0') return false;
    *out = {static_cast<dev_t>(dev), static_cast<ino_t>(ino)};
    return true;
}

std::string IdentityLine(Identity const& id) {
    return std::string(1, kIdentityMark) + " " + std::to_string(id.dev) + " " + std::to_string(id.ino) + " " +
           std::to_string(id.below) + "\n";
}

bool ParseIdentity(std::string const& line, Identity* out) {
    if (line.size() < 2 || line[0] != kIdentityMark || line[1] != ' ') return false;
    char const* at = line.c_str() + 2;
    char* end = nullptr;
    unsigned long long const dev = std::strtoull(at, &end, 10);
    if (end == at || *end != ' ') return false;
    at = end + 1;
    unsigned long long const ino = std::strtoull(at, &end, 10);
    if (end == at || *end != ' ') return false;
    at = end + 1;
    unsigned long long const below = std::strtoull(at, &end, 10);
    if (end == at || *end != '\0') return false;
    out->known = true;
    out->dev = static_cast<dev_t>(dev);
    out->ino = static_cast<ino_t>(ino);
    out->below = static_cast<size_t>(below);
    return true;
}

bool ParseClaim(std::string const& written, Claim* out) {
    size_t const whole = std::min(written.find('\0'), written.size());
    size_t const last = whole == 0 ? std::string::npos : written.rfind('\n', whole - 1);
    if (last == std::string::npos) return false;
    std::string const text = written.substr(0, last + 1);
    size_t const a = text.find('\n');
    size_t const b = a == std::string::npos ? a : text.find('\n', a + 1);
    if (b == std::string::npos) return false;
    std::string const first = text.substr(0, a);
    char* end = nullptr;
    long const pid = std::strtol(first.c_str(), &end, 10);
    if (end == first.c_str() || pid <= 0) return false;
    unsigned long long start = 0, pidns = 0;
    if (*end == ' ') start = std::strtoull(end + 1, &end, 10);
    if (*end == ' ') pidns = std::strtoull(end + 1, &end, 10);
    if (*end != '\0') return false;
    out->pid = static_cast<pid_t>(pid);
    out->start = start;
    out->pidns = pidns;
    out->paths.assign(1, text.substr(a + 1, b - a - 1));
    out->identities.assign(1, Identity());
    size_t const c = text.find('\n', b + 1);
    out->holder = text.substr(b + 1, c == std::string::npos ? std::string::npos : c - b - 1);
    for (size_t at = c; at != std::string::npos && at + 1 < text.size();) {
        size_t const next = text.find('\n', at + 1);
        std::string const more = text.substr(at + 1, next == std::string::npos ? std::string::npos : next - at - 1);
        Identity id;
        std::pair<dev_t, ino_t> covered;
        if (!more.empty() && more[0] == kIdentityMark) {
            if (ParseIdentity(more, &id)) out->identities.back() = id;
        } else if (!more.empty() && more[0] == kCoverMark) {
            if (ParseCover(more, &covered)) out->covered.push_back(covered);
        } else if (!more.empty()) {
            out->paths.push_back(more);
            out->identities.emplace_back();
        }
        at = next;
    }
    return true;
}

// The claim's holder by the one rule of liveness (JzProcess::Judge): gone
// when no process runs with its pid or the one that does started at another
// time (the pid was taken again); unjudged when it is of another pid namespace.
JzProcess::OwnerState HolderState(Claim const& c) {
    return JzProcess::Judge(JzProcess::Owner{c.pid, c.start, c.pidns});
}

// True when the claim is this process's own (pid, start and namespace, as far
// as the claim recorded them).
bool ClaimOfThisProcess(Claim const& c, JzProcess::Owner const& self) {
    return c.pid == self.pid && (c.start == 0 || c.start == self.start) && (c.pidns == 0 || c.pidns == self.pidns);
}

// One sweep of the temporary names of one gone writer below one tree.
struct Sweep {
    pid_t pid = 0;
    unsigned long long start = 0;
    unsigned long long pidns = 0;  // 0: not recorded (a claim written before namespaces were kept)
    std::string root;  // the state root, resolved: its own state is passed by
    int removed = 0;
    std::string error;  // the first entry that could not be looked at or removed
};

void Note(Sweep& s, std::string const& what, std::string const& path) {
    if (s.error.empty()) s.error = what + " [" + path + "]: " + std::strerror(errno);
}

// Removes the directory `name` of `at` with everything it holds, never
// through a link and never into another file system mounted below it (such a
// mount, and so the directory, stays); true when it is gone.
bool RemoveWhole(int at, char const* name, std::string const& shown, Sweep& s) {
    struct stat parent, top;
    if (::fstat(at, &parent) != 0 || ::fstatat(at, name, &top, AT_SYMLINK_NOFOLLOW) != 0) return errno == ENOENT;
    bool mountRoot = top.st_dev != parent.st_dev;
#ifdef STATX_ATTR_MOUNT_ROOT
    // A bind mount of the same file system shows no other device.
    struct statx x;
    if (::statx(at, name, AT_SYMLINK_NOFOLLOW, 0, &x) == 0 && (x.stx_attributes_mask & STATX_ATTR_MOUNT_ROOT) != 0)
        mountRoot = mountRoot || (x.stx_attributes & STATX_ATTR_MOUNT_ROOT) != 0;
#endif
    if (mountRoot) {
        errno = EBUSY;
        Note(s, "a file system is mounted on", shown);
        return false;
    }
    int const fd = ::openat(at, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        if (errno == ENOENT) return true;
        Note(s, "cannot enter", shown);
        return false;
    }
    DIR* list = ::fdopendir(fd);
    if (list == nullptr) {
        Note(s, "cannot read", shown);
        ::close(fd);
        return false;
    }
    int const here = ::dirfd(list);
    bool whole = true;
    while (struct dirent* e = ::readdir(list)) {
        char const* entry = e->d_name;
        if (std::strcmp(entry, ".") == 0 || std::strcmp(entry, "..") == 0) continue;
        struct stat st;
        if (::fstatat(here, entry, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
        std::string const path = nuvsuite::JoinPath(shown, entry);
        if (S_ISDIR(st.st_mode)) {
            if (!RemoveWhole(here, entry, path, s)) whole = false;
        } else if (::unlinkat(here, entry, 0) != 0 && errno != ENOENT) {
            Note(s, "cannot remove", path);
            whole = false;
        }
    }
    ::closedir(list);
    if (!whole) return false;
    if (::unlinkat(at, name, AT_REMOVEDIR) != 0 && errno != ENOENT) {
        Note(s, "cannot remove", shown);
        return false;
    }
    return true;
}

// Removes the writer's temporary names from the directory `fd` (read
// descriptor, taken over; shown as `shown`) and from every directory below
// it, never through a link: a directory of the writer's temporary name goes
// with everything it holds (it was being made whole when the writer died).
// Pseudo file systems and the suite's own state are passed by: no restore
// writes there.
void SweepDirectory(int fd, std::string const& shown, Sweep& s) {
    struct statfs fs;
    std::string const own = nuvsuite::SuiteStateIn(shown, s.root);
    if ((::fstatfs(fd, &fs) == 0 && (fs.f_type == PROC_SUPER_MAGIC || fs.f_type == SYSFS_MAGIC)) ||
        (!own.empty() && own != s.root)) {
        ::close(fd);
        return;
    }
    DIR* list = ::fdopendir(fd);
    if (list == nullptr) {
        Note(s, "cannot read", shown);
        ::close(fd);
        return;
    }
    int const at = ::dirfd(list);
    std::vector<std::string> below;
    while (struct dirent* e = ::readdir(list)) {
        char const* name = e->d_name;
        if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0) continue;
        bool dir = e->d_type == DT_DIR;
        if (e->d_type == DT_UNKNOWN) {
            struct stat st;
            if (::fstatat(at, name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
            dir = S_ISDIR(st.st_mode);
        }
        pid_t pid = 0;
        unsigned long long start = 0, pidns = 0;
        bool const writers = ReplacementWriter(name, &pid, &start, &pidns) && pid == s.pid && start == s.start &&
                             (pidns == 0 || s.pidns == 0 || pidns == s.pidns);
        if (dir) {
            if (!writers)
                below.push_back(name);
            else if (RemoveWhole(at, name, nuvsuite::JoinPath(shown, name), s))
                ++s.removed;
            continue;
        }
        if (!writers) continue;
        if (::unlinkat(at, name, 0) == 0)
            ++s.removed;
        else if (errno != ENOENT)
            Note(s, "cannot remove", nuvsuite::JoinPath(shown, name));
    }
    for (std::string const& name : below) {
        int const sub = ::openat(at, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (sub >= 0)
            SweepDirectory(sub, nuvsuite::JoinPath(shown, name), s);
        else if (errno != ENOENT && errno != ENOTDIR && errno != ELOOP)
            Note(s, "cannot enter", nuvsuite::JoinPath(shown, name));
    }
    ::closedir(list);
}

// The claimed directory, reached one component at a time from "/" without
// following any link (claims name resolved paths); -1 with errno set.
int OpenClaimedTree(std::string const& path) {
    if (path.empty() || path[0] != '/') {
        errno = ENOENT;
        return -1;
    }
    WalkRules rules;  // no link followed, no "." or ".."
    rules.dots = false;
    WalkEnd const end = WalkComponents(-1, "/", path, rules);
    if (!end.ok()) return -1;
    return ::openat(end.dir->get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
}

// Looks at the claim file `file` with the claims' lock held. A claim its
// holder still holds: true, *claim what it says. A claim whose holder is
// gone: the holder's temporary names are removed from its tree, then the
// claim file; a tree that cannot be walked keeps the claim for a later look
// (*error says why). *removed counts the names removed.
bool Look(std::string const& file, Claim* claim, int* removed, std::string* error) {
    int const fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) return false;
    bool const free = ::flock(fd, LOCK_EX | LOCK_NB) == 0;
    bool const parsed = ParseClaim(ReadAll(fd), claim);
    if (!free) {
        ::close(fd);
        return parsed;
    }
    if (parsed && claim->start != 0 && HolderState(*claim) != JzProcess::OwnerState::Gone) {
        // Let go without the lock, yet its process runs (or is of another pid
        // namespace, whose sweep judges it): not left by a killed restore here.
        ::close(fd);
        return false;
    }
    bool drop = true;
    if (parsed && claim->start != 0) {
        Sweep s;
        s.pid = claim->pid;
        s.start = claim->start;
        s.pidns = claim->pidns;
        s.root = nuvsuite::ResolvedStateRoot();
        for (std::string const& path : claim->paths) {
            s.removed = 0;
            s.error.clear();
            int const tree = OpenClaimedTree(path);
            if (tree >= 0) {
                SweepDirectory(tree, path, s);
            } else if (errno != ENOENT && errno != ENOTDIR && errno != ELOOP) {
                Note(s, "cannot open", path);  // gone or replaced by a link: nothing of it to sweep
            }
            *removed += s.removed;
            if (!s.error.empty()) {
                drop = false;
                if (error->empty())
                    *error = "the temporary files of " + claim->holder + " (process " + std::to_string(claim->pid) +
                             ") under [" + path + "] are not all swept: " + s.error;
            } else if (s.removed > 0) {
                EvDebug::DebugLvl(nullptr, 1, kTag, "removed %d temporary files of %s (process %d, gone) under [%s]",
                                  s.removed, claim->holder.c_str(), static_cast<int>(claim->pid), path.c_str());
            }
        }
    }
    if (drop) ::unlink(file.c_str());
    ::close(fd);
    return false;
}

// The components of a path ("/a//b" gives "a" and "b").
std::vector<std::string_view> Names(std::string_view path) {
    std::vector<std::string_view> names;
    for (size_t at = 0; at < path.size();) {
        size_t const end = std::min(path.find('/', at), path.size());
        if (end > at) names.push_back(path.substr(at, end - at));
        at = end + 1;
    }
    return names;
}

// The directories along an absolute path: "/", then each directory of the
// path that exists, down to the first component that does not (or is no
// directory, a link, "." or "..", or cannot be looked at).
struct Chain {
    std::vector<std::pair<dev_t, ino_t>> dirs;
    size_t count = 0;  // the path's components
};

Identity IdentityOf(Chain const& c) {
    Identity id;
    if (c.dirs.empty() || c.dirs.size() > c.count + 1) return id;
    id.known = true;
    id.dev = c.dirs.back().first;
    id.ino = c.dirs.back().second;
    id.below = c.count - (c.dirs.size() - 1);
    return id;
}

// Walks `path` from "/" one component at a time with the component walk, no
// link followed; *end: the directory it reached, when it reached the whole path.
Chain Walk(std::string const& path, SharedDir* end) {
    Chain c;
    c.count = Names(path).size();
    struct stat st;
    if (path.empty() || path[0] != '/' || ::stat("/", &st) != 0) return c;
    c.dirs.emplace_back(st.st_dev, st.st_ino);
    WalkRules rules;  // no link followed, no "." or ".."
    rules.dots = false;
    rules.found = [&c](WalkStep const& step) -> CFzError {
        struct stat found;
        if (::fstatat(step.dir->get(), step.name.c_str(), &found, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISDIR(found.st_mode))
            return FXErrorUtil::ErrorErrNo(FZ_LOC, errno != 0 ? errno : ENOTDIR, "cannot look at [%s]", step.at.c_str());
        c.dirs.emplace_back(found.st_dev, found.st_ino);
        return CFzError::Success();
    };
    WalkEnd walked = WalkComponents(-1, "/", path, rules);
    if (walked.ok() && end != nullptr) *end = std::move(walked.dir);
    return c;
}

// The chains of many paths: the entries of one directory, met one after the
// other, cost one walk of their directory and one look at each name.
class Chains {
public:
    Chain of(std::string_view path) {
        size_t const slash = path.rfind('/');
        std::string_view const leaf = slash == std::string_view::npos ? path : path.substr(slash + 1);
        if (slash == std::string_view::npos || leaf.empty() || leaf == "." || leaf == "..")
            return Walk(std::string(path), nullptr);
        std::string_view const parent = slash == 0 ? std::string_view("/") : path.substr(0, slash);
        if (!m_walked || parent != m_parent) {
            m_parent.assign(parent);
            m_dir.reset();
            m_chain = Walk(m_parent, &m_dir);
            m_walked = true;
        }
        Chain c = m_chain;
        ++c.count;
        struct stat st;
        if (m_dir && c.dirs.size() == c.count && ::fstatat(m_dir->get(), std::string(leaf).c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
            S_ISDIR(st.st_mode))
            c.dirs.emplace_back(st.st_dev, st.st_ino);
        return c;
    }

private:
    bool m_walked = false;
    std::string m_parent;
    Chain m_chain;
    SharedDir m_dir;  // null unless the parent exists whole
};

// True when the tree `tree` of identity `id` holds `path` (whose chain is
// `chain`): the directory `id` names is one along `path` and the components
// of `path` below it begin with those of `tree` below it.
bool HoldsByIdentity(Identity const& id, std::string_view tree, Chain const& chain, std::string_view path) {
    if (!id.known) return false;
    std::vector<std::string_view> const below = Names(tree), names = Names(path);
    if (id.below > below.size() || names.size() != chain.count) return false;
    for (size_t j = 0; j < chain.dirs.size(); ++j) {
        if (chain.dirs[j].first != id.dev || chain.dirs[j].second != id.ino || names.size() - j < id.below) continue;
        if (std::equal(below.end() - static_cast<std::ptrdiff_t>(id.below), below.end(),
                       names.begin() + static_cast<std::ptrdiff_t>(j)))
            return true;
    }
    return false;
}

// True when a directory along the chain is one the claim covers (one its
// restore made or entered, reached here by another name).
bool Covers(Claim const& held, Chain const& chain) {
    for (auto const& dir : chain.dirs)
        if (std::find(held.covered.begin(), held.covered.end(), dir) != held.covered.end()) return true;
    return false;
}

}  // namespace

bool TreeClaim::cover(dev_t dev, ino_t ino, std::string* error) {
    if (m_fd < 0) return true;
    // For the looks of live restores: the sweep after a power loss walks the
    // trees, which hold these directories, so the line is not flushed.
    std::string const line = CoverLine(dev, ino);
    struct stat st;
    if (::fstat(m_fd, &st) != 0 ||
        ::pwrite(m_fd, line.data(), line.size(), st.st_size) != static_cast<ssize_t>(line.size())) {
        *error = "cannot write the claim [" + m_file + "]: " + std::strerror(errno);
        return false;
    }
    return true;
}

// One claim file of another process, as far as it was read.
struct OtherClaims::File {
    std::string name;
    nuvfd::UniqueFd fd;
    off_t read = 0;          // up to the end of the last whole line
    bool parsedHead = false;  // its first lines (pid, tree, holder) were read
    std::string tree, holder;
    pid_t pid = 0;
    bool own = false;  // this process's own claim (pid, start and namespace)
    std::vector<std::pair<dev_t, ino_t>> held;  // the tree's own directory (as claimed whole) and the covered ones
    bool listed = false;
};

OtherClaims::~OtherClaims() {
    for (File* f : m_files) delete f;
}

bool OtherClaims::hold(dev_t dev, ino_t ino, std::string* who) {
    std::string const folder = Folder();
    // Listed at every look: a claim that came or went since is seen.
    std::vector<std::string> names;
    if (!ClaimFiles(folder, &names)) return false;  // no restore ever claimed a tree here
    JzProcess::Owner const self = JzProcess::Self();
    std::string const selfPrefix =
        std::to_string(self.pid) + "-" + std::to_string(self.start) + "-" + std::to_string(self.pidns) + "-";
    for (File* f : m_files) f->listed = false;
    for (std::string const& name : names) {
        if (name.compare(0, selfPrefix.size(), selfPrefix) == 0) continue;  // this process's own
        auto found = std::find_if(m_files.begin(), m_files.end(), [&](File* f) { return f->name == name; });
        if (found != m_files.end()) {
            (*found)->listed = true;
            continue;
        }
        File* f = new File;
        f->name = name;
        f->listed = true;
        m_files.push_back(f);
    }
    for (size_t i = m_files.size(); i-- > 0;)
        if (!m_files[i]->listed) {
            delete m_files[i];
            m_files.erase(m_files.begin() + static_cast<std::ptrdiff_t>(i));
        }
    for (File* f : m_files) {
        if (f->fd.get() < 0) {
            f->fd.reset(::open((folder + "/" + f->name).c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
            if (f->fd.get() < 0) continue;
        }
        // What it gained since it was read, in whole lines.
        std::string more;
        char buf[4096];
        for (off_t at = f->read;;) {
            ssize_t const n = ::pread(f->fd.get(), buf, sizeof buf, at);
            if (n <= 0) break;
            more.append(buf, static_cast<size_t>(n));
            at += n;
        }
        size_t const whole = std::min(more.find('\0'), more.size());
        size_t const end = whole == 0 ? std::string::npos : more.rfind('\n', whole - 1);
        if (end != std::string::npos) {
            std::string const text = more.substr(0, end + 1);
            if (!f->parsedHead) {
                Claim c;
                if (!ParseClaim(text, &c)) continue;  // not whole yet
                f->parsedHead = true;
                f->pid = c.pid;
                f->own = ClaimOfThisProcess(c, self);
                f->tree = c.paths.front();
                f->holder = c.holder;
                for (Identity const& id : c.identities)
                    if (id.known && id.below == 0) f->held.emplace_back(id.dev, id.ino);
                f->held.insert(f->held.end(), c.covered.begin(), c.covered.end());
            } else {
                for (size_t at = 0; at < text.size();) {
                    size_t const next = text.find('\n', at);
                    std::string_view const line(text.data() + at, next - at);
                    std::pair<dev_t, ino_t> covered;
                    Identity id;
                    if (ParseCover(line, &covered))
                        f->held.push_back(covered);
                    else if (ParseIdentity(std::string(line), &id) && id.below == 0)
                        f->held.emplace_back(id.dev, id.ino);
                    at = next + 1;
                }
            }
            f->read += static_cast<off_t>(end + 1);
        }
        if (f->parsedHead && !f->own &&
            std::find(f->held.begin(), f->held.end(), std::make_pair(dev, ino)) != f->held.end()) {
            *who = f->holder + " (process " + std::to_string(f->pid) + ", destination [" + f->tree + "])";
            return true;
        }
    }
    return false;
}

TreeClaim::~TreeClaim() {
    if (m_fd < 0) return;
    JzNamedMutex guard(kLock);
    std::string why;
    if (!LockClaims(guard, &why))
        EvDebug::DebugLvl(nullptr, 0, kTag, "releasing the claim [%s] without the lock: %s", m_file.c_str(), why.c_str());
    ::unlink(m_file.c_str());
    ::close(m_fd);
    std::lock_guard<std::mutex> own(OwnMutex());
    OwnClaims().erase(m_file.substr(m_file.rfind('/') + 1));
}

bool TreeClaim::take(std::string const& path, std::string const& holder, std::string* error) {
    return take(std::vector<std::string>{path}, holder, error);
}

bool TreeClaim::take(std::vector<std::string> const& paths, std::string const& holder, std::string* error) {
    return take(paths, nullptr, holder, error);
}

bool TreeClaim::take(std::vector<std::string>&& paths, std::string const& holder, std::string* error) {
    return take(paths, &paths, holder, error);
}

// `owned`, when set, is `paths` itself: the trees kept are moved out of it.
bool TreeClaim::take(std::vector<std::string> const& paths, std::vector<std::string>* owned, std::string const& holder,
                     std::string* error) {
    // The trees held, to look up: made when a further take needs them (a
    // restore's claim mostly takes once, its files by the hundred thousand).
    if (m_held.size() != m_paths.size()) m_held.insert(m_paths.begin(), m_paths.end());
    // The trees not held yet (a tree it holds holds the path: the path or one
    // of its ancestors), none twice, none below another of them; looked at in
    // place, by their index.
    std::vector<size_t> wanted;
    wanted.reserve(paths.size());
    for (size_t i = 0; i < paths.size(); ++i) {
        std::string const& path = paths[i];
        bool held = false;
        if (!m_held.empty())
            for (std::string_view at = path;;) {
                if (m_held.find(at) != m_held.end()) {
                    held = true;
                    break;
                }
                size_t const slash = at.rfind('/');
                if (slash == std::string_view::npos || at == "/") break;
                at = slash == 0 ? std::string_view("/") : at.substr(0, slash);
            }
        if (!held) wanted.push_back(i);
    }
    // In order (a listing mostly is already).
    auto const before = [&paths](size_t a, size_t b) { return paths[a] < paths[b]; };
    if (!std::is_sorted(wanted.begin(), wanted.end(), before)) std::sort(wanted.begin(), wanted.end(), before);
    std::vector<size_t> chosen;
    chosen.reserve(wanted.size());
    for (size_t const i : wanted)
        if (chosen.empty() || !nuvpath::Holds(paths[chosen.back()], paths[i])) chosen.push_back(i);
    std::vector<std::string_view> trees;
    trees.reserve(chosen.size());
    for (size_t const i : chosen) trees.emplace_back(paths[i]);
    if (trees.empty()) return true;
    // What each tree is, by the directories along it (see Identity).
    std::vector<Chain> chains;
    chains.reserve(trees.size());
    {
        Chains walk;
        for (std::string_view const tree : trees) chains.push_back(walk.of(tree));
    }
    std::string const folder = Folder();
    if (CFzError const fault = FileFault(FZ_LOC, "mkdir", folder); fault.IsError()) {
        *error = fault.AsString();
        return false;
    }
    if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) {
        *error = "cannot make [" + folder + "]: " + std::strerror(errno);
        return false;
    }
    JzNamedMutex guard(kLock);
    if (!LockClaims(guard, error)) return false;
    JzProcess::Owner const self = JzProcess::Self();
    std::vector<std::string> names;
    if (!ClaimFiles(folder, &names)) {
        *error = "cannot read [" + folder + "]: " + std::strerror(errno);
        return false;
    }
    // Every tree is checked before any is taken: all or none.
    // Named by pid, start and namespace: a process of another pid namespace
    // with the same number names its claims otherwise.
    std::string const selfPrefix =
        std::to_string(self.pid) + "-" + std::to_string(self.start) + "-" + std::to_string(self.pidns) + "-";
    for (std::string const& name : names) {
        if (IsOwnClaim(name, selfPrefix)) continue;
        Claim held;
        int removed = 0;
        std::string unswept;  // left for a later sweep: this restore writes its own names only
        if (!Look(folder + "/" + name, &held, &removed, &unswept) || ClaimOfThisProcess(held, self)) continue;
        // Related by how they are spelled, or by what they are: a tree held
        // is a directory along the path, or the path one along the tree
        // (walked once, when its spelling did not tell).
        Chains theirs;
        for (size_t k = 0; k < held.paths.size(); ++k) {
            std::string const& p = held.paths[k];
            Chain chain;
            bool walked = false;
            for (size_t i = 0; i < trees.size(); ++i) {
                std::string_view const path = trees[i];
                bool related = nuvpath::Holds(p, path) || nuvpath::Holds(path, p) ||
                               HoldsByIdentity(held.identities[k], p, chains[i], path) ||
                               (k == 0 && Covers(held, chains[i]));
                if (!related) {
                    if (!walked) chain = theirs.of(p);
                    walked = true;
                    related = HoldsByIdentity(IdentityOf(chains[i]), path, chain, p);
                }
                if (related) {
                    *error = "the destination [" + std::string(path) + "] is being restored by " + held.holder +
                             " (process " + std::to_string(held.pid) + ", destination [" + p + "]): refused";
                    errno = EBUSY;
                    return false;
                }
            }
        }
    }
    size_t first = 0;
    if (m_fd < 0) {
        static std::atomic<unsigned> count{0};
        std::string const own = selfPrefix + std::to_string(++count) + kSuffix;
        std::string const file = folder + "/" + own;
        if (CFzError const fault = FileFault(FZ_LOC, "open", file); fault.IsError()) {
            *error = "cannot write the claim [" + file + "]: " + fault.AsString();
            return false;
        }
        int const fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
        if (fd < 0) {
            *error = "cannot write the claim [" + file + "]: " + std::strerror(errno);
            return false;
        }
        Identity const id = IdentityOf(chains.front());
        std::string const text = std::to_string(self.pid) + " " + std::to_string(self.start) + " " +
                                 std::to_string(self.pidns) + "\n" +
                                 std::string(trees.front()) + "\n" + holder + "\n" +
                                 (id.known ? IdentityLine(id) : std::string());
        // On the disk (with its name) before anything of the tree is written,
        // so that the sweep after a power loss finds every temporary it covers.
        if (::flock(fd, LOCK_EX | LOCK_NB) != 0 ||
            ::write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size()) || ::fsync(fd) != 0 ||
            !SyncDirectory(folder)) {
            *error = "cannot write the claim [" + file + "]: " + std::strerror(errno);
            ::unlink(file.c_str());
            ::close(fd);
            return false;
        }
        m_fd = fd;
        m_file = file;
        m_paths.assign(1, std::string(trees.front()));
        std::lock_guard<std::mutex> ownGuard(OwnMutex());
        OwnClaims().insert(own);
        first = 1;
    }
    // Further trees of the same claim: a line each in its file.
    std::string lines;
    size_t size = 0;
    for (size_t i = first; i < trees.size(); ++i) size += trees[i].size() + 64;
    lines.reserve(size);
    for (size_t i = first; i < trees.size(); ++i) {
        lines.append(trees[i]).append("\n");
        Identity const id = IdentityOf(chains[i]);
        if (id.known) lines.append(IdentityLine(id));
    }
    if (!lines.empty()) {
        struct stat st;
        if (::fstat(m_fd, &st) != 0 ||
            ::pwrite(m_fd, lines.data(), lines.size(), st.st_size) != static_cast<ssize_t>(lines.size()) ||
            ::fsync(m_fd) != 0) {
            *error = "cannot write the claim [" + m_file + "]: " + std::strerror(errno);
            return false;
        }
        m_paths.reserve(m_paths.size() + trees.size() - first);
        for (size_t i = first; i < trees.size(); ++i) {
            if (owned != nullptr)
                m_paths.push_back(std::move((*owned)[chosen[i]]));  // `trees[i]` is not looked at again
            else
                m_paths.emplace_back(trees[i]);
        }
    }
    return true;
}

namespace {

// ClaimedPath of a normalised absolute path; *whole: the whole path exists.
std::string Claimed(std::string const& normal, bool* whole) {
    std::string rest;  // below what exists, as written
    for (std::string at = normal;;) {
        char* real = ::realpath(at.c_str(), nullptr);
        if (real != nullptr) {
            std::string out = real;
            std::free(real);
            *whole = rest.empty();
            return rest.empty() ? out : nuvsuite::JoinPath(out, rest);
        }
        size_t const slash = at.rfind('/');
        if (at == "/" || slash == std::string::npos) {
            *whole = false;
            return normal;
        }
        std::string const name = at.substr(slash + 1);
        rest = rest.empty() ? name : nuvsuite::JoinPath(name, rest);
        at = slash == 0 ? "/" : at.substr(0, slash);
    }
}

}  // namespace

std::string ClaimedPath(std::string const& path) {
    std::string const normal = nuvsuite::NormalisePath(path);
    if (normal.empty() || normal[0] != '/') return std::string();
    bool whole = false;
    return Claimed(normal, &whole);
}

namespace {

// True when NormalisePath would give `path` back as it is (absolute, no empty
// or "." component, no slash at its end).
bool AlreadyNormal(std::string const& path) {
    if (path.size() < 2 || path[0] != '/' || path.back() == '/') return false;
    for (size_t at = 1; at < path.size();) {
        size_t end = path.find('/', at);
        if (end == std::string::npos) end = path.size();
        if (end == at || (end == at + 1 && path[at] == '.')) return false;
        at = end + 1;
    }
    return true;
}

}  // namespace

std::vector<std::string> ClaimedPaths(std::vector<std::string> const& paths) {
    struct Dir {
        std::string claimed;
        bool whole = false;
    };
    std::unordered_map<std::string, Dir> dirs;
    std::vector<std::string> out;
    out.reserve(paths.size());
    // The directory looked up last, as named (the entries of a directory mostly come together).
    std::string const* lastParent = nullptr;
    Dir const* lastDir = nullptr;
    std::string normalised;
    for (std::string const& path : paths) {
        bool const plain = AlreadyNormal(path);
        if (!plain) normalised = nuvsuite::NormalisePath(path);
        std::string const& normal = plain ? path : normalised;
        if (normal.empty() || normal[0] != '/') {
            out.emplace_back();
            continue;
        }
        size_t const slash = normal.rfind('/');
        std::string_view const name = std::string_view(normal).substr(slash + 1);
        if (normal == "/" || name.empty() || name == "." || name == "..") {
            out.push_back(ClaimedPath(normal));
            continue;
        }
        size_t const parentSize = slash == 0 ? 1 : slash;
        if (lastDir == nullptr || lastParent->size() != parentSize || normal.compare(0, parentSize, *lastParent) != 0) {
            std::string const parent = normal.substr(0, parentSize);
            auto found = dirs.find(parent);
            if (found == dirs.end()) {
                Dir d;
                d.claimed = Claimed(parent, &d.whole);
                found = dirs.emplace(parent, std::move(d)).first;
            }
            lastParent = &found->first;
            lastDir = &found->second;
        }
        std::string joined;
        joined.reserve(lastDir->claimed.size() + 1 + name.size());
        joined.append(lastDir->claimed);
        if (joined != "/") joined += '/';
        joined.append(name);
        if (!lastDir->whole) {  // below a missing directory: as written
            out.push_back(std::move(joined));
            continue;
        }
        // The name itself: as it is, unless it is a link (which realpath follows).
        struct stat st;
        if (::lstat(joined.c_str(), &st) == 0 ? !S_ISLNK(st.st_mode) : errno == ENOENT)
            out.push_back(std::move(joined));
        else
            out.push_back(ClaimedPath(normal));
    }
    return out;
}

CFzError SweepAbandonedClaims(int* swept) {
    if (swept) *swept = 0;
    std::string const folder = Folder();
    std::vector<std::string> names;
    if (!ClaimFiles(folder, &names)) {
        if (errno == ENOENT) return CFzError::Success();  // no restore ever claimed a tree here
        return FXErrorUtil::ErrorErrNo(FZ_LOC, errno, "cannot read [%s]: %s", folder.c_str(), std::strerror(errno));
    }
    if (names.empty()) return CFzError::Success();
    JzNamedMutex guard(kLock);
    std::string why;
    if (!LockClaims(guard, &why)) return FXErrorUtil::ErrorErrNo(FZ_LOC, errno, "%s", why.c_str());
    names.clear();
    if (!ClaimFiles(folder, &names))
        return FXErrorUtil::ErrorErrNo(FZ_LOC, errno, "cannot read [%s]: %s", folder.c_str(), std::strerror(errno));
    int removed = 0;
    std::string error;
    for (std::string const& name : names) {
        Claim held;
        (void)Look(folder + "/" + name, &held, &removed, &error);
    }
    if (swept) *swept = removed;
    if (!error.empty()) return FXErrorUtil::ErrorErrNo(FZ_LOC, EIO, "%s", error.c_str());
    return CFzError::Success();
}

}  // namespace nuvbase
