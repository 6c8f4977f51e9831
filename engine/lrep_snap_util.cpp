// LREPSnapUtil: prepare, snap, delete and the snapshot-manager lists.
#include "nuvdbsnap/engine/lrep_snap_util.h"
#include "nuvdbsnap/foundation/app_types.h"

#include "snap_failure.h"
#include "nuvdbsnap/engine/replication_engine.h"
#include "nuvdbsnap/foundation/error.h"
#include "nuvdbsnap/foundation/so_interface.h"
#include "nuvdbsnap/platform/appmgr/application.h"
#include "nuvdbsnap/platform/appmgr/client.h"
#include "nuvdbsnap/platform/base/log.h"
#include "nuvdbsnap/platform/base/platform_info.h"
#include "nuvdbsnap/platform/jobmgr/bkptask.h"
#include "nuvdbsnap/platform/jobmgr/jobctrl.h"
#include "nuvdbsnap/platform/snapmgr/mm_snap_api.h"
#include "nuvdbsnap/platform/snapmgr/snap_client.h"

#include <vector>

namespace nuvengine {

// The central server's host name.
std::string CentralServerHostName(EvEvent* logger) {
    // Sets up and runs the LREP snapshot steps. PrepareSnap fills the record with control hosts
    // and snapshot engines, discovers the volumes, and prepares them either in a helper process or
    // in process; in process it then readies the replication engine and hands it the source
    // volumes. Snap creates the snapshots and then replicates them through RunLREPOperations,
    // unless the application type defers replication. readyEngine must run before any m_engine
    // call, and RunLREPOperations repeats it. DeleteSnap serves both paths, and
    // isJZBFDriverEnabledForSPOSCMode decides whether a filter-driver incremental is attempted.
    JZPI_CommClient comm(logger);
    comm.setFocus(JZPI_Focus::getFocus());
    // A null host name is returned as an empty string.
    char const* name = comm.getKelvanerHostName();
    return name ? name : "";
}

// The network host name of this machine's client.
std::string LocalClientHostName() {
    JZClient client(JZPI_Focus::getFocusClientName(true), false, 0);
    std::string host;
    (void)client.getNetworkHostname(host, nullptr);
    // The result of the hostname read is ignored, so a read that writes nothing returns an empty
    // string.
    return host;
}

}  // namespace nuvengine

LREPSnapUtil::LREPSnapUtil(int engineType, int snapType, bool verbose, std::string const& host,
                           JZJobCtrlClient* jobControl, SpawnProcess mode, bool /*blockLevel*/, bool skipDelete)
    : m_skipDelete(skipDelete) {
    initFields(engineType, snapType, verbose, host, jobControl, mode);
    // Driver mode starts off and is decided only in PrepareSnap.
    m_driverMode = false;
}

LREPSnapUtil::~LREPSnapUtil() {
    // The object owns m_logger and deletes it here.
    delete m_logger;
    m_logger = nullptr;
}

bool LREPSnapUtil::readyEngine(SMVolSnapInfo const& record, unsigned long backupLevel) {
    _ReplicationInputParams params;
    // The app id is read from the first volume, so the record must not be empty; both callers
    // check this before the call.
    params.appId = static_cast<uint64_t>(record.volumeListBegin()->getAppId());
    params.brannoxId = static_cast<uint64_t>(record.getBrannoxId());
    params.appTypeId = static_cast<uint64_t>(record.getAppTypeId());
    params.jobId = static_cast<uint64_t>(record.getJobId());
    params.backupLevel = backupLevel;
    // Engine type 48 selects engine kind 2, and every other type selects kind 1.
    m_engine = JzReplicationEngineDynamic::getInstance(m_engineType == 48 ? 2 : 1,
                                                       static_cast<unsigned long long>(record.getJobId()),
                                                       m_jobControl, *m_logger, params);
    // A null engine returns false before any setter runs.
    if (m_engine == nullptr) return false;
    std::string const brannoxName = nuvengine::CentralServerHostName(m_logger);
    m_engine->JzRepSetAppTypeId(static_cast<unsigned long>(record.getAppTypeId()));
    m_engine->JzRepSetClientId(static_cast<unsigned long>(record.getSourceClientId()));
    m_engine->JzRepSetClientName(nuvengine::LocalClientHostName());
    m_engine->JzRepSetBrannoxId(static_cast<unsigned long>(record.getBrannoxId()));
    m_engine->JzRepSetBrannoxName(brannoxName);
    m_engine->JzRepSetBackupType(backupLevel);
    m_engine->JzRepSetJobId(static_cast<unsigned long long>(record.getJobId()));
    m_engine->JzRepSetInstanceName(JZPI_Focus::getFocus());
    // A missing job control or a null token gives an empty job token.
    char const* token = m_jobControl ? m_jobControl->GetJobToken() : nullptr;
    m_engine->JzRepSetJobToken(token ? token : "");
    return true;
}

