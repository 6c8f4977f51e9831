// The restore-files client over mounted snapshots.
#include "nuvdbsnap/platform/restorefiles/restore_files.h"

#include "nuvdbsnap/foundation/path_rules.h"
#include "nuvdbsnap/platform/base/log.h"
#include "nuvdbsnap/platform/base/placed_files.h"
#include "nuvdbsnap/platform/base/strings.h"
#include "nuvdbsnap/platform/jobmgr/jobctrl.h"
#include "nuvdbsnap/platform/jobmgr/rsttask.h"
#include "nuvdbsnap/platform/snapmgr/snap_client.h"
#include "nuvdbsnap/platform/suite/path_text.h"
#include "nuvdbsnap/platform/suite/suite.h"

#include <cstring>
#include <list>
#include <map>
#include <unordered_map>
#include <mutex>

namespace {

// Tag on every log line this client writes, followed by the job id.
char const kTag[] = "JZRestoreFiles";
// Restore-task option whose first string value is the path of the redirect map file; init_v3 reads
// it.
constexpr uint32_t kMapFilePathOption = 0x32179489;

// The process's mounts of archive files' snapshots, shared by reference count:
// one client's release never takes a mount another client still reads.
struct SharedMount {
    // The snapshot record as it was mounted: MountedVolumes derives each client's volume list from
    // it, and Release unmounts with a copy of it.
    SMVolSnapInfo record;
    // Number of Acquire calls not yet matched by a Release; the entry is erased and unmounted when
    // this reaches zero.
    int refs = 0;
};

// Function-local static, so it is built on first use; it guards Mounts() and stays held across the
// snap client's mount and unmount calls, so two clients asking for the same key never both mount
// it.
std::mutex& MountsMutex() {
    static std::mutex m;
    return m;
}

// Keyed by brannox id and archive file id only; the archive group id plays no part in which mount
// is shared.
std::map<std::pair<uint32_t, uint32_t>, SharedMount>& Mounts() {
    static std::map<std::pair<uint32_t, uint32_t>, SharedMount> mounts;
    return mounts;
}

// Mounts (or shares the mount of) an archive file's snapshots.
bool Acquire(std::pair<uint32_t, uint32_t> key, long long jobId, std::vector<nuvrestorefiles::MountedVolume>* out,
             std::string* error) {
    std::lock_guard<std::mutex> guard(MountsMutex());
    auto found = Mounts().find(key);
    if (found == Mounts().end()) {
        SharedMount m;
        m.record.setJobId(static_cast<int>(jobId));
        m.record.setBrannoxId(static_cast<int>(key.first));
        m.record.setArchFileId(static_cast<int>(key.second));
        JZSnapClientAPI client;
        // A failed lookup or a record with no volumes counts as failure; the client's error text
        // is used, or a fixed text when the client gave none.
        if (!client.getVolumeSnaps(m.record) || m.record.volumes().empty()) {
            client.getErrCodeAndStr(*error);
            if (error->empty()) *error = "the archive file has no snapshot";
            return false;
        }
        for (auto& v : m.record.volumes()) v.setMountPath("");
        if (!client.mountVolumes(m.record)) {
            client.getErrCodeAndStr(*error);
            return false;
        }
        // Only a record that mounted is stored; after any failure nothing is kept, so a later
        // Acquire of the same key tries afresh.
        found = Mounts().emplace(key, m).first;
    }
    // Counts this caller whether it mounted now or shared an existing mount.
    found->second.refs += 1;
    *out = nuvrestorefiles::MountedVolumes(found->second.record);
    return true;
}

// An unknown key counts as released. Only the last holder unmounts. The entry is erased before the
// unmount, so even when unmounting fails the key is forgotten and the next Acquire mounts again;
// the record is copied first because erase destroys it.
bool Release(std::pair<uint32_t, uint32_t> key, std::string* error) {
    std::lock_guard<std::mutex> guard(MountsMutex());
    auto found = Mounts().find(key);
    if (found == Mounts().end()) return true;
    if (--found->second.refs > 0) return true;
    SMVolSnapInfo record = found->second.record;
    Mounts().erase(found);
    JZSnapClientAPI client;
    if (!client.unmount(record)) {
        client.getErrCodeAndStr(*error);
        return false;
    }
    return true;
}

// Key text for logs and errors, e.g. brannox 1, group 2, file 3 gives "1:2:3".
std::string KeyText(ArchiveFileId_t const& key) {
    return std::to_string(key.brannoxId) + ":" + std::to_string(key.archGroupId) + ":" +
           std::to_string(key.archFileId);
}

}  // namespace

