// The base library's symbolic-link service: a path's physical form with its
// symbolic links resolved, optionally after the process-wide mount-source
// translations. Every call is journalled ("symlink", "getPhysicalPath") and
// obeys the fault table (a fault fails the resolution).
#pragma once

#include <sys/types.h>

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

// What a path was in a snap job's point-in-time copy.
struct NuvSnapPathInfo {
    enum Kind { kUnknown, kMissing, kDirectory, kLink, kOther };
    Kind kind = kUnknown;  // kUnknown: no snapshot of the job holds the path
    mode_t mode = 0;
    uid_t uid = 0;
    gid_t gid = 0;
    std::string target;  // a link's target
};

// Tells, through the snapshot service, what each path (absolute) was in the
// point-in-time copy of snap job `snapJobId` (Brannox id `brannoxId`): one
// entry per path, in order. False (with a text) when the copy cannot be read.
using NuvSnapPathLookup = bool (*)(long long snapJobId, int brannoxId, std::vector<std::string> const& paths,
                                   std::vector<NuvSnapPathInfo>* out, std::string* error);

// A snap job's point-in-time copy as the symbolic-link service reads it: per
// volume of the job its source path and a directory that shows its snapshot.
// What was mounted for the view is unmounted when the view goes (`release`).
struct NuvSnapJobView {
    struct Volume {
        std::string sourcePath;
        std::string shownAt;
    };
    std::vector<Volume> volumes;  // empty: the job has no snapshots
    std::function<void()> release;
    // The service's own: the directory resolved last, as named and as the
    // snapshots make it (the files of a directory come one after another;
    // a snapshot does not change).
    std::string lastDir;
    std::string lastDirPhysical;
    NuvSnapJobView() = default;
    NuvSnapJobView(NuvSnapJobView const&) = delete;
    NuvSnapJobView& operator=(NuvSnapJobView const&) = delete;
    ~NuvSnapJobView() {
        if (release) release();
    }
};

// Opens the view of snap job `snapJobId` (Brannox id `brannoxId`); false
// (with a text) when its snapshots exist but cannot be shown.
using NuvSnapJobOpener = bool (*)(long long snapJobId, int brannoxId, std::shared_ptr<NuvSnapJobView>* out,
                                  std::string* error);

class NuvSymLink {
public:
    // Mount-source translations: a path prefix (matched at a component
    // boundary) -> the path that stands for it on this host. Process-wide.
    static std::map<std::string, std::string> m_mountSrcTransMap;

    // Symbolic links an index recorded: the link's path -> its target, from
    // entries "/+SYMLINK2DIR+/<link>" and "/+SYMLINK2FILE+/<link>". Process-wide.
    static std::map<std::string, std::string> m_indexedLinks;
    // Records an index entry that stands for a symbolic link (any other path,
    // or an empty target, is left out). Journalled with the job and Brannox id.
    static void checkAndAddToSymlinkMap(std::string const& path, std::string const& target, long long jobId,
                                        int brannoxId);

    // Lays out the missing ancestors of `path` (a file restored to its own
    // place) as they were in snap job `snapJobId`'s point-in-time copy: a
    // directory with the copy's mode and owner, a symbolic link with the same
    // target (nothing is made below a link). An ancestor the copy does not
    // hold becomes a directory (0755) owned by `userName` when that user
    // exists. What exists is never followed through a link nor replaced: the
    // walk stops at an existing link or non-directory. Journalled with the
    // job, Brannox id and user; a fault or a failure makes nothing more (no
    // result: the restore goes on and the copy makes what it needs).
    static void createDirAndSymLinks(std::string const& path, long long snapJobId, int brannoxId,
                                     std::string const& userName);
    // The snapshot service installs how a snap job's copy is read.
    static void setSnapPathLookup(NuvSnapPathLookup lookup);
    static void setSnapJobOpener(NuvSnapJobOpener opener);
};

class UnixSymbolicLink {
public:
    // The translated path (the longest key of transMap that is a component
    // prefix of path replaced by its value) with its symbolic links resolved.
    // jobId and flag are journalled. False when the path is not absolute or a
    // link cannot be read or loops.
    // When jobId names a snap job with snapshots (flag its Brannox id), the
    // path is what that job's point-in-time copy makes of it: the links met
    // on the way are the snapshots' links, read on the snapshots (an absolute
    // target on the snapshot of the job's volume that holds it), never the
    // live tree's; the last component is not followed (a link named is the
    // entry itself). Only a part of the path that lies on no volume of the
    // job is read on the live system. A walk that the snapshots cannot end (a
    // link that loops, or leads to no snapshot of the job) gives the path as
    // named: the copy, which walks the same snapshots, fails that entry and
    // names the link; a missing component keeps the rest as written. The
    // snapshots are shown (mounted where no mount stands) once per journal
    // batch of the calling thread (nuvsuite::JournalBatch), else per call.
    // False when the snapshots cannot be shown.
    static bool getPhysicalPath(std::string const& path, std::string& physical,
                                std::map<std::string, std::string> const& transMap, long long jobId, int flag);
    // The same without translations. visited is not read.
    static bool getPhysicalPath(std::string const& path, std::string& physical, std::vector<std::string>& visited,
                                bool, bool);
};