int LREPSnapUtil::PrepareSnap(SMVolSnapInfo& record, ErrorCallback /*callback*/, void* /*context*/,
                              bool const& /*flag*/) {
    static char const* const kTag =
        "virtual int LREPSnapUtil::PrepareSnap(SMVolSnapInfo&, ErrorCallback, void*, const bool&)";
    // The task is built from the job id only to read the backup level further down.
    EvBkpTask task(record.getJobId(), 0, nullptr);
    // Control hosts and engines must be in the record before volume discovery.
    if (InitializeSnapList(record) != 0) {
        EvDebug::Error(m_logger, kTag, "Failed to Init SnapList");
        return -1;
    }
    JZSnapClientAPI client;
    (void)client.discoverVolumeDetails(record);
    if (record.getErrorCode() != 0) {
        EvDebug::Error(m_logger, kTag, "Discover volumes failed with an error %d", record.getErrorCode());
        return -1;
    }
    if (m_engineType == 48) record.setSnapFlagsBitForAllSnaps(0x800000);
    // Checked after discovery so that the first-volume reads below and in readyEngine have a
    // volume to read.
    if (record.getNumVolumes() == 0) {
        EvDebug::Error(m_logger, kTag, "The snapshot record has no volume: nothing to prepare");
        return -1;
    }
    ApplicationId application(static_cast<unsigned long>(record.getBrannoxId()),
                              static_cast<unsigned long>(record.volumeListBegin()->getAppId()));
    // Driver mode is decided from the subclient of the first volume's application.
    m_driverMode = isJZBFDriverEnabledForSPOSCMode(application.getSubclient(nullptr), record.getAppTypeId());

    // In helper mode the helper does the preparation, and the engine is not readied in this call.
    if (m_spawnMode == SPAWN_HELPER_PROCESS) return RunInHelper(record, kPrepareRequest, kPrepareReply, kTag);
    JZSOInterface operations(m_logger);
    if (!operations.prepareVolumeSnaps(record)) {
        EvDebug::Error(m_logger, kTag, "Prepare snapshot failed with an error %d", operations.getErrCode());
        return -1;
    }

    JZBkpLevel level{};
    // A failed level read falls back to a value-initialized level.
    if (task.getBackupLevel(level, nullptr) != 0) level = JZBkpLevel{};
    if (!readyEngine(record, static_cast<unsigned long>(level))) {
        EvDebug::Error(m_logger, kTag, "Failed to instantiate JzReplicationEngine");
        // Unlike the other failures in this method, this one throws instead of returning -1.
        throw JzException(kTag, "Failed to instantiate JzReplicationEngine", __FILE__, __LINE__, -1);
    }
    m_engine->JzRepSetAppId(static_cast<unsigned long>(record.volumeListBegin()->getAppId()));

    std::vector<JzRepSourceForBlkLvl> volumes;
    for (auto it = record.volumeListBegin(); it != record.volumeListEnd(); ++it) {
        JzRepSourceForBlkLvl source;
        source.sourceDevice = it->getSourceDevice();
        source.sourcePath = it->getSourcePath();
        std::string const& options = it->getMountOptions();
        // Options are split at the last colon: "ext4:rw" gives type "ext4" and options "rw", and
        // "a:b:c" gives "a:b" and "c"; with no colon both fields stay empty.
        size_t const colon = options.rfind(':');
        if (colon != std::string::npos) {
            source.fileSystemType = options.substr(0, colon);
            source.mountOptions = options.substr(colon + 1);
        }
        volumes.push_back(source);
    }
    std::string error;
    // A failure to set the volume list is only logged, and preparation still succeeds.
    if (m_engine->JzRepSetSourceVolumeNamesList(&volumes, error) == 0)
        EvDebug::Debug(m_logger, kTag, "Error setting volume list.[%s]", error.c_str());
    // The pre-snap operation is tried only with driver mode on and engine type 1. If it fails,
    // driver mode is switched off and 0 is still returned.
    if (m_driverMode && m_engineType == 1 && m_engine->JzRepDoPreSnapOP(error) == 0) {
        EvDebug::Debug(m_logger, kTag,
                       "Error setting DoPreSnapOP.[%s]. Ignoring the error and continuing with a checksum based "
                       "approach.",
                       error.c_str());
        m_driverMode = false;
    }
    return 0;
}