// False for an empty or relative path. Otherwise the path's depth is counted, with "." skipped and
// ".." climbing one level, so "/a/.." and "/." are root while "/../x" and "/.hidden" are not.
bool nuvrestorefiles::IsRootDirectory(std::string const& path) {
    if (path.empty() || path[0] != '/') return false;
    // With no component that starts with a dot, only slashes alone name the root.
    if (path.find("/.") == std::string::npos) return path.find_first_not_of('/') == std::string::npos;
    size_t depth = 0;
    for (nuvsuite::PathStep const step : nuvsuite::PathComponents(path)) {
        if (step.name == ".") continue;
        // Depth never drops below zero, just as the root's parent is the root itself.
        if (step.name == "..")
            depth = depth > 0 ? depth - 1 : 0;
        else
            ++depth;
    }
    return depth == 0;
}

// Resetting the journal batch writes out its rows first. Then every mount this client still holds
// is released, with errors ignored; m_held lists each key at most once, one reference per entry.
JZRestoreFiles::~JZRestoreFiles() {
    m_journal.reset();
    std::string error;
    for (auto const& key : m_held) (void)Release(key, &error);
}

// Every public call passes through here first. On refusal the fault becomes this client's error
// and is logged, and the caller returns its own failure value.
bool JZRestoreFiles::enter(char const* call, std::string const& args) {
    nuvsuite::CallFault fault;
    if (nuvsuite::EnterCall("restorefiles", call, args, &fault)) return true;
    setError(fault);
    g_ptrLogWriter->Write(-1, kTag, static_cast<uint64_t>(m_jobId), "%s: %s", call, fault.text.c_str());
    return false;
}

int JZRestoreFiles::init_v3(std::string const& srcClient, std::string const& destClient, std::string const&,
                            char** srcPaths, int* stripLevels, int numSrcPaths, char** destPaths, int numDestPaths,
                            unsigned long restoreFlags, unsigned long, unsigned long, long long jobId, unsigned long,
                            unsigned long appType, unsigned long destBrannoxId, unsigned long, char const*,
                            char const*, void*, void*, void*, int, unsigned long, char const*, char const*, int, int,
                            char const*) {
    // m_ready is false from here on, so any early return leaves the client uninitialised; it turns
    // true only after every check and the map load succeed.
    m_jobId = jobId;
    m_ready = false;
    if (!enter("init_v3", "job=" + std::to_string(jobId) + " src=" + srcClient + " dest=" + destClient +
                              " app=" + std::to_string(appType) + " paths=" + std::to_string(numSrcPaths)))
        return 0;
    // A job id of zero or below is refused before any state changes.
    if (jobId <= 0) return setError(-1, "no restore job"), 0;
    // finalize reports the counts under this brannox id.
    m_destBrannoxId = destBrannoxId != 0 ? static_cast<int>(destBrannoxId) : 2;
    m_restoreFlags = restoreFlags;
    m_srcPaths.clear();
    m_destPaths.clear();
    m_stripLevels.clear();
    // The three vectors grow together, so index i means the same path in each. A null srcPaths
    // gives no paths; a missing or null destination becomes empty, which destinationOf skips; null
    // stripLevels means no stripping.
    for (int i = 0; i < numSrcPaths && srcPaths != nullptr; ++i) {
        m_srcPaths.push_back(srcPaths[i] ? srcPaths[i] : "");
        m_destPaths.push_back(destPaths != nullptr && i < numDestPaths && destPaths[i] ? destPaths[i] : "");
        m_stripLevels.push_back(stripLevels ? stripLevels[i] : 0);
        // An empty destination is not a root, so only an explicit root path is refused here.
        if (nuvrestorefiles::IsRootDirectory(m_destPaths.back())) {
            setError(-1, "destination [" + m_destPaths.back() + "] of [" + m_srcPaths.back() +
                             "] is the root directory: refused");
            g_ptrLogWriter->Write(-1, kTag, jobId, "%s", getErrorString());
            return 0;
        }
    }
    m_map.clear();
    m_haveMap = false;
    std::list<std::string> mapPaths;
    // getOptionString returns 0 on success. Only the first value counts, and an absent or empty
    // value means there is no map rather than an error.
    EvRstTask task(jobId, 0, nullptr, true);
    if (task.getOptionString(kMapFilePathOption, mapPaths, nullptr) == 0 && !mapPaths.empty() &&
        !mapPaths.front().empty()) {
        // A non-zero result is a failure: m_haveMap and m_ready both stay false.
        if (nuvrestorefiles::ReadRedirectMap(mapPaths.front(), m_map) != 0) {
            setError(-1, "cannot read the map file [" + mapPaths.front() + "]");
            g_ptrLogWriter->Write(-1, kTag, jobId, "cannot read the map file [%s]", mapPaths.front().c_str());
            return 0;
        }
        m_haveMap = true;
    }
    m_ready = true;
    clearError();
    return 1;
}

