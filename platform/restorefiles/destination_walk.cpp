// The destination side of a copy: its directory reached from "/", links on
// the way followed only as the rules allow, missing directories made.
#include "copy_parts.h"

#include "nuvdbsnap/platform/base/component_walk.h"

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
    // The source's directory the component `index` of `parts` pairs with, out of place.
    auto counterpartOf = [&](long index) {
        if (inPlace || index < 0 || static_cast<size_t>(index) + paired < parts.size()) return std::string();
        return Joined(srcParts, srcParts.size() - parts.size() + static_cast<size_t>(index));
    };
    nuvbase::WalkRules rules;
    rules.link = [&](nuvbase::WalkStep const& step, struct stat const& link, std::string const& target) {
        bool const may = nuvbase::MayFollowLink(link) || (inPlace && SnapshotHoldsLink(volumes, s, step.at, link, target));
        return may ? nuvbase::LinkStep::Follow : nuvbase::LinkStep::Refuse;
    };
    rules.refuseRootViaLink = true;
    rules.make = true;
    rules.mode = 0777;
    rules.makeHere = [&](nuvbase::WalkStep const& step, bool* made) -> CFzError {
        SourceEntry from;
        if (inPlace) {
            struct stat was {};
            bool const known = !Resolve(volumes, s, step.at, &from).IsError() && !StatOf(from, &was).IsError();
            if (known && S_ISLNK(was.st_mode)) {
                // Laid out as the snapshot holds it, then followed as the walk's link.
                CFzError e = CopyLink(from.dir->get(), from.name, from.shown, was, step.dir->get(), step.here,
                                      step.name, nullptr, nullptr);
                if (e.IsError()) return e;
                nuvbase::NoteLaidOutLink(step.dir->get(), step.name);
                *made = true;
                return CFzError::Success();
            }
            if (known && S_ISDIR(was.st_mode)) return MakeFromSnapshot(s, step.dir, step.here, step.name, from, made);
            return CFzError::Success();
        }
        std::string const counterpart = counterpartOf(step.index);
        if (!counterpart.empty() && SnapshotDirectory(volumes, s, counterpart, &from))
            return MakeFromSnapshot(s, step.dir, step.here, step.name, from, made);
        return CFzError::Success();
    };
    rules.made = [&](nuvbase::WalkStep const& step) {
        // Covered by the batch's claim (best effort: the directory is new,
        // no other restore's).
        struct stat made;
        if (::fstatat(step.dir->get(), step.name.c_str(), &made, AT_SYMLINK_NOFOLLOW) == 0)
            (void)Covering(s, made, step.at);
    };
    rules.found = [&](nuvbase::WalkStep const& step) -> CFzError {
        // The directory written in, when another restore holds it by what it
        // is (one it made, mounted again here), is not this restore's (those
        // above it were compared as the batch claimed its trees).
        struct stat here;
        if (step.last && ::fstatat(step.dir->get(), step.name.c_str(), &here, 0) == 0 && S_ISDIR(here.st_mode)) {
            std::string who;
            if (s.others.hold(here.st_dev, here.st_ino, &who))
                return Fail(EBUSY, "the directory is being restored by " + who + ": refused", step.at);
        }
        // Found: a directory of the restored tree takes the snapshot's times
        // at the end; in place, each one the snapshots hold as a directory at
        // the same path (the data directory a restore makes entries in).
        std::string const counterpart = inPlace ? step.at : counterpartOf(step.index);
        SourceEntry from;
        struct stat was;
        if (!counterpart.empty() && (inPlace ? VolumeHolding(volumes, counterpart) != nullptr : true) &&
            SnapshotDirectory(volumes, s, counterpart, &from) && !StatOf(from, &was).IsError())
            return TimesAtEnd(s, step.dir, step.here, step.name, was);
        return CFzError::Success();
    };
    nuvbase::WalkEnd end = nuvbase::WalkComponents(-1, "/", Joined(parts, parts.size()), rules);
    switch (end.fault) {
    case nuvbase::WalkFault::None: break;
    case nuvbase::WalkFault::Hook: return end.hook;
    case nuvbase::WalkFault::Find: return Fail(end.err, "cannot reach the destination directory", end.at);
    case nuvbase::WalkFault::RootViaLink: return Fail(end.err, nuvbase::WalkFaultText(end.fault), parent);
    default: return Fail(end.err, nuvbase::WalkFaultText(end.fault), end.at);
    }
    SharedFd const dir = std::move(end.dir);
    // What killed writers left beside the entries of this directory.
    (void)nuvbase::ClearStaleReplacements(dir->get());
    s.parentFd = dir;
    s.parent = parent;
    s.parentReal = RealOf(dir->get(), end.real);
    return CFzError::Success();
}

}  // namespace detail
}  // namespace nuvrestorefiles
