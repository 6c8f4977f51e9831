// The redirect-restore map of a job: written once per job from the restore
// task's options, under a named mutex per job, and read back into a map.
#include "nuvdbsnap/agentutil/nuv_db_agents_common_utils.h"
#include "nuvdbsnap/agentutil/redirect_map_line.h"
#include "nuvdbsnap/platform/appmgr/instance.h"
#include "nuvdbsnap/platform/base/cnamed_mutex.h"
#include "nuvdbsnap/platform/base/files.h"
#include "nuvdbsnap/platform/base/log.h"
#include "nuvdbsnap/platform/base/paths.h"
#include "nuvdbsnap/platform/jobmgr/rsttask.h"
#include "nuvdbsnap/platform/base/platform_info.h"

#include <cerrno>
#include <cstdint>
#include <fstream>
#include <list>
#include <unistd.h>

namespace {

constexpr char kMapFileName[] = "DbRedirectMapFile.jzf";
// Separates source from destination inside one redirect item. Its length (5) comes from sizeof
// minus the NUL.
constexpr char kItemSeparator[] = "|#15!";

constexpr unsigned long kMySQL = 104;
constexpr unsigned long kPostgreSQL = 125;

// Restore-task option ids.
constexpr uint32_t kMySQLRedirectEnabled = 0x16E40911;
constexpr uint32_t kMySQLRedirectPaths = 0x772D60C8;
constexpr uint32_t kPostgresRedirectEnabled = 0x16CEAE7E;
constexpr uint32_t kPostgresRedirectPaths = 0x5E16B8EB;
constexpr uint32_t kUseMapFile = 0x0C245FF7;              // RESTOREMAPFILES_USE_MAP_FILE
constexpr uint32_t kMapFilePath = 0x32179489;             // RESTOREMAPFILES_MAP_FILE_PATH
constexpr uint32_t kRestoreUnmappedFiles = 0x5092FD1D;    // RESTOREMAPFILES_RESTORE_UNMAPPED_FILES

// A null ev is refused without logging. The job id is read as signed, so an id above INT64_MAX
// turns negative and is refused.
bool HasJob(EvEvent* ev, char const* tag) {
    if (ev != nullptr && static_cast<int64_t>(ev->getJobId()) >= 1) return true;
    if (ev != nullptr) EvDebug::Error(ev, tag, "Unable to obtain job ID");
    return false;
}

}  // namespace

// The path has the form <results root>/JZ_JobResults/<brannoxId>/0/<jobId>/DbRedirectMapFile.jzf.
// For example, with id 2 and job 57 it is ".../JZ_JobResults/2/0/57/DbRedirectMapFile.jzf". On
// failure 1 is returned and `path` is left unchanged.
int NuvDBAgentsCommonUtils::GetDBRedirectRstMapFilePath(EvEvent* ev, std::string& path) {
    static char const kTag[] = "NuvDBAgentsCommonUtils::GetDBRedirectRstMapFilePath";
    if (!HasJob(ev, kTag)) return 1;
    // 2 is kept unless the task reports a positive id.
    uint64_t brannoxId = 2;
    uint64_t fromTask = 0;
    EvRstTask task(static_cast<long long>(ev->getJobId()), 0, nullptr, false);
    if (task.getBrannoxId(fromTask, nullptr) == 0 && fromTask > 0) brannoxId = fromTask;  // 0 names no Brannox
    JZPI_CommClient comm(ev);
    char const* root = comm.getJobResultsDirectory(JZPI_Focus::getFocusClientName(true));
    std::string directory = root != nullptr ? root : "";
    if (directory.empty()) {
        EvDebug::Error(ev, kTag, "No job-results root: the redirect map file has no place");
        return 1;
    }
    for (std::string const& part : {std::string("JZ_JobResults"), std::to_string(static_cast<long>(brannoxId)),
                                    std::to_string(0UL), std::to_string(static_cast<long long>(ev->getJobId())),
                                    std::string(kMapFileName)})
        (void)FXPath::Append(directory, part);
    path = directory;
    EvDebug::DebugLvl(ev, 2, kTag, "DB redirect restore map file path [%s]", path.c_str());
    return 0;
}

// For example, `x"Ysrc|#15!dst"` yields the text between the quotes, "Ysrc|#15!dst", then loses
// its first character to give "src|#15!dst", and splits into "src" and "dst". With a single quote,
// the text runs to the end. Outputs are left untouched when no separator is found, and 0 is always
// returned.
int NuvDBAgentsCommonUtils::ParseRedirectPath(std::string const& item, std::string& source,
                                              std::string& destination) {
    std::string work = item;
    std::string::size_type first = item.find('"');
    if (first != std::string::npos) {
        std::string::size_type last = item.rfind('"');
        // With a single quote, last equals first and the text runs to the end of the item.
        std::string::size_type end = last == first ? item.size() : last;
        work = item.substr(first + 1, end - first - 1);
        if (work.empty()) return 0;  // an empty quoted part holds no usable separator
        // The character right after the opening quote is dropped.
        work.erase(0, 1);
    }
    std::string::size_type at = work.find(kItemSeparator);
    std::string::size_type const separatorLength = sizeof(kItemSeparator) - 1;
    // At least one character must follow the separator: "src|#15!" sets nothing. A separator at 0
    // gives an empty source.
    if (at != std::string::npos && at + separatorLength < work.size()) {
        source = work.substr(0, at);
        destination = work.substr(at + separatorLength);
    }
    return 0;
}