// Two message types are taken. Each record is copied into its struct only when it is at least that
// struct's size; shorter records fall through to "not taken".
int JZRestoreFiles::sendMsgToClient(unsigned long type, jzsDatabuf* record) {
    if (!enter("sendMsgToClient", FXString::Format("type=0x%lx", type))) return 0;
    if (!m_ready || record == nullptr || record->data == nullptr) return setError(-1, "not initialised"), 0;
    if (type == FSR_PRE_OPEN_ARCHIVE && record->length >= sizeof(FSRPreOpenArchive)) {
        FSRPreOpenArchive pre;
        std::memcpy(&pre, record->data, sizeof(pre));
        // A new pre-open closes any open archive file and drops queued entries, so openArchiveFile
        // must follow before paths are sent.
        if (pre.preOpenType > FSR_PRE_OPEN_ARCHIVE_TYPE_SNAP) return setError(-1, "unknown pre-open type"), 0;
        m_preOpenType = pre.preOpenType;
        m_open = false;
        m_pending.clear();
        return 1;
    }
    // The struct's string pointers are copied into std::string before returning, so the queue
    // keeps nothing that points into the caller's buffer.
    if (type == FSR_SNAP_SRC_PATH && record->length >= sizeof(FSRSnapSrcPath)) {
        if (!m_open) return setError(-1, "no archive file is open"), 0;
        FSRSnapSrcPath entry;
        std::memcpy(&entry, record->data, sizeof(entry));
        if (entry.srcPath == nullptr || entry.srcPath[0] != '/') return setError(-1, "no absolute source path"), 0;
        std::string const given = entry.destPath != nullptr ? entry.destPath : "";
        std::string const to = destinationOf(entry.srcPath, entry.destPath);
        // Both the given destination and the resolved one are checked, so a map entry or a
        // configured path that resolves to "/" is refused too.
        if (nuvrestorefiles::IsRootDirectory(given) || nuvrestorefiles::IsRootDirectory(to)) {
            setError(-1, "destination [" + (given.empty() ? to : given) + "] of [" + entry.srcPath +
                             "] is the root directory: refused");
            g_ptrLogWriter->Write(-1, kTag, static_cast<uint64_t>(m_jobId), "%s", getErrorString());
            return 0;
        }
        // The raw destination is queued; waitForCompletion resolves it again with destinationOf.
        m_pending.push_back({entry.srcPath, entry.destPath ? entry.destPath : ""});
        return 1;
    }
    setError(-1, FXString::Format("message 0x%lx is not taken", type));
    return 0;
}

int JZRestoreFiles::openArchiveFile(ArchiveFileId_t key, int copyId) {
    // Resetting writes out the previous batch's rows before this call starts a new batch.
    m_journal.reset();
    if (!enter("openArchiveFile", "afile=" + KeyText(key) + " copy=" + std::to_string(copyId))) return 0;
    if (!m_ready || m_preOpenType != FSR_PRE_OPEN_ARCHIVE_TYPE_SNAP)
        return setError(-1, "the archive file was not pre-opened as a snapshot"), 0;
    std::pair<uint32_t, uint32_t> mountKey{key.brannoxId, key.archFileId};
    bool held = false;
    // m_held is searched for this archive file's key.
    for (auto const& k : m_held) held = held || k == mountKey;
    std::string error;
    // Acquire followed by Release leaves the reference count unchanged but refreshes m_volumes
    // from the shared record.
    if (held) {
        // This client holds the mount already: share it once more.
        if (!Acquire(mountKey, m_jobId, &m_volumes, &error)) return setError(-1, error), 0;
        (void)Release(mountKey, &error);
    } else {
        if (!Acquire(mountKey, m_jobId, &m_volumes, &error)) {
            g_ptrLogWriter->Write(-1, kTag, m_jobId, "cannot mount the snapshots of archive file %s: %s",
                                  KeyText(key).c_str(), error.c_str());
            return setError(-1, error), 0;
        }
        // First hold for this client: the one reference is recorded, and the destructor, finalize
        // or unmountSnapshots gives it back.
        m_held.push_back(mountKey);
    }
    m_openKey = key;
    m_open = true;
    m_pending.clear();
    // The caller sends a message a file until its wait: their calls go
    // together, a row per call name holding each call's arguments.
    m_journal.reset(new nuvsuite::JournalBatch(nuvsuite::JournalRows::kPerName));
    return 1;
}

