// DbTabRestoreUtils at restore: the browse request, the index lookup and the
// rows it hands back.
#include "nuvdbsnap/index/db_tab_restore_utils.h"

#include "db_tab_graph.h"

#include "nuvdbsnap/platform/appmgr/application.h"
#include "nuvdbsnap/platform/base/log.h"
#include "nuvdbsnap/platform/jobmgr/rsttask.h"
#include "nuvdbsnap/platform/msg/index_clients.h"
#include "nuvdbsnap/platform/msg/messages.h"
#include "nuvdbsnap/platform/msg/xml_decoder.h"

#include <algorithm>
#include <atomic>
#include <memory>
#include <set>

namespace {

char const kTblViewMarker[] = "+tblview+";
char const kTblSpaceDepMarker[] = "+TblSpaceDep+";   // 13 characters
constexpr uint32_t kOptionDataMoverClient = 0x4AC24417;

// The leading character is the separator itself and is not counted, so "/a/b/c" gives 2. The
// callbacks use this as a quick length test before parsing.
size_t CountAfterFirst(std::string const& path, char sep) {
    size_t n = 0;
    for (size_t i = 1; i < path.size(); ++i)
        if (path[i] == sep) ++n;
    return n;
}

// The components after the view root (or after the first component when the
// path has no "+tblview+"): `count` of them, each ended by sep, then the rest.
// False when the path is too short.
bool ParseRow(std::string const& path, char sep, size_t count, std::vector<std::string>* parts, std::string* rest) {
    // The marker is the separator followed by "+tblview+", so `start` lands just past it, where
    // the separator that opens the view root must stand. For example,
    // "/x/+tblview+/root/db/sch/tbl" with sep '/' and count 2 gives start 12, pos 17 (the end of
    // "root"), parts "db" and "sch", and rest "tbl". Without the marker, start is 0 and the first
    // component plays the root.
    std::string marker = std::string(1, sep) + kTblViewMarker;
    size_t start = path.find(marker);
    start = start == std::string::npos ? 0 : start + marker.size();
    // A marker at the very end, or one followed by a non-separator, is rejected here rather than
    // parsed from a wrong place.
    if (start >= path.size() || path[start] != sep) return false;
    size_t pos = path.find(sep, start + 1);   // end of the view root (or first component)
    if (pos == std::string::npos) return false;
    parts->clear();
    // Each of the `count` parts must be closed by a separator, otherwise the path is too short.
    // `rest` takes everything after the last one and can be empty when the path ends in a
    // separator, which both callers reject.
    for (size_t i = 0; i < count; ++i) {
        size_t next = path.find(sep, pos + 1);
        if (next == std::string::npos) return false;
        parts->push_back(path.substr(pos + 1, next - pos - 1));
        pos = next;
    }
    *rest = path.substr(pos + 1);
    return true;
}

}  // namespace

// A filter matches only when it lines up with '/' boundaries: it starts at 0 or after '/', or
// begins with '/' itself, and it ends at the path's end or before '/', or ends with '/' itself.
// For example, filter "db1" removes "/db1/x" (p=1, path[4]=='/') but not "/db10/x" (path[4]=='0').
bool DbTabRestoreUtils::FilteredOut(std::string const& path) const {
    for (std::string const& f : m_filterPaths) {
        // An empty filter would be found at every position and remove every path.
        if (f.empty()) continue;
        // Every occurrence is tried, so an unaligned first hit, such as inside "db10", does not
        // hide a later aligned one.
        for (size_t p = path.find(f); p != std::string::npos; p = path.find(f, p + 1)) {
            bool startOk = p == 0 || path[p - 1] == '/' || f.front() == '/';
            size_t end = p + f.size();
            bool endOk = end == path.size() || path[end] == '/' || f.back() == '/';
            if (startOk && endOk) return true;
        }
    }
    return false;
}

