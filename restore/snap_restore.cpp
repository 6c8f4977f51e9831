// The restore object and its driver: constructors, Init, the per-job work of
// a restore (task values, job token file, redirect decision, map file,
// physical source paths) and the choice of road.
#include "nuvdbsnap/restore/snap_restore.h"
#include "nuvdbsnap/foundation/app_types.h"

#include "nuvdbsnap/agentutil/redirect_map_line.h"
#include "nuvdbsnap/platform/appmgr/client.h"
#include "nuvdbsnap/platform/base/files.h"
#include "nuvdbsnap/platform/base/log.h"
#include "nuvdbsnap/platform/suite/suite.h"
#include "nuvdbsnap/platform/base/paths.h"
#include "nuvdbsnap/platform/base/platform_info.h"
#include "nuvdbsnap/platform/base/symlink.h"
#include "nuvdbsnap/platform/jobmgr/jobctrl.h"
#include "nuvdbsnap/platform/appmgr/nuv_backup.h"
#include "nuvdbsnap/platform/jobmgr/rsttask.h"
#include "nuvdbsnap/platform/jobmgr/task_files.h"
#include "nuvdbsnap/platform/suite/host.h"
#include "nuvdbsnap/restore/redirect_paths.h"

#include "destination_client.h"

#include <algorithm>
#include <cstdarg>
#include <cstring>
#include <map>
#include <mutex>

// Process-wide value; 2 holds until the first constructor overwrites it, under the statics mutex,
// with the caller's destBrannox. The second constructor leaves it as it is.
long long NuvSnapRestore::destBrannoxId = 2;
// Process-wide parameters that the first constructor fills and the short restoreData overload
// hands on. The path arrays and strings are stored as the caller's pointers, not copies, so the
// caller's arrays must stay alive until the restore that reads them has run.
JzRstInitParams NuvSnapRestore::jzRstInitParams;
// Static mirror of the last m_redirect decision, written by the first constructor and by
// prepareJob. isRedirectRestore hands out a reference to it, so every instance sees and can change
// the same flag.
bool NuvSnapRestore::m_redirectRestore = false;

namespace {

char const kCtorTag[] = "IdxRestore::IdxRestore";
char const kDriverTag[] = "IdxRestore::restoreData";
// One fixed path for all jobs: each prepareJob overwrites it with the current job's token.
char const kTokenFile[] = "/tmp/jobtoken.txt";

constexpr uint32_t kUserNameOption = 0x4322B07D;
constexpr uint32_t kMapFilePathOption = 0x32179489;
constexpr uint32_t kStoragePathOption = 0x6F88ADAD;
// The same constant is passed as both the first and the third argument of TaskFile for the
// destination directory.
constexpr uint32_t kDestDirTaskFile = 150002;


// The redirect statics and the restore statics are process-wide: one restore
// at a time works on them.
std::mutex& StaticsMutex() {
    // A function-local static is built once on first use, so the constructor and prepareJob lock
    // the same mutex whichever runs first.
    static std::mutex m;
    return m;
}

// Gives only the client part of a mangled host name; the host, port and brannox parts are dropped.
// A nonzero result from DemangleHostName yields an empty string.
std::string ClientNameOf(std::string const& mangled) {
    std::string host, client;
    int port = 0, brannox = 0;
    if (DemangleHostName(mangled.c_str(), host, client, port, brannox) != 0) return "";
    return client;
}

// When the client cannot report its mangled network host name, any partial output is cleared, so
// the caller gets an empty string.
std::string MangledHostOf(unsigned long clientId) {
    std::string mangled;
    JZClient client(clientId);
    if (client.getNetworkHostnameMangled(mangled, nullptr) != 0) mangled.clear();
    return mangled;
}

}  // namespace

