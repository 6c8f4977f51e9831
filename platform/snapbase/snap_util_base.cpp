/*
 * Gathers the paths to snapshot, grouped under the volume mount point or the ASM disk-group key
 * that holds each, and records symbolic links among them. It also loads, mounts and unmounts
 * snapshot records through JZSnapClientAPI. The constructor fixes the job id and reads two job
 * flags: whether a snapshot info file already exists, and whether content lies on ZFS. A loaded
 * record is kept in m_snapShotInfo. That record is what UnmountSnapshots() releases, and it lets
 * addPath accept a path the snapshot still holds after it was removed from the live tree. Mount
 * paths come from the overridable setMountPath, called once per volume during mounting.
 */
#include "nuvdbsnap/platform/snapbase/snap_util_base.h"


#include "nuvdbsnap/platform/appmgr/application.h"
#include "nuvdbsnap/platform/appmgr/subclient.h"
#include "nuvdbsnap/platform/base/files.h"
#include "nuvdbsnap/platform/base/log.h"
#include "nuvdbsnap/platform/base/platform_info.h"
#include "nuvdbsnap/platform/base/process.h"
#include "nuvdbsnap/platform/jobmgr/jobclient.h"
#include "nuvdbsnap/platform/jobmgr/jobctrl.h"
#include "nuvdbsnap/platform/jobmgr/jobstore.h"
#include "nuvdbsnap/platform/snapmgr/asm_disk_groups.h"
#include "nuvdbsnap/platform/snapmgr/snap_client.h"
#include "nuvdbsnap/platform/snapmgr/snap_tasks.h"
#include "nuvdbsnap/platform/snapmgr/volume_resolver.h"
#include "nuvdbsnap/platform/suite/path_text.h"
#include "nuvdbsnap/platform/suite/service_call.h"

#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstring>
#include <unistd.h>

namespace {

constexpr char const* kTag = "NuvSnapUtilBase";

// Wraps the client's own error code and text in a JZ-result error prefixed by `what`.
CFzError ClientError(JZSnapClientAPI const& client, char const* what) {
    std::string text;
    int code = client.getErrCodeAndStr(text);
    return FXErrorUtil::ErrorJZResult(FZ_LOC, code, "%s: %s", what, text.c_str());
}

}  // namespace

NuvSnapUtilBase::NuvSnapUtilBase(int engineType, int snapType, bool verbose, JZJobCtrlClient* jobControl,
                                 char* host, SpawnProcess const& spawnMode)
    : m_spawnProcess(spawnMode),
      m_engineType(engineType),
      m_snapType(snapType),
      m_jobCtrlClient(jobControl),
      m_jobState(new NuvSnapJobState()),
      m_verbose(verbose) {
    if (host) {
        // The host text is copied with its terminator into an owned buffer, and m_host points into
        // that buffer.
        m_hostCopy.assign(host, host + std::strlen(host) + 1);
        m_host = m_hostCopy.data();
    }
    // A job id of 0 from job control, or no job control at all, falls back to the id of a default
    // EvEvent.
    m_jobId = (jobControl && jobControl->GetJobID() != 0) ? jobControl->GetJobID() : EvEvent().getJobId();
    m_event = new EvEvent(m_jobId);
    // Both refreshes log through m_event, so they must follow its creation.
    refreshReloadFlag();
    refreshJobFlags();
}

NuvSnapUtilBase::~NuvSnapUtilBase() { delete m_event; }

std::string NuvSnapUtilBase::SnapShotInfoFilePath(uint64_t jobId) {
    std::string directory = JobResultsDirectory(jobId);
    // With no results directory the path is empty, which refreshReloadFlag treats as no file.
    // Example: job 42 gives "<dir>/.snapShotInfo_42".
    if (directory.empty()) return std::string();
    return directory + "/.snapShotInfo_" + std::to_string(jobId);
}

