// LREPSnapUtil::RunLREPOperations: the replication run of the snapped volumes.
#include "nuvdbsnap/engine/lrep_snap_util.h"
#include "nuvdbsnap/foundation/app_types.h"

#include "nuvdbsnap/engine/replication_engine.h"
#include "nuvdbsnap/foundation/error.h"
#include "nuvdbsnap/platform/appmgr/application.h"
#include "nuvdbsnap/platform/base/log.h"
#include "nuvdbsnap/platform/snapmgr/failed_create.h"
#include "nuvdbsnap/platform/snapmgr/sm_vol_snap_info.h"

namespace nuvengine {
// Replicates the snapshots named in a snapshot record through the replication engine. Each volume
// is matched to its snapshot through the record's volume-to-snap map, given the snap GUID, native
// mount directory and mount options from the record's metadata, and added as a replication source.
// The engine then receives the application id and GUID, initializes, replicates, and fills a
// record describing the replicas. On success the native snapshots are deleted unless m_skipDelete
// is set, and the caller's record is replaced by the replicas; a failure inside the try block
// deletes what was made and returns -1. The job phase status is checked afterwards, and a set fail
// flag throws to the caller.
std::string CentralServerHostName(EvEvent* logger);
}

namespace {

// Errno of the exception thrown when the engine reports a failed job after the run itself
// succeeded.
constexpr int kFailedJobStatusErrno = 0x13000359;

}  // namespace

int LREPSnapUtil::RunLREPOperations(SMVolSnapInfo& record, unsigned long backupType, bool const& skip,
                                    std::map<int, int> const& backupTypeByVolume) {
    // When skip is true nothing is replicated and 0 is returned.
    if (skip) return 0;
    return RunLREPOperations(record, backupType, backupTypeByVolume);
}

