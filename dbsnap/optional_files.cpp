// Optional files of a job under the second index generation: Oracle's
// block-level files packed one by one into 7z archives and registered in the
// job-info store with the number of data streams and the volume list; every
// other application takes none.
#include "nuvdbsnap/dbsnap/nuv_snap_util_db.h"

#include "content_run.h"
#include "ora_volumes.h"
#include "nuvdbsnap/foundation/app_types.h"
#include "nuvdbsnap/platform/appmgr/application.h"
#include "nuvdbsnap/platform/appmgr/subclient.h"
#include "nuvdbsnap/platform/base/c7zip.h"
#include "nuvdbsnap/platform/base/files.h"
#include "nuvdbsnap/platform/base/log.h"
#include "nuvdbsnap/platform/base/paths.h"
#include "nuvdbsnap/platform/base/platform_info.h"
#include "nuvdbsnap/platform/indexing/jobinfo.h"

namespace {

// For an Oracle job, packs each recognized optional file into its own 7z archive beside it, adds
// that archive to a generation-2 job-info store under a catalog or bitmap key, then records the
// stream count and the volume list in the store. The store is uploaded only if at least one
// archive went in. For any other application type, an empty list succeeds with 0, and a non-empty
// one is logged file by file and fails with -1. The archiver, subclient and store are set up
// before the loop, and any failing step returns -1 at once without sending the store.
constexpr char kTag[] = "NuvSnapUtilDb::sendOptionalFilesForIdxV2";

// The key of the store under which a file of the list goes; null for a file passed over.
char const* KeyOf(std::string const& path) {
    // Matching is by substring anywhere in the path, and the first test that matches wins, so
    // /d/x.bmp.old also maps to BlockLevelBitmaps.
    if (path.find("BlockDeviceConfig.jzf") != std::string::npos) return "BlockLevelCatalog";
    if (path.find("OraVolumeType.jzf") != std::string::npos) return "BlockLevelCatalog";
    if (path.find(".bmp") != std::string::npos) return "BlockLevelBitmaps";
    return nullptr;
}

}  // namespace

