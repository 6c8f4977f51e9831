// The full road: per snap job, mount its snapshots on the data mover, start
// the file-restore program, send it every source and destination path of the
// snap job, wait for its answer and unmount.
#include "nuvdbsnap/restore/snap_restore.h"
#include "nuvdbsnap/foundation/app_types.h"

#include "nuvdbsnap/engine/hold_file.h"
#include "nuvdbsnap/engine/nuv_snap_util.h"
#include "nuvdbsnap/platform/appmgr/client.h"
#include "nuvdbsnap/platform/archive/armgr_client.h"
#include "nuvdbsnap/platform/base/log.h"
#include "nuvdbsnap/platform/base/platform_info.h"
#include "nuvdbsnap/platform/base/strings.h"
#include "nuvdbsnap/platform/jobmgr/jobctrl.h"
#include "nuvdbsnap/platform/jobmgr/rsttask.h"
#include "nuvdbsnap/platform/msg/messages.h"
#include "nuvdbsnap/platform/network/network.h"
#include "nuvdbsnap/platform/suite/host.h"

#include <cstdlib>
#include <cstring>
#include <unistd.h>

namespace {

// Restores archive files from snapshots one snap job at a time. fullRestore groups the archive
// files by brannox id and snap job id, and restoreSnapJob handles each group in turn. For each
// group, restoreSnapJob builds a heap array of path entries (SnapEntries) and sets the stream
// count on the restore task. When any archive file is of kind 0, it mounts the snapshots on the
// client that the archive manager names. It then starts Brisvolk.exe on the central server's host,
// sends it the array, waits for its reply and unmounts. MountGuard unmounts on early returns once
// armed, and m_snapsMounted with m_snapInfo decide which unmount call unmountSnapshots makes.
char const kTag[] = "IdxRestore::restoreData";
// Option keys on the restore task: the first is read as the requested stream count for Oracle and
// SAP, and setNumberofStreams writes its chosen count under the second.
constexpr uint32_t kOracleStreamsOption = 0x4CBC8BB3;
constexpr uint32_t kStreamsOption = 0x38EB7735;

// The source-path entries of one run, released on every road out.
class SnapEntries {
public:
    // Every early return of restoreSnapJob frees the paths through this destructor; after an
    // explicit release() it does nothing, since the array is null and the count is zero.
    ~SnapEntries() { release(); }
    // The paths and the array are freed with free() in freeSnapArray, matching the strdup and
    // realloc that made them; the fields are reset so that a second call is harmless.
    void release() {
        int n = static_cast<int>(m_count);
        NuvSnapRestore::freeSnapArray(m_entries, n);
        m_entries = nullptr;
        m_count = m_capacity = 0;
    }
    // Grows the array in steps of 1024 slots, so the 1025th add reallocates from 1024 to 2048
    // entries. On a failed realloc the old block stays in m_entries, so the destructor still frees
    // it, and bad_alloc propagates. The new entry is value-initialized in place.
    FSRSnapSrcPath& add() {
        if (m_count == m_capacity) {
            size_t grown = m_capacity + 1024;
            auto* bigger = static_cast<FSRSnapSrcPath*>(std::realloc(m_entries, grown * sizeof(FSRSnapSrcPath)));
            if (bigger == nullptr) throw std::bad_alloc();
            m_entries = bigger;
            m_capacity = grown;
        }
        FSRSnapSrcPath* e = new (&m_entries[m_count++]) FSRSnapSrcPath();
        return *e;
    }
    FSRSnapSrcPath* data() { return m_entries; }
    // Returned as uint32_t because it goes straight into the message's count field.
    uint32_t count() const { return static_cast<uint32_t>(m_count); }

private:
    // Owned block from realloc; m_count entries are constructed, and m_capacity is the number of
    // slots allocated.
    FSRSnapSrcPath* m_entries = nullptr;
    size_t m_count = 0;
    size_t m_capacity = 0;
};

// Unmounts a run's snapshots when the road leaves before the planned unmount.
class MountGuard {
public:
    // Holds a reference to the ArchFileInfo, so that object must outlive the guard; restoreSnapJob
    // declares mountKey before the guard. The guard starts disarmed, so failures before a mount
    // attempt unmount nothing.
    MountGuard(NuvSnapRestore& restore, ArchFileInfo const& first) : m_restore(restore), m_first(first) {}
    // The unmount result is discarded, because the destructor runs on a road that is already
    // failing.
    ~MountGuard() {
        if (m_armed) (void)m_restore.unmountSnapshots(m_first);
    }
    void arm() { m_armed = true; }
    void disarm() { m_armed = false; }

private:
    NuvSnapRestore& m_restore;
    ArchFileInfo const& m_first;
    bool m_armed = false;
};

}  // namespace

