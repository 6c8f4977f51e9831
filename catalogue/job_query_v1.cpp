// The job file query: the choice of index generation, and the first-generation
// query (browsable paths, then the database files) over GetIndexArchFileInfo.
#include "nuvdbsnap/catalogue/db_path_translator.h"
#include "nuvdbsnap/foundation/app_types.h"
#include "nuvdbsnap/foundation/path_rules.h"

#include "translator_internal.h"
#include "nuvdbsnap/index/idx_util.h"
#include "nuvdbsnap/platform/appmgr/application.h"
#include "nuvdbsnap/platform/appmgr/client.h"
#include "nuvdbsnap/platform/appmgr/instance.h"
#include "nuvdbsnap/platform/archive/armgr_client.h"
#include "nuvdbsnap/platform/base/named_mutex.h"
#include "nuvdbsnap/platform/base/symlink.h"
#include "nuvdbsnap/platform/indexing/connection.h"
#include "nuvdbsnap/platform/suite/host.h"

#include <unordered_map>

namespace {

// Tag passed to every log line here and to the nuvcatalogue helpers, so their lines carry the same
// tag as this query.
char const kTag[] = "int DBPathTranslator::getArchiveFileIdsFromIndexForAJob()";
// Shared by the engine 125 pattern list and the skip test in the second query's loop, so the two
// stay in step.
char const kDbDir[] = "/+DBDIR+/";

// compare(0, n, prefix) is nonzero when text is shorter than prefix, so a short text gives false;
// an empty prefix gives true.
bool StartsWith(std::string const& text, std::string const& prefix) { return text.compare(0, prefix.size(), prefix) == 0; }

}  // namespace

namespace nuvcatalogue {

// The out-parameters are written only on success, so callers keep their own starting values (zero
// here) when a lookup fails.
void SybaseIds(uint32_t brannoxId, uint32_t appId, uint64_t* clientId, uint64_t* instanceId, char const* tag) {
    ApplicationId app(brannoxId, appId);
    // getInstance may give null; dynamic_cast of a null pointer is null, so the test below covers
    // both a missing instance and a non-Sybase one.
    Instance* instance = app.getInstance(nullptr);
    if (dynamic_cast<SybaseInstance*>(instance) != nullptr) {
        *instanceId = instance->getInstanceId();
        g_ptrLogWriter->Write(0, tag, 0, "Instance ID [%lu]", static_cast<unsigned long>(*instanceId));
    }
    if (JZClient* client = app.getClient(nullptr)) {
        unsigned long id = 0;
        // Only a zero return from getClientId is taken as success.
        if (client->getClientId(id, nullptr) == 0) {
            *clientId = id;
            g_ptrLogWriter->Write(0, tag, 0, "Client ID [%lu]", id);
        }
    }
}

// Returns false only when no instance exists.
bool OracleInstanceName(uint32_t brannoxId, uint32_t appId, std::string* name) {
    ApplicationId app(brannoxId, appId);
    Instance* instance = app.getInstance(nullptr);
    if (instance == nullptr) return false;
    *name = JZ_DEFAULT_STR_PROP_VALUE;
    (void)instance->getInstanceName(*name, nullptr);
    // True even when getInstanceName fails; name then still holds JZ_DEFAULT_STR_PROP_VALUE.
    return true;
}

}  // namespace nuvcatalogue