bool NuvSnapUtilBase::refreshReloadFlag() {
    struct stat st;
    std::string path = m_jobId ? SnapShotInfoFilePath(m_jobId) : std::string();
    // Only a regular file counts. Job id 0 always gives false.
    bool exists = !path.empty() && ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
    m_jobState->reload = exists ? 1 : 0;
    if (exists) EvDebug::DebugLvl(m_event, 2, kTag, "prepare made elsewhere: [%s] exists", path.c_str());
    return exists;
}

void NuvSnapUtilBase::refreshJobFlags() {
    // Both flags are zeroed first, so any lookup that fails leaves them 0 rather than stale.
    m_jobState->fullRanInCurrCycle = 0;
    m_jobState->zfsContent = 0;
    nuvjobmgr::JobInfo job;
    if (m_jobId == 0 || !nuvjobmgr::GetJob(static_cast<int64_t>(m_jobId), &job)) return;
    m_jobState->fullRanInCurrCycle = nuvjobmgr::FullRanInCurrentCycle(job.id) ? 1 : 0;
    if (job.appId <= 0) return;
    ApplicationId application(static_cast<unsigned long>(job.brannoxId), static_cast<unsigned long>(job.appId));
    Subclient* subclient = application.getSubclient(nullptr);
    BackupContent content;
    if (subclient == nullptr || subclient->getFiles(content, nullptr, false) != 0) return;
    // Relative or unresolvable paths are skipped. The first content path on a ZFS volume sets the
    // flag and ends the scan.
    for (std::string const& path : content.paths()) {
        nuvsnapmgr::ResolvedVolume volume;
        if (path.empty() || path[0] != '/' || nuvsnapmgr::ResolveVolume(path, &volume).IsError()) continue;
        if (volume.fsType == "zfs") {
            m_jobState->zfsContent = 1;
            EvDebug::DebugLvl(m_event, 2, kTag, "content [%s] lies on the ZFS volume [%s]", path.c_str(),
                              volume.mountPoint.c_str());
            break;
        }
    }
}

// Without job control the job never quits.
bool NuvSnapUtilBase::checkIfShouldQuit() { return m_jobCtrlClient && m_jobCtrlClient->checkQuitFlag() != 0; }

// Does nothing by default. applyMountPaths calls it with m_mountVolumeIndex set to the volume's
// position, so an overriding class can fill in the mount path.
CFzError NuvSnapUtilBase::setMountPath(SMVolumeInfo&) { return CFzError::Success(); }

namespace {

// The mount-point key of an ASM disk group: "+" and the group's name in
// capitals (group names are compared without case).
std::string GroupKey(std::string const& asmPath) {
    std::string name = nuvsnapmgr::AsmGroupName(asmPath);
    // Example: a group named "data" gives the key "+DATA".
    for (char& c : name) c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
    return "+" + name;
}

}  // namespace

int NuvSnapUtilBase::addGroupPath(std::string const& path, bool directoryOnly) {
    std::string const group = GroupKey(path);
    bool declared = false;
    std::vector<std::string> files;
    CFzError e = nuvsnapmgr::AsmPathOnDisks(path, &declared, &files);
    if (e.IsError()) {
        EvDebug::Error(m_event, kTag, "cannot read the ASM disk groups for [%s]: %s", path.c_str(),
                       e.AsString().c_str());
        return 0;
    }
    // A key shorter than 2 characters is only "+", meaning the path named no group.
    if (!declared || group.size() < 2) {
        EvDebug::Error(m_event, kTag,
                       "mount point [%s] names the ASM disk group [%s], which is not declared "
                       "(declare the group and its disk volumes as kinds asmgroup and asmdisk)",
                       path.c_str(), group.c_str());
        return 0;
    }
    // With directoryOnly, disk paths that are missing or are not directories are dropped before
    // the emptiness check.
    if (directoryOnly) {
        auto notDirectory = [](std::string const& file) {
            struct stat st;
            return ::stat(file.c_str(), &st) != 0 || !S_ISDIR(st.st_mode);
        };
        files.erase(std::remove_if(files.begin(), files.end(), notDirectory), files.end());
    }
    if (files.empty()) {
        EvDebug::Error(m_event, kTag, "mount point [%s] is no existing %s on any disk volume of the ASM disk group [%s]",
                       path.c_str(), directoryOnly ? "directory" : "path", group.c_str());
        return 0;
    }
    m_mountPoints[group].insert(nuvsuite::NormalisePath(path));
    EvDebug::DebugLvl(m_event, 3, kTag, "added [%s] under the ASM disk group [%s]", path.c_str(), group.c_str());
    return 1;
}