// Null arrays are ignored. count must not exceed the constructed entries; entries without a
// destPath rely on free() of a null pointer doing nothing.
void NuvSnapRestore::freeSnapArray(FSRSnapSrcPath* entries, int const& count) {
    if (entries == nullptr) return;
    for (int i = 0; i < count; ++i) {
        std::free(entries[i].srcPath);
        std::free(entries[i].destPath);
    }
    std::free(entries);
}

// Chooses the stream count by app type. Oracle and SAP take the task option, or 1 when it cannot
// be read. DB2 family and Sybase take RESTORESTREAMS from the agent's registry section, or
// numArchFiles when it is missing. Anything else gets 1. Example: a DB2 run of 3 archive files
// with no RESTORESTREAMS gives 3 streams.
void NuvSnapRestore::setNumberofStreams(EvRstTask& task, unsigned long const& numArchFiles) {
    char const tag[] = "IdxRestore::setNumberofStreams";
    long streams = 1;
    uint64_t appType = 0;
    (void)task.getAppTypeId(appType, nullptr);
    if (IsOracle(appType) || IsSap(appType)) {
        int64_t value = 1;
        if (task.getOptionNumber(kOracleStreamsOption, value, nullptr) != 0) {
            EvDebug::Error(nullptr, tag,
                           "Failed to get the Oracle restore streams option ORACLERSTOPTION_RESTORE_STREAM  from "
                           "EvRstTask. Setting it to 1");
            value = 1;
        }
        streams = static_cast<long>(value);
    } else if (IsDb2Family(appType) || appType == kAppTypeSybase) {
        // True for every DB2-family type, since Sybase is the only other type that reaches this
        // branch.
        bool const db2 = appType != kAppTypeSybase;
        JZPlatformInfo info(1, 1);
        unsigned long value = 0;
        // getNumber returning 0 is taken as a failed read here.
        if (info.getNumber(db2 ? "Db2Agent" : "SybaseAgent", "RESTORESTREAMS", &value) == 0) {
            if (db2)
                EvDebug::Error(nullptr, tag,
                               "failed to read  the RESTORESTREAMS parameter from DB2Agent registry, "
                               "\t\t\t\t\t\t\t\t\tdefaulting to number of archive files: [%lu]",
                               numArchFiles);
            else
                EvDebug::Error(nullptr, tag,
                               "failed to read  the RESTORESTREAMS parameter from Sybase Agent registry,        "
                               "                     defaulting to number of archive files: [%lu]",
                               numArchFiles);
            value = numArchFiles;
        }
        streams = static_cast<long>(value);
    } else {
        EvDebug::Error(nullptr, tag, "unsupported apptype [%ld] defaulting the streams to 1", static_cast<long>(appType));
    }
    EvDebug::Debug(nullptr, tag, "Got the number of restore streams as [%ld] number of archivefiles to restore from =[%lu].",
                   streams, numArchFiles);
    (void)task.setOptionNumber(kStreamsOption, static_cast<int32_t>(streams), nullptr);
}

