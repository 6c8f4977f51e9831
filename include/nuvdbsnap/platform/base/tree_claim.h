// A claim of a directory tree by one restore for as long as it writes there:
// a second restore whose destination is the same tree, lies below it or
// above it is refused and told who holds it. Claims are lock files under
// StatePath("locks")/claims, each held with flock(2) by its process and
// naming it ("<pid> <start time>\n<path>\n<holder>", then a line for each
// further tree the claim took). One claim holds every tree of its batch in
// one file. Claims of one process never exclude each other (the streams of
// one restore). Trees are related by their paths and by what they are:
// each tree's line is followed by "@ <device> <inode> <below>", the deepest
// directory along it that existed when it was claimed and how many of its
// components lie below that one (0: the tree itself), so that a tree
// reached by another name (a bind mount of it or of a directory above it)
// is the same tree. A take walks each path it compares from "/" one
// component at a time, never through a link: a held tree holds a path when
// its directory is one along the path and the path goes on below it as the
// tree does, and the other way round. A reader that knows no such line
// takes it for a tree that is no absolute path: it holds nothing.
//
// A claim covers what its restore makes and enters below its trees: each
// such directory is named in the claim file by what it is ("+ <device>
// <inode>", cover), so that a directory a running restore made, reached by
// another name (a bind mount of it given as another restore's destination,
// or placed below one), is that restore's. A take is refused when a
// directory along one of its trees is covered by another process's claim,
// and a restore looks at every directory it enters with OtherClaims before
// it writes there. A reader that knows no such line takes it for a tree
// that is no absolute path: it holds nothing.
//
// A claim whose holder is gone (no flock on it, and no process runs with its
// pid and start time: a pid taken again is another process) was left by a
// killed restore: the next look (a restore's take, SweepAbandonedClaims)
// removes that holder's temporary names (ReplacementName, placed_files.h)
// from the claimed tree - a directory of such a name with everything in it,
// never through a link nor into a file system mounted there -, then the claim. Looks hold the named mutex
// "restore-claims", as take and release do.
#pragma once

#include "nuvdbsnap/foundation/error.h"

#include <functional>
#include <sys/types.h>
#include <set>
#include <string>
#include <vector>

namespace nuvbase {

class TreeClaim {
public:
    TreeClaim() = default;
    TreeClaim(TreeClaim const&) = delete;
    TreeClaim& operator=(TreeClaim const&) = delete;
    ~TreeClaim();  // releases the claim

    // Claims the tree `path` (absolute, resolved) for `holder` (who is
    // named to a refused restore); a claim already held takes it as one more
    // tree in its file (nothing when a tree it holds holds it). False when
    // another process holds a claim related to it: *error names the
    // destination and that holder; or when the claim cannot be written
    // (*error says why).
    bool take(std::string const& path, std::string const& holder, std::string* error);
    // Claims every tree of `paths` at once: all of them, or none when another
    // process holds a claim related to any (*error names it); a restore claims
    // all it will write this way before it writes anything, so that of two
    // restores into one destination the later is refused as a whole.
    bool take(std::vector<std::string> const& paths, std::string const& holder, std::string* error);
    // The same, taking the paths it keeps from `paths` (left unspecified).
    bool take(std::vector<std::string>&& paths, std::string const& holder, std::string* error);
    bool held() const { return m_fd >= 0; }
    std::string const& path() const {  // the tree taken first ("" before any)
        static std::string const none;
        return m_paths.empty() ? none : m_paths.front();
    }
    std::vector<std::string> const& paths() const { return m_paths; }  // the trees claimed, first taken first
    // Covers the directory `dev`/`ino` (one the restore made or entered below
    // its trees) with the claim: written before the restore writes in it
    // (for a directory it makes, before the name shows it). True without a
    // claim held (nothing to cover); false (*error says why) when it cannot
    // be written.
    bool cover(dev_t dev, ino_t ino, std::string* error);

private:
    bool take(std::vector<std::string> const& paths, std::vector<std::string>* owned, std::string const& holder,
              std::string* error);

    std::vector<std::string> m_paths;
    std::set<std::string, std::less<>> m_held;  // the same, to look up (made by a further take)
    std::string m_file;
    int m_fd = -1;
};

// The directories other processes' claims hold by what they are, for a
// restore to look at each directory it enters before it writes there: a
// claimed tree's own directory (when it existed as it was claimed) and every
// directory a claim covers. Each claim file is read once, and then only for
// the lines it gained; this process's own claims are passed by (the streams
// of one restore).
class OtherClaims {
public:
    OtherClaims() = default;
    OtherClaims(OtherClaims const&) = delete;
    OtherClaims& operator=(OtherClaims const&) = delete;
    ~OtherClaims();
    // True when another process's claim holds the directory `dev`/`ino`;
    // *who names that restore and its destination.
    bool hold(dev_t dev, ino_t ino, std::string* who);

private:
    struct File;
    std::vector<File*> m_files;
};

// An absolute path as a claim names it: resolved as far as it exists, the
// rest as written; "" for a path that is not absolute.
std::string ClaimedPath(std::string const& path);
// ClaimedPath of each of `paths`, in their order; each directory that holds
// them is resolved once (the entries of one directory cost one look at their
// own name at most, none below a missing directory).
std::vector<std::string> ClaimedPaths(std::vector<std::string> const& paths);

// Sweeps the claims of gone holders (see above): the walk by descriptor of
// each such tree never follows a link and removes only names that are that
// holder's temporary names; live restores' claims and files are left alone.
// *swept (when not null): how many names were removed. An error names a tree
// that could not be swept whole; its claim stays for the next sweep.
[[nodiscard]] CFzError SweepAbandonedClaims(int* swept = nullptr);

}  // namespace nuvbase