int LREPSnapUtil::Snap(SMVolSnapInfo& record, ErrorCallback callback, void* context, bool const& /*flag*/,
                       unsigned long backupType) {
    static char const* const kTag = "LREPSnapUtil::Snap";
    // Read before the snapshots are made; an empty record gives type 0.
    int const appType = record.getNumVolumes() > 0 ? record.volumeListBegin()->getAppTypeId() : 0;
    if (m_spawnMode == SPAWN_HELPER_PROCESS) {
        if (RunInHelper(record, kSnapRequest, kSnapReply, kTag) != 0) return -1;
    } else if (m_spawnMode == SPAWN_IN_PROCESS) {
        JZSnapClientAPI client;
        // A failed in-process create is reported through ReportSnapFailure, which also receives
        // the callback.
        if (!client.createVolumeSnaps(record))
            return nuvengine::ReportSnapFailure(client, m_logger, kTag, "Multi-Snap", "<Multi-Snap Mount>", callback,
                                                context);
    } else {
        // No road creates the snapshots here: replicating would replicate snapshots that do not exist.
        EvDebug::Error(m_logger, kTag, "Spawn mode %d creates no snapshot for LREP replication",
                       static_cast<int>(m_spawnMode));
        return -1;
    }
    // The job driver replicates PostgreSQL of engine 48 after the post-create, outside the freeze.
    if (LrepSnapWithoutReplication(appType) || (appType == kAppTypePostgreSql && m_engineType == kEngineVsa)) return 0;
    // An empty map means no volume overrides the backup type.
    if (RunLREPOperations(record, backupType, std::map<int, int>()) != 0) {
        EvDebug::Error(m_logger, kTag, "Failed to run LREP replication operations");
        // The caller learns the create failed (the log holds why).
        if (callback != nullptr)
            callback(context, -1, "<Multi-Snap Mount>", -1, "Failed to run LREP replication operations");
        return -1;
    }
    return 0;
}

int LREPSnapUtil::DeleteSnap(SMVolSnapInfo& record, ErrorCallback callback, void* context, bool const& /*flag*/) {
    static char const* const kTag = "LREPSnapUtil::DeleteSnap";
    JZSOInterface operations(m_logger);
    // Deletion always runs in process, whatever the spawn mode.
    if (operations.deleteVolumeSnaps(record)) return 0;
    return nuvengine::ReportSnapFailure(operations, m_logger, kTag, "Delete-Snap", "<Delete-Snap>", callback, context);
}