// Asks the archive manager which host serves the first archive file of the run, then resolves that
// host's client id. It mounts nothing itself; restoreSnapJob mounts through the returned host. It
// returns 0, -1 when the archive manager call fails, and -2 when the host's client is unknown.
int NuvSnapRestore::getRestoreSarnelAndMountSnap(ArchFileInfo const& first, unsigned long& clientId,
                                                 std::string& host) {
    char const tag[] = "IdxRestore::getRestoreSarnelAndMountSnap";
    GetRestoreSarnelInput_t in;
    GetRestoreSarnelOutput_t out;
    in.archFileId = static_cast<int32_t>(first.archFileId);
    in.brannoxId = static_cast<int32_t>(first.brannoxId);
    in.copyId = first.copyId;
    in.jobId = static_cast<int32_t>(jobId());
    in.destClientName = m_destClientName;
    EvDebug::DebugLvl(m_event, 6, tag,
                      "calling arMgr.getRestoreSarnel with arguments archiveFildId=%u, jobId=[%u:%lld], copyId=[%d] "
                      "destClientName=[%s]",
                      first.archFileId, first.brannoxId, static_cast<long long>(jobId()), first.copyId,
                      m_destClient.c_str());
    ArMgrClientAPI arMgr;
    int rc = arMgr.getRestoreSarnel(&in, &out);
    if (rc != 0) {
        failed(tag,
                       "calling arMgr.getRestoreSarnel failed with an error [%d] arguments = [archiveFildId=%u, "
                       "jobId=[%u:%lld], copyId=[%d] destClientName=[%s]",
                       rc, first.archFileId, first.brannoxId, static_cast<long long>(jobId()), first.copyId,
                       m_destClient.c_str());
        return -1;
    }
    EvDebug::Debug(m_event, tag, "Got the proxy host [%s] for snap mount for the job [%u:%lld]", out.sarnelHost.c_str(),
                   first.brannoxId, static_cast<long long>(first.snapJobId));
    std::string hostName, clientName;
    int port = 0, brannox = 0;
    (void)DemangleHostName(out.sarnelHost.c_str(), hostName, clientName, port, brannox);
    JZClient client(clientName, false, 0);
    if (client.getClientId(clientId, nullptr) != 0) {
        // What to do comes beside the failure: the host's client is declared.
        std::string const hint = "no client is named [" + clientName +
                                 "], the host that mounts the snapshot: declare it (jzsuite declare client name=" +
                                 clientName + ")";
        // noteCause keeps the operator's hint as the cause; failed() records the short message.
        noteCause("Failed to fetch the clientId for the proxyHost [" + clientName + "]: " + hint);
        failed(tag, "Failed to fetch the clientId for the proxyHost [%s]", clientName.c_str());
        EvDebug::Error(m_event, tag, "%s", hint.c_str());
        return -2;
    }
    // The mangled form is returned as is, because restoreSnapJob passes it to NuvSnapUtil as the
    // host.
    host = out.sarnelHost;
    return 0;
}