// Records the restore settings on the object and on the job's task: destination directory, user
// name and password. For SAP it decides whether the restore is redirected, and it fills the
// process-wide jzRstInitParams. This constructor does not keep a job-control client; Init records
// it.
NuvSnapRestore::NuvSnapRestore(EvEvent* event, std::string srcClient, std::string destClient,
                               std::string restoreType, char const** srcPaths, int numSrcPaths, char const** destPaths,
                               int numDestPaths, unsigned long restoreFlags, long long jobIdArg,
                               unsigned long rstValueA, unsigned long appType, unsigned long destBrannox,
                               unsigned long rstValueB, char* userName, char* password, unsigned long destClientId,
                               bool logRestoredFiles, int const& stripLevel, bool const& fullRestore,
                               JZJobCtrlClient* /*jobCtrlClient*/) {
    m_fullRestore = fullRestore;
    m_event = event;
    m_logRestoredFiles = logRestoredFiles;
    m_srcClient = std::move(srcClient);
    m_destClient = std::move(destClient);
    m_restoreType = std::move(restoreType);
    m_restoreFlags = restoreFlags;
    m_stripLevel = stripLevel;
    m_destClientId = destClientId;
    // Held until the constructor returns. It covers destBrannoxId, m_redirectRestore and
    // jzRstInitParams against a prepareJob running at the same time.
    std::lock_guard<std::mutex> guard(StaticsMutex());
    destBrannoxId = static_cast<long long>(destBrannox);
    EvDebug::Debug(m_event, kCtorTag, "m_fullRestore=[%d] StripLevel=[%d]", m_fullRestore ? 1 : 0, m_stripLevel);
    m_destClientName = ClientNameOf(m_destClient);

    // The task is opened on the event's job id, which is 0 when there is no event; the jobIdArg
    // passed in only reaches jzRstInitParams.
    EvRstTask task(static_cast<long long>(jobId()), 0, nullptr, false);
    // Only a partial restore narrows restoreFiles to the destination client here.
    if (!m_fullRestore) restoreFiles.setFocusClientName(m_destClientName);
    TmTaskFiles files(static_cast<long long>(jobId()));
    // Bit 0x8 of the flags chooses between two cases. When it is set, the first destination path
    // is recorded as the destination-directory task file. When it is clear, SAP gets an empty one.
    // For example, flags 0x9 with destPaths {"/new"} record "/new". Only destPaths[0] is ever
    // used.
    bool const toNewPlace = (m_restoreFlags & 0x8) != 0;
    if (toNewPlace && destPaths != nullptr && numDestPaths > 0 && destPaths[0] != nullptr) {
        EvDebug::Debug(m_event, kCtorTag, "DestDir = [%s]", destPaths[0]);
        (void)files.setTaskFile(TaskFile(kDestDirTaskFile, destPaths[0], kDestDirTaskFile), nullptr);
    } else if (!toNewPlace && IsSap(appType)) {
        (void)files.setTaskFile(TaskFile(kDestDirTaskFile, "", kDestDirTaskFile), nullptr);
    }
    // Empty or null credentials are not written, so values already on the task stay.
    if (userName != nullptr && userName[0] != '\0') (void)task.setOptionString(kUserNameOption, userName, nullptr);
    if (password != nullptr && password[0] != '\0') (void)task.setPassword(password, nullptr);

    // SAP, with bit 0x8 clear, counts as redirected when any of the first min(numSrcPaths,
    // numDestPaths) destination paths is non-empty. For example, 3 sources, 2 destinations and
    // destPaths {"", "/x"} give n=2; i=1 is non-empty, so the restore is redirected.
    m_redirect = false;
    if (IsSap(appType) && !toNewPlace && destPaths != nullptr) {
        int const n = std::min(numSrcPaths, numDestPaths);
        for (int i = 0; i < n; ++i) {
            if (destPaths[i] == nullptr || destPaths[i][0] == '\0') continue;
            EvDebug::Debug(m_event, kCtorTag, "m_redirectRestore == true, destPath[%d]=[%s] len=%d", i, destPaths[i],
                           static_cast<int>(std::strlen(destPaths[i])));
            m_redirect = true;
            break;
        }
    }
    m_redirectRestore = m_redirect;

    jzRstInitParams.srcPaths = const_cast<char**>(srcPaths);
    // Counts are zeroed when their array is null, so later loops over the arrays never index a
    // null pointer.
    jzRstInitParams.numSrcPaths = srcPaths != nullptr ? numSrcPaths : 0;
    jzRstInitParams.destPaths = const_cast<char**>(destPaths);
    jzRstInitParams.numDestPaths = destPaths != nullptr ? numDestPaths : 0;
    jzRstInitParams.jobId = jobIdArg;
    jzRstInitParams.rstValueA = rstValueA;
    jzRstInitParams.appType = appType;
    jzRstInitParams.destBrannoxId = destBrannox;
    jzRstInitParams.rstValueB = rstValueB;
    jzRstInitParams.userName = userName;
    jzRstInitParams.password = password;
    jzRstInitParams.destClientId = destClientId;
}