CFzError DbTabRestoreUtils::GetBrowsePaths(EvRstTask& task, std::vector<DbTableInfo>& tables,
                                           std::vector<DbTableSpaceInfo>& tablespaces) {
    char const tag[] = "DbTabRestoreUtils::GetBrowsePaths";
    databrowse::RegisterSubsystem();
    Indexing::RegisterSubsystem();
    IdxMetadata::RegisterSubsystem();
    Common::RegisterSubsystem();
    databrowse::BrowseRequest request;

    // Each value starts at 0 because the getters' results are ignored.
    uint64_t brannoxId = 0, clientId = 0, appType = 0, instanceId = 0, backupSetId = 0, appId = 0;
    (void)task.getBrannoxId(brannoxId, nullptr);
    (void)task.getSourceClientId(clientId, nullptr);
    (void)task.getAppTypeId(appType, nullptr);
    (void)task.getInstanceId(instanceId, nullptr);
    (void)task.getBackupSetId(backupSetId, nullptr);
    (void)task.getAppId(appId, nullptr);
    // These pointers keep the caller's vectors for FetchIndexInfoCallBack, which appends rows to
    // them while FetchInfoFromIndexQuery runs. The vectors must stay alive until that lookup is
    // done.
    m_dbTableInfo = &tables;
    tsList = &tablespaces;

    CNMessageBase* entity = request.getObjectAccessor(3, 3, true, 18, 46);
    entity->setint64(1, 1, static_cast<int64_t>(brannoxId));
    entity->setint64(17, 47, static_cast<int64_t>(clientId));
    entity->setint64(14, 38, static_cast<int64_t>(appType));
    entity->setint64(11, 29, static_cast<int64_t>(instanceId));
    entity->setint64(8, 20, static_cast<int64_t>(backupSetId));
    // An unset app id becomes -1 in both the request and the task, so later readers of the task
    // see the same value as the request.
    if (appId == 0) {
        entity->setint64(5, 11, -1);
        (void)task.setAppId(static_cast<uint64_t>(-1), nullptr);
        EvDebug::DebugLvl(m_event, 2, tag, "set AppId in rstTask and SubclientId in BrowseRequest to -1");
    } else {
        entity->setint64(5, 11, static_cast<int64_t>(appId));
        EvDebug::DebugLvl(m_event, 2, tag, "set subclientId in BrowseRequest to %d ", static_cast<int>(appId));
    }
    // With no backup set in the task, one is looked up through the command-line subclient of the
    // member client and instance ids. When the app or its backup set is missing, 0 is kept and
    // still written back.
    if (backupSetId == 0) {
        EvDebug::DebugLvl(m_event, 2, tag, "getCommandLineAppId for brannoxId %d|clientId %ld| appType %ld| instanceId %lu",
                          m_brannoxId, static_cast<long>(m_clientId), static_cast<long>(appType),
                          static_cast<unsigned long>(m_instanceId));
        ApplicationId* app = CommandLineSubclient::getCommandLineAppId(
            static_cast<unsigned long>(m_brannoxId), static_cast<unsigned long>(m_clientId),
            static_cast<unsigned long>(appType), static_cast<unsigned long>(m_instanceId), 0, nullptr);
        BackupSet* set = app ? app->getBackupSet(nullptr) : nullptr;
        if (app && set) {
            backupSetId = set->getBackupSetId();
        } else {
            backupSetId = 0;
            EvDebug::DebugLvl(m_event, 2, tag, "Check: appIdPtr %s ; getBackupSet %s", app ? " NotNull " : " NULL ",
                              set ? " NotNull " : " NULL ");
        }
        EvDebug::DebugLvl(m_event, 2, tag, "setBackupSetId to %d ", static_cast<int>(backupSetId));
        (void)task.setBackupSetId(backupSetId, nullptr);
        // The request already holds the earlier value, which was 0, so it is overwritten with the
        // looked-up one.
        entity->setint64(8, 20, static_cast<int64_t>(backupSetId));
    }

    std::vector<databrowse::BrowsePath> paths;
    std::string path;
    for (int rc = task.getFirstPath(EvRstTask::kSourcePaths, path, nullptr); rc == 0;
         rc = task.getNextPath(EvRstTask::kSourcePaths, path, nullptr)) {
        EvDebug::DebugLvl(m_event, 2, tag, "RP_SOURCE: path = [%s]", path.c_str());
        paths.emplace_back();
        paths.back().setstring(1, 1, "/**" + path + "/*");
    }
    paths.emplace_back();
    // An extra browse path asks for the tablespace dependency rows under the view root. Here no
    // "/" comes between the root name and "**", unlike the lookup pattern in
    // FetchInfoFromIndexQuery.
    paths.back().setstring(1, 1, "/+TblSpaceDep+/" + m_viewRootName + "**" + "/" + "*");
    request.setlistobject(4, 4, paths);
    std::vector<databrowse::BrowsePath> filters;
    for (int rc = task.getFirstPath(EvRstTask::kFilterPaths, path, nullptr); rc == 0;
         rc = task.getNextPath(EvRstTask::kFilterPaths, path, nullptr)) {
        EvDebug::DebugLvl(m_event, 2, tag, "RP_FILTER: path = [%s]", path.c_str());
        filters.emplace_back();
        filters.back().setstring(1, 1, path);
    }
    // The filter list is set on the request only when the task has filters.
    if (!filters.empty()) request.setlistobject(5, 5, filters);

    uint64_t fromTime = 0, toTime = 0, copyPrecedence = 0;
    (void)task.getFromTime(fromTime, nullptr);
    (void)task.getToTime(toTime, nullptr);
    (void)task.getArchGroupCopyPrecedence(copyPrecedence, nullptr);
    request.setint64(1, 1, 1);
    CNMessageBase* range = request.getObjectAccessor(6, 6, true, 100, 64);
    range->setint64(2, 2, static_cast<int64_t>(fromTime));
    range->setint64(1, 1, static_cast<int64_t>(toTime));
    std::vector<databrowse::Query> queries(1);
    queries[0].setint64(1, 1, 0);
    CNMessageBase* paging =
        queries[0].getObjectAccessor(5, 8, true, 100, 71)->getObjectAccessor(2, 2, true, 100, 6);
    paging->setint64(1, 1, 0);
    paging->setint64(2, 2, 0);
    paging->setint64(3, 3, 4294967295ll);
    request.setlistobject(12, 12, queries);
    // The copy precedence is cut to 32 bits before being widened to int64.
    request.getObjectAccessor(11, 11, true, 100, 63)->setint64(1, 1, static_cast<int64_t>(uint32_t(copyPrecedence)));
    request.getObjectAccessor(7, 7, true, 100, 4)->setint64(2, 2, 1);
    int64_t dataMoverClient = 0;
    // A failed option read leaves the data mover client at 0.
    if (task.getOptionNumber(kOptionDataMoverClient, dataMoverClient, nullptr) != 0) dataMoverClient = 0;
    request.getObjectAccessor(9, 9, true, 18, 4)->setint64(0, 0, dataMoverClient);
    EvDebug::DebugLvl(m_event, 2, tag, "set KK ClientId in BrowseRequest to %d ", static_cast<int>(dataMoverClient));

    IdxBrowseClient browse;
    if (browse.Initialize(request, nullptr, 2000, nullptr, nullptr) != 0) {
        EvDebug::Error(m_event, tag, "failed to initialize IdxBrowseClient");
        return FXErrorUtil::ErrorErrNo(FZ_LOC, -1, "failed to initialize IdxBrowseClient");
    }
    CNMessageBase* v1 = browse.getV1BrowseReq();
    if (v1 == nullptr) {
        EvDebug::Error(m_event, tag, "Indexing::BrowseReq object received from IdxBrowseClient object is NULL");
        return FXErrorUtil::ErrorErrNo(FZ_LOC, -1,
                                       "Indexing::BrowseReq object received from IdxBrowseClient object is NULL");
    }
    std::string host = v1->getstring(84, 138);
    std::string subclientName = v1->getstring(38, 62);
    // The subclient id read back from the browse request is cut to 32 bits. It, not the task's app
    // id, is what FetchInfoFromIndexQuery passes to the index lookup.
    unsigned const lastSubclientId = static_cast<uint32_t>(v1->getint64(14));
    EvDebug::Debug(m_event, tag, "kkHost [%s] subClientName [%s] lastSubclientId [%u]", host.c_str(),
                   subclientName.c_str(), lastSubclientId);
    std::vector<CNMessageBase>* cycles = v1->getlistobject<CNMessageBase>(79, 133, false);
    EvDebug::Debug(m_event, tag, "browseReq->getBackupCycles()->size() [%d]", cycles ? int(cycles->size()) : 0);
    (void)task.getFromTime(fromTime, nullptr);
    (void)task.getToTime(toTime, nullptr);
    EvDebug::Debug(m_event, tag, "fromTime [%lu] toTime [%lu]", static_cast<unsigned long>(fromTime),
                   static_cast<unsigned long>(toTime));

    // The table and tablespace lists are filled inside this call, through the callback, into the
    // vectors stored above.
    CFzError e = FetchInfoFromIndexQuery(task, host, lastSubclientId);
    if (e.IsError()) {
        EvDebug::Error(m_event, tag, "Could not get fetchindexinfo information");
        return e;
    }
    int index = 0;
    for (DbTableInfo const& t : tables)
        EvDebug::Debug(m_event, tag, "ind = [%d], Database = [%s] Schema name = [%s], table list = [%s]", index++,
                       t.database.c_str(), t.schema.c_str(), t.table.c_str());
    for (DbTableSpaceInfo const& ts : tablespaces)
        for (std::string const& name : ts.tablespaces) EvDebug::Debug(m_event, tag, "TS name = [%s]", name.c_str());
    return CFzError::Success();
}