// Appends the job id, and "-jt <token>" when a job token exists, to commandLine, so the caller's
// string changes. It then asks host to execute the program with a 120 timeout. It returns 1 on
// success, or 0 with the error text. The logs print "<arguments>" in place of the command line.
int NuvSnapRestore::attachToProcess(CJzNetwork& link, std::string const& host, char const* executable,
                                    JZJobCtrlClient* jobCtrlClient, std::string& commandLine, std::string& error,
                                    std::string const&) {
    char const tag[] = "IdxRestore::attachToProcess";
    char const* token = jobCtrlClient->GetJobToken();
    bool const hasToken = token != nullptr && token[0] != '\0';
    commandLine += FXString::Format(" -j %lld ", static_cast<long long>(jobCtrlClient->GetJobID())) +
                   (hasToken ? "-jt" : "") + " " + (hasToken ? token : "") + "  ";
    CNSession::jzsExecuteRemoteCommandType request;
    request.setint64(1, 1, 0);
    request.setstring(2, 2, executable);
    request.setstring(3, 3, commandLine);
    request.setint64(4, 4, 1);
    request.setint64(5, 5, 0);
    EvDebug::Debug(m_event, tag, "dataAgentAttach-> remoteExecutableName=%s commandLineArgs=%s, HostName=%s", executable,
                   "<arguments>", host.c_str());
    JZPlatformInfo info;
    std::string local;
    // Bit 1 of the platform type chooses the Kelvaner client name as the local name; otherwise the
    // physical machine name is used, capped at 255 characters.
    if (info.getJZPlatformType() & 1) {
        char name[256] = {};
        if (info.getKelvanerClientName(name, sizeof name) != 0) local = name;
    } else if (char const* machine = info.getPhysicalMachine()) {
        local.assign(machine, strnlen(machine, 255));
    }
    bool retry = false;
    CFzError e = link.Attach_RemoteCommand(host.c_str(), &request, nullptr, local.c_str(), 120, retry);
    if (e.IsError()) {
        error = e.AsString();
        EvDebug::Debug(m_event, tag, "dataAgentAttach() failed: m_jzsMux.getLastError: Error=[%s]", error.c_str());
        return 0;
    }
    EvDebug::Debug(m_event, tag, " after dataAgentAttach-> remoteExecutableName=%s commandLineArgs=%s, HostName=%s",
                   executable, "<arguments>", host.c_str());
    return 1;
}

// Each pass first waits, checking once a second, for as long as the snap-util hold file holds. A
// receive flagged for retry sleeps 100 ms and loops, which checks the hold again. An error without
// retry returns -1; success returns 0 with messageType set.
int NuvSnapRestore::receiveMessage(CJzNetwork& link, jzsDatabuf_v2& buffer, unsigned long& messageType) {
    char const tag[] = "IdxRestore::receiveMessage";
    messageType = 0;
    for (;;) {
        while (nuvengine::HoldFileHolds(nuvengine::kSnapUtilHoldFile, m_event, tag)) usleep(1000 * 1000);
        bool retry = false;
        CFzError e = link.ReceiveXDRMessage(&messageType, buffer, nullptr, 0, 0, retry);
        if (e.IsError() && !retry) {
            EvDebug::Debug(m_event, "DbSnapUtil::ReceiveXDRMessage", "getLastError: Error=[%s]\n", e.AsString().c_str());
            return -1;
        }
        if (!retry) break;
        usleep(100 * 1000);
    }
    EvDebug::Debug(m_event, tag, "dataRecv = [%d] rcvMsgType = [%ld] ", 1, static_cast<long>(messageType));
    return 0;
}

// Acts only on kind-0 archive files. It unmounts the volumes recorded in m_snapInfo when the DB2
// type-103 mount set m_snapsMounted, and otherwise unmounts by snap job id. A failed initialize is
// only logged.
int NuvSnapRestore::unmountSnapshots(ArchFileInfo const& archFile) {
    char const tag[] = "IdxRestore::unmountSnapshots";
    if (archFile.archFileKind != 0) return 0;
    NuvSnapUtil util(0, JZBkpLevel(0), nullptr, 1, true, m_jobCtrlClient, const_cast<char*>(m_destClient.c_str()),
                     SPAWN_IN_PROCESS);
    CFzError init = util.initialize();
    if (init.IsError()) EvDebug::Error(m_event, tag, "Failed to load blocklevel details %s", init.AsString().c_str());
    EvDebug::Debug(m_event, tag, "++unmountSnapshots called.");
    CFzError e = m_snapsMounted ? util.UnmountSnapshots(m_snapInfo)
                                : util.UnmountSnapshots(archFile.brannoxId, static_cast<long long>(archFile.snapJobId));
    if (e.IsError()) {
        EvDebug::Error(m_event, tag, "Failed to unmount snapshot for jobId [%u:%lld], error=%s", archFile.brannoxId,
                       static_cast<long long>(archFile.snapJobId), e.AsString().c_str());
        return -1;
    }
    return 0;
}