// Takes both clients from the job's task instead of from arguments. A destination id of 0 falls
// back to the source client. This constructor neither takes the statics mutex nor touches
// jzRstInitParams.
NuvSnapRestore::NuvSnapRestore(EvEvent* event, bool fullRestore, JZJobCtrlClient* jobCtrlClient,
                               unsigned long restoreFlags) {
    m_event = event;
    m_fullRestore = fullRestore;
    m_jobCtrlClient = jobCtrlClient;
    m_redirect = false;
    EvRstTask task(static_cast<long long>(jobId()), 0, nullptr, false);
    // The return codes are ignored. An id that cannot be read stays 0, which sends the destination
    // to the source client; if both reads fail, both names end up empty.
    uint64_t srcId = 0, destId = 0;
    (void)task.getSourceClientId(srcId, nullptr);
    (void)task.getDestinationClientId(destId, nullptr);
    m_srcClient = MangledHostOf(static_cast<unsigned long>(srcId));
    if (destId != 0) {
        m_destClient = MangledHostOf(static_cast<unsigned long>(destId));
    } else {
        EvDebug::Debug(m_event, "NuvSnapRestore::NuvSnapRestore", "Setting it to source client [%s] since destClientId is 0",
                       m_srcClient.c_str());
        m_destClient = m_srcClient;
        destId = srcId;
    }
    m_destClientId = static_cast<unsigned long>(destId);
    m_destClientName = ClientNameOf(m_destClient);
    m_restoreFlags = restoreFlags;
    restoreFiles.setFocusClientName(m_destClientName);
    // The same job-control hand-over that Init performs, done here when a client is already given.
    if (!m_fullRestore && jobCtrlClient != nullptr) {
        restoreFiles.setJobControlClient(jobCtrlClient);
        restoreFiles.setDoNotFinishJobCtrl(true);
    }
}

NuvSnapRestore::~NuvSnapRestore() = default;

// Without an event, every task opened by this object is on job 0.
uint64_t NuvSnapRestore::jobId() const { return m_event != nullptr ? m_event->getJobId() : 0; }

// Formats printf-style, logs the text as an error under the tag, then keeps it as the failure
// cause through noteCause. The text is passed as an argument to "%s", so a '%' inside it is not
// read as a format directive.
void NuvSnapRestore::failed(char const* tag, char const* format, ...) {
    va_list ap;
    va_start(ap, format);
    std::string const text = FXString::FormatV(format, ap);
    va_end(ap);
    EvDebug::Error(m_event, tag, "%s", text.c_str());
    noteCause(text);
}

// The restore files lend the job-control client and are told not to finish the job themselves; the
// full-restore path skips this. The result is -1 once runRoad has set m_errorFlag after a failed
// init_v3, and 1 otherwise.
int NuvSnapRestore::Init(JZJobCtrlClient* jobCtrlClient) {
    m_jobCtrlClient = jobCtrlClient;
    if (!m_fullRestore) {
        restoreFiles.setJobControlClient(jobCtrlClient);
        restoreFiles.setDoNotFinishJobCtrl(true);
    }
    return m_errorFlag != 0 ? -1 : 1;
}