int DBPathTranslator::getArchiveFileIdsFromIndexForAJob() {
    bool useV2 = false;
    // A nonzero return from shouldUseIndexingV2 ends the query with -1 before any archive lookup.
    if (shouldUseIndexingV2(m_brannoxId, static_cast<int>(m_appId), useV2) != 0) {
        g_ptrLogWriter->Write(0, kTag, 0, "Error figuring out indexing Version");
        return -1;
    }
    if (useV2) {
        bool v1Cycle = false;
        int rc = getArchiveFileIdsFromIndexV2ForAJob(v1Cycle);
        // The second-generation result is returned unless it failed and flagged a first-generation
        // cycle. For example, rc -1 with v1Cycle false returns -1; rc -1 with v1Cycle true runs
        // the query below.
        if (rc == 0 || !v1Cycle) return rc;
    }

    // The shared path list is cleared so entries from an earlier run, or from a failed
    // second-generation attempt, do not mix in.
    std::vector<browseablePath_t>& pathList = nuvcatalogue::PathList();
    pathList.clear();
    EvEvent event;
    // These stay zero unless SybaseIds finds them; both are later passed to
    // processSybaseDevicePaths as int.
    uint64_t clientId = 0, instanceId = 0;
    if (m_appType == kAppTypeSybase) nuvcatalogue::SybaseIds(m_brannoxId, m_appId, &clientId, &instanceId, kTag);

    std::vector<std::string> patterns;
    // A reference to shared state: each case below overwrites it, and the default case leaves it
    // as it was.
    int32_t& metaDataType = nuvcatalogue::MetaDataType();
    switch (m_appType) {
    case 5: patterns = {"/~JZ_SYB_DB_VIEW~/"}; metaDataType = 0x2693795B; break;
    case 22:
    case 80:
        patterns = {"/TblView/", "/+TblSpaceDep+/", "/+SYMLINK2FILE+/", "/+SYMLINK2DIR+/"};
        metaDataType = 0x2693795B;
        break;
    case 61:
        patterns = {"/+BROWSE+/", "/+SYMLINK2FILE+/", "/+SYMLINK2DIR+/", "/+COPYFILE2DIR+/", "/+ConfigFileInMetaData+/"};
        metaDataType = 0x4B0A9800;
        break;
    case 104: patterns = {"/*/", "/+SYMLINK2FILE+/", "/+SYMLINK2DIR+/"}; metaDataType = 0x2DF08A7C; break;
    case 125:
        patterns = {"/TblView/", kDbDir, "/+SYMLINK2FILE+/", "/+SYMLINK2DIR+/"};
        metaDataType = 0x2693795B;
        break;
    default: patterns = {"/+SYMLINK2FILE+/", "/+SYMLINK2DIR+/"}; break;
    }

    std::string sarnelHost;
    // Fills m_archFileList and sarnelHost; any nonzero code is returned unchanged.
    int rc = nuvcatalogue::SnapJobArchiveFiles(m_brannoxId, m_jobId, m_archFileList, &sarnelHost, kTag);
    if (rc != 0) return rc;
    _GetIndexSubclientInfo key;
    key.appId = m_appId;
    key.cacheType = 2;
    key.jobId = m_jobId;
    key.time = nuvcatalogue::SnapArchiveTime(m_archFileList, kTag);
    g_ptrLogWriter->Write(1, kTag, 0, "Job Id %llu, appId %u, cachetype %d", static_cast<unsigned long long>(m_jobId),
                          m_appId, 2);
    std::list<std::string> queries;
    for (std::string const& p : patterns) queries.push_back("\\" + p + "**");
    std::string sarnelClient;
    // A client name that cannot be resolved ends the query with -1 before the lock is taken.
    if (!nuvcatalogue::SarnelClientName(sarnelHost, m_brannoxId, m_jobId, kTag, &sarnelClient)) return -1;

    // One named lock per brannox and job, so queries on the same job run one at a time. A 60000 ms
    // timeout is only logged, and the query goes on unlocked.
    JzNamedMutex lock(nuvcatalogue::IndexQueryLockName(m_brannoxId, m_jobId));
    bool const locked = lock.lock(60000) != 0;
    if (!locked) g_ptrLogWriter->Write(0, kTag, 0, "Failed to acquire lock in 60 seconds");

    // First query: the browsable paths.
    std::list<_IndexArchFileInfo> rows;
    int first = GetIndexArchFileInfo(sarnelHost, sarnelClient, m_brannoxId, {key}, queries, m_appType, 0x152, rows);
    std::vector<std::string> dbViews;
    // A failed or empty first query is only logged; the database-file query still runs.
    if (first == 0 && !rows.empty()) {
        for (_IndexArchFileInfo& row : rows) {
            // MySQL rows with a "/+NO" or "\+NO" phony path are skipped. The others are added with
            // size zeroed, and continue bypasses the generic append below.
            if (m_appType == kAppTypeMySql) {
                browseablePath_t entry;
                IdxUtil::populateBrowsablePath(entry, row);
                entry.size = 0;
                g_ptrLogWriter->Write(2, kTag, 0, "phony=[%s] osPath=[%s]", entry.phonyPath.c_str(), entry.osPath.c_str());
                if (StartsWith(entry.phonyPath, "/+NO") || StartsWith(entry.phonyPath, "\\+NO")) {
                    g_ptrLogWriter->Write(2, kTag, 0, "This path is snap entity list with NOBROWSE prefix, ignoring here..");
                    continue;
                }
                g_ptrLogWriter->Write(2, kTag, 0, "This path browsable path, adding to m_pathList");
                pathList.push_back(std::move(entry));
                continue;
            }
            // Sybase rows are also recorded as database views, then fall through to the generic
            // append.
            if (m_appType == kAppTypeSybase) {
                g_ptrLogWriter->Write(0, kTag, 0, "DB VIEW ENTRY ----- [%s]", row.path.c_str());
                dbViews.push_back(row.path);
            }
            g_ptrLogWriter->Write(2, kTag, 0, "Index entry [%s]", row.path.c_str());
            pathList.emplace_back();
            IdxUtil::populateBrowsablePath(pathList.back(), row);
        }
    } else if (!queries.empty()) {
        g_ptrLogWriter->Write(0, kTag, 0, "Job does not have any metadata for the query string [%s]",
                              queries.back().c_str());
    }

    // Second query: the database files.
    queries.clear();
    if (m_appType == kAppTypeOracle) {
        std::string name;
        if (!nuvcatalogue::OracleInstanceName(m_brannoxId, m_appId, &name)) {
            g_ptrLogWriter->Write(0, kTag, 0, "Failed to lookup Oracle instance  for [%u:%u]", m_brannoxId, m_appId);
            return -1;
        }
        queries = {"/" + name + "/**", "/TblView/" + name + "/**", "/+TblSpaceDep+/" + name + "/**",
                   "/+SYMLINK2FILE+/**", "/+SYMLINK2DIR+/**"};
        g_ptrLogWriter->Write(2, kTag, 0,
                              "Fetch instance specific index for oracle backup copy  job with regular expression [%s]",
                              queries.back().c_str());
    } else if (m_appType == kAppTypeMySql) {
        // MySQL asks for its NOBROWSE paths, and any other engine asks for every path.
        queries = {"\\/+NOBROWSE+/**"};
    } else {
        queries = {"\\/*/**"};
    }
    rows.clear();
    unsigned flags = 0x12;
    if (!patterns.empty()) flags += kIndexQueryFilesOnly;   // the database files, not their directories
    if (m_appType == kAppTypePostgreSql) flags += kIndexQueryWithDirectories;   // and PostgreSQL's data directories
    rc = GetIndexArchFileInfo(sarnelHost, sarnelClient, m_brannoxId, {key}, queries, m_appType, flags, rows);
    std::map<std::string, std::string> devices;
    bool const anyRow = !rows.empty();
    if (rc == 0 && anyRow) {
        // A browsable row marks the entry of its own path (hashed, first of a name).
        std::unordered_map<std::string, size_t> byPath;
        byPath.reserve(pathList.size());
        // pathList is not appended to in the loop below, so these indexes stay valid.
        for (size_t i = 0; i < pathList.size(); ++i) byPath.emplace(pathList[i].phonyPath, i);
        // Each row is let go of once read: the file entities take its place.
        for (; !rows.empty(); rows.pop_front()) {
            _IndexArchFileInfo& row = rows.front();
            g_ptrLogWriter->Write(2, kTag, 0, "BCD string is %s", row.path.c_str());
            // PostgreSQL paths outside TblView lose a leading backslash before matching. For
            // example, "\/+DBDIR+/x" becomes "/+DBDIR+/x".
            if (m_appType == kAppTypePostgreSql && row.path.find("TblView") == std::string::npos && !row.path.empty() &&
                row.path[0] == '\\') {
                row.path.erase(0, 1);
                g_ptrLogWriter->Write(2, kTag, 0, "Postgres BCD string is %s", row.path.c_str());
            }
            if (m_appType == kAppTypeSybase) {
                std::vector<std::string> parts;
                StringSplit(event, row.path, "/", parts);
                // Device entries are keyed by the second part of the path, and a later row with
                // the same key overwrites the earlier one.
                if (parts.size() >= 3 && parts[0] == "~JZ_SYB_DEVICES~") {
                    g_ptrLogWriter->Write(0, kTag, 0, "SYB DEVICE ENTRY  [%s] -> [%s]", parts[1].c_str(), parts[2].c_str());
                    devices[parts[1]] = row.path;
                }
            }
            // Rows with metadata feed the symlink map, except OracleSap rows under the copy-file
            // or config-file prefixes.
            if (!row.metadata.empty() &&
                !(m_appType == kAppTypeOracleSap && (row.path.find("/+COPYFILE2DIR+/") != std::string::npos ||
                                      row.path.find("/+ConfigFileInMetaData+/") != std::string::npos)))
                NuvSymLink::checkAndAddToSymlinkMap(row.path, row.metadata.front().value, row.jobId,
                                                    static_cast<int>(m_brannoxId));
            // A row is browsable when any pattern matches it through BrowsablePathSearch.
            bool browsable = false;
            for (std::string const& p : patterns)
                if (BrowsablePathSearch(row.path)(p)) browsable = true;
            if (!browsable) {
                m_fileEntities.emplace_back();   // filled in place
                DBFileSnapshotEntity& entity = m_fileEntities.back();
                // The path is moved out because the row is popped right after.
                entity.m_bcdString = std::move(row.path);
                entity.m_archiveFileId = static_cast<uint64_t>(row.archFileId);
                continue;
            }
            // A browsable row whose trimmed path names no entry is ignored. PostgreSQL rows under
            // the DBDIR prefix keep their entry's isDir.
            auto found = byPath.find(nuvpath::TrimTrailingSlashes(row.path));
            if (found == byPath.end()) continue;
            if (m_appType == kAppTypePostgreSql && StartsWith(row.path, kDbDir)) continue;
            pathList[found->second].isDir = 0;
        }
    }
    // A successful query that returned no rows is treated as a failure.
    if (rc == 0 && !anyRow) {
        g_ptrLogWriter->Write(-1, kTag, 0, "Index Query returned empty list");
        rc = -1;
    }
    if (rc != 0) g_ptrLogWriter->Write(-1, kTag, 0, "Failed to get Snapshot Info from SnapHandler");
    // The lock is released before Sybase device processing, which runs only on success; its
    // failure turns the result into -1.
    if (locked) lock.unlock();
    if (m_appType == kAppTypeSybase && rc == 0 &&
        processSybaseDevicePaths(dbViews, devices, static_cast<int>(clientId), static_cast<int>(instanceId), event) != 0)
        rc = -1;
    return rc;
}
