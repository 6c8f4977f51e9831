// Volume components of the second index generation: a volume sent as a
// component with its GUIDs and a directory record, and the utility's own GUID
// message of one path.
#include "nuvdbsnap/dbsnap/nuv_snap_util_db.h"

#include "content_run.h"
#include "ora_volumes.h"
#include "nuvdbsnap/foundation/app_types.h"
#include "nuvdbsnap/foundation/path_rules.h"
#include "nuvdbsnap/index/idx_util.h"
#include "nuvdbsnap/platform/base/files.h"
#include "nuvdbsnap/platform/base/log.h"
#include "nuvdbsnap/platform/base/paths.h"
#include "nuvdbsnap/platform/base/strings.h"
#include "nuvdbsnap/platform/msg/messages.h"

#include <ctime>

namespace {

// Sends the index records for database volumes. For Oracle, each non-empty volume listed in the
// subclient's job results directory gets a component GUID, a root GUID and a mount-path file
// header, with offsets numbered from 1 in list order. For PostgreSQL, one given volume gets a
// component GUID and a header sent through IdxUtil. Any other application type returns 0 without
// sending anything. sendIndexGUID builds one metadata message that carries the GUIDs of a path, of
// its parent and of a time-stamped version of the path.
constexpr char kTag[] = "NuvSnapUtilDb::sendVolComponent";

bool ComponentHeader(JzFileHeader& header, std::string const& volume) {
    // A volume that NuvMakeHeader rejects yields false. Otherwise the flags are replaced outright
    // by the mount-path flag, not combined with what NuvMakeHeader set.
    if (!NuvMakeHeader(header, volume, true, 10, 0)) return false;
    header.flags = static_cast<int64_t>(JZ_HDR_FLAG_MOUNT_PATH);
    return true;
}

}  // namespace

int NuvSnapUtilDb::sendVolComponent(IndexingConnection* connection, int appType, int brannoxId, int appId) {
    if (!IsOracle(appType)) return 0;
    char directory[1024];
    int const r = GetSubclientDir(static_cast<unsigned>(brannoxId), static_cast<unsigned>(appId), directory);
    if (r != 0) {
        EvDebug::Error(m_event, kTag, "Failed to get JobResultsDir, GetSubclientDir(%d,%d) returned with error %d",
                       brannoxId, appId, r);
        return -1;
    }
    std::vector<std::string> volumes;
    if (NuvReadOraVolumes(directory, m_event, kTag, &volumes) != 0) return -1;
    // Offsets start at 1 and advance only after a volume is fully sent, so empty entries take no
    // offset: volumes /a, "", /b get 1 and 2.
    unsigned long long offset = 1;
    for (std::string const& volume : volumes) {
        if (volume.empty()) continue;
        EvDebug::Debug(m_event, kTag, "vol=[%s]", volume.c_str());
        // For each volume the component GUID goes first, then the root GUID, then the header. Any
        // failure returns -1 with the earlier volumes already sent.
        if (IdxUtil::sendIndexGUID(volume, connection, true) != 0) {
            EvDebug::Debug(m_event, kTag, "Error sending COMPONENT_ID for [%s] volume to Index", volume.c_str());
            return -1;
        }
        if (IdxUtil::sendIndexGUID(volume, connection) != 0) {
            EvDebug::Debug(m_event, kTag, "Error sending root element for [%s] volume to Index", volume.c_str());
            return -1;
        }
        JzFileHeader header;
        if (!ComponentHeader(header, volume)) {
            EvDebug::Error(m_event, kTag, "volume [%s] does not fit the file header", volume.c_str());
            return -1;
        }
        if (connection->sendFileInfo(&header, offset, nullptr, 0) != 0) {
            EvDebug::Debug(m_event, kTag, "sendFileInfo failed for file %s ", volume.c_str());
            return -1;
        }
        ++offset;
    }
    return 0;
}

int NuvSnapUtilDb::sendVolComponent(IndexingConnection* connection, int appType, std::string const& volume) {
    // Only PostgreSQL takes this overload. The header is built before any GUID is sent, so a
    // volume that cannot fit fails without sending anything.
    if (appType != kAppTypePostgreSql) return 0;
    JzFileHeader header;
    if (!ComponentHeader(header, volume)) {
        EvDebug::Error(m_event, kTag, "volume [%s] does not fit the file header", volume.c_str());
        return -1;
    }
    if (IdxUtil::sendIndexGUID(volume, connection, true) != 0) {
        EvDebug::Debug(m_event, kTag, "Error sending COMPONENT_ID for [%s] volume to Index", volume.c_str());
        return -1;
    }
    // Unlike the Oracle overload, no root GUID is sent here, and the header goes through IdxUtil
    // rather than directly through the connection.
    if (IdxUtil::sendFileInfo(true, header, *connection, 0) != 0) {
        EvDebug::Debug(m_event, kTag, "IdxUtil::sendFileInfo failed for file %s ", volume.c_str());
        return -1;
    }
    return 0;
}

int NuvSnapUtilDb::sendIndexGUID(std::string path, IndexingConnection* connection) {
    static char const* const kGuidTag = "NuvSnapUtilDb::sendIndexGUID";
    // Every trailing '/' goes, "/" too: the object of "/" is sent as "" here.
    while (!path.empty() && path.back() == '/') path.pop_back();
    std::string objectGuid;
    (void)GetObjectGuid(path, 0, '/', objectGuid);
    EvDebug::DebugLvl(m_event, 0, kGuidTag, "Object %s GUID %s", path.c_str(), objectGuid.c_str());
    IdxMetadata::IdxMetaData message;
    CNMessageBase* version = message.getObjectAccessor(11, 11, true, 101, 37);
    CNMessageBase* record = message.getObjectAccessor(1, 1, true, 101, 1);
    std::string versionGuid;
    (void)GetObjectGuid(path + "." + std::to_string(static_cast<long long>(std::time(nullptr))), 0, '/', versionGuid);
    std::string parent, name;
    (void)FXPath::SplitParentPath(path, parent, name);
    // A path directly under the root leaves an empty parent after trimming, which is mapped back
    // to "/": /data has parent "/".
    parent = nuvpath::TrimTrailingSlashes(parent);
    if (parent.empty()) parent = "/";
    std::string parentGuid;
    (void)GetObjectGuid(parent, 0, '/', parentGuid);
    EvDebug::DebugLvl(m_event, 0, kGuidTag, "For parent %s GUID %s", parent.c_str(), parentGuid.c_str());
    record->setstring(13, 16, objectGuid);
    record->setstring(14, 20, parentGuid);
    version->setstring(1, 1, versionGuid);
    int const rc = connection->sendMetaDataInfo(&message);
    if (rc != 0) {
        EvDebug::Debug(m_event, kGuidTag, "sendMetaDataInfo failed with rc %d", rc);
        return -1;
    }
    return 0;
}