// Returns the process-wide static, not a per-object value, so writing through the reference
// changes it for every restore.
bool& NuvSnapRestore::isRedirectRestore() { return m_redirectRestore; }

// Copies the temporary directory followed by "/" and a terminating NUL. It returns -1 for a null
// buffer, a length of 0 or less, no directory, or a buffer too small. After the first check fails
// the buffer is untouched; after later failures it holds an empty string.
int GetDrevoxBaseTempPath(char* buffer, int length) {
    if (buffer == nullptr || length <= 0) return -1;
    buffer[0] = '\0';
    JZPI_Base base;
    char const* dir = base.getDrevoxTempDirectory();
    if (dir == nullptr || dir[0] == '\0') return -1;
    std::string text = std::string(dir) + "/";
    // The +1 counts the NUL. For example, "/var/tmp" becomes "/var/tmp/": 9 characters need length
    // 10, and length 9 is refused.
    if (text.size() + 1 > static_cast<size_t>(length)) return -1;
    std::memcpy(buffer, text.c_str(), text.size() + 1);
    return 0;
}

// The level is the number of '/' characters in the parent path, or 0 when the parent is one
// character. For example, a parent "/db/data" gives 2, and a parent "/" gives 0. A null path or an
// empty parent returns 1 and leaves level as the caller set it.
int NuvSnapRestore::computeStripLevel(char const* path, int& level) {
    char const tag[] = "::computeStripLevel";
    if (path == nullptr) {
        EvDebug::Debug(nullptr, tag, "File path empty. Return. Use the default value passed by caller");
        return 1;
    }
    std::string parent = CFzPath::GetParent(path).c_str();
    if (parent.empty()) return 1;
    EvDebug::Debug(nullptr, tag, "Source file path=[%s] Parent=[%s]", path, parent.c_str());
    level = parent.size() == 1 ? 0 : static_cast<int>(std::count(parent.begin(), parent.end(), '/'));
    return 0;
}

// Uses the process-wide jzRstInitParams and no extended options.
int NuvSnapRestore::restoreData(long long snapJobId, bool flag, std::list<ArchFileInfo>& archFiles,
                                ErrorCallback callback, void* context) {
    return restoreData(snapJobId, flag, archFiles, jzRstInitParams, callback, context, std::string());
}

// The task's destination client id is read before prepareJob can overwrite it. That saved id goes
// to the restorer, together with whether this call is the one that may change it: the job is not
// yet prepared and the ids differ. A nonzero prepareJob result is returned without running the
// road.
int NuvSnapRestore::restoreData(long long snapJobId, bool flag, std::list<ArchFileInfo>& archFiles,
                                JzRstInitParams& params, ErrorCallback callback, void* context,
                                std::string const& extendedOptions) {
    long long const job = static_cast<long long>(jobId());
    uint64_t saved = 0;
    {
        // The braces end this task object before prepareJob and runRoad open their own on the same
        // job.
        EvRstTask task(job, 0, nullptr, false);
        (void)task.getDestinationClientId(saved, nullptr);
    }
    // The failure text is cleared at the start of each call, so a cause noted later belongs to
    // this call only.
    m_failureText.clear();
    DestinationClientRestorer restorer(job, saved, !m_jobPrepared && m_destClientId != saved);
    if (!m_jobPrepared) {
        // The single list is wrapped as a one-element list of lists.
        int rc = prepareJob(snapJobId, {&archFiles}, extendedOptions, params);
        if (rc != 0) return rc;
    }
    return runRoad(snapJobId, flag, archFiles, params, callback, context, extendedOptions);
}

