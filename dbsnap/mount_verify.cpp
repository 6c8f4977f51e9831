// Mount of a job's snapshots for the current phase, snapshot verification and
// the translation of source paths to snapshot mount paths.
#include "nuvdbsnap/dbsnap/nuv_snap_util_db.h"

#include "nuvdbsnap/foundation/path_rules.h"

#include "nuvdbsnap/platform/base/log.h"
#include "nuvdbsnap/platform/base/platform_info.h"
#include "nuvdbsnap/platform/base/symlink.h"
#include "nuvdbsnap/platform/snapmgr/snap_client.h"

#include <unistd.h>

namespace {

constexpr char kMountTag[] = "NuvSnapUtilDb::mountAllSnapShotsForCurrentPhase";
constexpr char kVerifyTag[] = "NuvSnapUtilDb::verifySnapShot";
constexpr char kTranslateTag[] = "NuvSnapUtilDb::translatePath";
constexpr char kSybiqTag[] = "NuvSnapUtilDb::sybiqTranslatePath";
constexpr char kVerifyFailed[] = "<Snap Verification failed>";
// Error code given to ErrorWin32 when there are no volumes to verify.
constexpr unsigned kInternalError = 774;

// Each pair of consecutive slashes made one, scanning from the left (a run of
// three stays two): the Sybase IQ form keeps this rule for its stored paths.
std::string HalveSlashes(std::string const& path) {
    std::string out;
    out.reserve(path.size());
    // Example: "a//b///c" becomes "a/b//c": at a '/' followed by '/', the second is skipped and
    // the scan resumes after it.
    for (size_t i = 0; i < path.size(); ++i) {
        out += path[i];
        if (path[i] == '/' && i + 1 < path.size() && path[i + 1] == '/') ++i;
    }
    return out;
}

// Logs the client's error text through format and returns an error built from the client's error
// code and the same text; the result of getErrCodeAndStr is ignored.
CFzError ClientFailure(FXCodeLocation const& loc, EvEvent* event, char const* tag, JZSnapClientAPI const& client,
                       char const* format) {
    std::string text;
    (void)client.getErrCodeAndStr(text);
    EvDebug::Error(event, tag, format, text.c_str());
    return FXErrorUtil::ErrorJZResult(loc, client.getErrCode(), "%s", text.c_str());
}

}  // namespace

CFzError NuvSnapUtilDb::mountAllSnapShotsForCurrentPhase(std::map<std::string, std::string>& mountMap, bool& flag) {
    // mountHostId 0 makes each volume mount on its own source client.
    return mountAllSnapShotsForCurrentPhase(mountMap, flag, 0);
}

CFzError NuvSnapUtilDb::mountAllSnapShotsForCurrentPhase(std::map<std::string, std::string>& mountMap, bool& flag,
                                                         unsigned long mountHostId) {
    // An error applying mount paths returns before any volume is changed or mounted.
    CFzError e = applyMountPaths(m_snapShotInfo);
    if (e.IsError()) return e;
    for (auto it = m_snapShotInfo.volumeListBegin(); it != m_snapShotInfo.volumeListEnd(); ++it) {
        it->setBrannoxId(m_brannoxId);
        it->setMountHostId(mountHostId != 0 ? static_cast<int>(mountHostId) : it->getSourceClientId());
        int const flags = it->getVolumeFlags();
        // flag is only ever set here, never cleared: it turns true when a volume has bit 0x1 or
        // 0x2 set and bit 0x10 clear, and a caller's true is left alone.
        if (!flag && (flags & 0x3) != 0 && (flags & 0x10) == 0) flag = true;
    }
    m_snapShotInfo.dump("before calling JZSnapClientAPI::mountVolumes");
    JZSnapClientAPI client;
    if (!client.mountVolumes(m_snapShotInfo)) return ClientFailure(FZ_LOC, m_event, kMountTag, client, "Mount failed:%s");
    // After a successful mount each source path maps to its mount path; existing keys are
    // overwritten, other entries kept.
    for (auto const& volume : m_snapShotInfo.volumes()) mountMap[volume.getSourcePath()] = volume.getMountPath();
    return CFzError::Success();
}

