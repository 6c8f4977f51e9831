// Source-to-mount translation of a snap job's file entities, the image-copy
// conversion of Oracle catalogue strings, and the DB2 and log-file tests.
#include "nuvdbsnap/catalogue/db_path_translator.h"
#include "nuvdbsnap/foundation/app_types.h"
#include "nuvdbsnap/foundation/path_rules.h"

#include "mount_prefix.h"
#include "nuvdbsnap/catalogue/ora_db_info.h"
#include "nuvdbsnap/platform/base/paths.h"
#include "nuvdbsnap/platform/base/platform_info.h"
#include "nuvdbsnap/platform/snapmgr/sm_vol_snap_info.h"

#include <cerrno>
#include <string_view>
#include <unistd.h>
#include <unordered_set>

namespace {

// Rewrites each file entity's recorded path into the place the file has in a mounted snapshot, one
// volume at a time, through translateEntities. Both translateSrcPathIntoMountPath overloads call
// it with a policy object: CallbackTranslate applies a caller-supplied PathTranslator to the
// entity's bcd string, and ElementTranslate translates the file path of the matching DBElement.
// Entities are matched to volumes by archive file id, translated, and checked to lie under the
// mount path. In callback mode, missing DB2 log and lock files are removed and Oracle image-copy
// bcd strings are turned back into source form. The call fails unless every remaining entity ends
// up matched or counted, and m_translating with m_excludeDb2FsLock is shared with
// shouldSkipFileIfNotFound so the DB2 lock setting is read at most once per translation.
char const kCallbackTag[] = "CFzError DBPathTranslator::translateSrcPathIntoMountPath(SMVolSnapInfo&, PathTranslator)";
char const kListTag[] = "CFzError DBPathTranslator::translateSrcPathIntoMountPath(SMVolSnapInfo&, DBElementList&)";
// Message returned by every prefix failure, and also when the callback translator is null.
char const kPrefixError[] = "Failed to retrieve all the info from indexing";


// The translated path lies in the snapshot: it is the mount path or continues
// it with '/'. An empty mount path holds nothing.
bool UnderSnapshotMount(std::string const& translated, std::string const& mount) {
    return nuvpath::Holds(mount, translated);
}

}  // namespace