// Does its checks and writes in a fixed order. First root destinations are refused, then the strip
// level and the job token are written. Next comes the redirect decision, then the destination
// client and map-file options, then per-file physical paths, and finally the map file. The results
// are 0, kRestoreDestinationRoot, -8, -6, -7, 1 or kRestoreDestinationCollision.
int NuvSnapRestore::prepareJob(long long snapJobId, std::vector<std::list<ArchFileInfo>*> const& lists,
                               std::string const& extendedOptions, JzRstInitParams const& params) {
    long long const job = static_cast<long long>(jobId());
    char const* const userName = params.userName;
    // Nothing is restored onto the root directory: refused before anything is written.
    for (std::list<ArchFileInfo>* archFiles : lists)
        for (ArchFileInfo const& af : *archFiles)
            for (DataFileInfo const& df : af.dataFiles) {
                // A file without its own destination is restored onto its source path, so that
                // path is the one checked.
                std::string const& target = df.destPath.empty() ? df.srcPath : df.destPath;
                if (nuvrestorefiles::IsRootDirectory(target)) {
                    failed(kDriverTag, "Destination [%s] of [%s] is the root directory: refused", target.c_str(),
                           df.srcPath.c_str());
                    return kRestoreDestinationRoot;
                }
            }
    // The caller's destination paths are checked as well. The source named in the message is empty
    // when there is no matching source entry.
    for (int i = 0; params.destPaths != nullptr && i < params.numDestPaths; ++i) {
        if (params.destPaths[i] == nullptr || !nuvrestorefiles::IsRootDirectory(params.destPaths[i])) continue;
        char const* source = params.srcPaths != nullptr && i < params.numSrcPaths && params.srcPaths[i] != nullptr
                                 ? params.srcPaths[i]
                                 : "";
        failed(kDriverTag, "Destination [%s] of [%s] is the root directory: refused", params.destPaths[i], source);
        return kRestoreDestinationRoot;
    }
    EvRstTask task(job, 0, nullptr, false);
    (void)task.setStripLevel(static_cast<uint64_t>(m_stripLevel), nullptr);
    uint64_t saved = 0, appType = 0;
    (void)task.getDestinationClientId(saved, nullptr);
    (void)task.getAppTypeId(appType, nullptr);
    EvDebug::Error(m_event, kDriverTag, "savedClientId:%ld, m_destClientId to which task is now set:%ld snapJobId=%lld",
                   static_cast<long>(saved), static_cast<long>(m_destClientId), snapJobId);

    // The job token: written whole (a temporary file renamed into place, links
    // never followed), readable by its owner only.
    char const* token = m_jobCtrlClient != nullptr ? m_jobCtrlClient->GetJobToken() : nullptr;
    (void)FXFile::WriteWhole(kTokenFile, token != nullptr ? token : "", 0600);

    // Held until prepareJob returns, so the redirect path statics, m_redirectRestore and the map
    // file are not mixed between two restores.
    std::lock_guard<std::mutex> guard(StaticsMutex());
    // The list is reset only when it belongs to another job. A second call for the same job keeps
    // the entries fetched before.
    if (RedirectPathSearch::m_listJobId != job) RedirectPathSearch::ResetForJob(job);
    auto& list = RedirectPathSearch::redirectPathList;
    list.setint64(nuvredirect::kAppType, nuvredirect::kAppType, static_cast<int64_t>(appType));

    // A multiplexed backup skips the redirect decision below and the whole per-file loop.
    bool const multiplexed =
        !extendedOptions.empty() && CExtendedOptions(extendedOptions).getOptionAsInt("DBRestoreFromMultiplexedBackup") == 1;

    // Only non-SAP, non-multiplexed restores decide redirect here. SAP keeps the constructor's
    // decision, and a multiplexed restore keeps whatever m_redirect holds.
    if (!IsSap(appType) && !multiplexed) {
        m_redirect = false;
        if (appType == kAppTypeSybase) {
            EvDebug::Debug(m_event, kDriverTag, "Skipping redirect path for now");
        } else {
            // Fetched only while m_redirectRestoreFlag is 0. Otherwise the entries already in the
            // list are used.
            if (RedirectPathSearch::m_redirectRestoreFlag == 0) {
                // The assignment replaces the whole list, which is why the app type is set again
                // on the next line.
                list = Nuv::OracleDB2DatabasePaths();
                list.setint64(nuvredirect::kAppType, nuvredirect::kAppType, static_cast<int64_t>(appType));
                NuvBackup request;
                int rc = request.getOracleDB2RedirectRestorePaths(static_cast<uint32_t>(appType), job, list, snapJobId);
                // Either a failing call or a nonzero error code inside the answer ends the
                // preparation with -8.
                if (rc != 0 || (list.isSet(nuvredirect::kErrorCode) && list.getint64(nuvredirect::kErrorCode) != 0)) {
                    failed(kDriverTag,
                           "Failed to fetch the Redirect restore Paths from KV. Please check the client & KV logs");
                    return -8;
                }
            }
            auto* entries = list.getlistobject<Nuv::OracleDB2DatafilePath>(nuvredirect::kEntries, nuvredirect::kEntries);
            if (RedirectPathSearch::m_redirectRestoreFlag == 0 && (entries == nullptr || entries->empty())) {
                EvDebug::Debug(m_event, kDriverTag, "Redirect path list is empty, may not be a redirect restore");
            } else if (IsDb2Family(appType)) {
                for (auto& e : *entries) {
                    if (e.getint64(nuvredirect::kPathType) == 5) continue;
                    std::string const& s = e.getstringByRef(nuvredirect::kSourcePath);
                    std::string const& d = e.getstringByRef(nuvredirect::kDestPath);
                    if (s == d) continue;
                    EvDebug::Debug(m_event, kDriverTag, "relocateDb [src=%s] [dest=%s]", s.c_str(), d.c_str());
                    EvDebug::Debug(m_event, kDriverTag, "Redirect path list is Set. It is a redirect restore");
                    m_redirect = true;
                    break;
                }
            } else if (entries != nullptr && !entries->empty()) {
                m_redirect = true;
                EvDebug::Debug(m_event, kDriverTag, "Redirect path list is Set. It is a redirect restore");
            }
        }
    }
    m_redirectRestore = m_redirect;

    // Every case except DB2 type 103 without redirect writes the restore's destination client onto
    // the task.
    if (!(appType == kAppTypeDb2Type103 && !m_redirect)) (void)task.setDestinationClientId(m_destClientId, nullptr);

    std::string mapPath;
    std::string mapText;
    // Catches two different sources sent to one destination.
    std::map<std::string, std::string> mapped;  // destination -> source
    bool duplicate = false, unwritable = false;
    // Errors are recorded, not returned, so every bad pair is logged before the checks after the
    // loop. An unmappable pair adds no line. The same pair given twice is not a duplicate: a->/x
    // twice passes, but a->/x then b->/x sets duplicate. Empty destinations are written but never
    // tracked.
    auto addLine = [&](std::string const& source, std::string const& dest) {
        if (char const* why = nuvagentutil::UnmappableReason(source, dest)) {
            failed(kDriverTag, "[%s] -> [%s] %s and cannot be mapped", source.c_str(), dest.c_str(), why);
            unwritable = true;
            return;
        }
        mapText += nuvagentutil::FormatRedirectMapLine(source, dest);
        if (dest.empty()) return;
        auto seen = mapped.emplace(dest, source);
        if (!seen.second && seen.first->second != source) {
            failed(kDriverTag, "[%s] and [%s] are both mapped to [%s]", seen.first->second.c_str(), source.c_str(),
                   dest.c_str());
            duplicate = true;
        }
    };
    if (m_redirect) {
        char temp[1025];
        if (GetDrevoxBaseTempPath(temp, sizeof temp) != 0) {
            failed(kDriverTag, "No temporary directory for the restore's map file");
            return 1;
        }
        // The name is the temporary directory plus "tmp_2_" and the job id; job 77 gives
        // "<temp>/tmp_2_77".
        mapPath = std::string(temp) + FXString::Format("tmp_%u_%lld", 2u, job);
        EvDebug::DebugLvl(m_event, 2, kDriverTag, "Setting restore option RESTOREMAPFILES_MAP_FILE_PATH [%lu] = [%s]",
                          static_cast<unsigned long>(kMapFilePathOption), mapPath.c_str());
    } else if (IsSap(appType)) {
        (void)task.setOptionString(kMapFilePathOption, std::list<std::string>{""}, nullptr);
        EvDebug::Debug(m_event, kDriverTag,
                       "Not a redirect restore. Unset any mapped file path present in restore task from previous phases");
    } else if (IsDb2Family(appType)) {
        (void)task.setOptionBool(kStoragePathOption, false, nullptr);
        EvDebug::Debug(m_event, kDriverTag, "Non Redirect in place restore... unset the storage path option.");
    }

    // Read again, because the list may have been replaced by the fetch above.
    auto* entries = list.getlistobject<Nuv::OracleDB2DatafilePath>(nuvredirect::kEntries, nuvredirect::kEntries);
    // Every entry becomes a map line here, including path type 5 and identical pairs, which the
    // decision loop skipped.
    if (IsDb2Family(appType) && m_redirect && entries != nullptr)
        for (auto& e : *entries) addLine(e.getstringByRef(nuvredirect::kSourcePath), e.getstringByRef(nuvredirect::kDestPath));

    // The per-file calls journalled in one transaction, a row per call name
    // holding each call's arguments; the symbolic-link service reads the snap
    // job's snapshots once for all of them.
    nuvsuite::JournalBatch batch(nuvsuite::JournalRows::kPerName);
    for (std::list<ArchFileInfo>* archFiles : lists) {
        // A multiplexed restore does no per-file work at all.
        if (multiplexed) break;
        for (ArchFileInfo& af : *archFiles) {
            for (DataFileInfo& df : af.dataFiles) {
                // Copied because srcPath may be replaced by the physical path below.
                std::string const given = df.srcPath;
                // Oracle files are matched against the entries and the first match ends the
                // search. A file that no entry matches has its destination set back to its own
                // source path.
                if (IsOracle(appType) && entries != nullptr && !entries->empty()) {
                    RedirectPathSearch search(given, df.pathType, df.destPath, df.resultType);
                    bool matched = false;
                    for (auto& e : *entries)
                        if (search(e)) {
                            matched = true;
                            break;
                        }
                    if (!matched) df.destPath = given;
                }
                // Only archive files of kind 0 are resolved through the snapshots.
                if (af.archFileKind == 0) {
                    // Resolved as the snap job's snapshots hold the path, never
                    // on the live tree: the form that carries the snap job, with
                    // the translations when there are any.
                    bool const plain = NuvSymLink::m_mountSrcTransMap.empty();
                    std::string physical;
                    if (!UnixSymbolicLink::getPhysicalPath(given, physical, NuvSymLink::m_mountSrcTransMap,
                                                           static_cast<long long>(af.snapJobId),
                                                           static_cast<int>(af.brannoxId))) {
                        if (plain)
                            failed(kDriverTag, "Path:%s - Failed to get a physicalPath", given.c_str());
                        else
                            failed(kDriverTag, "Path:%s - Failed to get a physicalPath2", given.c_str());
                        // -6 is returned when no translations are in use and -7 when they are.
                        return plain ? -6 : -7;
                    }
                    // A file going elsewhere keeps the path it was named by (without
                    // translations): the copy reads it on the same snapshots and
                    // lays out the directories it makes after the snapshot's
                    // directories of that path, not of the link's target.
                    bool const ownPlace = df.destPath.empty() || df.destPath == given;
                    // For example, given "/data/f" resolves to "/snap/data/f". With an empty
                    // destination, srcPath becomes "/snap/data/f". With destination "/new/f" and
                    // no translations, srcPath stays "/data/f".
                    if (ownPlace || !plain) df.srcPath = physical;
                    if (df.destPath == given) df.destPath = physical;
                }
                // A file going back to its place finds its directories and links laid out as they were.
                if (df.destPath.empty() || df.destPath == df.srcPath)
                    NuvSymLink::createDirAndSymLinks(given, static_cast<long long>(af.snapJobId),
                                                     static_cast<int>(af.brannoxId), userName != nullptr ? userName : "");
                // Oracle writes a line only for files with a destination. SAP joins the
                // destination directory with the source's base name, so "/sap/d/f1" to "/new"
                // becomes "/new/f1"; an empty destination stays empty.
                if (IsOracle(appType) && m_redirect && !df.destPath.empty()) {
                    addLine(df.srcPath, df.destPath);
                } else if (IsSap(appType) && m_redirect) {
                    addLine(df.srcPath, df.destPath.empty()
                                            ? std::string()
                                            : CFzPath::Append(df.destPath, CFzPath::GetBaseName(df.srcPath).c_str()).c_str());
                }
            }
        }
    }
    // Unmappable pairs win over duplicates. In both cases no map file is written and the option is
    // not set.
    if (unwritable) return 1;
    if (duplicate) return kRestoreDestinationCollision;
    if (m_redirect) {
        // The option is set only after the whole file is written.
        if (FXFile::WriteWhole(mapPath, mapText, 0600).IsError()) {
            failed(kDriverTag, "Failed to open file [%s], errno=[%d]", mapPath.c_str(), errno);
            return 1;
        }
        (void)task.setOptionString(kMapFilePathOption, std::list<std::string>{mapPath}, nullptr);
    }
    return 0;
}

