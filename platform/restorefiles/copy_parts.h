// The parts of the copy out of a snapshot (snapshot_copy.h), one file each:
// the snapshot walk (snapshot_walk.cpp), the destination walk
// (destination_walk.cpp), placing entries (entry_copy.cpp), hard links
// (hard_links.cpp), the times of directories at the batch's end
// (directory_times.cpp), the batch's claim (batch_claim.cpp), the counts file
// (counts_file.cpp) and the copy of one entry (snapshot_copy.cpp): what one
// part offers the others, and the batch's state they share.
#pragma once

#include "nuvdbsnap/platform/restorefiles/snapshot_copy.h"

#include "nuvdbsnap/foundation/path_rules.h"
#include "nuvdbsnap/foundation/redirect_map_line.h"
#include "nuvdbsnap/foundation/unique_fd.h"
#include "nuvdbsnap/platform/base/files.h"
#include "nuvdbsnap/platform/suite/path_text.h"
#include "nuvdbsnap/platform/suite/suite.h"
#include "nuvdbsnap/platform/base/named_mutex.h"
#include "nuvdbsnap/platform/base/placed_files.h"
#include "nuvdbsnap/platform/base/strings.h"
#include "nuvdbsnap/platform/base/tree_claim.h"
#include "nuvdbsnap/platform/snapmgr/sm_vol_snap_info.h"
#include "nuvdbsnap/platform/snapmgr/volume_resolver.h"

#include "nuvdbsnap/platform/base/entry_attributes.h"

#include <algorithm>
#include <cerrno>
#include <deque>
#include <climits>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <set>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/xattr.h>
#include <unistd.h>
#include <unordered_map>
#include <unordered_set>