// Translate supplies operator(), which fills the entity's translated path and may set dropped, and
// prefixMissed, which runs when a path falls outside the mount. The first error returned stops the
// whole pass, and entities may be erased from m_fileEntities along the way.
template <class Translate>
CFzError DBPathTranslator::translateEntities(SMVolSnapInfo& snapInfo, bool elementList, Translate const& translate) {
    char const* const tag = elementList ? kListTag : kCallbackTag;
    // Scope guard: it sets m_translating and clears the cached DB2 lock setting for the whole
    // pass, then restores both on every return, the early error returns included, so
    // shouldSkipFileIfNotFound caches only within one translation.
    struct Translating {
        DBPathTranslator& t;
        explicit Translating(DBPathTranslator& translator) : t(translator) {
            t.m_translating = true;
            t.m_excludeDb2FsLock = -1;
        }
        ~Translating() {
            t.m_translating = false;
            t.m_excludeDb2FsLock = -1;
        }
    } translating(*this);
    // Each entity is accounted for at most once, whatever the number of volumes.
    std::unordered_set<DBFileSnapshotEntity const*> accounted;
    accounted.reserve(m_fileEntities.size());
    // Logs the volume's source and mount paths against the entity and yields the error that every
    // prefix failure returns; it leaves the entity in the list.
    auto prefixFailure = [&](SMVolumeInfo const& volume, DBFileSnapshotEntity const& entity) {
        g_ptrLogWriter->Write(0, tag, 0, "Did not find the source mount point %s in the file path %s translatedPath=%s mountPath=%s",
                              volume.getSourcePath().c_str(), entity.m_bcdString.c_str(),
                              entity.m_mountPointTranslatedPath.c_str(), volume.getMountPath().c_str());
        return FXErrorUtil::ErrorJZResult(FZ_LOC, 3, kPrefixError);
    };
    for (auto volume = snapInfo.volumeListBegin(); volume != snapInfo.volumeListEnd(); ++volume) {
        // The volume's archive file id is cut to 32 bits before widening, which is the form
        // compared with each entity's m_archiveFileId.
        uint64_t const volumeFile = static_cast<uint32_t>(volume->getArchFileId());
        // What the volume's files are translated between: its source path and
        // its mount path, or for a replica, the original source path and the
        // replica's place under the mount path.
        std::string const& mount = volume->getMountPath();
        // Either of the two low flag bits makes the volume single-name: its entities become the
        // volume's own name under the mount path and never reach the translator.
        bool const singleName = (volume->getVolumeFlags() & 0x3) != 0;
        bool const replica = !volume->getRepBasePath().empty() && !volume->getRepRelativePath().empty();
        bool replicaElsewhere = false;  // the relative path does not begin with the source path
        std::string snapMount = mount;
        std::string sourceMount = volume->getSourcePath();
        // ReplicaMount fills snapMount for a replica. When it reports false, the relative path
        // lies outside the source path and any matching entity fails below; otherwise entity paths
        // are translated from the original source path.
        if (!singleName && replica) {
            replicaElsewhere =
                !nuvcatalogue::ReplicaMount(volume->getSourcePath(), volume->getRepRelativePath(), mount, snapMount);
            if (!replicaElsewhere) sourceMount = volume->getOriginalSourcePath();
        }
        for (auto it = m_fileEntities.begin(); it != m_fileEntities.end();) {
            DBFileSnapshotEntity& entity = *it;
            // Entities of other volumes are left untouched. In callback mode, a PostgreSQL entry
            // holding the DBDIR marker, or a SAP HANA entry holding the do-not-touch marker, is
            // counted as accounted here, so it needs no volume of its own.
            if (entity.m_archiveFileId != volumeFile) {
                if (!elementList && accounted.count(&entity) == 0) {
                    char const* marker = m_appType == kAppTypePostgreSql ? "+DBDIR+"
                                         : m_appType == kAppTypeSapHana ? "DO_NOT_TOUCH_FILES_IN_THIS_DIRECTORY"
                                                            : nullptr;
                    if (marker != nullptr && entity.m_bcdString.find(marker) != std::string::npos) {
                        g_ptrLogWriter->Write(1, tag, 0,
                                              m_appType == kAppTypePostgreSql
                                                  ? "Incrementing counter for PostgreSQL if its DBDIR entry. FileSnapShotEntit [%d] Counter n [%d]"
                                                  : "Incrementing counter for DO_NOT_TOUCH_FILES Dir entry. FileSnapShotEntit [%d] Counter n [%d]",
                                              static_cast<int>(m_fileEntities.size()), static_cast<int>(accounted.size()));
                        accounted.insert(&entity);
                    }
                }
                ++it;
                continue;
            }
            if (m_verbose) {
                g_ptrLogWriter->Write(2, tag, 0, "bcd String %s", entity.m_bcdString.c_str());
                g_ptrLogWriter->Write(2, tag, 0, "SourcePath %s", volume->getSourcePath().c_str());
                g_ptrLogWriter->Write(2, tag, 0, "OrignalSourcePath %s", volume->getOriginalSourcePath().c_str());
                g_ptrLogWriter->Write(2, tag, 0, "MountPath %s", volume->getMountPath().c_str());
            }
            // Example: source '/data/vol1/' trims to '/data/vol1', whose name 'vol1' is joined to
            // the mount path.
            if (singleName) {
                // The volume's own name under the mount path; the mount path itself for "/".
                std::string const source = nuvpath::TrimTrailingSlashes(volume->getSourcePath());
                size_t const slash = source.rfind('/');
                std::string const name = slash == std::string::npos ? source : source.substr(slash + 1);
                entity.m_mountPointTranslatedPath = nuvcatalogue::JoinMount(mount, name);
            } else {
                if (replica) {
                    if (replicaElsewhere) {
                        entity.m_mountPointTranslatedPath = volume->getRepRelativePath();
                        // The relative path is stored for the log line, then the whole translation
                        // stops with the prefix error.
                        return prefixFailure(*volume, entity);
                    }
                    if (m_verbose) g_ptrLogWriter->Write(2, tag, 0, "repMountPath=%s", snapMount.c_str());
                }
                bool dropped = false;
                // The policy may set dropped to remove the entity from the list instead of keeping
                // it.
                CFzError e = translate(entity, sourceMount, snapMount, *volume, dropped);
                if (e.IsError()) return e;
                if (dropped) {
                    it = m_fileEntities.erase(it);
                    continue;
                }
                // In callback mode, a DB2 file that shouldSkipFileIfNotFound selects is removed
                // when it does not exist in the snapshot. That call takes the translated path by
                // reference and may edit it in place.
                if (!elementList && IsDb2Family(m_appType) && shouldSkipFileIfNotFound(entity.m_mountPointTranslatedPath)) {
                    if (::access(entity.m_mountPointTranslatedPath.c_str(), F_OK) != 0) {
                        // Only a file that is gone may be missing; any other failure stops.
                        if (errno != ENOENT) return prefixFailure(*volume, entity);
                        if (m_verbose)
                            g_ptrLogWriter->Write(2, tag, 0,
                                                  "m_mountPointTranslatedPath=%s is not found. Hence deleting it from the mapping",
                                                  entity.m_mountPointTranslatedPath.c_str());
                        it = m_fileEntities.erase(it);
                        continue;
                    }
                }
                if (m_verbose)
                    g_ptrLogWriter->Write(2, tag, 0, "m_mountPointTranslatedPath=%s", entity.m_mountPointTranslatedPath.c_str());
            }
            // Every kept entity, single-name ones included, must lie under the mount path.
            // prefixMissed may drop it; otherwise the translation fails.
            if (!UnderSnapshotMount(entity.m_mountPointTranslatedPath, mount)) {
                bool dropped = false;
                CFzError e = translate.prefixMissed(entity, *volume, dropped);
                if (e.IsError()) return e;
                if (dropped) {
                    it = m_fileEntities.erase(it);
                    continue;
                }
                return prefixFailure(*volume, entity);
            }
            // In callback mode, an Oracle entity's bcd string is rewritten from image-copy form to
            // source form, but only after its mount path has been settled.
            if (!elementList && IsOracle(m_appType)) {
                g_ptrLogWriter->Write(6, tag, 0, "mountPointTranslatedPath=[%s] bcdString=[%s]",
                                      entity.m_mountPointTranslatedPath.c_str(), entity.m_bcdString.c_str());
                CFzError e = convertOracleImageCopyBCDToSrcBCD(entity.m_bcdString);
                if (e.IsError()) {
                    g_ptrLogWriter->Write(-1, tag, 0, "Errors converting image copy bcd path to source bcd path:%s",
                                          e.AsString().c_str());
                    return FXErrorUtil::ErrorJZResult(FZ_LOC, 3, "Errors converting image copy bcd path to source bcd path");
                }
                g_ptrLogWriter->Write(6, tag, 0, "mountPointTranslatedPath=[%s] bcdString=[%s]",
                                      entity.m_mountPointTranslatedPath.c_str(), entity.m_bcdString.c_str());
            }
            accounted.insert(&entity);
            ++it;
        }
        // Volumes stop being scanned once every remaining entity is accounted for. Erased entities
        // shrink the count that has to be met.
        if (accounted.size() >= m_fileEntities.size()) break;
    }
    // Any entity left unmatched, for example one whose archive file id matches no volume, fails
    // the whole call, although the translated paths have already been written.
    if (accounted.size() < m_fileEntities.size()) {
        g_ptrLogWriter->Write(1, tag, 0, "Problem retrieving all the snapinfo %d %d", static_cast<int>(m_fileEntities.size()),
                              static_cast<int>(accounted.size()));
        return FXErrorUtil::ErrorJZResult(FZ_LOC, 3, "Problem retrieving all the snapinfo from SnapHandler");
    }
    return CFzError::Success();
}

