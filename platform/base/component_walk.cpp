// The one walk of a directory path by components (see component_walk.h).
#include "nuvdbsnap/platform/base/component_walk.h"
#include "nuvdbsnap/platform/base/files.h"
#include "nuvdbsnap/platform/base/placed_files.h"

#include "nuvdbsnap/platform/suite/path_text.h"

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstring>
#include <deque>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <utility>
#include <vector>

namespace nuvbase {
namespace {

// Each followed link counts one hop, whether it comes from the path or from an earlier link's
// target. The 41st hop in one walk fails with TooManyLinks.
constexpr int kMaxLinks = 40;
constexpr long kInLink = -1;   // a component of a link's target
constexpr long kLinkEnd = -2;  // where a link's target ends

// O_NOFOLLOW together with O_DIRECTORY: a name that is a link, or that is not a directory, is not
// entered by this open.
int OpenPath(int dir, char const* name) { return ::openat(dir, name, O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC); }

// The mount of an open descriptor: its mount id where the kernel tells it,
// else its device (a bind mount of the same file system is then not told apart).
bool MountOf(int fd, uint64_t* mount) {
    struct statx x;
    // With an empty path and AT_EMPTY_PATH, statx describes the descriptor itself.
    if (::statx(fd, "", AT_EMPTY_PATH | AT_SYMLINK_NOFOLLOW, STATX_MNT_ID, &x) != 0) return false;
    *mount = (x.stx_mask & STATX_MNT_ID) != 0 ? x.stx_mnt_id
                                               : ((static_cast<uint64_t>(x.stx_dev_major) << 32) | x.stx_dev_minor);
    return true;
}

// The components of `path` (never empty; "." and ".." among them), each with `index`
// (kInLink) or its place.
void Queue(std::string const& path, long index, std::deque<std::pair<std::string, long>>* out) {
    // The components are gathered first and then inserted at the front as one block, so they are
    // walked before whatever was still queued, in their own order. For example, a queue [b, c]
    // with a link target "x/y" becomes [x, y, b, c].
    std::vector<std::pair<std::string, long>> parts;
    long i = 0;
    for (nuvsuite::PathStep const step : nuvsuite::PathComponents(path))
        parts.emplace_back(std::string(step.name), index == kInLink ? kInLink : i++);
    out->insert(out->begin(), parts.begin(), parts.end());
}

std::string Join(std::string const& here, std::string const& name) { return nuvsuite::JoinPath(here, name); }

// Starts true. It is cleared for the whole process by UseOpenat2ForBeneath(false), or once openat2
// reports ENOSYS.
std::atomic<bool> g_useOpenat2{true};

}  // namespace

char const* WalkFaultText(WalkFault fault) {
    switch (fault) {
    case WalkFault::None: return "";
    case WalkFault::Open: return "cannot open";
    case WalkFault::Find: return "cannot find";
    case WalkFault::Make: return "cannot make the directory";
    case WalkFault::ReadLink: return "cannot read the link";
    case WalkFault::LinkRefused: return "a link neither owned by root nor laid out by the restore is not followed";
    case WalkFault::TooManyLinks: return "too many links";
    case WalkFault::NotDirectory: return "not a directory";
    case WalkFault::RootViaLink: return "the destination resolves to the root directory through a link: refused";
    case WalkFault::Escapes: return "the walk would leave its start directory or its mount";
    case WalkFault::Hook: return "cannot walk";
    }
    return "";
}

std::string WalkEnd::Message() const {
    // A hook fault carries the hook's own message. Every other fault is shown as "<text> [<at>]:
    // <strerror(err)>".
    if (fault == WalkFault::Hook) return hook.AsString();
    return WalkFaultText(fault) + std::string(" [") + at + "]: " + std::strerror(err);
}

// The path is walked one component at a time from startFd, from the shown directory, or from "/"
// when the path is absolute. Each step uses fstatat without following, and the rules' hooks decide
// on making, found directories and links. The result holds the last directory reached and its
// shown path, or a fault with errno set.
WalkEnd WalkComponents(int startFd, std::string const& shown, std::string const& path, WalkRules const& rules) {
    WalkEnd end;
    // Every failure goes through here: it records fault, errno value and place, drops any
    // directory descriptor, and also sets errno for callers that only look at -1.
    auto fail = [&](WalkFault fault, int err, std::string const& at) {
        end.fault = fault;
        end.err = err;
        end.at = at;
        end.dir.reset();
        errno = err;
        return end;
    };
    bool const absolute = !path.empty() && path[0] == '/';
    // A walk kept beneath its start needs a relative path and a start descriptor. Anything else is
    // refused at once with EXDEV.
    if (rules.beneath && (absolute || startFd < 0)) return fail(WalkFault::Escapes, EXDEV, path);
    // Where the walk starts, and its path as shown.
    std::string here;
    int first;
    // There are three starting points: "/" for an absolute path; the shown path itself when there
    // is no descriptor (with "/" if it is empty); or startFd reopened as "." (shown as "." if
    // nothing is given).
    if (absolute) {
        here = "/";
        first = ::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC);
    } else if (startFd < 0) {
        here = shown.empty() ? "/" : shown;
        first = ::open(here.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    } else {
        here = shown.empty() ? "." : shown;
        first = ::openat(startFd, ".", O_PATH | O_DIRECTORY | O_CLOEXEC);
    }
    if (first < 0) return fail(WalkFault::Open, errno, here);
    SharedDir dir = std::make_shared<nuvfd::UniqueFd>(first);
    uint64_t mount = 0;
    // The start's mount is recorded once. Every directory entered later must report the same one.
    if (rules.sameMount && !MountOf(dir->get(), &mount)) return fail(WalkFault::Open, errno, here);
    std::deque<std::pair<std::string, long>> left;
    Queue(path, 0, &left);
    // `lengths` is a stack of lengths of `here`, so that ".." can cut the shown path back to its
    // parent's text.
    std::vector<size_t> lengths;  // `here` before each component walked
    std::vector<SharedDir> held;  // beneath: the directory before each component walked
    int hops = 0;
    while (!left.empty()) {
        std::string const name = std::move(left.front().first);
        long const index = left.front().second;
        left.pop_front();
        // The end marker comes off the queue after every component of a link's target. If the walk
        // then stands at "/", the link resolved to the root.
        if (index == kLinkEnd) {
            if (here == "/") return fail(WalkFault::RootViaLink, EPERM, path);
            continue;
        }
        if (name == "." || name == "..") {
            if (!rules.dots) return fail(WalkFault::Find, ENOENT, Join(here, name));
            if (name == ".") continue;
            // Beneath, ".." goes back to the held parent descriptor instead of opening "..". When
            // no parent is held, ".." would climb above the start, which is refused as an escape.
            if (rules.beneath) {
                if (held.empty()) return fail(WalkFault::Escapes, EXDEV, Join(here, name));
                dir = std::move(held.back());
                held.pop_back();
            } else {
                int const up = ::openat(dir->get(), "..", O_PATH | O_DIRECTORY | O_CLOEXEC);
                if (up < 0) return fail(WalkFault::Open, errno, Join(here, name));
                dir = std::make_shared<nuvfd::UniqueFd>(up);
            }
            // When `lengths` is empty, ".." climbed above where the shown path began, so `here`
            // stays as it is.
            if (!lengths.empty()) {
                here.resize(lengths.back());
                lengths.pop_back();
            }
            continue;
        }
        // `last` is true for the final component of the whole walk, and also for a name that is
        // followed only by a link's end marker.
        bool const last = left.empty() || (left.size() == 1 && left.front().second == kLinkEnd);
        // Only a truly final name stops the walk. It is left unopened in end.leaf, and end.dir is
        // its parent.
        if (rules.stopBeforeLast && left.empty()) {
            end.leaf = name;
            break;
        }
        std::string const at = Join(here, name);
        WalkStep const step{dir, here, name, at, index, last};
        struct stat st;
        if (::fstatat(dir->get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
            int const err = errno;
            // Only a missing name with rules.make goes on to be made; every other stat failure
            // ends the walk.
            if (err != ENOENT || !rules.make) return fail(WalkFault::Find, err, at);
            bool made = false;
            // A makeHere hook may make the entry itself and set `made`. Its error becomes a Hook
            // fault, using errno if the hook left one and EIO otherwise.
            if (rules.makeHere) {
                errno = 0;
                CFzError e = rules.makeHere(step, &made);
                if (e.IsError()) {
                    end.hook = e;
                    return fail(WalkFault::Hook, errno != 0 ? errno : EIO, at);
                }
            }
            if (!made) {
                CFzError e = FileFault(FZ_LOC, "mkdir", at);
                if (e.IsError()) return fail(WalkFault::Make, errno, at);
                // With no hook, or when the hook made nothing, mkdirat is used with rules.mode.
                // EEXIST means another process made the entry meanwhile, which is accepted, but
                // `made` stays false.
                if (::mkdirat(dir->get(), name.c_str(), rules.mode) == 0)
                    made = true;
                else if (errno != EEXIST)
                    return fail(WalkFault::Make, errno, at);
            }
            // The entry is stated again, so the checks below see what is actually there now, which
            // may be a link or a non-directory.
            if (::fstatat(dir->get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
                return fail(WalkFault::Find, errno, at);
            // The made hook runs only for a directory that this walk itself made.
            if (made && S_ISDIR(st.st_mode) && rules.made) rules.made(step);
        } else if (S_ISDIR(st.st_mode) && rules.found) {
            errno = 0;
            CFzError e = rules.found(step);
            if (e.IsError()) {
                end.hook = e;
                return fail(WalkFault::Hook, errno != 0 ? errno : EIO, at);
            }
        }
        if (S_ISLNK(st.st_mode)) {
            std::string target;
            if (!ReadLinkAt(dir->get(), name, &target)) return fail(WalkFault::ReadLink, errno, at);
            // Without a link hook, every link is refused with ELOOP.
            LinkStep const what = rules.link ? rules.link(step, st, target) : LinkStep::Refuse;
            if (what == LinkStep::Refuse) return fail(WalkFault::LinkRefused, ELOOP, at);
            // Stop hands the link back unfollowed: end.dir is its parent, end.real is the parent's
            // shown path, and the link's index, name and target are filled in.
            if (what == LinkStep::Stop) {
                end.stopped = true;
                end.linkIndex = index;
                end.linkName = name;
                end.linkTarget = std::move(target);
                end.dir = std::move(dir);
                end.real = here;
                return end;
            }
            if (++hops > kMaxLinks) return fail(WalkFault::TooManyLinks, ELOOP, at);
            // An absolute target restarts the walk at "/" and clears `lengths`, so a later ".."
            // cannot cut back into the text from before the link. Beneath, such a target is an
            // escape.
            if (!target.empty() && target[0] == '/') {
                if (rules.beneath) return fail(WalkFault::Escapes, EXDEV, at);
                int const root = ::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC);
                if (root < 0) return fail(WalkFault::Open, errno, "/");
                dir = std::make_shared<nuvfd::UniqueFd>(root);
                here = "/";
                lengths.clear();
            }
            // The marker is queued first, and Queue then puts the target's components in front of
            // it, so the marker comes up right after them: [x, y, <end>, b, c].
            if (rules.refuseRootViaLink) left.emplace_front(std::string(), kLinkEnd);
            Queue(target, kInLink, &left);
            continue;
        }
        // At this point the entry is neither a directory nor a link.
        if (!S_ISDIR(st.st_mode)) return fail(WalkFault::NotDirectory, ENOTDIR, at);
        int const next = OpenPath(dir->get(), name.c_str());
        if (next < 0) return fail(WalkFault::Open, errno, at);
        SharedDir opened = std::make_shared<nuvfd::UniqueFd>(next);
        if (rules.sameMount) {
            uint64_t m = 0;
            if (!MountOf(next, &m)) return fail(WalkFault::Open, errno, at);
            if (m != mount) return fail(WalkFault::Escapes, EXDEV, at);
        }
        // Beneath, each parent descriptor is kept so that ".." can return to it.
        if (rules.beneath) held.push_back(std::move(dir));
        dir = std::move(opened);
        lengths.push_back(here.size());
        here = at;
    }
    // On success, end.leaf stays empty unless stopBeforeLast stopped the walk.
    end.dir = std::move(dir);
    end.real = std::move(here);
    return end;
}

void UseOpenat2ForBeneath(bool use) { g_useOpenat2.store(use, std::memory_order_relaxed); }

int OpenBeneath(int root, std::string const& rel, int flags) {
    // Paths of PATH_MAX or longer skip openat2 and go straight to the component walk.
    if (g_useOpenat2.load(std::memory_order_relaxed) && rel.size() < PATH_MAX) {
        struct open_how how;
        std::memset(&how, 0, sizeof how);
        how.flags = static_cast<uint64_t>(flags);
        // openat2 refuses anything outside root, any link, any crossing of a mount, and any
        // /proc-style magic link.
        how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_XDEV | RESOLVE_NO_MAGICLINKS;
        long const fd = ::syscall(SYS_openat2, root, rel.c_str(), &how, sizeof how);
        // Every result other than ENOSYS is final, errors included. ENOSYS turns openat2 off for
        // every later call.
        if (fd >= 0 || errno != ENOSYS) return static_cast<int>(fd);
        g_useOpenat2.store(false, std::memory_order_relaxed);  // a kernel without openat2
    }
    // The same guarantee, one component at a time.
    WalkRules rules;
    // The walk rules below stand in for the resolve flags: beneath for RESOLVE_BENEATH, sameMount
    // for RESOLVE_NO_XDEV, and links refused because no link hook is set.
    rules.beneath = true;
    rules.sameMount = true;
    rules.stopBeforeLast = true;
    WalkEnd end = WalkComponents(root, "", rel, rules);
    // A failed walk has already set errno through its fail().
    if (!end.ok()) return -1;
    std::string leaf = end.leaf;
    if (leaf.empty()) {
        if (rel.empty()) {
            errno = ENOENT;  // as openat2 says of an empty path
            return -1;
        }
        leaf = ".";  // the path ends with "." or "..": the directory the walk reached
    }
    // The final name is opened without following, inside the directory the walk checked.
    int const fd = ::openat(end.dir->get(), leaf.c_str(), flags | O_NOFOLLOW);
    struct stat st;
    // When the final name is a link and O_DIRECTORY was asked for, the open reports ENOTDIR. That
    // case is reported as ELOOP instead.
    if (fd < 0 && errno == ENOTDIR && ::fstatat(end.dir->get(), leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
        S_ISLNK(st.st_mode))
        errno = ELOOP;  // a link as the last name, as openat2 says of it
    if (fd < 0) return -1;
    uint64_t start = 0, m = 0;
    int err = 0;
    // An O_PATH|O_NOFOLLOW open can return the link itself, which is refused with ELOOP. The
    // opened leaf must also be on root's mount, so a mount point as the last name gives EXDEV.
    if ((flags & O_PATH) != 0 && ::fstat(fd, &st) == 0 && S_ISLNK(st.st_mode))
        err = ELOOP;
    else if (!MountOf(root, &start) || !MountOf(fd, &m))
        err = errno;
    else if (m != start)
        err = EXDEV;
    if (err != 0) {
        ::close(fd);
        errno = err;
        return -1;
    }
    return fd;
}

}  // namespace nuvbase