// For a partial SAP restore, works out one strip level per source path. A full restore is handed
// to fullRestore. Otherwise restoreFiles is initialised from params and the partial restore is
// run.
int NuvSnapRestore::runRoad(long long snapJobId, bool flag, std::list<ArchFileInfo>& archFiles,
                            JzRstInitParams& params, ErrorCallback callback, void* context,
                            std::string const& extendedOptions) {
    EvRstTask task(static_cast<long long>(jobId()), 0, nullptr, true);
    uint64_t appType = 0;
    (void)task.getAppTypeId(appType, nullptr);
    int const n = params.srcPaths != nullptr && params.numSrcPaths > 0 ? params.numSrcPaths : 0;
    // One more element than n, all defaulting to m_stripLevel, so data() has an element even when
    // n is 0.
    std::vector<int> levels(static_cast<size_t>(n) + 1, m_stripLevel);
    if (IsSap(appType) && !m_fullRestore) {
        for (int i = 0; i < n; ++i) {
            // A path whose level cannot be computed keeps the object's default.
            if (computeStripLevel(params.srcPaths[i], levels[static_cast<size_t>(i)]) != 0)
                levels[static_cast<size_t>(i)] = m_stripLevel;
            EvDebug::DebugLvl(m_event, 2, kDriverTag, "StripLevel=[%d] SourcePath=[%s]", levels[static_cast<size_t>(i)],
                              params.srcPaths[i] ? params.srcPaths[i] : "");
        }
    }
    m_countsBrannoxId = params.destBrannoxId != 0 ? static_cast<long long>(params.destBrannoxId) : 0;
    if (m_fullRestore) return fullRestore(archFiles);
    // The params job id is used when it is nonzero, and the event's job id otherwise.
    int ok = restoreFiles.init_v3(m_srcClient, m_destClient, m_restoreType, params.srcPaths, levels.data(), n,
                                  params.destPaths, params.destPaths != nullptr ? params.numDestPaths : 0,
                                  m_restoreFlags, 0, 0, params.jobId != 0 ? params.jobId : static_cast<long long>(jobId()),
                                  params.rstValueA, params.appType, params.destBrannoxId, params.rstValueB,
                                  params.userName, params.password, nullptr, nullptr, nullptr, 0, params.destClientId,
                                  "", "", 0, 0, extendedOptions.empty() ? nullptr : extendedOptions.c_str());
    // init_v3 succeeds only with 1. On failure its own error text is noted first, and m_errorFlag
    // makes a later Init return -1.
    if (ok != 1) {
        noteCause(restoreFiles.getErrorString());
        failed(kDriverTag, "InitV3 initialization failed ");
        m_errorFlag = 1;
        return -10;
    }
    return partialRestore(snapJobId, flag, archFiles, params, callback, context);
}
