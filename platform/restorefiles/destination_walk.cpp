// The destination side of a copy: its directory reached from "/", links on
// the way followed only as the rules allow, missing directories made.
#include "copy_parts.h"

namespace nuvrestorefiles {
namespace detail {

// The real path of an open directory; `guess` when it cannot be told.
std::string RealOf(int fd, std::string const& guess) {
    std::string real;
    if (nuvbase::ReadLinkAt(-1, "/proc/self/fd/" + std::to_string(fd), &real) && !real.empty() && real[0] == '/')
        return real;
    return guess;
}

// Reaches the destination directory `parent` component by component from
// "/"; a link on the way is followed only as the class comment says, and one
// that leads to the root directory is refused. Missing directories are made:
// - in place, as the snapshot holds the same path (a link there is laid out
//   as a link, a directory takes the snapshot's owner, mode and attributes);
// - out of place, the directories of the restored tree pair with the
//   source's directories level by level from the entry up, while the names
//   agree, and the first level whose names differ (the tree's top: a data
//   directory restored under another name) - none when the entry itself is
//   renamed -, never above the volume that holds the source; a paired
//   directory is made as the snapshot's directory of the source's path is (a
//   link of the snapshot there followed on the snapshots), and takes its
//   times when the batch ends, as one found there does (its owner and mode
//   are left as they are);
// - any other as `mkdir -p` makes it (the restorer's, 0777 less the umask).
CFzError ReachParent(std::vector<MountedVolume> const& volumes, State& s, std::string const& source,
                     std::string const& to, std::string const& parent) {
    std::vector<std::string> const srcParts = Lexical(source);
    std::vector<std::string> const toParts = Lexical(to);
    std::vector<std::string> const parts = Lexical(parent);
    bool const inPlace = srcParts == toParts;
    size_t paired = 0;  // the last `paired` components of `parts` pair with the source's
    if (!inPlace && !srcParts.empty() && !toParts.empty() && srcParts.back() == toParts.back()) {
        size_t const top = VolumeTop(s, source);
        while (paired < parts.size() && paired + 1 < srcParts.size()) {
            size_t const srcIndex = srcParts.size() - 2 - paired;
            if (srcIndex + 1 < top) break;
            bool const same = parts[parts.size() - 1 - paired] == srcParts[srcIndex];
            ++paired;
            if (!same) break;
        }
    }
    constexpr long kLinkTarget = -1;  // a component of a link's target
    constexpr long kLinkEnd = -2;     // where a link's target ends
    std::deque<std::pair<std::string, long>> left;
    for (size_t i = 0; i < parts.size(); ++i) left.push_back({parts[i], static_cast<long>(i)});
    std::vector<std::string> walked;  // the real path so far
    SharedFd dir = std::make_shared<Fd>(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (dir->get() < 0) return Fail(errno, "cannot open", "/");
    int hops = 0;
    while (!left.empty()) {
        std::string const name = left.front().first;
        long const index = left.front().second;
        left.pop_front();
        if (index == kLinkEnd) {
            if (walked.empty())
                return Fail(EPERM, "the destination resolves to the root directory through a link: refused", parent);
            continue;
        }
        if (name == "." || name.empty()) continue;
        std::string const shown = Joined(walked, walked.size());
        std::string const at = nuvsuite::JoinPath(shown, name);
        if (name == "..") {
            int const up = ::openat(dir->get(), "..", O_PATH | O_DIRECTORY | O_CLOEXEC);
            if (up < 0) return Fail(errno, "cannot open", at);
            dir = std::make_shared<Fd>(up);
            if (!walked.empty()) walked.pop_back();
            continue;
        }
        // The source's directory this one pairs with, out of place.
        std::string counterpart;
        if (!inPlace && index >= 0 && static_cast<size_t>(index) + paired >= parts.size())
            counterpart = Joined(srcParts, srcParts.size() - parts.size() + static_cast<size_t>(index));
        struct stat st;
        if (::fstatat(dir->get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
            if (errno != ENOENT) return Fail(errno, "cannot reach the destination directory", at);
            SourceEntry from;
            bool made = false;
            if (inPlace) {
                struct stat was {};
                bool const known = !Resolve(volumes, s, at, &from).IsError() && !StatOf(from, &was).IsError();
                if (known && S_ISLNK(was.st_mode)) {
                    // Laid out as the snapshot holds it, then followed below.
                    CFzError e = CopyLink(from.dir->get(), from.name, from.shown, was, dir->get(), shown, name,
                                          nullptr, nullptr);
                    if (e.IsError()) return e;
                    nuvbase::NoteLaidOutLink(dir->get(), name);
                    left.push_front({name, index});
                    continue;
                }
                if (known && S_ISDIR(was.st_mode)) {
                    CFzError e = MakeFromSnapshot(s, dir, shown, name, from, &made);
                    if (e.IsError()) return e;
                }
            } else if (!counterpart.empty() && SnapshotDirectory(volumes, s, counterpart, &from)) {
                CFzError e = MakeFromSnapshot(s, dir, shown, name, from, &made);
                if (e.IsError()) return e;
            }
            if (!made && ::mkdirat(dir->get(), name.c_str(), 0777) != 0 && errno != EEXIST)
                return Fail(errno, "cannot make the directory", at);
            if (::fstatat(dir->get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
                return Fail(errno, "cannot reach the destination directory", at);
        } else if (S_ISDIR(st.st_mode) && !counterpart.empty()) {
            // Found: a directory of the restored tree takes the snapshot's times at the end.
            SourceEntry from;
            struct stat was;
            if (SnapshotDirectory(volumes, s, counterpart, &from) && !StatOf(from, &was).IsError()) {
                CFzError e = TimesAtEnd(s, dir, shown, name, was);
                if (e.IsError()) return e;
            }
        }
        if (S_ISLNK(st.st_mode)) {
            std::string target;
            if (!nuvbase::ReadLinkAt(dir->get(), name, &target)) return Fail(errno, "cannot read the link", at);
            bool const may = nuvbase::MayFollowLink(st) || (inPlace && SnapshotHoldsLink(volumes, s, at, st, target));
            if (!may)
                return Fail(ELOOP, "a link neither owned by root nor laid out by the restore is not followed", at);
            if (++hops > 40) return Fail(ELOOP, "too many links", at);
            if (!target.empty() && target[0] == '/') {
                int const root = ::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC);
                if (root < 0) return Fail(errno, "cannot open", "/");
                dir = std::make_shared<Fd>(root);
                walked.clear();
            }
            std::vector<std::pair<std::string, long>> more;
            size_t pos = 0;
            while (pos <= target.size()) {
                size_t slash = target.find('/', pos);
                if (slash == std::string::npos) slash = target.size();
                if (slash > pos) more.push_back({target.substr(pos, slash - pos), kLinkTarget});
                pos = slash + 1;
            }
            more.push_back({std::string(), kLinkEnd});
            left.insert(left.begin(), more.begin(), more.end());
            continue;
        }
        if (!S_ISDIR(st.st_mode)) return Fail(ENOTDIR, "not a directory", at);
        int const next = ::openat(dir->get(), name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (next < 0) return Fail(errno, "cannot open", at);
        dir = std::make_shared<Fd>(next);
        walked.push_back(name);
    }
    // What killed writers left beside the entries of this directory.
    (void)nuvbase::ClearStaleReplacements(dir->get());
    s.parentFd = dir;
    s.parent = parent;
    s.parentReal = RealOf(dir->get(), Joined(walked, walked.size()));
    return CFzError::Success();
}

}  // namespace detail
}  // namespace nuvrestorefiles
