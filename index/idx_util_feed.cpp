// IdxUtil: life, metadata records, and the two index feeds.
#include "nuvdbsnap/index/idx_util.h"
#include "nuvdbsnap/foundation/app_types.h"

#include "nuvdbsnap/platform/archive/armgr_client.h"
#include "nuvdbsnap/platform/base/log.h"
#include "nuvdbsnap/platform/jobmgr/jobctrl.h"
#include "nuvdbsnap/platform/suite/host.h"

#include <cstring>
#include <ctime>
#include <unordered_set>

namespace {

// Log tag for the first-generation feed; kTagV2 is the tag of addBrowseAblePathIndV2 and of its
// logs around SendTableView.
char const kTagV1[] = "IdxUtil::addBrowseAblePath";
char const kTagV2[] = "IdxUtil::addBrowseAblePathIndV2";
char const kTableView[] = "TABLEVIEW";

// The header fields every record sets (name aside).
void FillHeader(JzFileHeader& header, browseablePath_t const& record, int32_t now) {
    // Callers set name and mode after this. nameLength is always the fixed kNameSize, not the
    // length of the name. time is the one timestamp each feed takes at entry, so every record of a
    // run carries the same time.
    header.attributes = 0x50C0;
    header.nameLength = JzFileHeader::kNameSize;
    header.size = static_cast<int64_t>(record.size);
    header.time = static_cast<int64_t>(now);
}

// The table-view record: words 1 to 4 and the length of "TABLEVIEW" with its NUL.
int SendTableView(IndexingConnection& connection) {
    IndexMetaDataStruct record;
    record.magic = IndexMetaDataStruct::kMagic;
    record.version = 1;
    record.metadataType = kIdxMetaTableView;
    record.reserved = 0;
    // sizeof counts the terminating NUL, so both lengths are 10 for the nine letters of TABLEVIEW;
    // the bytes sent are the static array itself.
    record.valueLength = sizeof(kTableView);
    record.dataLength = sizeof(kTableView);
    return connection.sendMetaDataInfo(record, const_cast<char*>(kTableView));
}

}  // namespace

// Stores the pointers as given. The job control client may be null, and then checkIfShouldQuit
// reports false. m_encodeType is left for InitEncodeType to set.
IdxUtil::IdxUtil(EvEvent* ev, bool verbose, JZJobCtrlClient* jobCtrlClient, char* clientName)
    : m_ev(ev), m_verbose(verbose), m_clientName(clientName), m_jobCtrlClient(jobCtrlClient) {}

IdxUtil::~IdxUtil() = default;

// Sets the metadataType that sendOsPathMetadata stamps on every os-path record, so it has to run
// before either feed sends os paths; it returns 0.
int IdxUtil::InitEncodeType(int type) {
    m_encodeType = type;
    return 0;
}

// True only when a job control client exists and its quit flag is non-zero.
bool IdxUtil::checkIfShouldQuit() { return m_jobCtrlClient != nullptr && m_jobCtrlClient->checkQuitFlag() != 0; }

int IdxUtil::sendOsPathMetadata(IndexingConnection& connection, std::string const& osPath) {
    IndexMetaDataStruct record;
    // strlen stops at the first NUL, so an osPath with an embedded NUL is cut there; the +1 counts
    // the terminator, e.g. "/u01/db" gives 8 for both dataLength and valueLength.
    uint32_t length = static_cast<uint32_t>(strlen(osPath.c_str()) + 1);
    record.magic = IndexMetaDataStruct::kMagic;
    record.version = 1;
    record.metadataType = static_cast<uint32_t>(m_encodeType);
    record.dataLength = length;
    record.reserved = 0;
    record.valueLength = length;
    return connection.sendMetaDataInfo(record, const_cast<char*>(osPath.c_str()));
}