namespace nuvrestorefiles {
namespace detail {

CFzError Fail(int err, std::string const& what, std::string const& path);

CFzError Refused(std::string const& to, std::string const& state);

// A descriptor closed with its last holder.
using Fd = nuvfd::UniqueFd;
using SharedFd = std::shared_ptr<Fd>;

// The components of a path with "." dropped and ".." taken back ("/.." is "/").
std::vector<std::string> Lexical(std::string const& path);

std::string Joined(std::vector<std::string> const& parts, size_t count);


// The volume whose source path holds `path` (the longest); null for none.
MountedVolume const* VolumeHolding(std::vector<MountedVolume> const& volumes, std::string const& path);

}  // namespace detail

using namespace detail;

// One batch of copies.
struct CopySession::State {
    std::vector<MountedVolume> found;  // volumes the finder gave
    VolumeFinder finder;
    std::vector<std::string> jobVolumes;                 // source paths of every volume of the job
    std::vector<MountedVolume> const* volumes = nullptr;  // those of the copy under way
    // Hard links: the first restored name of every source inode with more
    // than one name, found by the inode, and the destination directories that
    // hold such names, found by theirs. The kLinkDirsHeld directories used
    // last keep a descriptor; an older one is opened again by its real path
    // (walked as the copy walks) when a name must be linked there, and must
    // still be the directory it was.
    using Id = std::pair<dev_t, ino_t>;
    struct IdHash {
        size_t operator()(Id const& id) const {
            return std::hash<uint64_t>()(static_cast<uint64_t>(id.first) * 0x9E3779B97F4A7C15ULL ^
                                         static_cast<uint64_t>(id.second));
        }
    };
    struct LinkDir {
        SharedFd fd;       // null: let go
        std::string real;  // its real path ("" when it could not be told)
        Id id;
        bool held = false;                   // `fd` is set and `open` its place among the held ones
        std::list<LinkDir*>::iterator open;
    };
    struct First {
        std::shared_ptr<LinkDir> dir;  // destination directory of the first name
        std::string name;              // the first name there
        dev_t dev = 0;                 // the restored file
        ino_t ino = 0;
    };
    std::unordered_map<Id, First, IdHash> linked;                      // source inode -> its first name
    std::unordered_map<Id, std::shared_ptr<LinkDir>, IdHash> linkDirs;  // destination directory -> its entry
    std::list<LinkDir*> linkDirsOpen;                                  // those holding a descriptor, last used first
    nuvbase::FileDataCopier data;
    std::string parent;  // the last destination directory reached, its descriptor, real path
    SharedFd parentFd;
    std::string parentReal;
    bool rootChecked = false;
    std::string root;  // the state root, resolved
    // Directories made above entries, with what they take at the end. The
    // last kMadeHeld keep their parent open; the older ones are found again
    // by the parent's real path and the made directory's identity.
    struct Made {
        SharedFd dir;  // the directory that holds it (null: let go)
        std::string name;
        std::string shown;
        struct stat st;       // the snapshot's directory
        std::string parent;   // the real path of `dir`
        dev_t dev = 0;        // the made directory
        ino_t ino = 0;
    };
    std::deque<Made> made;
    size_t madeOpenFrom = 0;  // made[i] for i below it let `dir` go
    std::set<std::pair<dev_t, ino_t>> timed;  // the directories `made` holds
    dev_t keptDev = 0;  // the existing directory a copy goes into out of place: its owner and mode stay
    ino_t keptIno = 0;
    std::vector<std::string> finishFailures;
    // The snapshot directory of the last source resolved, by its path as
    // asked, and where it lies in the snapshots.
    std::string sourceParent;
    std::shared_ptr<Fd> sourceParentFd;
    std::string sourceParentShown;
    std::string sourceParentLogical;
    // Whether the last destination directory gives new entries ACLs (a default ACL).
    int aclDirFd = -1;
    bool aclDirInherits = true;
    nuvbase::NewFileOwner aclDirOwner;  // what a file made there gets
    // Entries whose destination refused attributes: the first kFailuresNamed
    // named ("path: names (error)"), and how many.
    std::vector<std::string> notKeptNamed;
    size_t notKeptEntries = 0;
    std::string holder = "a restore";  // named to a restore refused by a claim
    std::unique_ptr<nuvbase::TreeClaim> claim;  // every tree the batch writes, one claim file
    std::vector<nuvsuite::StatePlace> places;   // the state root and its own folders, by what they are
    nuvbase::OtherClaims others;                // the directories other restores hold
};

namespace detail {

using State = CopySession::State;
constexpr size_t kMadeHeld = 512;     // made directories that keep their parent open
constexpr size_t kLinkDirsHeld = 256;  // directories of first names that keep a descriptor
constexpr size_t kFailuresNamed = 10;  // entries a failed copy's error names

// The source side: an entry of a snapshot, reached by descriptor.
struct SourceEntry {
    SharedFd dir;      // its directory (path-only)
    std::string name;  // its name there ("." for a volume's root)
    std::string shown;  // its path under the mount, for messages
    std::string logical;  // its path on the volumes, links on the way resolved
};

// True when `f` holds for the source path of a volume the batch knows of:
// the copy's, those found on the way and every volume of the job.
template <class F>
bool AnyVolume(State const& s, F const& f) {
    if (s.volumes != nullptr)
        for (MountedVolume const& v : *s.volumes)
            if (f(v.sourcePath)) return true;
    for (MountedVolume const& v : s.found)
        if (f(v.sourcePath)) return true;
    for (std::string const& v : s.jobVolumes)
        if (f(v)) return true;
    return false;
}

// Collects the failures of entries below a directory: the copy goes on.
struct Failures {
    std::vector<std::string> texts;
    void add(CFzError const& e) { texts.push_back(e.AsString()); }
};

// Notes what the destination of `to` refused of its attributes (nothing when `k` is empty).
void NoteNotKept(State& s, std::string const& to, nuvbase::NotKept const& k);

// A directory the copy found where it writes (`st`, shown as `to`), looked
// at before anything is written or changed in it: the state root or one of
// its own folders by another name (a bind mount), or a directory another
// restore's claim holds, is refused; any other is covered by the batch's
// claim when `cover`.
CFzError Entering(State& s, struct stat const& st, std::string const& to, bool cover);
// Covers a directory the copy made (`st`, shown as `to`) with the batch's claim.
CFzError Covering(State& s, struct stat const& st, std::string const& to);

// The snapshot walk (snapshot_walk.cpp).
bool VolumeAt(State const& s, std::string const& path);

bool VolumeBelow(State const& s, std::string const& path);

// Resolves `source` within the snapshots: every component but the last is
// walked by descriptor from the mount of the volume that holds it; a link on
// the way is resolved on the snapshots, never on the live system.
CFzError ResolveWalk(std::vector<MountedVolume> const& volumes, State& s, std::string const& source,
                     SourceEntry* out);

CFzError Resolve(std::vector<MountedVolume> const& volumes, State& s, std::string const& source, SourceEntry* out);

CFzError StatOf(SourceEntry const& e, struct stat* st);

// The status of `name` of `dir` (not followed), as fstatat gives it, and in
// *flags the file flags a restore does not set ("+i" immutable, "+a" append
// only, as chattr names them; "" for none): one statx call. -1 with errno.
int StatSource(int dir, char const* name, struct stat* st, std::string* flags);

// StatOf with the flags StatSource gives.
CFzError StatOf(SourceEntry const& e, struct stat* st, std::string* flags);

// Notes that the flags of the source of `to` were not set on it ("" none).
void NoteFlagsNotKept(State& s, std::string const& to, std::string const& flags);

bool SnapshotDirectory(std::vector<MountedVolume> const& volumes, State& s, std::string const& path,
                       SourceEntry* out);

size_t VolumeTop(State const& s, std::string const& source);

bool SnapshotHoldsLink(std::vector<MountedVolume> const& volumes, State& s, std::string const& path,
                       struct stat const& link, std::string const& target);

// The destination walk (destination_walk.cpp).
std::string RealOf(int fd, std::string const& guess);

CFzError ReachParent(std::vector<MountedVolume> const& volumes, State& s, std::string const& source,
                     std::string const& to, std::string const& parent);

// Placing entries (entry_copy.cpp).
CFzError CopyEntry(int srcDir, std::string const& srcName, std::string const& srcShown, std::string const& srcLogical,
                   struct stat const& st, int dstDir, std::string const& dir, std::string const& dirReal,
                   std::string const& name, State& s, CopyCounts* counts, Failures& failures);

CFzError CopyLink(int srcDir, std::string const& srcName, std::string const& srcShown, struct stat const& st,
                  int dstDir, std::string const& dir, std::string const& name, State* s, CopyCounts* counts);

// Hard links (hard_links.cpp).
bool LinkToFirst(State& s, struct stat const& st, int dirFd, std::string const& dir, std::string const& name,
                 CFzError* result);

void NoteFirst(State& s, struct stat const& st, int dirFd, std::string const& name);

// The times of directories at the batch's end (directory_times.cpp).
CFzError TimesAtEnd(State& s, SharedFd const& parent, std::string const& shown, std::string const& name,
                    struct stat const& st);

CFzError MakeFromSnapshot(State& s, SharedFd const& parent, std::string const& shown, std::string const& name,
                          SourceEntry const& from, bool* made);

}  // namespace detail
}  // namespace nuvrestorefiles