// Every call fails and is logged: no offset-based restore is taken.
int JZRestoreFiles::restoreFile(ArchiveFileId_t key, unsigned long long offset, unsigned long long, unsigned long,
                                char*, NasRestoreInfo*, int copyId) {
    if (!enter("restoreFile", "afile=" + KeyText(key) + " offset=" + std::to_string(offset) +
                                  " copy=" + std::to_string(copyId)))
        return 0;
    // The local suite's archive files hold no stream data: only snapshot
    // archive files can be restored from.
    g_ptrLogWriter->Write(-1, kTag, m_jobId, "archive file %s holds no data to restore by offset",
                          KeyText(key).c_str());
    setError(-1, "archive file " + KeyText(key) + " holds no data to restore by offset");
    return 0;
}

// Precedence: the record's own destination, then a map entry (an empty mapped value keeps the
// source path), then the first configured source path that holds the source and has a destination,
// else the source path unchanged.
std::string JZRestoreFiles::destinationOf(std::string const& source, char const* recordDest) const {
    if (recordDest != nullptr && recordDest[0] != '\0') return nuvrestorefiles::EntryDestination(source, recordDest);
    if (m_haveMap) {
        auto found = m_map.find(source);
        if (found != m_map.end()) return found->second.empty() ? source : found->second;
    }
    for (size_t i = 0; i < m_srcPaths.size(); ++i) {
        std::string const& s = m_srcPaths[i];
        if (m_destPaths[i].empty() || s.empty()) continue;
        // The first match wins, in the order init_v3 received the paths.
        if (!nuvpath::Holds(s, source)) continue;
        std::string rest = nuvrestorefiles::StripComponents(source, m_stripLevels[i]);
        std::string const dest = nuvpath::TrimTrailingSlashes(m_destPaths[i]);
        // A destination that trims to "/" gives "/" plus the stripped rest, with no doubled slash.
        return dest == "/" ? "/" + rest : dest + "/" + rest;
    }
    return source;
}