CFzError NuvSnapUtilDb::verifySnapShot(ErrorCallback callback, void* context) {
    EvDebug::Debug(m_event, kVerifyTag, "Entering Snap verification phase");
    if (m_snapShotInfo.getNumVolumes() == 0) {
        EvDebug::Error(m_event, kVerifyTag, "internal error... snap shot vector is empty");
        return FXErrorUtil::ErrorWin32(FZ_LOC, kInternalError,
                                       "Internal error occurred while verifying snapshot; Please check the logs");
    }
    // Every volume gets a temporary mount path from its own brannox id and archive file id,
    // replacing any mount path set before.
    for (auto& volume : m_snapShotInfo.volumes())
        volume.setMountPath(FormSnapTempMountPath(volume.getBrannoxId(), volume.getArchFileId(), m_oraSnap));
    JZSnapClientAPI client;
    if (!client.mountVolumes(m_snapShotInfo))
        return ClientFailure(FZ_LOC, m_event, kVerifyTag, client, "Mount failed: %s");

    // Reports through the callback when one is given and returns an error with the same code and
    // text: 2 when a mount point has no file list, 3 when a file is missing on the snapshot.
    auto fail = [&](int code, std::string const& text) {
        if (callback != nullptr) callback(context, -1, kVerifyFailed, code, text.c_str());
        return FXErrorUtil::ErrorJZResult(FZ_LOC, code, "%s", text.c_str());
    };
    for (auto const& volume : m_snapShotInfo.volumes()) {
        std::string const& source = volume.getSourcePath();
        std::string const& mount = volume.getMountPath();
        // m_mountPoints supplies the files expected under each source mount point; a volume
        // without an entry fails verification.
        auto files = m_mountPoints.find(source);
        if (files == m_mountPoints.end()) {
            std::string const text = "Internal error: Unable to get the files for mount-point " + source;
            EvDebug::Error(m_event, kVerifyTag, "%s", text.c_str());
            return fail(2, text);
        }
        for (std::string const& file : files->second) {
            // An empty translation, a path not under the source mount, fails like a missing file;
            // the first failure ends the check, so later volumes are not looked at.
            std::string const onSnap = translatePath(file, source, mount);
            if (onSnap.empty() || ::access(onSnap.c_str(), F_OK) != 0) {
                std::string const text =
                    "Snap verification failed: Source File: " + file + "not present on snap mount-point :" + mount;
                EvDebug::Error(m_event, kVerifyTag, "Unable to access file %s", onSnap.c_str());
                EvDebug::Error(m_event, kVerifyTag, "%s", text.c_str());
                return fail(3, text);
            }
        }
    }
    EvDebug::Debug(m_event, kVerifyTag, "Snap verification completed successfully for all the snaps");
    return CFzError::Success();
}

std::string NuvSnapUtilDb::FormSnapTempMountPath(int const& brannoxId, int const& archiveFileId, bool oraForm) {
    char ids[64];
    // Example: brannox 3 and archive file 17 give "3_17": the Oracle form is "/ora_snap3_17/", the
    // other "<temp dir>/FSSNAP_<client>_3_17/", without the client part when no client name is
    // known.
    snprintf(ids, sizeof(ids), "%d_%d", brannoxId, archiveFileId);
    if (oraForm) return std::string("/ora_snap") + ids + "/";
    JZPI_CommClient comm;
    char const* temp = comm.getDrevoxTempDirectory();
    // A null temp directory gives a path that starts at "/FSSNAP_".
    std::string path = temp != nullptr ? temp : "";
    path += "/FSSNAP_";
    char const* client = JZPI_Focus::getFocusClientName(true);
    if (client != nullptr && *client != '\0') path += std::string(client) + "_";
    return path + ids + "/";
}

std::string NuvSnapUtilDb::translatePath(std::string const& path, std::string const& sourceMount,
                                         std::string const& snapMount) {
    std::string resolved = path;
    // When link translations are known the path is resolved to its physical path first; if
    // resolution fails the path is used as given.
    if (!NuvSymLink::m_mountSrcTransMap.empty()) {
        std::string physical;
        if (UnixSymbolicLink::getPhysicalPath(resolved, physical, NuvSymLink::m_mountSrcTransMap, 0, 2)) {
            g_ptrLogWriter->Write(2, kTranslateTag, 0, "Changing path=[%s] to the Physical Path=[%s]",
                                  resolved.c_str(), physical.c_str());
            resolved = physical;
        }
    }
    size_t below = 0;
    // Holds decides whether the path lies under sourceMount; the part from offset below is joined
    // under snapMount and repeated slashes collapsed.
    if (nuvpath::Holds(sourceMount, resolved, &below))
        return nuvpath::CollapseSlashes(snapMount + "/" + resolved.substr(below));
    g_ptrLogWriter->Write(2, kTranslateTag, 0, "getMountPoint: path:%s - Failed to get a physicalPath", path.c_str());
    return std::string();
}

std::string NuvSnapUtilDb::sybiqTranslatePath(std::string const& path, std::string const& sourceMount,
                                              std::string const& snapMount) {
    size_t const slash = path.rfind('/');
    // Only the last component is used, each '~' turned into '/': "/x/~data~db~f" yields
    // "/data/db/f".
    std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    for (char& c : name)
        if (c == '~') c = '/';
    // Used only in the failure log below.
    size_t const length = nuvpath::TrimmedLength(sourceMount);
    std::string physical;
    std::string resolved = name;
    if (!NuvSymLink::m_mountSrcTransMap.empty()) {
        // Unlike translatePath, a failed physical-path lookup here ends the translation with an
        // empty result.
        if (!UnixSymbolicLink::getPhysicalPath(name, physical, NuvSymLink::m_mountSrcTransMap, 0, 2)) {
            g_ptrLogWriter->Write(2, kSybiqTag, 0, "Path:%s - Failed to get a physicalPath", name.c_str());
            return std::string();
        }
        resolved = physical;
    }
    size_t below = 0;
    // Slashes are halved rather than collapsed, so a run of three keeps two.
    if (nuvpath::Holds(sourceMount, resolved, &below)) return HalveSlashes(snapMount + "/" + resolved.substr(below));
    g_ptrLogWriter->Write(2, kSybiqTag, 0,
                          "getMountPoint: path:%s pysicalPath:%s sourceMountPoint:%s len=%lu  - Failed to translate "
                          "path",
                          name.c_str(), physical.c_str(), sourceMount.c_str(), static_cast<unsigned long>(length));
    return std::string();
}