int NuvSnapUtilBase::addPath(char const* path, bool directoryOnly) {
    // ASM group paths are tested before the absolute-path check.
    if (path && nuvsnapmgr::IsAsmGroupPath(path)) return addGroupPath(path, directoryOnly);
    if (!path || path[0] != '/') {
        EvDebug::Error(m_event, kTag, "mount point [%s] is not an absolute path", path ? path : "(null)");
        return 0;
    }
    struct stat st;
    if (::stat(path, &st) != 0) {
        // Gone from the live tree since the snapshot (a log segment recycled,
        // a database's -wal and -shm files removed at its close): what the
        // snapshot holds is what the index catalogues.
        int const error = errno;
        // Only ENOENT tries the loaded snapshot record, so with nothing loaded this fallback finds
        // nothing.
        std::string const volume = error == ENOENT ? snapshotVolumeHolding(path, directoryOnly) : std::string();
        if (!volume.empty()) {
            std::string const normal = nuvsuite::NormalisePath(path);
            m_mountPoints[volume].insert(normal);
            EvDebug::DebugLvl(m_event, 3, kTag, "added [%s] under volume [%s]: held by its snapshot, gone from the live volume",
                              path, volume.c_str());
            return 1;
        }
    }
    // The stat is repeated so a path that failed the fallback gets the same message as one that is
    // not a directory.
    if (::stat(path, &st) != 0 || (directoryOnly && !S_ISDIR(st.st_mode))) {
        EvDebug::Error(m_event, kTag, "mount point [%s] is not an existing %s", path,
                       directoryOnly ? "directory" : "path");
        return 0;
    }
    nuvsnapmgr::ResolvedVolume volume;
    CFzError e = nuvsnapmgr::ResolveVolume(path, &volume);
    if (e.IsError()) {
        EvDebug::Error(m_event, kTag, "no volume holds [%s]: %s", path, e.AsString().c_str());
        return 0;
    }
    std::string const normal = nuvsuite::NormalisePath(path);
    // The root file system is never snapped as a volume of its own: what
    // to do is said here, where the path is known.
    if (!volume.declared && volume.mountPoint == "/")
        EvDebug::Error(m_event, kTag,
                       "[%s] lies on no declared volume (only on the root file system, which is not snapped): "
                       "declare one (jzsuite declare volume path=%s device=NAME fstype=TYPE options=rw) or keep "
                       "the data on a volume that `jzsuite volume create` makes",
                       normal.c_str(), normal.c_str());
    // Normalised, so two spellings of the same path land as one entry in the set.
    m_mountPoints[volume.mountPoint].insert(normal);
    noteSymbolicLink(normal);
    EvDebug::DebugLvl(m_event, 3, kTag, "added [%s] under volume [%s]", path, volume.mountPoint.c_str());
    return 1;
}

std::string NuvSnapUtilBase::snapshotVolumeHolding(char const* path, bool directoryOnly) const {
    std::string const normal = nuvsuite::NormalisePath(path);
    std::string volume, device;  // the innermost volume of the record that holds the path, and its snapshot
    for (SMVolumeInfo const& v : m_snapShotInfo.volumes()) {
        std::string const source = nuvsuite::NormalisePath(v.getSourcePath());
        // Only a longer source can replace the current one, so the innermost volume holding the
        // path wins. Volumes without a snapshot device are passed over.
        if (source.empty() || source[0] != '/' || source.size() <= volume.size() || !nuvsuite::PathHolds(source, normal))
            continue;
        SMSnapInfo const* snap = m_snapShotInfo.findSnap(v.getSMSnapId());
        if (snap == nullptr || snap->getSnapDevice().empty()) continue;
        volume = source;
        device = snap->getSnapDevice();
    }
    if (volume.empty()) return std::string();
    // Example: source "/data" with device "/snapdev" checks "/snapdev/db/x-wal" for
    // "/data/db/x-wal".
    std::string const onSnapshot = nuvsuite::JoinPath(device, normal.substr(volume.size()));
    struct stat st;
    if (::lstat(onSnapshot.c_str(), &st) != 0 || (directoryOnly && !S_ISDIR(st.st_mode))) return std::string();
    return volume;
}

