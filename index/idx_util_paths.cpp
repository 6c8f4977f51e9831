// IdxUtil: GUID messages, single file headers, records from index rows and
// browse items, directory changes and table-view classification.
#include "nuvdbsnap/index/idx_util.h"

#include "nuvdbsnap/foundation/path_rules.h"

#include "nuvdbsnap/platform/base/log.h"

#include <cstring>
#include <ctime>

namespace {

// The path's trailing "/" removed while it is longer than one character.
void TrimRecordPath(std::string& path) { path = nuvpath::TrimTrailingSlashes(std::move(path)); }

}  // namespace

// Sends one header at the given offset, preceded by a GUID message for header.name when sendGuid
// is set. On either failure it calls backupDone(0) itself, so the run is already closed as failed
// when -1 comes back.
int IdxUtil::sendFileInfo(bool sendGuid, JzFileHeader& header, IndexingConnection& connection, int const& offset) {
    char const* const tag = "static int IdxUtil::sendFileInfo(bool, JzFileHeader&, IndexingConnection&, const int&)";
    if (sendGuid) {
        g_ptrLogWriter->Write(7, tag, 0, "Calling sendIndexGUID for directory [%s]", header.name);
        if (sendIndexGUID(header.name, &connection) != 0) {
            connection.backupDone(0);
            g_ptrLogWriter->Write(-1, tag, 0, "sendIndexGUID failed for path [%s]", header.name);
            return -1;
        }
    }
    g_ptrLogWriter->Write(7, tag, 0, "Calling sendFileInfo for path [%s], offset [%d]", header.name, offset);
    if (connection.sendFileInfo(&header, static_cast<unsigned long long>(static_cast<int64_t>(offset)), nullptr, 0) !=
        0) {
        connection.backupDone(0);
        g_ptrLogWriter->Write(-1, tag, 0, "sendFileInfo failed for path [%s]", header.name);
        return -1;
    }
    return 0;
}

int IdxUtil::sendIndexGUID(std::string path, IndexingConnection* connection) {
    // Non-component form: object, version and parent GUIDs are all set.
    return sendIndexGUID(std::move(path), connection, false);
}

int IdxUtil::sendIndexGUID(std::string path, IndexingConnection* connection, bool component) {
    char const tag[] = "IdxUtil::sendIndexGUID";
    EvEvent ev;
    // A null connection returns -1 before anything is computed or sent.
    if (connection == nullptr) return -1;
    // Trailing slashes go first so "/a/b/" and "/a/b" get the same GUID; a path that trims to
    // empty stands for the root.
    path = nuvpath::TrimTrailingSlashes(path);
    if (path.empty()) path = "/";
    std::string objectGuid;
    GetObjectGuid(path, 0, '/', objectGuid);
    EvDebug::DebugLvl(&ev, 10, tag, "Object %s GUID %s", path.c_str(), objectGuid.c_str());

    IdxMetadata::IdxMetaData message;
    CNMessageBase* version = message.getObjectAccessor(11, 11, true, 101, 37);
    CNMessageBase* object = message.getObjectAccessor(1, 1, true, 101, 1);
    // A component message carries only the object GUID, in a nested object; no version or parent
    // GUID is set.
    if (component) {
        object->getObjectAccessor(12, 15, true, 101, 0)->setstring(3, 9, objectGuid);
    } else {
        object->setstring(13, 16, objectGuid);
        std::string versionGuid;
        // The version GUID comes from the path plus the current time in seconds, as in
        // "/a/b.<seconds>", so two sends of one path within the same second get the same version
        // GUID.
        GetObjectGuid(path + "." + std::to_string(static_cast<long long>(time(nullptr))), 0, '/', versionGuid);
        version->setstring(1, 1, versionGuid);
        if (path != "/") {
            size_t slash = path.rfind('/');
            // The parent is everything before the last slash, trimmed: "/a/b" gives "/a", while
            // "/a" and a name with no slash give an empty string, which becomes "/".
            std::string parent = nuvpath::TrimTrailingSlashes(slash == std::string::npos ? std::string() : path.substr(0, slash));
            if (parent.empty()) parent = "/";
            std::string parentGuid;
            GetObjectGuid(parent, 0, '/', parentGuid);
            EvDebug::DebugLvl(&ev, 10, tag, "For parent %s GUID %s", parent.c_str(), parentGuid.c_str());
            object->setstring(14, 20, parentGuid);
        }
    }
    // A failed send calls no backupDone here; callers such as sendFileInfo do that.
    int rc = connection->sendMetaDataInfo(&message);
    if (rc != 0) {
        EvDebug::Error(&ev, tag, "sendMetaDataInfo failed with rc %d", rc);
        return -1;
    }
    return 0;
}

// Builds a record from an index row: a directory with the trimmed path, the first metadata entry's
// value as os path, and the row's archive file id under brannox 2, group 0. Returns that entry's
// type, or 0 when the row has no metadata, in which case osPath is left untouched.
int IdxUtil::populateBrowsablePath(browseablePath_t& record, _IndexArchFileInfo& row) {
    record.phonyPath = row.path;
    record.isDir = 1;
    TrimRecordPath(record.phonyPath);
    int type = 0;
    if (!row.metadata.empty()) {
        record.osPath = row.metadata.front().value;
        type = row.metadata.front().type;
    }
    record.spare = 0;
    record.afile = ArchiveFileId_t{2, 0, static_cast<uint32_t>(row.archFileId)};
    return type;
}