int LREPSnapUtil::InitializeSnapList(SMVolSnapInfo& record) {
    static char const* const kTag = "int LREPSnapUtil::InitializeSnapList(SMVolSnapInfo&)";
    std::string vendor = "SM_SNAPSHOT_ENGINE_NATIVE_VENDORNAME";
    if (m_engineType == 48) {
        vendor = "Orvantis";
        EvDebug::Debug(m_logger, kTag, "Set snap engine vendor name to \"Orvantis\" for VSA software snap");
    }
    JZPI_Base base;
    base.setFocus(JZPI_Focus::getFocus());
    unsigned const platform = base.getPlatformType();
    // Bit 1 of the platform type wins over bit 2, and neither gives 4: platform 3 gives 1, 2 gives
    // 2, and 4 gives 4.
    int const kind = (platform & 1u) ? 1 : (platform & 2u) ? 2 : 4;
    JZMMSnapAPI api(kind);
    std::vector<SMControlHostInfo> hosts;
    if (!api.getControlHostList(hosts, vendor)) {
        EvDebug::Error(m_logger, kTag, "getControlHostList() failed");
        return -1;
    }
    std::vector<SMSnapShotEngineInfo> engines;
    if (!api.getSnapShotEngineList(engines, 1)) {
        EvDebug::Error(m_logger, kTag, "getSnapShotEngineList() failed");
        return -1;
    }
    // Hosts and engines are added only after both lists are read, so a failed read leaves the
    // record untouched.
    for (auto const& host : hosts) record.addControlHost(host);
    if (m_engineType == 48) {
        // For engine type 48, only the first engine with id 48 and then the first with id 1 are
        // added, in that order; every other engine is dropped. For other types every listed engine
        // is added.
        for (int wanted : {48, 1}) {
            for (size_t i = 0; i < engines.size(); ++i) {
                if (engines[i].getSnapShotEngineId() != wanted) continue;
                record.addSnapShotEngine(engines[i]);
                EvDebug::Debug(m_logger, kTag, "Snap engineList[%d] engine id=[%d] [%s] [%s]", static_cast<int>(i),
                               wanted, engines[i].getVendorName().c_str(), engines[i].getEngineName().c_str());
                break;
            }
        }
    } else {
        for (auto const& engine : engines) record.addSnapShotEngine(engine);
    }
    EvDebug::Debug(m_logger, kTag, "Snap ControlHost and EngineList initialized.");
    return 0;
}

bool isJZBFDriverEnabledForSPOSCMode(Subclient* subclient, int appType) {
    static char const* const kTag = "isJZBFDriverEnabledForSPOSCMode";
    if (subclient == nullptr) {
        EvDebug::Debug(nullptr, kTag, " pSubclient is NULL , cannt read get sc properties");
        return false;
    }
    unsigned long property = 0;
    // An enabled block-level SPOS property on the subclient decides at once; otherwise the
    // platform setting decides.
    if (subclient->getUseBlockLevelSPOSBackup(property, nullptr) == 0 && property != 0) {
        EvDebug::Debug(nullptr, kTag,
                       "JZBFDriverEnabledForSPOSCMode is enabled in GUI for this SubClient , will try to do filter "
                       "driver based incremental for this SPOS job.");
        return true;
    }
    std::string name;
    (void)subclient->getSubclientName(name, nullptr);
    // When the subclient has a name, the key is prefixed with it and an underscore: subclient sc1
    // reads sc1_nDriverBasedIncrementalForLREP.
    std::string const key = (name.empty() ? std::string() : name + "_") + "nDriverBasedIncrementalForLREP";
    // Oracle reads the OracleAgent section, and every other type reads FileSystemAgent.
    char const* const section = appType == kAppTypeOracle ? "OracleAgent" : "FileSystemAgent";
    JZPlatformInfo platform;
    platform.setFocus(JZPI_Focus::getFocus());
    unsigned long value = 0;
    // getNumber returning 0 is taken as a failed read, and a failed read means no driver.
    if (platform.getNumber(section, key.c_str(), &value) == 0) {
        EvDebug::Debug(nullptr, kTag, "Failed to read reg key [%s] for %s", key.c_str(), section);
        return false;
    }
    if (value != 0)
        EvDebug::Debug(nullptr, kTag,
                       "Registry key ~%s / %s is set will try to perform a driver based incremental for this SPOS job "
                       "if possible.",
                       section, key.c_str());
    else
        EvDebug::Debug(nullptr, kTag,
                       "Registry key ~%s/%s is not set will perform a checksum based incremental for this SPOS job.",
                       section, key.c_str());
    return value != 0;
}