void NuvSnapUtilBase::noteSymbolicLink(std::string const& path) {
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return;
    // m_symbolicLinks holds flat pairs (link, target), so only even indexes are links. A link
    // already noted is skipped.
    for (size_t i = 0; i + 1 < m_symbolicLinks.size(); i += 2)
        if (m_symbolicLinks[i] == path) return;
    std::vector<char> target(PATH_MAX + 1, '\0');
    ssize_t const n = ::readlink(path.c_str(), target.data(), PATH_MAX);
    if (n <= 0) return;
    std::string text(target.data(), static_cast<size_t>(n));
    // A relative target is joined to the link's directory. Example: "/data/cur" pointing to "v2"
    // gives "/data/v2".
    if (text[0] != '/') text = path.substr(0, path.rfind('/') + 1) + text;
    m_symbolicLinks.push_back(path);
    m_symbolicLinks.push_back(nuvsuite::NormalisePath(text.c_str()));
    EvDebug::DebugLvl(m_event, 3, kTag, "[%s] is a symbolic link to [%s]", path.c_str(), text.c_str());
}

// Both entry points return 1 when the path was added and 0 otherwise. The second also requires a
// directory.
int NuvSnapUtilBase::addMountPoint(char const* path, void*) { return addPath(path, false); }

int NuvSnapUtilBase::addMountPointByDirectory(char const* path, void*) { return addPath(path, true); }

std::string NuvSnapUtilBase::getMountPoint(char const* path, bool) const {
    if (path && nuvsnapmgr::IsAsmGroupPath(path)) {
        bool declared = false;
        std::vector<std::string> disks;
        std::string const group = nuvsnapmgr::AsmGroupName(path);
        // An ASM path whose group is not declared gives "", like any unresolvable path.
        if (group.empty() || nuvsnapmgr::AsmGroupDisks(group, &declared, &disks).IsError() || !declared)
            return std::string();
        return GroupKey(path);
    }
    if (!path || path[0] != '/') return std::string();
    nuvsnapmgr::ResolvedVolume volume;
    if (nuvsnapmgr::ResolveVolume(path, &volume).IsError()) return std::string();
    return volume.mountPoint;
}

JZJobClient* NuvSnapUtilBase::getJobObject() {
    if (m_jobObjectBuilt) return m_jobObject.get();
    // The flag is set before any early return, so a missing job is answered with null on every
    // later call without another attempt.
    m_jobObjectBuilt = true;
    if (!m_jobCtrlClient || m_jobCtrlClient->GetJobID() == 0) return nullptr;
    uint64_t job = m_jobCtrlClient->GetJobID();
    std::unique_ptr<JZBkpJobClient> backup(new JZBkpJobClient());
    char const* token = m_jobCtrlClient->GetJobToken();
    // The backup job client is used when its init succeeds. Otherwise a plain JZJobClient for the
    // same job is used.
    if (backup->init("", static_cast<long long>(job), 0, 4, false, token ? token : "")) {
        m_jobObject = std::move(backup);
    } else {
        m_jobObject.reset(new JZJobClient(job));
    }
    return m_jobObject.get();
}