namespace {

// Policy of the callback overload: the translator maps the bcd string from sourceMount to
// snapMount. It never drops an entity, so a path outside the mount ends in the prefix error.
struct CallbackTranslate {
    PathTranslator translator;
    CFzError operator()(DBFileSnapshotEntity& entity, std::string const& sourceMount, std::string const& snapMount,
                        SMVolumeInfo const&, bool&) const {
        entity.m_mountPointTranslatedPath = translator(entity.m_bcdString, sourceMount, snapMount);
        return CFzError::Success();
    }
    CFzError prefixMissed(DBFileSnapshotEntity&, SMVolumeInfo const&, bool&) const { return CFzError::Success(); }
};

// Policy of the element-list overload: the entity's bcd string selects its DBElement, whose file
// path is translated. It holds a reference to the caller's list, which must outlive the call.
struct ElementTranslate {
    DBElementList& elements;
    uint32_t appType;
    CFzError operator()(DBFileSnapshotEntity& entity, std::string const& sourceMount, std::string const& snapMount,
                        SMVolumeInfo const&, bool&) const {
        DBElement& element = elements.getDBElement(entity.m_bcdString);
        entity.m_mountPointTranslatedPath =
            DBElement::translatePath(elements.getFilePath(element), sourceMount, snapMount);
        return CFzError::Success();
    }
    // PostgreSQL: a file at or above the volume's source mount point (by whole
    // components: "/pg" is not above "/pgdata") is no file of the volume.
    CFzError prefixMissed(DBFileSnapshotEntity& entity, SMVolumeInfo const& volume, bool& dropped) const {
        if (appType != kAppTypePostgreSql) return CFzError::Success();
        std::string const filePath = elements.getFilePath(elements.getDBElement(entity.m_bcdString));
        std::string below;
        if (nuvcatalogue::UnderMount(volume.getSourcePath(), filePath, below)) {
            g_ptrLogWriter->Write(0, kListTag, 0, "File path %s, is parent of source mount point %s. Ignoring it",
                                  entity.m_bcdString.c_str(), volume.getSourcePath().c_str());
            dropped = true;
        }
        return CFzError::Success();
    }
};

}  // namespace