int JZRestoreFiles::waitForCompletion() {
    // enter runs before the reset, so the wait's own row joins the batch being written.
    bool const entered =
        enter("waitForCompletion", "afile=" + KeyText(m_openKey) + " files=" + std::to_string(m_pending.size()));
    m_journal.reset();  // the messages' rows and the wait's are written here
    if (!entered) return 0;
    if (!m_open) {
        // A normal archive file's files were restored one by one: nothing waits.
        if (m_ready && m_preOpenType == FSR_PRE_OPEN_ARCHIVE_TYPE_NORMAL) return 1;
        return setError(-1, "no archive file is open"), 0;
    }
    std::string firstFailure;  // the error the restore reports: the first file's that failed
    // Every failure is logged, but only the first becomes the returned error text.
    size_t failures = 0;
    auto failed = [&](std::string const& text) {
        g_ptrLogWriter->Write(-1, kTag, static_cast<uint64_t>(m_jobId), "%s", text.c_str());
        if (failures++ == 0) firstFailure = text;
    };
    // Keyed by normalised destination, valued by normalised source, so one path spelled two ways
    // counts as one.
    std::unordered_map<std::string, std::string> destinations;  // each destination's source, once
    nuvbase::ReplacementNames const names;  // the batch's temporary names: its process id asked once
    nuvrestorefiles::CopySession session;
    session.setHolder("restore job " + std::to_string(m_jobId));
    // A link of the snapshot may lead onto another volume of the snap job:
    // the archive file that holds its snapshot is mounted as well.
    session.setVolumeFinder(
        [this](std::string const& path, nuvrestorefiles::MountedVolume* out) { return mountVolumeOf(path, out); });
    // So may a volume of the snap job mounted inside this one.
    SMVolSnapInfo job;
    std::vector<nuvrestorefiles::MountedVolume> jobVolumes;  // source paths only
    // Volumes of the snap job serve only the source-path check below, so their mount path is "-".
    if (snapJobVolumes(&job)) {
        std::vector<std::string> paths;
        for (auto const& v : job.volumes()) {
            paths.push_back(v.getSourcePath());
            jobVolumes.push_back({v.getSourcePath(), "-"});
        }
        session.setJobVolumes(std::move(paths));
    }
    // Everything the batch writes is claimed before it writes anything: a
    // restore into a destination another holds is refused as a whole.
    std::vector<std::pair<std::string, std::string>> entries;
    // Destinations are resolved for the whole queue before anything is copied, so the claim covers
    // the batch as a whole.
    for (Pending const& p : m_pending) entries.emplace_back(p.source, destinationOf(p.source, p.dest.c_str()));
    CFzError claimed = session.claim(m_volumes, entries);
    if (claimed.IsError()) failed(claimed.AsString());
    for (Pending const& p : m_pending) {
        // A failed claim skips every copy, but finish, the mount release and the state reset below
        // still run.
        if (claimed.IsError()) break;
        std::string to = destinationOf(p.source, p.dest.c_str());
        // A file of another volume of the snap job (a tablespace's, reached
        // through a link of the snapshot) is read from that volume's snapshot.
        if (!nuvrestorefiles::OnAVolume(m_volumes, p.source) && !nuvrestorefiles::OnAVolume(jobVolumes, p.source)) {
            failed("[" + p.source + "] lies on no volume of archive file " + KeyText(m_openKey));
            continue;
        }
        // Named twice (in any spelling of the same path): restored and counted once.
        auto seen = destinations.emplace(nuvsuite::NormalisePath(to), nuvsuite::NormalisePath(p.source));
        if (!seen.second && seen.first->second != nuvsuite::NormalisePath(p.source)) {
            failed("[" + seen.first->second + "] and [" + p.source + "] are both restored to [" + to + "]");
            continue;
        }
        if (!seen.second) continue;
        // CopyOut adds to m_counts, which finalize writes.
        CFzError e = nuvrestorefiles::CopyOut(m_volumes, p.source, to, &m_counts, &session);
        if (e.IsError()) failed("restore of [" + p.source + "] to [" + to + "] failed: " + e.AsString());
    }
    // Finish runs even after failures, so its own error is counted with the rest.
    CFzError finished = session.finish();
    if (finished.IsError()) failed(finished.AsString());
    (void)session.sayNotKept(m_jobId, kTag);
    // The other volumes' mounts go with the wait that needed them.
    for (auto const& key : m_borrowed) {
        std::string error;
        if (!Release(key, &error))
            g_ptrLogWriter->Write(-1, kTag, m_jobId, "cannot unmount archive file %u:%u: %s", key.first, key.second,
                                  error.c_str());
        for (auto it = m_held.begin(); it != m_held.end(); ++it)
            if (*it == key) {
                m_held.erase(it);
                break;
            }
    }
    m_borrowed.clear();
    m_pending.clear();
    m_open = false;
    if (failures == 0) return 1;
    // E.g. three failures give the first text plus " (and 2 more files not restored)".
    setError(-1, failures == 1 ? firstFailure
                               : firstFailure + " (and " + std::to_string(failures - 1) + " more files not restored)");
    return 0;
}

// Two lookups: the open archive file's volumes give the snap job id from its first volume, then
// the job's volumes are fetched. False when either lookup fails or the id is not positive.
bool JZRestoreFiles::snapJobVolumes(SMVolSnapInfo* job) {
    // The snap job of the open archive file.
    JZSnapClientAPI client;
    SMVolSnapInfo open;
    open.setArchFileId(static_cast<int>(m_openKey.archFileId));
    open.setBrannoxId(static_cast<int>(m_openKey.brannoxId));
    if (!client.getVolumeSnaps(open) || open.volumes().empty()) return false;
    job->setSnapJobId(open.volumes().front().getJobId());
    job->setBrannoxId(static_cast<int>(m_openKey.brannoxId));
    return job->getSnapJobId() > 0 && client.getVolumeSnaps(*job);
}