CFzError DbTabRestoreUtils::FetchInfoFromIndexQuery(EvRstTask& task, std::string& host, unsigned const& subclientId) {
    char const tag[] = "DbTabRestoreUtils::FetchInfoFromIndexQuery";
    // The callback writes through these pointers, so running without GetBrowsePaths would leave it
    // nothing to fill.
    if (m_dbTableInfo == nullptr || tsList == nullptr) {
        EvDebug::Error(m_event, tag, "no table selection to fill: GetBrowsePaths did not run");
        return FXErrorUtil::ErrorErrNo(FZ_LOC, -1, "no table selection to fill: GetBrowsePaths did not run");
    }
    std::list<std::string> lookups;
    std::string path;
    for (int rc = task.getFirstPath(EvRstTask::kSourcePaths, path, nullptr); rc == 0;
         rc = task.getNextPath(EvRstTask::kSourcePaths, path, nullptr)) {
        size_t slash = path.rfind('/');
        lookups.push_back(slash == std::string::npos ? path : path.substr(0, slash));
        lookups.push_back(path + "/*");
        EvDebug::DebugLvl(m_event, 2, tag, "RP_SOURCE: path = [%s]", lookups.back().c_str());
    }
    lookups.push_back("/+TblSpaceDep+/" + m_viewRootName + "/" + "**" + "/" + "*");
    EvDebug::DebugLvl(m_event, 2, tag, "tablespace_pattern = [%s]", lookups.back().c_str());
    // The filters are rebuilt before the lookup because FilteredOut, called from the callback,
    // reads them while rows arrive.
    m_filterPaths.clear();
    for (int rc = task.getFirstPath(EvRstTask::kFilterPaths, path, nullptr); rc == 0;
         rc = task.getNextPath(EvRstTask::kFilterPaths, path, nullptr)) {
        m_filterPaths.push_back(path);
        EvDebug::DebugLvl(m_event, 2, tag, "RP_FILTER: path = [%s]", path.c_str());
    }

    std::unique_ptr<FetchIndexInfo> fetch(new FetchIndexInfo);
    std::unique_ptr<FetchIndexInfoSendResDb> adaptor(new FetchIndexInfoSendResDb(*this));
    fetch->clearInitFlags(0xFFFFFFFF);
    fetch->setInitFlags(0x18140);
    if (m_writeOnly) {
        EvDebug::Debug(m_event, tag, "Setting cachetype to ensnap metadata");
        fetch->setCacheType(2);
    }
    uint64_t brannoxId = 0, toTime = 0, appType = 0;
    (void)task.getBrannoxId(brannoxId, nullptr);
    (void)task.getToTime(toTime, nullptr);
    (void)task.getAppTypeId(appType, nullptr);
    // The brannox id and the to-time are cut to 32 bits for init.
    int rc = fetch->init(host, static_cast<uint32_t>(brannoxId), subclientId, static_cast<uint32_t>(toTime),
                         static_cast<uint32_t>(appType));
    if (rc != 0) {
        EvDebug::Error(m_event, tag, "FetchIndexInfo::init failed with return code %d", rc);
        return FXErrorUtil::ErrorErrNo(FZ_LOC, -1, "FetchIndexInfo::init failed with return code %d", rc);
    }
    rc = fetch->lookup(lookups, adaptor.get());
    if (rc != 0) {
        EvDebug::Error(m_event, tag, "FetchIndexInfo::lookup failed with return code %d", rc);
        return FXErrorUtil::ErrorErrNo(FZ_LOC, -1, "FetchIndexInfo::lookup failed with return code %d", rc);
    }
    (void)MakeTableSpaceListSelfContained();
    (void)MakeTableListSelfContained();
    // A successful lookup that yields no table rows is still an error; tablespace rows alone do
    // not count.
    if (m_dbTableInfo->empty()) {
        EvDebug::Error(m_event, tag, "FetchIndexInfo lookup returned empty rows");
        return FXErrorUtil::ErrorErrNo(FZ_LOC, -1, "FetchIndexInfo lookup returned empty rows");
    }
    EvDebug::Debug(m_event, tag, "fetchInfo lookup completed");
    return CFzError::Success();
}