// Steps run in this order: pick the option ids, read the enabled flag, take the per-job lock,
// clear leftovers and stop if the map exists, build the lines, write a staged copy, point the task
// at it, then commit. The method returns 0 when there is nothing to do or the map already exists,
// and 1 on any failure.
int NuvDBAgentsCommonUtils::ProcessRedirectRstOptions(EvEvent* ev, unsigned long appType) {
    static char const kTag[] = "NuvDBAgentsCommonUtils::ProcessRedirectRstOptions";
    if (!HasJob(ev, kTag)) return 1;
    long long const jobId = static_cast<long long>(ev->getJobId());
    uint32_t enabledId = 0, itemsId = 0;
    if (appType == kMySQL) {
        enabledId = kMySQLRedirectEnabled;
        itemsId = kMySQLRedirectPaths;
    } else if (appType == kPostgreSQL) {
        enabledId = kPostgresRedirectEnabled;
        itemsId = kPostgresRedirectPaths;
    } else {
        // Other applications have no redirect options of their own: option 0 is nobody's.
        EvDebug::Debug(ev, kTag, "Redirect restore option is not enabled");
        return 0;
    }

    EvRstTask task(jobId, 0, nullptr, false);
    bool enabled = false;
    // A failed read is treated like a disabled option: 0, and no map.
    if (task.getOptionBool(enabledId, enabled, nullptr) != 0) {
        EvDebug::Error(ev, kTag, "Unable to get redirectEnabled option from restore task object");
        return 0;
    }
    if (!enabled) {
        EvDebug::Debug(ev, kTag, "Redirect restore option is not enabled");
        return 0;
    }
    EvDebug::Debug(ev, kTag, "Redirect restore option is enabled");

    // One name per job serialises callers of the same job without blocking other jobs.
    std::string const mutexName = "DB_REDIRECT_" + std::to_string(jobId);
    CNamedMutex mutex(mutexName.c_str(), nullptr, false);
    if (mutex.getErrorCode() != 0) {
        EvDebug::Error(ev, kTag, "failed to construct synch/mutex, error [%s]|pid=%d", mutex.getErrorText(),
                       static_cast<int>(getpid()));
        return 1;
    }
    std::string mapFile;
    int locked = mutex.lock(-1, true);
    // A negative result means the lock was not taken.
    if (locked < 0) {
        // A timeout is not logged as an error.
        if (mutex.getErrorCode() != CNamedMutex::kErrTimedOut)
            EvDebug::Error(ev, kTag, "failed to acquire lock on synch/mutex, error [%s]|pid=%d", mutex.getErrorText(),
                           static_cast<int>(getpid()));
        // Without the lock only a map that another writer completed counts.
        return GetDBRedirectRstMapFilePath(ev, mapFile) == 0 && CFzPath::Exists(mapFile.c_str()) == 1 ? 0 : 1;
    }
    EvDebug::Debug(ev, kTag, "Mutex.lock returned %d|pid=%d", locked, static_cast<int>(getpid()));
    EvDebug::DebugLvl(ev, 2, kTag, "lock acquired");

    if (GetDBRedirectRstMapFilePath(ev, mapFile) != 0) return 1;
    // What a writer that died midway left of the map goes first (the lock is ours).
    if (FXStagedFile::RemoveDeadWritersTemporaries(mapFile) > 0)
        EvDebug::Debug(ev, kTag, "Removed what an interrupted writer left of [%s]", mapFile.c_str());
    // A second caller for the same job finds the completed map and returns 0 without rewriting it,
    // so the map is written once per job.
    if (CFzPath::Exists(mapFile.c_str()) == 1) {
        EvDebug::Debug(ev, kTag, "Redirect map file [%s] already exists.", mapFile.c_str());
        return 0;
    }

    std::list<std::string> items;
    // On failure 1 is returned before any file is written.
    if (task.getOptionString(itemsId, items, nullptr) != 0) {
        EvDebug::Error(ev, kTag, "Unable to read the redirect paths option from restore task object");
        return 1;
    }
    std::string content;
    for (std::string const& item : items) {
        std::string source, destination;
        EvDebug::DebugLvl(ev, 2, kTag, "Redirect Item [%s]", item.c_str());
        (void)ParseRedirectPath(item, source, destination);
        EvDebug::Debug(ev, kTag, "Redirect Path [%s] -> [%s] ", source.c_str(), destination.c_str());
        // A non-null reason is a phrase placed into the message. A single unmappable item aborts
        // the whole map, and nothing is written.
        if (char const* why = nuvagentutil::UnmappableReason(source, destination)) {
            EvDebug::Error(ev, kTag, "Redirect path %s and cannot be mapped: [%s]", why, item.c_str());
            return 1;
        }
        content += nuvagentutil::FormatRedirectMapLine(source, destination);
    }

    // PostgreSQL adds one more line, mapping the source instance's write-ahead-log archive
    // directory to the destination's.
    if (appType == kPostgreSQL) {
        uint64_t sourceId = 0, destinationId = 0;
        (void)task.getInstanceId(sourceId, nullptr);
        (void)task.getDestinationInstanceId(destinationId, nullptr);
        std::string sourceDir, destinationDir;
        {
            // The scope releases the source instance object before the destination one is made.
            PostgreSQLInstance instance(sourceId);
            (void)instance.getWriteAheadArchiveLogDir(sourceDir, nullptr);
        }
        // A destination id of 0 means the source instance itself, so both directories are the
        // same.
        if (destinationId == 0) {
            destinationDir = sourceDir;
        } else {
            PostgreSQLInstance instance(destinationId);
            (void)instance.getWriteAheadArchiveLogDir(destinationDir, nullptr);
        }
        if (sourceDir.empty() || destinationDir.empty()) {
            EvDebug::Error(ev, kTag, "No write-ahead-log archive directory for instance [%llu] -> [%llu]: [%s] -> [%s]",
                           static_cast<unsigned long long>(sourceId), static_cast<unsigned long long>(destinationId),
                           sourceDir.c_str(), destinationDir.c_str());
            return 1;
        }
        if (char const* why = nuvagentutil::UnmappableReason(sourceDir, destinationDir)) {
            EvDebug::Error(ev, kTag, "Write-ahead-log archive directory %s and cannot be mapped: [%s] -> [%s]", why,
                           sourceDir.c_str(), destinationDir.c_str());
            return 1;
        }
        content += nuvagentutil::FormatRedirectMapLine(sourceDir, destinationDir);
    }

    // The map is staged beside its place and renamed in only once it is
    // complete on disk and the task points at it.
    FXStagedFile staged;
    // The parent directories are created first, then the staged copy is written with mode 0644.
    CFzError e = CFzDirectory::Create(CFzPath::GetParent(mapFile).c_str(), true);
    if (!e.IsError()) e = staged.Write(mapFile, content, 0644);
    if (e.IsError()) {
        EvDebug::Error(ev, kTag, "Unable to open file [%s] for writing. Errno - [%d]", mapFile.c_str(), errno);
        EvDebug::Error(ev, kTag, "%s", e.AsString().c_str());
        return 1;
    }
    // If any of these three settings fails, the staged copy is never committed. The final path
    // then stays absent, so a later call does not stop at the exists test and builds the map
    // again.
    if (task.setOptionBool(kUseMapFile, true, nullptr) != 0) {
        EvDebug::Error(ev, kTag, "EvRstTask::setOptionBool - RESTOREMAPFILES_USE_MAP_FILE  failed");
        return 1;
    }
    if (task.setOptionString(kMapFilePath, std::list<std::string>{mapFile}, nullptr) != 0) {
        EvDebug::Error(ev, kTag, "EvRstTask::setOptionString - RESTOREMAPFILES_MAP_FILE_PATH failed");
        return 1;
    }
    if (task.setOptionBool(kRestoreUnmappedFiles, true, nullptr) != 0) {
        EvDebug::Error(ev, kTag, "EvRstTask::setOptionBool - RESTOREMAPFILES_RESTORE_UNMAPPED_FILES  failed");
        return 1;
    }
    // Only after this commit does the map appear at its final path.
    e = staged.Commit();
    if (e.IsError()) {
        EvDebug::Error(ev, kTag, "Unable to put redirect map file [%s] in place: %s", mapFile.c_str(),
                       e.AsString().c_str());
        return 1;
    }
    return 0;
}