int NuvSnapUtilDb::sendOptionalFilesForIdxV2(char const* indexHost, std::vector<std::string>& files,
                                             unsigned brannoxId, unsigned appId, unsigned appType, long long jobId,
                                             int archFileId, std::string jobToken, EvEvent* ev) {
    // The event only supplies the job id for log lines; with a null event the logs carry job 0.
    uint64_t const logJob = ev != nullptr ? ev->getJobId() : 0;
    if (!IsOracle(appType)) {
        // An empty list is not an error, even for an unsupported application type.
        if (files.empty()) return 0;
        g_ptrLogWriter->Write(-1, kTag, logJob, "Optional files not supported for this app type [%d]",
                              static_cast<int>(appType));
        for (std::string const& file : files) g_ptrLogWriter->Write(-1, kTag, logJob, "Ignored:[%s]", file.c_str());
        return -1;
    }
    // A null host becomes an empty string because a std::string cannot be built from a null
    // pointer.
    std::string const host = indexHost != nullptr ? indexHost : "";
    CJobInfoMetadataStoreFactory factory(host, jobToken, static_cast<uint64_t>(jobId), brannoxId, appId);
    // Asks the factory for generation 2 of the store; a null result is reported as an allocation
    // failure.
    boost::shared_ptr<CJobInfoMetadataStore> store = factory.GetInstance(2);
    if (!store) {
        g_ptrLogWriter->Write(-1, kTag, logJob, "Could not allocate memory for JobInfoMetadataStore");
        return -1;
    }
    JZPI_Base base;
    char const* home = base.getHomeDirectory();
    // A null home directory is passed as empty, and the result of Initialize is ignored, so an
    // archiver that cannot start only shows up when AddFilesToArchive fails.
    C7zip archiver(home != nullptr ? home : "", 2);
    (void)archiver.Initialize();

    ApplicationId application(brannoxId, appId);
    // Without a subclient the call fails before any file is archived.
    Subclient* subclient = NuvSubclientOf(application, brannoxId, appId, ev, kTag);
    if (subclient == nullptr) return -1;
    unsigned long blockLevel = 0;
    // Flags are set only when the block-level setting reads successfully as enabled; then a
    // nonzero metadata-backup setting picks 0x20, and anything else picks 0x40, including a failed
    // read that leaves metadata at 0.
    if (subclient->getUseBlockLevelBackup(blockLevel, nullptr) == 0 && blockLevel != 0) {
        unsigned long metadata = 0;
        (void)subclient->getEnableMetadataBackup(metadata, nullptr);
        store->setFlags(metadata != 0 ? 0x20 : 0x40);
    }
    int streams = 0;
    auto* backpack = dynamic_cast<OracleBackpack*>(application.getSubclient(nullptr));
    // Falls back to 1 stream when the subclient is not an OracleBackpack, when the read fails, or
    // when it yields zero or less; for example, a read of 0 gives 1.
    if (backpack == nullptr || backpack->getDataBackupStreams(streams, nullptr) != 0 || streams <= 0) streams = 1;

    bool stored = false;
    for (std::string const& file : files) {
        char const* key = KeyOf(file);
        // Files with no key are skipped silently and do not set stored.
        if (key == nullptr) continue;
        std::string parent, name;
        CFzError e = FXPath::SplitParentPath(file, parent, name);
        if (e.IsError()) {
            EvDebug::Debug(ev, kTag, "cannot split path [%s]:%s", file.c_str(), e.AsString().c_str());
            return -1;
        }
        // The archive sits beside its source: parent /d and name x.bmp give /d/x.bmp.7z.
        std::string const archive = parent + "/" + name + ".7z";
        // An archive left over under the same name is deleted first, and the result of the unlink
        // is ignored.
        if (FXPath::DoesPathExist(archive)) {
            EvDebug::Debug(ev, kTag, "deleting stale compressed file:%s", archive.c_str());
            (void)unlink_utf(archive.c_str());
        }
        e = archiver.AddFilesToArchive(archive, {file}, {});
        if (e.IsError()) {
            EvDebug::Error(ev, kTag, "Failed to compress file [%s] to target [%s], error:%s", file.c_str(),
                           archive.c_str(), e.AsString().c_str());
            return -1;
        }
        // On a store failure only this archive is removed; archives added for earlier files stay
        // on disk and in the store.
        e = store->addFile(key, archive);
        if (e.IsError()) {
            EvDebug::Debug(ev, kTag, "Failed to add file [%s] to RFC/indexStore:%s", archive.c_str(),
                           e.AsString().c_str());
            (void)unlink_utf(archive.c_str());
            return -1;
        }
        stored = true;
    }
    (void)store->setKeyValue(std::string(), "numberOfStreams", streams);

    char directory[1024];
    int const r = GetSubclientDir(brannoxId, appId, directory);
    if (r != 0) {
        EvDebug::Debug(ev, kTag, "Failed to get JobResultsDir, GetSubclientDir(%d,%d) returned with error %d",
                       static_cast<int>(brannoxId), static_cast<int>(appId), r);
        return -1;
    }
    std::vector<std::string> volumes;
    // A failure to read the volumes fails the whole call, even though archives may already be in
    // the store.
    if (NuvReadOraVolumes(directory, ev, kTag, &volumes) != 0) return -1;
    std::string volumeText;
    // Each volume is followed by a colon, so /a and /b give "/a:/b:" and an empty list gives "".
    for (std::string const& volume : volumes) volumeText += volume + ":";
    EvDebug::Debug(ev, kTag, "volumes:[%s]", volumeText.c_str());
    (void)store->setKeyValue(std::string(), "volumes", volumeText);

    // Without a stored archive, the flags, stream count and volumes set above are never sent, and
    // the call still returns 0.
    if (stored) {
        // The job token is kept out of this log line.
        EvDebug::Debug(ev, kTag, "Calling backupData(%s,%s,%d)", host.c_str(), "(not shown)", archFileId);
        CFzError e = store->backupData(host, jobToken, archFileId);
        if (e.IsError()) {
            EvDebug::Debug(ev, kTag, "Failed to save jobInfo data:%s", e.AsString().c_str());
            return -1;
        }
        EvDebug::Debug(ev, kTag, "optional files sent to RFC");
    }
    return 0;
}