int DbTabRestoreUtils::FetchIndexInfoCallBack(FetchIndexInfoResp* batch) {
    char const tag[] = "DbTabRestoreUtils::FetchIndexInfoCallBack";
    // This counter is static, so it numbers calls across all instances. It serves only the log
    // line.
    static std::atomic<int32_t> calls{0};
    IdxMetadata::RegisterSubsystem();
    // A null batch is not an error and leaves the lists as they were.
    if (batch == nullptr) return 0;
    int32_t const call = ++calls;
    EvDebug::DebugLvl(m_event, 2, tag, "Processing callback data.. (%d) = %d", static_cast<int>(batch->items.size()),
                      call);
    if (m_dbTableInfo == nullptr || tsList == nullptr) {
        EvDebug::Error(m_event, tag, "no table selection to fill: GetBrowsePaths did not run");
        return -1;
    }
    std::vector<std::string> parts;
    std::string rest;
    // A row whose metadata items all parse is a dependency row (database, schema, table). Any
    // other row is either a tablespace edge or a table row naming its tablespace.
    for (FInfoRespItem const& row : batch->items) {
        if (!row.valid) {
            EvDebug::Debug(m_event, tag, "Invalid response.");
            continue;
        }
        if (FilteredOut(row.path)) {
            EvDebug::DebugLvl(m_event, 2, tag, "Path %s is filtered from Browse", row.path.c_str());
            continue;
        }
        bool reachedDependencies = false;
        for (MetaData const& item : row.metaData) {
            EvDebug::DebugLvl(m_event, 3, tag, "path = %s, id = %d, indexEntity.metaData.begin()->value = %s",
                              row.path.c_str(), item.id, row.metaData.front().value.c_str());
            std::string const path = row.path;
            if (path.empty()) {
                EvDebug::Debug(m_event, tag, "BrowsePath has zero length");
                continue;
            }
            char const sep = path[0];
            size_t const count = CountAfterFirst(path, sep);
            bool const hasMarker = path.find(std::string(1, sep) + kTblViewMarker) != std::string::npos;
            // With the marker present, three separators or fewer cannot hold the view root, the
            // database, the schema and a table. For example, "/+tblview+/root/db/sch" counts 3 and
            // is skipped.
            if (hasMarker && count <= 3) continue;
            if (!ParseRow(path, sep, 2, &parts, &rest) || rest.empty()) continue;
            DbTableInfo table{parts[0], parts[1], rest};
            EvDebug::DebugLvl(m_event, 2, tag, "Found database [%s] schema [%s] table [%s]", table.database.c_str(),
                              table.schema.c_str(), table.table.c_str());
            // The table is placed at the end of the order met if it is new. Dependencies first met
            // below are placed just before it.
            uint32_t const current = m_graph->FindOrAddNode(table, DbTabGraph::kNone);
            std::string value = item.value;
            std::unique_ptr<CNMessageBase> decoded(XMLDecoder::unSerialize(value, nullptr));
            // A value that does not decode to the expected message type ends the whole batch with
            // -1, and the rows after it are left unprocessed.
            if (!decoded || decoded->getFamily() != 101 || decoded->getType() != 11) {
                EvDebug::Error(m_event, tag, "unSerialize returned error!!!");
                return -1;
            }
            std::vector<CNMessageBase>* deps = decoded->getlistobject<CNMessageBase>(1, 1, false);
            if (deps == nullptr) {
                EvDebug::Debug(m_event, tag, "depTables is NULL");
            } else {
                for (CNMessageBase const& d : *deps) {
                    DbTableInfo dep{d.getstring(3, 9), d.getstring(1, 1), d.getstring(2, 5)};
                    EvDebug::Debug(m_event, tag, "Depends On [%s] [%s] [%s]", dep.database.c_str(), dep.table.c_str(),
                                   dep.schema.c_str());
                    // A table listing itself adds no edge, which would otherwise be a cycle of
                    // one.
                    if (dep == table) continue;
                    // FindOrAddNode runs first so that a new dependency takes its place before
                    // `current`. The edge then records that `current` depends on it.
                    m_graph->AddDependency(current, m_graph->FindOrAddNode(dep, current));
                }
            }
            // The referencing tables are only logged; they add no edges.
            std::vector<CNMessageBase>* refs = decoded->getlistobject<CNMessageBase>(2, 2, false);
            if (refs == nullptr) {
                EvDebug::Debug(m_event, tag, "refTables is NULL");
            } else {
                for (CNMessageBase const& r : *refs)
                    EvDebug::Debug(m_event, tag, "Ref by [%s] [%s] [%s]", r.getstring(3, 9).c_str(),
                                   r.getstring(2, 5).c_str(), r.getstring(1, 1).c_str());
            }
            // This is reached only by items that parsed and decoded. A row whose items were all
            // skipped by `continue` falls through to the tablespace handling below.
            reachedDependencies = true;
        }
        if (reachedDependencies) continue;

        EvDebug::DebugLvl(m_event, 2, tag, "BrowsePath pSrc [%s]", row.path.c_str());
        if (row.path.empty()) {
            EvDebug::Debug(m_event, tag, "BrowsePath has zero length");
            continue;
        }
        char const sep = row.path[0];
        size_t const count = CountAfterFirst(row.path, sep);
        // The 13 characters after the leading separator are compared with "+TblSpaceDep+". Such
        // rows are tablespace edges, and no table is added for them.
        if (row.path.compare(1, 13, kTblSpaceDepMarker) == 0) {
            InsertTableSpaceInGraph(row.path.c_str(), sep);
            continue;
        }
        bool const hasMarker = row.path.find(std::string(1, sep) + kTblViewMarker) != std::string::npos;
        // With the marker, four separators or fewer cannot hold the view root, database, schema,
        // table and tablespace.
        if (hasMarker && count <= 4) continue;
        // Three parts are the database, schema and table, and the rest is the tablespace name.
        if (!ParseRow(row.path, sep, 3, &parts, &rest) || rest.empty()) continue;
        DbTableInfo table{parts[0], parts[1], parts[2]};
        EvDebug::DebugLvl(m_event, 2, tag, "Found database [%s] schema [%s] table [%s] tableSpace [%s]",
                          table.database.c_str(), table.schema.c_str(), table.table.c_str(), rest.c_str());
        DbTableSpaceInfo* entry = nullptr;
        // Entries are kept one per database, found by a linear search. The set drops a tablespace
        // that repeats.
        for (DbTableSpaceInfo& ts : *tsList)
            if (ts.database == table.database) {
                entry = &ts;
                break;
            }
        if (entry == nullptr) {
            // push_back can move the vector's elements, so `entry` is taken from back() only after
            // it.
            tsList->push_back(DbTableSpaceInfo{table.database, {}});
            entry = &tsList->back();
        }
        entry->tablespaces.insert(rest);
        // A table appears on many tablespace rows but is appended only once. Select is called
        // before the append, so the graph's synced count stays equal to the vector's length, which
        // Selected relies on.
        uint32_t const id = m_graph->InternTable(table);
        if (!m_graph->Selected(*m_dbTableInfo, id)) {
            m_graph->Select(id);
            m_dbTableInfo->push_back(std::move(table));
        }
    }
    // Rows that were skipped or filtered out do not make the batch fail.
    return 0;
}