bool JZRestoreFiles::mountVolumeOf(std::string const& path, nuvrestorefiles::MountedVolume* out) {
    // The archive file of the snap job's volume that holds the path.
    SMVolSnapInfo job;
    if (!snapJobVolumes(&job)) return false;
    std::vector<nuvrestorefiles::MountedVolume> all;
    std::map<std::string, int> archFileOf;
    for (auto const& v : job.volumes()) {
        all.push_back({v.getSourcePath(), "-"});
        archFileOf[v.getSourcePath()] = v.getArchFileId();
    }
    std::string const inAll = nuvrestorefiles::PathInSnapshot(all, path);
    if (inAll.empty()) return false;
    std::string holder;
    // Of the volumes that alone map the path the same way as the whole set, the one with the
    // longest source path wins, i.e. the innermost mount.
    for (auto const& v : all)
        if (nuvrestorefiles::PathInSnapshot({v}, path) == inAll && v.sourcePath.size() > holder.size())
            holder = v.sourcePath;
    std::pair<uint32_t, uint32_t> const key{m_openKey.brannoxId, static_cast<uint32_t>(archFileOf[holder])};
    std::vector<nuvrestorefiles::MountedVolume> mounted;
    std::string error;
    // When already held, Acquire plus Release leaves one reference; otherwise the new reference
    // goes in m_held and m_borrowed, and the wait releases it.
    bool held = false;
    for (auto const& k : m_held) held = held || k == key;
    if (!Acquire(key, m_jobId, &mounted, &error)) {
        g_ptrLogWriter->Write(-1, kTag, m_jobId, "cannot mount the snapshot of [%s]: %s", holder.c_str(),
                              error.c_str());
        return false;
    }
    if (held) {
        (void)Release(key, &error);
    } else {
        m_held.push_back(key);
        m_borrowed.push_back(key);
    }
    // Only the mounted volume whose source path matches the holder is returned; with none, false.
    for (auto const& v : mounted)
        if (v.sourcePath == holder) {
            *out = v;
            return true;
        }
    return false;
}

int JZRestoreFiles::isJobStopped() {
    // With no job control the job never counts as stopped.
    if (m_jobCtrl == nullptr) return 0;
    return m_jobCtrl->checkQuitFlag() != 0 ? 1 : 0;
}

// Releases this client's reference to the key if it holds one. Returns -1 when the call is refused
// or an unmount fails, and 0 otherwise, including when nothing was held.
int JZRestoreFiles::unmountSnapshots(ArchiveFileId_t key) {
    m_journal.reset();
    if (!enter("unmountSnapshots", "afile=" + KeyText(key))) return -1;
    std::pair<uint32_t, uint32_t> mountKey{key.brannoxId, key.archFileId};
    int rc = 0;
    for (auto it = m_held.begin(); it != m_held.end();) {
        if (*it != mountKey) {
            ++it;
            continue;
        }
        std::string error;
        if (!Release(*it, &error)) {
            setError(-1, error);
            rc = -1;
        }
        it = m_held.erase(it);
    }
    return rc;
}

int JZRestoreFiles::finalize(int status, unsigned long flags, bool last) {
    if (!enter("finalize", "job=" + std::to_string(m_jobId) + " status=" + std::to_string(status) +
                               " flags=" + std::to_string(flags) + (last ? " last" : "")))
        return 0;
    std::string error;
    // Mounts are released before the ready check, so even an uninitialised client gives back what
    // it holds.
    for (auto const& key : m_held) (void)Release(key, &error);
    m_held.clear();
    if (!m_ready) return setError(-1, "not initialised"), 0;
    int rc = 1;
    // The counts file is written only when files were restored; the byte count is passed twice.
    if (m_counts.files > 0 &&
        nuvrestorefiles::AddToCountsFile(static_cast<uint64_t>(m_jobId), m_destBrannoxId,
                                         static_cast<long long>(m_counts.bytes),
                                         static_cast<long long>(m_counts.bytes),
                                         static_cast<int>(m_counts.files)) != 0) {
        setError(-1, "cannot write the counts file");
        rc = 0;
    }
    // Counts and readiness are reset whatever the write's result, so a second finalize fails as
    // not initialised and writes nothing.
    m_counts = {};
    m_ready = false;
    return rc;
}