// The return code of the path lookup is not checked. An empty path fails as ENOENT. Lines that
// SplitRedirectMapLine rejects are skipped. `map` is not cleared, and a later line with the same
// source overwrites an earlier one.
int NuvDBAgentsCommonUtils::ParseRedirectMapFile(EvEvent* ev, std::map<std::string, std::string>& map) {
    static char const kTag[] = "NuvDBAgentsCommonUtils::ParseRedirectMapFile";
    std::string mapFile;
    (void)GetDBRedirectRstMapFilePath(ev, mapFile);
    EvDebug::DebugLvl(ev, 2, kTag, "mapFile [%s]", mapFile.c_str());
    std::ifstream in;
    if (!mapFile.empty()) in.open(mapFile);
    if (!in.is_open()) {
        // errno is read before logging can change it.
        int err = mapFile.empty() ? ENOENT : errno;
        EvDebug::Error(ev, kTag, "Unable open file [%s] for reading. Errno [%d]", mapFile.c_str(), err);
        return 1;
    }
    std::string line;
    while (std::getline(in, line)) {
        EvDebug::DebugLvl(ev, 2, kTag, "Line buf [%s]", line.c_str());
        std::string source, destination;
        if (!nuvagentutil::SplitRedirectMapLine(line, source, destination)) continue;
        EvDebug::DebugLvl(ev, 2, kTag, "[%s] -> [%s]", source.c_str(), destination.c_str());
        map[source] = destination;
    }
    return 0;
}