// Example: archive files of jobs A, B, A give jobs [A, B] and runs [[a1, a3], [b2]]. Pointers into
// the std::list stay valid while the runs are used. The first nonzero result stops the loop, so
// later snap jobs are not tried.
int NuvSnapRestore::fullRestore(std::list<ArchFileInfo>& archFiles) {
    if (m_jobCtrlClient == nullptr) {
        failed(kTag, "No job-control client for the full restore (Init was not called)");
        return -1;
    }
    // The snap jobs in the order of their first archive file; each run holds
    // every archive file of its job, wherever it stands in the list.
    std::vector<NuvSnapRestoreJob> jobs;
    std::vector<std::vector<ArchFileInfo*>> runs;
    for (ArchFileInfo& af : archFiles) {
        NuvSnapRestoreJob key(af.brannoxId, af.snapJobId);
        size_t i = 0;
        while (i < jobs.size() && jobs[i] != key) ++i;
        if (i == jobs.size()) {
            jobs.push_back(key);
            runs.emplace_back();
        }
        runs[i].push_back(&af);
    }
    for (size_t i = 0; i < jobs.size(); ++i) {
        int rc = restoreSnapJob(jobs[i], runs[i]);
        if (rc != 0) return rc;
    }
    EvDebug::Debug(m_event, kTag, "Restore of all files completed successfully");
    return 0;
}