int NuvSnapUtilBase::runPrePostSnapTask(unsigned long appId, int phase, int, int backupLevel) {
    std::string args = "app=" + std::to_string(appId) + " phase=" + std::to_string(phase) +
                       " level=" + std::to_string(backupLevel);
    nuvsuite::CallFault fault;
    // When the call is refused, the fault's own code is returned instead of running any task.
    if (!nuvsuite::EnterCall("snapbase", "NuvSnapUtilBase::runPrePostSnapTask", args, &fault)) {
        EvDebug::Error(m_event, kTag, "snap task failed: %s", fault.text.c_str());
        return fault.code;
    }
    nuvsnapmgr::SnapTask task;
    bool found = false;
    CFzError e = nuvsnapmgr::GetSnapTask(appId, phase, &task, &found);
    if (e.IsError()) {
        EvDebug::Error(m_event, kTag, "cannot read the snap tasks: %s", e.AsString().c_str());
        return -1;
    }
    // A phase with no task configured counts as success.
    if (!found) return 0;
    std::vector<std::string> argv{task.program};
    std::vector<std::string> words;
    std::string const& line = task.args;
    if (!JzProcess::SplitCommandLine(line.c_str(), &words)) {
        EvDebug::Error(m_event, kTag, "snap task arguments [%s] cannot be split", line.c_str());
        return -1;
    }
    // The program comes first, then its split arguments. The exit status is returned as is.
    argv.insert(argv.end(), words.begin(), words.end());
    std::string out, err;
    int rc = JzProcess::system(argv, &out, &err);
    if (rc != 0)
        EvDebug::Error(m_event, kTag, "snap task [%s] (phase %d) failed with %d: %s", argv[0].c_str(), phase, rc,
                       err.c_str());
    else
        EvDebug::DebugLvl(m_event, 2, kTag, "snap task [%s] (phase %d) done", argv[0].c_str(), phase);
    return rc;
}

CFzError NuvSnapUtilBase::applyMountPaths(SMVolSnapInfo& record) {
    int index = 0;
    for (auto it = record.volumeListBegin(); it != record.volumeListEnd(); ++it, ++index) {
        SMVolumeInfo volume = *it;
        // The index is valid only while setMountPath runs and is reset to -1 after it.
        m_mountVolumeIndex = index;
        CFzError e = setMountPath(volume);
        m_mountVolumeIndex = -1;
        *it = volume;
        std::string text;
        volume.dump(text);
        EvDebug::DebugLvl(m_event, 2, kTag, "Volume Dump after  setMountPath = \n[%s]", text.c_str());
        if (e.IsError()) return e.Push(FZ_LOC);
    }
    return CFzError::Success();
}

CFzError NuvSnapUtilBase::mountRecord(SMVolSnapInfo& record, unsigned long mountHostId) {
    CFzError e = applyMountPaths(record);
    if (e.IsError()) return e;
    for (auto it = record.volumeListBegin(); it != record.volumeListEnd(); ++it) {
        if (m_brannoxId != 0) it->setBrannoxId(m_brannoxId);
        // Host id 0 means each volume is mounted on its own source client.
        it->setMountHostId(mountHostId != 0 ? static_cast<int>(mountHostId) : it->getSourceClientId());
    }
    JZSnapClientAPI client;
    if (!client.mountVolumes(record)) return ClientError(client, "mount failed");
    return CFzError::Success();
}

CFzError NuvSnapUtilBase::LoadAndMountVolumesForArchiveFiles(std::vector<unsigned int> const& archFileIds,
                                                             unsigned int brannoxId, SMVolSnapInfo& out) {
    SMVolSnapInfo all;
    all.setJobId(static_cast<int>(m_jobId));
    all.setBrannoxId(static_cast<int>(brannoxId));
    // Any archive file whose snapshots cannot be loaded ends the call before anything is mounted.
    for (unsigned int id : archFileIds) {
        SMVolSnapInfo one;
        one.setJobId(static_cast<int>(m_jobId));
        one.setBrannoxId(static_cast<int>(brannoxId));
        one.setArchFileId(static_cast<int>(id));
        JZSnapClientAPI client;
        if (!client.getVolumeSnaps(one)) return ClientError(client, "cannot load the snapshots of an archive file");
        for (auto const& v : one.volumes()) all.addVolume(v, true);
        for (auto const& s : one.snaps()) all.addSnap(s);
        for (auto const& m : one.volSnapMap()) all.addVolSnapMap(m);
    }
    CFzError e = mountRecord(all, 0);
    if (e.IsError()) return e;
    out = all;
    // The merged record replaces m_snapShotInfo only after the mount succeeded.
    m_snapShotInfo = all;
    return CFzError::Success();
}