int LREPSnapUtil::RunLREPOperations(SMVolSnapInfo& record, unsigned long backupType,
                                    std::map<int, int> const& backupTypeByVolume) {
    static char const* const kTag =
        "int LREPSnapUtil::RunLREPOperations(SMVolSnapInfo&, long unsigned int, const std::map<int, int>&)";
    // Every failure in the try block throws through this helper, so the catch below logs it and
    // runs the cleanup; these exceptions carry errno -1.
    auto fail = [](std::string const& message, int line) -> JzException {
        return JzException(kTag, message, __FILE__, line, -1);
    };
    // The replicas once the snapshot tables name them: a run that fails after
    // that deletes them with the native snapshots.
    SMVolSnapInfo replicated;
    // A run that fails deletes what it snapped and replicated; what cannot be
    // deleted stays, known as a failed create's.
    auto dropAll = [&](std::string const& why) {
        // The replica record is deleted only once it holds snapshots, which means only after
        // JzRepUpdateSnapShotTables has filled it; the caller's record is deleted in every case. A
        // delete that succeeds moves on, and only a failure to mark is merely logged.
        for (SMVolSnapInfo* made : {&replicated, &record}) {
            if ((made == &replicated && made->getNumSnaps() == 0) || DeleteSnap(*made, nullptr, nullptr, false) == 0)
                continue;
            EvDebug::Error(m_logger, kTag, "Snap failed for one of the volumes");
            CFzError const marked = nuvsnapmgr::MarkFailedCreate(*made, "the replication failed: " + why);
            if (marked.IsError())
                EvDebug::Error(m_logger, kTag, "Cannot mark the snapshots of this failed replication: %s",
                               marked.AsString().c_str());
        }
    };
    try {
        (void)nuvengine::CentralServerHostName(m_logger);
        if (record.getNumVolumes() == 0) {
            EvDebug::Error(m_logger, kTag, "The snapshot record has no volume: nothing to replicate");
            // An empty record is rejected before volumeListBegin is dereferenced below and in
            // readyEngine.
            throw fail("The snapshot record has no volume", __LINE__);
        }
        if (!readyEngine(record, backupType)) {
            EvDebug::Error(m_logger, kTag, "Failed to instantiate JzReplicationEngine");
            throw fail("Failed to instantiate JzReplicationEngine", __LINE__);
        }

        int const firstAppType = record.volumeListBegin()->getAppTypeId();
        // The first volume's application type alone decides, for every volume in the record,
        // whether per-volume archive file ids, copy ids and backup-type overrides apply.
        bool const perVolume = IsOracle(firstAppType) || firstAppType == kAppTypeMySql ||
                               firstAppType == kAppTypePostgreSql;
        int32_t lastAppId = 0;
        std::string error;
        for (auto volume = record.volumeListBegin(); volume != record.volumeListEnd(); ++volume) {
            std::string const& sourcePath = volume->getSourcePath();
            lastAppId = volume->getAppId();
            unsigned long sourceBackupType = backupType;
            unsigned int archFileId = 0, copyId = 0;
            if (perVolume) {
                archFileId = static_cast<unsigned>(volume->getArchFileId());
                copyId = static_cast<unsigned>(volume->getCopyId());
                auto mapped = backupTypeByVolume.find(volume->getSMVolumeId());
                // A volume missing from backupTypeByVolume keeps the call's backupType; for
                // example, the map {7:2} gives volume 7 type 2 and leaves the others as they are.
                if (mapped != backupTypeByVolume.end()) sourceBackupType = static_cast<unsigned long>(mapped->second);
            }
            int snapId = 0;
            // The first map entry for the volume wins, and a snap id of 0 counts as no snapshot.
            for (auto m = record.volSnapMapListBegin(); m != record.volSnapMapListEnd(); ++m)
                if (m->getSMVolumeId() == volume->getSMVolumeId()) {
                    snapId = m->getSMSnapId();
                    break;
                }
            if (snapId == 0) {
                EvDebug::Error(m_logger, kTag, "No Snap found for Source Volume [%s].", sourcePath.c_str());
                throw fail("No Snap found for Source Volume [" + sourcePath + "].", __LINE__);
            }
            bool added = false;
            // Every snapshot carrying the matching id is added as its own source, and finding none
            // is a failure.
            for (auto snap = record.snapListBegin(); snap != record.snapListEnd(); ++snap) {
                if (snap->getSMSnapId() != snapId) continue;
                JzRepSourceForReplication source;
                source.sourceDevice = volume->getSourceDevice();
                source.sourceMountPath = sourcePath;
                source.snapDevice = snap->getSnapDevice();
                for (auto md = record.metaDataListBegin(); md != record.metaDataListEnd(); ++md) {
                    if (md->getRefId() != snapId) continue;
                    std::string const& text = md->getMetadata();
                    // Only metadata whose ref id equals the snap id is read. A missing snap GUID
                    // is fatal, while a missing mount directory or mount options are only logged;
                    // an empty mount directory sets mount state 5 instead of 3.
                    if (md->getMetadataType() == SM_METADATA_SNAP_GUID) {
                        if (text.empty()) {
                            std::string const message = "Unable to get the snap GUID for Source Volume [" + sourcePath + "].";
                            EvDebug::Error(m_logger, kTag, "%s.", message.c_str());
                            throw fail(message, __LINE__);
                        }
                        source.snapGUID = text;
                    } else if (md->getMetadataType() == SM_METADATA_NATIVE_MOUNT_DIR) {
                        if (text.empty()) {
                            EvDebug::Error(m_logger, kTag, "%s.",
                                           ("Unable to get the UNIX Native Snap Mount Dir for Source Volume [" +
                                            sourcePath + "]").c_str());
                            source.nativeSnapMountDir = "";
                            source.nativeMountState = 5;
                        } else {
                            source.nativeSnapMountDir = text;
                            source.nativeMountState = 3;
                        }
                    } else if (md->getMetadataType() == SM_METADATA_SNAP_MOUNT_OPTIONS) {
                        if (text.empty())
                            EvDebug::Error(m_logger, kTag, "%s.",
                                           ("Unable to get the SnapMount options for Source Volume [" + sourcePath +
                                            "]").c_str());
                        source.snapMountOptions = text;
                    }
                }
                source.sourceVolumeGUID = volume->getSourceGUID();
                source.snapSetId = snap->getUniqueIdentifier();
                EvDebug::Error(m_logger, kTag, "srcmntpath=[%s]  snapdevpath=[%s] srcvoldevpath=[%s] sSnapGUID=[%s] sSnapSetID[%s]",
                               sourcePath.c_str(), source.snapDevice.c_str(), source.sourceDevice.c_str(),
                               source.snapGUID.c_str(), source.snapSetId.c_str());
                // The engine calls here return 0 on failure and fill error, which becomes the
                // exception message.
                if (m_engine->JzRepSetAddSourceForReplication(&source, sourceBackupType, archFileId, copyId, error) == 0) {
                    EvDebug::Error(m_logger, kTag, "Failed : %s", error.c_str());
                    throw fail(error, __LINE__);
                }
                EvDebug::DebugLvl(m_logger, 2, kTag,
                                  "Added SourceDevice [%s],SourceMountPath [%s], SnapDevice [%s] to Replication source.",
                                  source.sourceDevice.c_str(), sourcePath.c_str(), source.snapDevice.c_str());
                added = true;
            }
            if (!added) {
                EvDebug::Error(m_logger, kTag, "No snap found.");
                throw fail("No snap found.", __LINE__);
            }
        }

        // The application id and the subclient GUID come from the last volume of the record;
        // without a subclient the GUID stays empty.
        m_engine->JzRepSetAppId(static_cast<unsigned long>(static_cast<long>(lastAppId)));
        std::string guid;
        ApplicationId application(static_cast<unsigned long>(record.getBrannoxId()),
                                  static_cast<unsigned long>(static_cast<long>(lastAppId)));
        if (Subclient* subclient = application.getSubclient(nullptr)) (void)subclient->getGUIDStr(guid, nullptr);
        m_engine->JzRepSetAppGUID(guid);
        int code = 0;
        // Initialization, replication and the table update run in that order, each failing with 0.
        if (m_engine->JzRepInitializeReplication(code, error) == 0) {
            EvDebug::Error(m_logger, kTag, "Failed to initialize replication, error=%s", error.c_str());
            throw fail(error, __LINE__);
        }
        if (m_engine->JzRepReplicateSources(error) == 0) {
            EvDebug::Error(m_logger, kTag, "Failed replicate snaps, error=%s", error.c_str());
            throw fail(error, __LINE__);
        }
        std::string recordText;
        record.dump(recordText);
        EvDebug::DebugLvl(m_logger, 4, kTag, "vSnapInfo object to delete: vSnapInfo DumpStr [%s]",
                          recordText.c_str());
        // Once this fills replicated, a later failure also deletes the replicas through dropAll.
        if (m_engine->JzRepUpdateSnapShotTables(replicated, error) == 0) {
            EvDebug::Error(m_logger, kTag, "Failed : %s", error.c_str());
            throw fail(error, __LINE__);
        }
        if (!m_skipDelete) {
            // The native snapshots are deleted only after the replica tables are updated. A failed
            // delete goes through the catch, which deletes the replicas and tries the native
            // snapshots again.
            if (DeleteSnap(record, nullptr, nullptr, false) != 0) {
                EvDebug::Error(m_logger, kTag, "Delete Snap failed");
                throw fail("the native snapshots cannot be deleted after their replication", __LINE__);
            }
        } else {
            EvDebug::Debug(m_logger, kTag, "Delete native snap is skipped for now");
        }
        // From here the caller's record describes the replicas, so the status check and the delete
        // below act on them.
        record = replicated;
    } catch (JzException const& e) {
        EvDebug::Debug(m_logger, kTag, "Failed to run lrep operations %d:%s:%s (%s:%d)", e.getErrno(),
                       e.formatError().c_str(), e.getMessage(), e.getFileName(), e.getLineNum());
        dropAll(e.getMessage());
        return -1;
    } catch (...) {
        EvDebug::Debug(m_logger, kTag, "Unknown exception. Failed to run lrep operations");
        dropAll("unknown exception");
        return -1;
    }

    unsigned int status = 0;
    unsigned int phase = 2;
    bool failFlag = false;
    (void)m_engine->JzGetJobPhaseStatus(&status, phase, failFlag);
    std::string text = "SPOS::";
    text += phase == 2 ? "JOB::" : "PHASE::";
    if (status == 1) {
        text += "SUCCESS";
    } else {
        text += "FAIL";
        EvDebug::Debug(m_logger, kTag, "Failed to run lrep operations LREP Job status returned is false");
    }
    // Only the fail flag throws. A status other than success with no fail flag is logged and still
    // returns 0.
    if (failFlag) {
        if (DeleteSnap(record, nullptr, nullptr, false) != 0)
            EvDebug::Error(m_logger, kTag, "Snap failed for one of the volumes");
        // This throw is outside the try block, so it reaches the caller instead of the cleanup
        // above.
        throw JzException(kTag, text, __FILE__, __LINE__, kFailedJobStatusErrno);
    }
    return 0;
}