// Returns 0 on success or for an empty run. It returns 1 when the quit flag is seen while
// collecting, -1 for quit, mount or server failures, and -2 for directory or send failures. It
// returns -3 when no reply is received, -4 for Brisvolk's fatal error and -5 for any other reply
// type.
int NuvSnapRestore::restoreSnapJob(NuvSnapRestoreJob const& job, std::vector<ArchFileInfo*> const& run) {
    SnapEntries entries;
    std::vector<unsigned int> archFileIds;
    bool needsMount = false;
    for (ArchFileInfo* af : run) {
        if (m_jobCtrlClient->checkQuitFlag() != 0) {
            failed(kTag, "Quit Flag has been set.. exiting from restore");
            return 1;
        }
        archFileIds.push_back(af->archFileId);
        needsMount = needsMount || af->archFileKind == 0;
        bool wholeFileDone = false;
        for (DataFileInfo const& df : af->dataFiles) {
            // The destination path when one is given, else the source path is restored in place.
            std::string const& target = df.destPath.empty() ? df.srcPath : df.destPath;
            // The copy of a snapshot makes missing directories as the snapshot holds them.
            bool const ready = af->archFileKind == 0 ? checkDirectoryStructure(target)
                                                     : createDirectoryStructureIfNotExist(target);
            if (!ready) {
                failed(kTag, "Failed to create directory for path %s", df.srcPath.c_str());
                return -2;
            }
            // Every data file gets its directory checked or made. A kind-0 archive file gets one
            // entry per data file, while any other kind gets a single pathless entry. Example: a
            // kind-1 archive file with 3 data files makes 3 directory checks and 1 entry.
            if (af->archFileKind != 0 && wholeFileDone) continue;
            wholeFileDone = true;
            FSRSnapSrcPath& e = entries.add();
            e.info8 = af->archFileKind;
            e.info16 = af->archFileId;
            e.info24 = static_cast<int64_t>(af->snapJobId);
            if (af->archFileKind == 0) {
                e.srcPath = strdup(df.srcPath.c_str());
                if (!df.destPath.empty()) e.destPath = strdup(df.destPath.c_str());
                EvDebug::DebugLvl(m_event, 2, kTag, " allocatedLen = [%d] source path = [%s] dest path = [%s]",
                                  static_cast<int>(entries.count() - 1), e.srcPath,
                                  e.destPath ? e.destPath : "NULL");
            }
        }
    }
    {
        // The task lives only in this block; the stream count is the number of archive files in
        // the run.
        EvRstTask task(static_cast<long long>(jobId()), 0, nullptr, false);
        setNumberofStreams(task, static_cast<unsigned long>(run.size()));
    }
    // fullRestore never builds an empty run, so only other callers reach this return.
    if (run.empty()) {
        EvDebug::Error(m_event, kTag, "No archive files found for snap job [%u:%lld]", job.brannoxId,
                       static_cast<long long>(job.snapJobId));
        return 0;
    }
    if (m_jobCtrlClient->checkQuitFlag() != 0) {
        failed(kTag, "Quit flag set bailing out ");
        return -1;
    }
    ArchFileInfo const& first = *run.front();
    // A run that mixes kinds mounts when any of its archive files needs the snapshot.
    ArchFileInfo mountKey = first;
    // Forcing kind 0 when any archive file needed the mount makes unmountSnapshots act on
    // mountKey, instead of returning early for a non-zero first kind.
    mountKey.archFileKind = needsMount ? 0 : first.archFileKind;
    MountGuard mount(*this, mountKey);
    if (needsMount) {
        unsigned long clientId = 0;
        std::string host;
        if (getRestoreSarnelAndMountSnap(first, clientId, host) != 0) {
            failed(kTag, "Failed to mount snaps for snap jobId %u:%lld", job.brannoxId,
                           static_cast<long long>(job.snapJobId));
            return -1;
        }
        NuvSnapUtil util(0, JZBkpLevel(0), nullptr, 1, true, m_jobCtrlClient, const_cast<char*>(host.c_str()),
                         SPAWN_IN_PROCESS);
        util.setBrannoxId(static_cast<int>(first.brannoxId));
        util.setClientId(static_cast<int>(clientId));
        CFzError init = util.initialize();
        if (init.IsError()) EvDebug::Error(m_event, kTag, "Failed to load blocklevel details %s", init.AsString().c_str());
        EvRstTask task(static_cast<long long>(jobId()), 0, nullptr, true);
        uint64_t appType = 0;
        (void)task.getAppTypeId(appType, nullptr);
        CFzError e;
        // Only this app type mounts by archive file ids and fills m_snapInfo, which
        // unmountSnapshots then uses.
        if (appType == kAppTypeDb2Type103) {
            e = util.LoadAndMountVolumesForArchiveFiles(archFileIds, first.brannoxId, m_snapInfo);
            if (!e.IsError()) m_snapsMounted = true;
        } else {
            long long snapJob = static_cast<long long>(first.snapJobId);
            e = util.LoadAndMountVolumestForJobID(snapJob, true, 0);
        }
        // A mount that failed half way is taken down as well.
        mount.arm();
        if (e.IsError()) {
            failed(kTag,
                           "Failed while mounting the snapshot on proxyhost clientId = [%lu],Please check the JZKK.log "
                           "on proxyClient, error=%s",
                           clientId, e.AsString().c_str());
            return -1;
        }
    }
    // The job id appears twice, followed by the snap job as brannox:job; attachToProcess appends
    // the job id and token options.
    std::string commandLine = FXString::Format("%lld %lld -clientInvoked -snapJID %u:%lld ",
                                               static_cast<long long>(jobId()), static_cast<long long>(jobId()),
                                               job.brannoxId, static_cast<long long>(job.snapJobId));
    JZPlatformInfo kv(4, 1);
    char kvName[256] = {};
    // A return of 0 from getCommClientKVClientName means the name was not found.
    if (kv.getCommClientKVClientName(kvName, sizeof kvName) == 0) {
        EvDebug::Debug(m_event, kTag, " getCommClientKVClientName Failed ");
        noteCause("The central server's client name was not found");
        return -1;
    }
    EvDebug::Debug(m_event, "jzpi.getCommClientKVClientName", "Kelvaner clientname %s", kvName);
    std::string kvHost;
    JZClient kvClient(kvName, false, 0);
    if (kvClient.getNetworkHostnameMangled(kvHost, nullptr) != 0) {
        failed(kTag, "Failed while getting the mangled KV name from AppManager");
        return -1;
    }
    CJzNetwork link;
    std::string error;
    if (attachToProcess(link, kvHost, "Brisvolk.exe", m_jobCtrlClient, commandLine, error, std::string()) == 0) {
        failed(kTag, "failed  to start the process Brisvolk.exe on KV retVal = %d, error=[%s]", 0,
                       error.c_str());
        return -1;
    }
    EvDebug::Debug(m_event, kTag, " Successfully invoked Brisvolk with commandLineArgs = %s", "<arguments>");
    // The message points into the entries array, so the array must stay alive until the send
    // completes. On a failed send the SnapEntries destructor frees it.
    FSRSnapSrcPathArray message;
    message.lastArchFileKind = run.back()->archFileKind;
    message.firstArchFileKind = static_cast<int32_t>(first.archFileKind);
    message.count = entries.count();
    message.entries = entries.data();
    jzsDatabuf_v2 out;
    // The buffer wraps the struct itself, and SendXDRMessage serializes from it, including the
    // entries it points to.
    out.setExternalBuffer(reinterpret_cast<char*>(&message), sizeof message);
    bool retry = false;
    CFzError sent = link.SendXDRMessage(FSR_SNAP_SRC_PATH_ARRAY, out, 0, -1, retry);
    if (sent.IsError()) {
        EvDebug::Debug(m_event, kTag, "-getLastError for send: Error =[%s]\n", sent.AsString().c_str());
        noteCause("The paths were not sent to Brisvolk.exe: " + sent.AsString());
        return -2;
    }
    // Released as soon as the paths are sent, so they are not held while the reply is awaited.
    entries.release();
    FSRRestoreReply reply;
    jzsDatabuf_v2 in;
    in.setExternalBuffer(reinterpret_cast<char*>(&reply), sizeof reply);
    unsigned long type = 0;
    // The receive may wait without end (the debugging hold): the snapshots are
    // unmounted after it only on the planned road below.
    if (receiveMessage(link, in, type) != 0) {
        failed(kTag, "Failed while receiving the message from Brisvolk");
        return -3;
    }
    // Each failed file is reported through failed(), but the return value depends only on the
    // reply type below.
    for (uint32_t i = 0; i < reply.count; ++i) {
        FSRFileReport const& r = reply.reports[i];
        if (r.error != 0)
            failed(kTag, "[%s] was not restored: %s", r.srcPath ? r.srcPath : "", r.errorText ? r.errorText : "");
        else
            EvDebug::DebugLvl(m_event, 2, kTag, "[%s] restored to [%s], %llu bytes", r.srcPath ? r.srcPath : "",
                              r.destPath ? r.destPath : "", static_cast<unsigned long long>(r.bytes));
    }
    // Copied before FreeXDRMessage frees the message read into the reply.
    std::string const replyError = reply.errorText != nullptr ? reply.errorText : "";
    CJzNetwork::FreeXDRMessage(type, in);
    // Disarmed before the planned unmount so that it runs once; it runs for every reply type, and
    // its result does not change the outcome.
    mount.disarm();
    (void)unmountSnapshots(mountKey);
    if (type == FSR_RESTORE_END) {
        EvDebug::Debug(m_event, kTag, "restore for job [%u:%lld] completed successfully.", job.brannoxId,
                       static_cast<long long>(job.snapJobId));
        return 0;
    }
    if (type == FSR_MSG_FATAL_ERROR) {
        EvDebug::Debug(m_event, kTag, "restore job failed with an error. Please check the logs");
        noteCause(!replyError.empty() ? replyError : "Brisvolk.exe reported a fatal error");
        return -4;
    }
    failed(kTag, "Message received is not FSR_RESTORE_END or FSR_MSG_FATAL_ERROR , unknown msgType [%lu] ", type);
    return -5;
}