// Feeds one index run from paths. Each record becomes a file header sent under a single archive
// file key, with its os-path metadata sent first when it has one. The run closes with
// backupDone(1) when every send worked, or with backupDone(0) after a failed send. paths is taken
// by value; jobId is only passed on to the V2 branch.
int IdxUtil::addBrowseAblePath(std::vector<browseablePath_t> paths, JZBkpLevel level, char const* host,
                               unsigned const& brannoxId, unsigned const& appId, unsigned const& appType,
                               JZJobID& jobId, EvEvent* ev, bool const& trace, unsigned long long flags,
                               char const* jobToken) {
    int32_t const now = static_cast<int32_t>(time(nullptr));
    if (trace) EvDebug::Debug(ev, kTagV1, "Entering function");
    std::string hostName, clientName;
    JzFileHeader header;

    bool useV2 = false;
    // shouldUseIndexingV2 decides the branch first, and its failure aborts before any connection
    // exists; appType 64 then forces V2 whatever it answered.
    if (shouldUseIndexingV2(brannoxId, static_cast<int>(appId), useV2) != 0) {
        EvDebug::Error(ev, kTagV1, "cannot figure out if Index V2 is to be used");
        return -1;
    }
    if (appType == 64) {
        EvDebug::Debug(ev, kTagV1, "useIndexV2 ");
        useV2 = true;
    }
    // The V2 call gets the same arguments and makes its own empty-list and initialize checks;
    // nothing below runs for it.
    if (useV2)
        return addBrowseAblePathIndV2(paths, level, host, brannoxId, appId, appType, jobId, ev, trace, flags,
                                      jobToken);

    int port = 0, hostBrannox = 0;
    (void)DemangleHostName(host, hostName, clientName, port, hostBrannox);
    IndexingConnection connection;
    // Checked before initialize, so an empty list opens no connection and needs no backupDone.
    if (paths.empty()) {
        EvDebug::Error(ev, kTagV1, "empty list passed to addBrowseAblePath()... \n");
        return -1;
    }
    if (connection.initialize(brannoxId, appId, appType, level, jobToken, host, clientName.c_str(), flags) != 0) {
        EvDebug::Error(ev, kTagV1, "Index initialization failed");
        return -1;
    }
    // Only the first record's key is sent, once, and every later record is filed under it. A zero
    // archFileId falls back to archive file 1 of this brannoxId with group 0.
    ArchiveFileId_t key = paths.front().afile;
    if (key.archFileId == 0) key = ArchiveFileId_t{brannoxId, 0, 1};
    if (connection.sendAfileInfo(&key, false) != 0) {
        EvDebug::Error(ev, kTagV1, "sendFileInfo failed ");
        // From here each send failure ends the run with backupDone(0) before returning -1.
        connection.backupDone(0);
        return -1;
    }
    int32_t offset = 0;
    for (browseablePath_t const& record : paths) {
        FillHeader(header, record, now);
        // setName refuses names longer than the header holds; the log prints at most 64 characters
        // of the path.
        if (!header.setName(record.phonyPath)) {
            EvDebug::Error(ev, kTagV1, "path of %zu characters does not fit a file header: %.64s...",
                           record.phonyPath.size(), record.phonyPath.c_str());
            connection.backupDone(0);
            return -1;
        }
        header.mode = record.isDir != 0 ? 0x4000 : 0;
        // Records without an os path send no metadata; when present, the metadata goes before the
        // file header it belongs to.
        if (!record.osPath.empty() && sendOsPathMetadata(connection, record.osPath) != 0) {
            connection.backupDone(0);
            EvDebug::Error(ev, kTagV1, "sendMetaDataInfo failed for file %s ", header.name);
            return -1;
        }
        if (m_verbose) {
            EvDebug::Debug(ev, kTagV1, "phonyPath %s ", record.phonyPath.c_str());
            EvDebug::Debug(ev, kTagV1, "Os Path  %s ", record.osPath.c_str());
        }
        // Incremented before the send, so records get offsets 1, 2, 3 and so on in list order.
        ++offset;
        if (connection.sendFileInfo(&header, static_cast<unsigned long long>(static_cast<int64_t>(offset)), nullptr,
                                    0) != 0) {
            connection.backupDone(0);
            EvDebug::Error(ev, kTagV1, "sendFileInfo failed for file %s ", header.name);
            return -1;
        }
    }
    // A failed restart update is only logged, and the run still goes on to backupDone(1). The key
    // in the message is the first record's own afile, not the fallback key.
    if (connection.updateRestartInfo(~0ull) != 0)
        EvDebug::Error(ev, kTagV1, "updateRestartInfo failed with an error for archiveFileId %u",
                       paths.front().afile.archFileId);
    EvDebug::Debug(ev, kTagV1, "calling idx.backupDone(1) ");
    int rc = connection.backupDone(1);
    // A refused backupDone(1) returns -1 without a backupDone(0).
    if (rc != 0) {
        EvDebug::Error(ev, kTagV1, "Index backupDone call returned with an error %d", rc);
        return -1;
    }
    EvDebug::DebugLvl(ev, 2, kTagV1, "end function");
    return 0;
}

