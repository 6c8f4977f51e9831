// The one walk of a directory path by components: every step is an openat of
// one name on a path-only descriptor, so what the path meets (a link, a
// missing directory, a mount, a ".." above the start) is seen at the step
// that meets it and handled as the caller chose in its WalkRules:
// - links: followed (their target walked the same way, an absolute target
//   from "/"), refused (ELOOP), or handed back to the caller (Stop);
// - missing directories: left missing (ENOENT), or made with a mode, after
//   the caller's own maker had its say; each one made is told to the caller;
// - bounds: the walk may be held beneath its start directory (an absolute
//   path or link target, or a ".." above the start, fails with EXDEV, and a
//   ".." goes back to the descriptor the walk held there, never up a
//   directory moved meanwhile) and on its start's mount (EXDEV);
// - "." and "..": walked (".." to the physical parent), or refused (ENOENT).
// The changing calls of a walk (mkdirat) pass the file seam: ("file",
// "mkdir", <path as walked>).
//
// OpenBeneath opens a relative path below a directory without following any
// link and without leaving the directory's mount: openat2 (RESOLVE_BENEATH)
// where the kernel has it, else the walk, with the same guarantee.
#pragma once

#include "nuvdbsnap/foundation/error.h"
#include "nuvdbsnap/foundation/unique_fd.h"

#include <functional>
#include <memory>
#include <string>
#include <sys/stat.h>
#include <sys/types.h>

namespace nuvbase {

// A directory the walk holds; a caller may keep it past the walk.
using SharedDir = std::shared_ptr<nuvfd::UniqueFd>;

// What a walk does with a link it meets.
enum class LinkStep {
    Follow,  // its target is walked in its place
    Refuse,  // the walk fails with ELOOP
    Stop,    // the walk ends there: WalkEnd::link says which link
};

// One step of a walk, as the caller's choices see it.
struct WalkStep {
    SharedDir const& dir;     // the directory that holds `name`
    std::string const& here;  // its path as walked
    std::string const& name;
    std::string const& at;  // here/name
    long index;             // the component's place in the walked path; -1 in a link's target
    bool last;              // nothing is left to walk after it
};

// Why a walk failed.
enum class WalkFault {
    None,
    Open,          // a directory could not be opened
    Find,          // a component could not be looked at (or is missing and not made)
    Make,          // a missing directory could not be made
    ReadLink,      // a link's target could not be read
    LinkRefused,   // a link the rules refuse (ELOOP)
    TooManyLinks,  // more than 40 links (ELOOP)
    NotDirectory,  // a component is no directory (ENOTDIR)
    RootViaLink,   // the walk ended on "/" through a link, refused (EPERM)
    Escapes,       // the walk would leave its start directory or its mount (EXDEV)
    Hook,          // a choice of the caller failed (WalkEnd::hook)
};

struct WalkRules {
    // The links: null refuses every link; else the step's link (its status,
    // its target) is followed, refused or handed back.
    std::function<LinkStep(WalkStep const& step, struct stat const& link, std::string const& target)> link;
    // Missing directories are made (with `mode`) when `make`; `makeHere`,
    // when set, may make the entry itself first (*made: it did; it may lay out
    // a link, which is then walked as a link found there).
    bool make = false;
    mode_t mode = 0777;
    std::function<CFzError(WalkStep const& step, bool* made)> makeHere;
    // Told of every directory made on the walk (by the walk or by makeHere).
    std::function<void(WalkStep const& step)> made;
    // Told of every directory found on the walk (not made by it).
    std::function<CFzError(WalkStep const& step)> found;
    // Held beneath the start directory (an absolute path starts there too
    // but is refused), and on its mount.
    bool beneath = false;
    bool sameMount = false;
    // "." stays and ".." is walked (to the physical parent, or beneath, to the
    // directory held there); false: both refused with ENOENT.
    bool dots = true;
    // A walk that ends on "/" through a link fails (RootViaLink).
    bool refuseRootViaLink = false;
    // The last component is not walked: WalkEnd::leaf names it, WalkEnd::dir
    // is the directory that holds it.
    bool stopBeforeLast = false;
};

struct WalkEnd {
    SharedDir dir;     // the directory reached (path-only); null when the walk failed
    std::string real;  // its path as walked (the start's shown path, then the components)
    std::string leaf;  // with stopBeforeLast: the last component
    // A link handed back (LinkStep::Stop): `dir` holds it.
    bool stopped = false;
    long linkIndex = -1;
    std::string linkName, linkTarget;
    // A failure: which, its errno, the path where, and a caller's error.
    WalkFault fault = WalkFault::None;
    int err = 0;
    std::string at;
    CFzError hook;

    bool ok() const { return fault == WalkFault::None; }
    // "<what went wrong> [<at>]: <strerror>", in the words of WalkFaultText.
    std::string Message() const;
};

// The words for a walk's fault ("cannot open", "not a directory", ...).
char const* WalkFaultText(WalkFault fault);

// Walks `path` from the directory `startFd` (shown as `shown`; startFd < 0
// or an absolute path starts at "/" unless the rules hold the walk beneath
// its start). errno is set to WalkEnd::err on failure.
WalkEnd WalkComponents(int startFd, std::string const& shown, std::string const& path, WalkRules const& rules);

// Opens `rel` below `root` with `flags`, no link followed (ELOOP), never
// above `root` and never on another mount than `root`'s (EXDEV, also for a
// mount's root as the last component). -1 with errno set.
int OpenBeneath(int root, std::string const& rel, int flags);

// Tests: false makes OpenBeneath walk by components, as on a kernel without
// openat2.
void UseOpenat2ForBeneath(bool use);

}  // namespace nuvbase