CFzError DBPathTranslator::translateSrcPathIntoMountPath(SMVolSnapInfo& snapInfo, PathTranslator translator) {
    // A null translator is refused with the prefix error before any entity is touched.
    if (translator == nullptr) return FXErrorUtil::ErrorJZResult(FZ_LOC, 3, kPrefixError);
    CFzError e = translateEntities(snapInfo, false, CallbackTranslate{translator});
    // Push adds this location to the error returned from translateEntities.
    if (e.IsError()) return e.Push(FZ_LOC);
    return e;
}

CFzError DBPathTranslator::translateSrcPathIntoMountPath(SMVolSnapInfo& snapInfo, DBElementList& elements) {
    // In this mode there is no Oracle conversion, no DB2 missing-file removal and no marker
    // counting; instead, PostgreSQL files at or above the source mount point are dropped.
    CFzError e = translateEntities(snapInfo, true, ElementTranslate{elements, m_appType});
    if (e.IsError()) return e.Push(FZ_LOC);
    return e;
}

// Only the leaf after the last '/' is converted, up to the first '|' that follows it. '~' stands
// for '/' in the leaf, so it is decoded before OraDBInfo converts it and encoded again afterwards.
CFzError DBPathTranslator::convertOracleImageCopyBCDToSrcBCD(std::string& bcd) {
    static char const kTag[] = "CFzError DBPathTranslator::convertOracleImageCopyBCDToSrcBCD(std::string&)";
    auto const& content = OraDBInfo::m_pImageCopyContent;
    // Without loaded image-copy content, or with content that has no fields, the string is left
    // unchanged and success is returned.
    if (!content || content->fields().empty()) return CFzError::Success();
    g_ptrLogWriter->Write(3, kTag, 0, "ImageBCD=[%s]", bcd.c_str());
    size_t const slash = bcd.rfind('/');
    if (slash == std::string::npos)
        return FXErrorUtil::ErrorWin32(FZ_LOC, 1627, "BCD string in wrong format,expected file delimiter not found:%s",
                                       bcd.c_str());
    // Example: for 'd/f~u01~img|3' the head is 'd/', the leaf 'f~u01~img' becomes 'f/u01/img', and
    // the tail is '|3'. If the converter returned '/u02/x.dbf', the result is 'd/~u02~x.dbf|3'.
    size_t const bar = bcd.find('|', slash + 1);
    std::string const head = bcd.substr(0, slash + 1);
    std::string leaf = bcd.substr(slash + 1, bar == std::string::npos ? std::string::npos : bar - slash - 1);
    std::string const tail = bar == std::string::npos ? std::string() : bcd.substr(bar);
    leaf = nuvcatalogue::ReplaceChar(leaf, '~', '/');
    std::string converted = OraDBInfo::convertImageCopyPathToDBFilePath(leaf);
    bcd = head + nuvcatalogue::ReplaceChar(converted, '/', '~') + tail;
    g_ptrLogWriter->Write(3, kTag, 0, "Converted to source BCD=[%s]", bcd.c_str());
    return CFzError::Success();
}

// True only for DB2-family types, and only for a log file whose name starts with 'S' and ends in
// '.LOG', or a '.db2FSLock' file when the exclude setting is on. The caller's path loses its
// trailing delimiter in place.
bool DBPathTranslator::shouldSkipFileIfNotFound(std::string& path) {
    if (!IsDb2Family(m_appType)) return false;
    (void)FXPath::RemoveTrailingDelimiter(path);
    // The name after the last '/', looked at where the path holds it.
    std::string_view base(path);
    if (size_t const slash = base.rfind('/'); slash != std::string_view::npos) base.remove_prefix(slash + 1);
    auto endsWith = [&](std::string_view suffix) {
        return base.size() >= suffix.size() && base.compare(base.size() - suffix.size(), suffix.size(), suffix) == 0;
    };
    // Example: 'S0000123.LOG' matches. The comparisons are case-sensitive, so 's0000123.log' does
    // not.
    if (!base.empty() && base[0] == 'S' && endsWith(".LOG")) return true;
    if (!endsWith(".db2FSLock")) return false;
    // The setting is read once per translation (and at every call outside one).
    if (m_excludeDb2FsLock < 0) {
        bool exclude = true;
        JZPlatformInfo settings;
        (void)settings.getBoolean("Nuvantry", "nDb2SnapExcludeFSLock", &exclude);
        if (!m_translating) return exclude;
        m_excludeDb2FsLock = exclude ? 1 : 0;
    }
    return m_excludeDb2FsLock == 1;
}

// Linear scan of m_archFileList: true when a row has this archive file id and file type 4.
bool DBPathTranslator::checkIfLogEntity(unsigned long archiveFileId) {
    for (auto const& row : m_archFileList)
        if (static_cast<unsigned long>(row.archFileId) == archiveFileId && row.archFileType == 4) return true;
    return false;
}