// Second-generation feed. It fills missing archive keys from the job's archive file list and
// announces each archive file when the records move to it. Each ancestor directory of a path is
// sent once, with a GUID, before the record itself, which also gets a GUID. Table-view paths get a
// TABLEVIEW record ahead of each header they produce.
int IdxUtil::addBrowseAblePathIndV2(std::vector<browseablePath_t> paths, JZBkpLevel level, char const* host,
                                    unsigned const& brannoxId, unsigned const& appId, unsigned const& appType,
                                    JZJobID& jobId, EvEvent* ev, bool const& trace, unsigned long long flags,
                                    char const* jobToken) {
    int32_t const now = static_cast<int32_t>(time(nullptr));
    if (trace) EvDebug::Debug(ev, kTagV2, "Entering function");
    std::string hostName, clientName;
    JzFileHeader header;
    int port = 0, hostBrannox = 0;
    (void)DemangleHostName(host, hostName, clientName, port, hostBrannox);
    IndexingConnection connection;
    if (paths.empty()) {
        EvDebug::Error(ev, kTagV2, "empty list passed to addBrowseAblePath()... \n");
        return -1;
    }
    if (connection.initialize(brannoxId, appId, appType, level, jobToken, host, clientName.c_str(), flags) != 0) {
        EvDebug::Error(ev, kTagV2, "Index initialization failed");
        return -1;
    }
    // From here every failure ends the run as failed, except a refused backupDone(1).
    auto fail = [&]() {
        connection.backupDone(0);
        return -1;
    };

    // Only the first record's key decides the lookup; when it is valid, no record is filled in,
    // even if later ones are invalid.
    if (!IsValidArchiveFileKey(paths.front().afile)) {
        GetArchFileListForJobArgsCC_t request;
        request.brannoxId = brannoxId;
        request.jobId = jobId;
        // File type 1 is always requested; type 4 is added only for kAppTypePostgreSql at level 2.
        request.archFileTypes = {1};
        if (appType == kAppTypePostgreSql && level == 2) {
            request.archFileTypes.push_back(4);
            g_ptrLogWriter->Write(0, kTagV2, 0, "Postgres Log backup. Query afile list for jobId %lld with fileType 4",
                                  (long long)jobId);
        } else {
            g_ptrLogWriter->Write(0, kTagV2, 0, "Query afile list for jobId %lld", (long long)jobId);
        }
        std::vector<GetArchFileListForJobRetCC_t> rows;
        ArMgrClientAPI archive;
        // An empty answer counts as a failed query, since it leaves no key to fill in.
        if (archive.getArchFileListForJob(&request, &rows) != 0 || rows.empty()) {
            EvDebug::Error(ev, kTagV2,
                           "Cannot figure out valid arch files for the job to use in Index population. cannot "
                           "proceed..");
            return fail();
        }
        auto keyOf = [](GetArchFileListForJobRetCC_t const& row) {
            return ArchiveFileId_t{static_cast<uint32_t>(row.brannoxId), static_cast<uint32_t>(row.archGroupId),
                                   static_cast<uint32_t>(row.archFileId)};
        };
        size_t next = 0;
        for (size_t r = 0; r < rows.size() && next < paths.size(); ++r) {
            if (!IsValidArchiveFileKey(paths[next].afile)) {
                paths[next].afile = keyOf(rows[r]);
                ++next;
            }
        }
        // Any record still without a valid key, including ones the loop above never reached, takes
        // the first row's key.
        for (browseablePath_t& record : paths)
            if (!IsValidArchiveFileKey(record.afile)) record.afile = keyOf(rows.front());
    }

    ArchiveFileId_t current{0, 0, 0};
    // Directories already sent in this run. A prefix found here is skipped, so an ancestor shared
    // by many records is sent once.
    std::unordered_set<std::string> parents;
    int32_t offset = 0;
    for (browseablePath_t& record : paths) {
        bool tableView = false;
        FillHeader(header, record, now);
        if (!header.setName(record.phonyPath)) {
            EvDebug::Error(ev, kTagV2, "path of %zu characters does not fit a file header: %.64s...",
                           record.phonyPath.size(), record.phonyPath.c_str());
            return fail();
        }
        EvDebug::DebugLvl(ev, 10, kTagV2, "processing %s path", header.name);

        // An archive file is announced when archFileId is not 1 and differs from the last one
        // announced. Only archFileId is compared, so a change of brannoxId or group alone sends
        // nothing. Backup time and flags come from getAfileInfo.
        if (record.afile.archFileId != 1 && record.afile.archFileId != current.archFileId) {
            current = record.afile;
            GetAfileInfoArgsCC_t request;
            request.archFileId = current.archFileId;
            request.archGroupId = 0;
            request.brannoxId = current.brannoxId;
            GetAfileInfoRetCC_t info;
            ArMgrClientAPI archive;
            if (archive.getAfileInfo(&request, &info) != 0) {
                g_ptrLogWriter->Write(0, kTagV2, 0, "Error from getAfileInfo() for %lu afile",
                                      (unsigned long)current.archFileId);
                return fail();
            }
            if (connection.sendAfileInfo(&current, false, static_cast<unsigned long>(info.backupTime),
                                         static_cast<unsigned long>(info.flags)) != 0) {
                EvDebug::Error(ev, kTagV2, "sendFileInfo failed");
                return fail();
            }
        }

        tableView = PathGoesToTblView(record.phonyPath, static_cast<int>(appType));
        EvDebug::DebugLvl(ev, 10, kTagV2, "pathIsTableView = [%s], osPath=[%s]", tableView ? "TRUE" : "FALSE",
                          record.osPath.c_str());
        if (tableView) EvDebug::DebugLvl(ev, 10, kTagV2, "sending [%s] into TABLEVIEW", record.phonyPath.c_str());

        // Copied because header.name is overwritten by each parent below. Searching from index 1
        // skips a leading slash, so "/a/b/c" yields the parents "/a" and "/a/b", but never "/" or
        // the full path.
        std::string const name = header.name;
        for (size_t slash = name.find('/', 1); slash != std::string::npos; slash = name.find('/', slash + 1)) {
            std::string parent = name.substr(0, slash);
            if (parents.count(parent)) continue;
            if (tableView && SendTableView(connection) != 0) {
                EvDebug::Error(ev, kTagV2, "Failed to send metadata[IDXDBINFO__VIEW_ID] = [%s] for path: %s",
                               kTableView, record.osPath.c_str());
                return fail();
            }
            if (sendIndexGUID(parent, &connection) != 0) {
                connection.backupDone(0);
                EvDebug::Error(ev, kTagV2, "sendIndexGUID failed for %s", parent.c_str());
                return -1;
            }
            // Parents are sent at the current offset, which then grows. E.g. a first record "/a/b"
            // sends "/a" at 0; the leaf's pre-increment then sends "/a/b" at 2.
            EvDebug::DebugLvl(ev, 2, kTagV2, "sending fileinfo %s offset %d", parent.c_str(), offset);
            (void)header.setName(parent);   // a prefix of a name that fitted
            // Every parent goes out with the directory mode, whatever the record's isDir.
            header.mode = 0x4000;
            if (connection.sendFileInfo(&header, static_cast<unsigned long long>(static_cast<int64_t>(offset)),
                                        nullptr, 0) != 0) {
                connection.backupDone(0);
                EvDebug::Error(ev, kTagV2, "sendFileInfo failed for file %s ", parent.c_str());
                return -1;
            }
            parents.insert(parent);
            ++offset;
        }
        EvDebug::DebugLvl(ev, 10, kTagV2, "parent end ");

        (void)header.setName(record.phonyPath);
        // Name and mode are restored after the parent loop overwrote them; this name already
        // fitted at the top of the iteration.
        header.mode = record.isDir != 0 ? 0x4000 : 0;
        EvDebug::DebugLvl(ev, 10, kTagV2, "leaf node %s", header.name);
        if (tableView && SendTableView(connection) != 0) {
            EvDebug::Error(ev, kTagV2, "Failed to send metadata[IDXDBINFO__VIEW_ID] = [%s] for path: %s", kTableView,
                           record.osPath.c_str());
            return fail();
        }
        if (!record.osPath.empty() && sendOsPathMetadata(connection, record.osPath) != 0) {
            connection.backupDone(0);
            EvDebug::Error(ev, kTagV2, "sendMetaDataInfo failed for file %s ", header.name);
            return -1;
        }
        if (m_verbose) {
            EvDebug::Debug(ev, kTagV2, "phonyPath %s ", record.phonyPath.c_str());
            EvDebug::Debug(ev, kTagV2, "Os Path  %s ", record.osPath.c_str());
        }
        ++offset;
        // Unlike the first-generation feed, the leaf also gets a GUID message, sent between its
        // os-path metadata and its header.
        if (sendIndexGUID(record.phonyPath, &connection) != 0) {
            connection.backupDone(0);
            EvDebug::Error(ev, kTagV2, "sendIndexGUID failed for %s", record.phonyPath.c_str());
            return -1;
        }
        if (connection.sendFileInfo(&header, static_cast<unsigned long long>(static_cast<int64_t>(offset)), nullptr,
                                    0) != 0) {
            connection.backupDone(0);
            EvDebug::Error(ev, kTagV2, "sendFileInfo failed for file %s ", header.name);
            return -1;
        }
        // For kAppTypePostgreSql the leaf itself counts as sent, so a later record beneath it does
        // not send it again as a parent.
        if (appType == kAppTypePostgreSql) parents.insert(record.phonyPath);
    }
    // As in the first-generation feed, a failed restart update is only logged.
    if (connection.updateRestartInfo(~0ull) != 0)
        EvDebug::Error(ev, kTagV2, "updateRestartInfo failed with an error for archiveFileId %u",
                       paths.front().afile.archFileId);
    EvDebug::Debug(ev, kTagV2, "calling idx.backupDone(1) ");
    int rc = connection.backupDone(1);
    if (rc != 0) {
        EvDebug::Error(ev, kTagV2, "Index backupDone call returned with an error %d", rc);
        return -1;
    }
    EvDebug::DebugLvl(ev, 2, kTagV2, "end function");
    return 0;
}