// Builds a record from a browse item, as a directory with the trimmed path; returns 0 on every
// path.
int IdxUtil::populateBrowsablePath(browseablePath_t& record, std::vector<databrowse::BrowseData>::iterator& item) {
    record.phonyPath = item->getstring(7, 13);
    record.isDir = 1;
    TrimRecordPath(record.phonyPath);
    CNMessageBase const* archive = static_cast<CNMessageBase const&>(*item).getObjectAccessor(9, 21);
    CNMessageBase const* meta = archive ? archive->getObjectAccessor(11, 14) : nullptr;
    if (meta != nullptr) {
        // Sub-objects are tried in this order and the first one present supplies osPath; fields 6
        // and 28 are serialized whole, the others give one string field.
        static short const kOrder[] = {2, 3, 4, 6, 12, 28};
        for (short field : kOrder) {
            CNMessageBase const* sub = meta->getObjectAccessor(field, field);
            if (sub == nullptr) continue;
            if (field == 6 || field == 28) {
                std::string text;
                // A failed serialize leaves osPath as it was and still ends the search.
                if (sub->serialize(text, false) == 0) record.osPath = text;
            } else {
                record.osPath = sub->getstring(1, 1);
            }
            break;
        }
    }
    record.spare = 0;
    // Without the archive sub-object, both group and archive file id are 0.
    record.afile = ArchiveFileId_t{2, archive ? static_cast<uint32_t>(archive->getint64(11)) : 0u,
                                   archive ? static_cast<uint32_t>(archive->getint64(12)) : 0u};
    return 0;
}

int IdxUtil::CreateIndex(std::string& dataAgingFile, char const* indexHost, unsigned const& brannoxId,
                         unsigned const& appId, unsigned const& appType, char const* jobToken, bool const& levelOne,
                         bool const& updateIndexOnly, bool const& dirChangeFlag, std::string const& dirChangeFile) {
    // Passes this object as the quit hook for sendDirChange.
    return SendDirChange(dataAgingFile, indexHost, brannoxId, appId, appType, jobToken, levelOne, updateIndexOnly,
                         dirChangeFlag, dirChangeFile, this);
}

int IdxUtil::SendDirChange(std::string& dataAgingFile, char const* indexHost, unsigned const& brannoxId,
                           unsigned const& appId, unsigned const& appType, char const* jobToken,
                           bool const& levelOne, bool const& updateIndexOnly, bool const& dirChangeFlag,
                           std::string const& dirChangeFile, IdxUtil* quitHook) {
    char const tag[] = "IdxUtil::sendDirChange";
    // An update-only run sends no directory change and reports success.
    if (updateIndexOnly) return 0;
    EvDebug::DebugLvl(m_ev, 1, tag,
                      "sendDirChange(%u, %u, %u, %s, %s, %s, %c, %s, false, true, %s, NULL, false, 240, 0 "
                      "/*SENDDIRCHG_JOB_OPT_SNAP_BACKUP*/, NULL,NULL)",
                      brannoxId, appId, 1u, jobToken ? jobToken : "NULL", indexHost ? indexHost : "NULL",
                      dataAgingFile.empty() ? "NULL" : dataAgingFile.c_str(), '/', dirChangeFlag ? "true" : "false",
                      levelOne ? "true" : "false");
    // The data-aging file is always cleared, after the log line above has printed its old value,
    // and is not passed on.
    dataAgingFile.clear();
    EvDebug::Debug(m_ev, tag, "No DataAging to be done for appId %d during createIndex ", static_cast<int>(appId));
    int rc = ::sendDirChange(brannoxId, appId, 1, jobToken, indexHost,
                             dirChangeFile.empty() ? nullptr : dirChangeFile.c_str(), '/', dirChangeFlag, false, true,
                             levelOne, quitHook, false, 240, 0, nullptr, nullptr, 0, false);
    EvDebug::Debug(m_ev, tag, "retCode=%d from sendDirChange", rc);
    // Any negative code becomes -1; zero and positive codes count as success.
    return rc < 0 ? -1 : 0;
}

// Decides from the path's prefix, after its first character, whether a record belongs to the table
// view. E.g. for appType 125 "/TblView/x" and "/+DBDIR+/y" match; "TblView/x" does not, since its
// first character is skipped.
bool IdxUtil::PathGoesToTblView(std::string path, int appType) {
    char const tag[] = "IdxUtil::PathGoesToTblView";
    EvEvent ev;
    EvDebug::DebugLvl(&ev, 10, tag, "ENTER [%s]", path.c_str());
    static char const* const kPostgres[] = {"TblView", "+DBDIR+", nullptr};
    static char const* const kMySql[] = {"+NOBROWSE", nullptr};
    static char const* const kOracle[] = {"TblView", "+TblSpaceDep", nullptr};
    static char const* const kOracleSap[] = {"+BROWSE+", nullptr};
    static char const* const kSybase[] = {"~JZ_SYB_DB_VIEW", nullptr};
    char const* const* markers = nullptr;
    switch (appType) {
    case 125: markers = kPostgres; break;
    case 104: markers = kMySql; break;
    case 22:
    case 80: markers = kOracle; break;
    case 61: markers = kOracleSap; break;
    case 5: markers = kSybase; break;
    // Unknown app types log and answer false.
    default: EvDebug::Debug(&ev, tag, "AppType %d paths not handled", appType); return false;
    }
    // Paths shorter than two characters have nothing after the first character to compare.
    if (path.size() < 2) return false;
    for (; *markers != nullptr; ++markers)
        if (path.compare(1, strlen(*markers), *markers) == 0) return true;
    return false;
}