CFzError NuvSnapUtilBase::LoadAndMountVolumestForJobID(long long const& snapJobId, bool mount,
                                                       unsigned long mountHostId) {
    SMVolSnapInfo record;
    record.setJobId(static_cast<int>(m_jobId));
    record.setSnapJobId(static_cast<int>(snapJobId));
    record.setBrannoxId(m_brannoxId);
    JZSnapClientAPI client;
    if (!client.getVolumeSnaps(record)) return ClientError(client, "cannot load the snapshots of the snap job");
    if (mount) {
        CFzError e = mountRecord(record, mountHostId);
        if (e.IsError()) return e;
    }
    // The record is kept even when nothing was mounted, so addPath's fallback and
    // UnmountSnapshots() can use it.
    m_snapShotInfo = record;
    return CFzError::Success();
}

// Releases whatever record was last loaded.
CFzError NuvSnapUtilBase::UnmountSnapshots() { return UnmountSnapshots(m_snapShotInfo); }

CFzError NuvSnapUtilBase::UnmountSnapshots(unsigned int brannoxId, long long snapJobId) {
    SMVolSnapInfo record;
    record.setJobId(static_cast<int>(m_jobId));
    record.setSnapJobId(static_cast<int>(snapJobId));
    record.setBrannoxId(static_cast<int>(brannoxId));
    JZSnapClientAPI client;
    if (!client.getVolumeSnaps(record)) return ClientError(client, "cannot load the snapshots of the snap job");
    // No mount path: every mount of each snapshot is released, not only the first one listed.
    for (auto& v : record.volumes()) v.setMountPath("");
    return UnmountSnapshots(record);
}

// Releases the mounts of the given record through a fresh client, whose error text is returned on
// failure.
CFzError NuvSnapUtilBase::UnmountSnapshots(SMVolSnapInfo& record) {
    JZSnapClientAPI client;
    if (!client.unmount(record)) return ClientError(client, "unmount failed");
    return CFzError::Success();
}

void NuvSnapUtilBase::consolidateSnaps(SMVolSnapInfo const& record, SMVolSnapInfo& consolidated,
                                       std::map<int, int>& snapToVolume, std::map<int, int>& volumeToSnap) {
    consolidated = record;
    consolidated.volumes().clear();
    consolidated.snaps().clear();
    consolidated.volSnapMap().clear();
    std::set<int> volumes, snaps;
    for (auto const& v : record.volumes())
        if (v.getSMVolumeId() <= 0 || volumes.insert(v.getSMVolumeId()).second) consolidated.addVolume(v, true);
    for (auto const& s : record.snaps())
        if (snaps.insert(s.getSMSnapId()).second) consolidated.addSnap(s);
    std::set<std::pair<int, int>> pairs;
    for (auto const& m : record.volSnapMap())
        if (pairs.insert({m.getSMVolumeId(), m.getSMSnapId()}).second) {
            // When one snapshot maps to several volumes, the last pair read wins. Example: pairs
            // (1,10) then (2,10) leave snapToVolume[10] = 2.
            consolidated.addVolSnapMap(m);
            snapToVolume[m.getSMSnapId()] = m.getSMVolumeId();
            volumeToSnap[m.getSMVolumeId()] = m.getSMSnapId();
        }
}

void NuvSnapUtilBase::setMountRequest(NuvSnapMountRequest const& request) {
    // The request is copied, so the caller's object need not outlive this one.
    m_mountRequest.reset(new NuvSnapMountRequest(request));
}
