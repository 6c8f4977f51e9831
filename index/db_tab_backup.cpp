// DbTabRestoreUtils at backup: the table-level records, their feed and their
// directory-change file.
#include "nuvdbsnap/index/db_tab_restore_utils.h"

#include "db_tab_graph.h"

#include "nuvdbsnap/index/idx_util.h"
#include "nuvdbsnap/platform/appmgr/client.h"
#include "nuvdbsnap/platform/base/files.h"
#include "nuvdbsnap/platform/base/strings.h"
#include "nuvdbsnap/platform/base/log.h"
#include "nuvdbsnap/platform/base/platform_info.h"
#include "nuvdbsnap/platform/msg/messages.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <map>
#include <set>

namespace {

// createMetadataIndex builds this length into its code, as the offset 11 and in skip = root size +
// 12, so changing this text means changing those numbers too.
char const kTblView[] = "/+tblview+/";          // 11 characters
char const kTblSpaceDep[] = "/+TblSpaceDep+/";  // 15 characters
// Passed with every field set on a dependency record; kDepListTag goes with the two list fields of
// the per-table list.
constexpr unsigned long kDepTableTag = 0x653F07BA;
constexpr unsigned long kDepListTag = 0x65ADF078;

bool StartsWith(std::string const& s, char const* prefix) { return s.compare(0, strlen(prefix), prefix) == 0; }

// database "/" schema "/" table: false when the text lacks a separator.
bool SplitTable(std::string const& text, std::string* database, std::string* schema, std::string* table) {
    // The first and last slash split the text, so any middle slashes stay in the schema. "a/b/c/d"
    // gives database "a", schema "b/c" and table "d", while "a/b" has only one slash and returns
    // false.
    size_t first = text.find('/');
    size_t last = text.rfind('/');
    if (first == std::string::npos || first == last) return false;
    *database = text.substr(0, first);
    *schema = text.substr(first + 1, last - first - 1);
    *table = text.substr(last + 1);
    return true;
}

// The (field, second argument) pairs 1/1, 2/5 and 3/9 must match those read back in SameTable, or
// duplicate detection stops matching.
IdxMetadata::DatabaseDepTable DepTable(std::string const& database, std::string const& schema,
                                       std::string const& table) {
    IdxMetadata::DatabaseDepTable m;
    m.setstring(1, 1, schema, kDepTableTag, 0x0036EBCB);
    m.setstring(2, 5, table, kDepTableTag, 0x00769379);
    m.setstring(3, 9, database, kDepTableTag, 0x00A9117B);
    return m;
}

bool SameTable(CNMessageBase const& m, std::string const& database, std::string const& schema,
               std::string const& table) {
    return m.getstring(1, 1) == schema && m.getstring(2, 5) == table && m.getstring(3, 9) == database;
}

}  // namespace

// m_event is the handle given to every log call and to the comm and index helpers below.
DbTabRestoreUtils::DbTabRestoreUtils() : m_event(new EvEvent), m_graph(new DbTabGraph) {}

DbTabRestoreUtils::~DbTabRestoreUtils() { delete m_event; }

// Must run before the other methods: createMetadataIndex reads m_viewRootName, sendMetadataIndex
// reads the ids, and CreateAndSendDirChangeFile reads m_jobId and m_writeOnly.
void DbTabRestoreUtils::Init(DbTabUtilsInitOptions const& o) {
    m_jobId = o.jobId;
    m_clientId = o.clientId;
    m_appType = o.appType;
    m_instanceId = o.instanceId;
    m_appId = o.appId;
    m_viewRootName = o.viewRootName;
    m_brannoxId = o.brannoxId;
    m_writeOnly = o.writeOnly;
}

CFzError DbTabRestoreUtils::createMetadataIndex(std::vector<std::string> const& entries, QueryType type,
                                                std::vector<browseablePath_t>& records) {
    char const tag[] = "DbTabRestoreUtils::createMetadataIndex";
    EvDebug::Debug(m_event, tag, "Enter ");
    // The skip is 11 for the view prefix, plus the root, plus one for the slash after it. With
    // root "R", the entry "/+tblview+/R/d1/s1/t1/x" gives skip 13, and the text from 13 on is
    // "d1/s1/t1/x".
    size_t const skip = m_viewRootName.size() + 12;   // "/+tblview+/" root "/"
    // The root must sit right after the 11-character prefix and be followed by '/'. With root "R",
    // "/+tblview+/RX/..." fails because position 12 holds 'X'. The prefix itself is not checked
    // here, since callers test StartsWith first.
    auto hasRoot = [&](std::string const& entry) {
        return entry.size() >= skip && entry.compare(11, m_viewRootName.size(), m_viewRootName) == 0 &&
               entry[skip - 1] == '/';
    };

    // Table and tablespace queries share one pass. A view entry yields a record whose osPath is
    // the text after the root. A tablespace-dependency entry keeps its whole text as phonyPath and
    // leaves osPath empty. Entries ending in '/' are skipped, and `seen` drops repeats across both
    // kinds for this call only.
    if (type == QUERY_TABLES || type == QUERY_TABLESPACES) {
        std::set<std::string> seen;
        for (std::string const& entry : entries) {
            if (entry.empty()) continue;
            EvDebug::Debug(m_event, tag, "inTableInfoIt->c_str()  [%s] ", entry.c_str());
            if (entry.back() == '/') continue;
            if (StartsWith(entry, kTblView)) {
                if (!hasRoot(entry)) {
                    EvDebug::Debug(m_event, tag, "entry [%s] does not lie under the view root [%s]; skipped",
                                   entry.c_str(), m_viewRootName.c_str());
                    continue;
                }
                browseablePath_t item;
                item.osPath = entry.substr(skip);
                EvDebug::Debug(m_event, tag, "item.osPath  [%s] ", item.osPath.c_str());
                // An entry of exactly prefix, root and slash leaves an empty osPath and is
                // dropped. For a repeated path, only the first occurrence is kept.
                if (item.osPath.empty() || !seen.insert(item.osPath).second) continue;
                item.phonyPath = entry;
                item.afile = ArchiveFileId_t{2, 0, 1};
                records.push_back(std::move(item));
            } else if (StartsWith(entry, kTblSpaceDep)) {
                EvDebug::Debug(m_event, tag, "item.osPath  [%s] ", entry.c_str());
                if (!seen.insert(entry).second) continue;
                browseablePath_t item;
                item.phonyPath = entry;
                item.afile = ArchiveFileId_t{2, 0, 1};
                records.push_back(std::move(item));
            }
        }
        // Records that were already in the vector when it was passed in count here, so the error
        // arises only when the vector is still empty after the pass.
        if (records.empty()) {
            char const text[] =
                "Make sure that database contains user defined tables or unselect Enable Table Browse from "
                "subclient and resubmit the job.";
            EvDebug::Error(m_event, tag, "%s", text);
            return FXErrorUtil::ErrorErrNo(FZ_LOC, -1, "%s", text);
        }
        return CFzError::Success();
    }

    // Any type other than tables, tablespaces or dependencies is an error.
    if (type != QUERY_DEPENDENCIES) {
        EvDebug::Error(m_event, tag, "Unknown subindex type[%d] for Table Index ", static_cast<int>(type));
        return FXErrorUtil::ErrorErrNo(FZ_LOC, -1, "Unknown subindex type[%d] for Table Index ",
                                       static_cast<int>(type));
    }

    typedef std::vector<IdxMetadata::DatabaseDepTable> DepList;
    std::map<std::string, DepList> dependsOn;
    std::map<std::string, DepList> referencedBy;
    for (std::string const& entry : entries) {
        if (!StartsWith(entry, kTblView)) continue;
        EvDebug::Debug(m_event, tag, "TblIndex Entry %s ", entry.c_str());
        // Entries read "/+tblview+/R/child:parent", split at the last colon.
        // "/+tblview+/R/d1/s1/t1:d2/s2/t2" adds d2/s2/t2 to dependsOn["d1/s1/t1"] and d1/s1/t1 to
        // referencedBy["d2/s2/t2"].
        size_t colon = entry.rfind(':');
        // colon < skip puts the colon inside the root. A colon right at skip leaves an empty
        // child, which SplitTable then rejects.
        if (!hasRoot(entry) || colon == std::string::npos || colon < skip) {
            EvDebug::Debug(m_event, tag, "dependency entry [%s] has no child:parent pair; skipped", entry.c_str());
            continue;
        }
        std::string child = entry.substr(skip, colon - skip);
        std::string parent = entry.substr(colon + 1);
        if (child == parent) continue;
        EvDebug::Debug(m_event, tag, "Child Table : %s", child.c_str());
        EvDebug::Debug(m_event, tag, "Parent Table : %s", parent.c_str());
        std::string pd, ps, pt, cd, cs, ct;
        if (!SplitTable(parent, &pd, &ps, &pt) || !SplitTable(child, &cd, &cs, &ct)) {
            EvDebug::Debug(m_event, tag, "dependency entry [%s] does not name two tables; skipped", entry.c_str());
            continue;
        }
        // Duplicates are checked on the dependsOn side only. Because referencedBy is appended in
        // the same step, a repeated pair adds to neither map, so the two stay in step.
        DepList& deps = dependsOn[child];
        bool duplicate = false;
        for (CNMessageBase const& m : deps)
            if (SameTable(m, pd, ps, pt)) duplicate = true;
        if (duplicate) {
            EvDebug::Debug(m_event, tag, "Skipping duplicate entry  %s ", parent.c_str());
            continue;
        }
        deps.push_back(DepTable(pd, ps, pt));
        referencedBy[parent].push_back(DepTable(cd, cs, ct));
        EvDebug::Debug(m_event, tag, "added entry for parent  %s ", parent.c_str());
    }

    // This phase works on leaf records already in `records`, such as those from the tables pass.
    // With none present, the maps are built and nothing is added.
    IdxMetadata::ListDatabaseDepTable list;
    std::vector<browseablePath_t> made;
    DepList const none;
    for (browseablePath_t& record : records) {
        if (record.isDir != 0 || StartsWith(record.phonyPath, kTblSpaceDep)) continue;
        // A leaf's osPath names the table plus one more component. "d1/s1/t1/x" is cut to
        // "d1/s1/t1", the key used in both maps, and its phonyPath loses its last component to
        // become the directory path.
        size_t cut = record.osPath.rfind('/');
        size_t phonyCut = record.phonyPath.rfind('/');
        if (cut == std::string::npos || phonyCut == std::string::npos) {
            EvDebug::Debug(m_event, tag, "leaf [%s] names no table; skipped", record.phonyPath.c_str());
            continue;
        }
        record.osPath.resize(cut);
        auto d = dependsOn.find(record.osPath);
        auto r = referencedBy.find(record.osPath);
        // Both fields are set on each pass, so nothing carries over between tables. A table with
        // no edges gets two empty lists and still gets a directory record.
        list.setlistobject(1, 1, d != dependsOn.end() ? d->second : none, kDepListTag, 0x00282754);
        list.setlistobject(2, 2, r != referencedBy.end() ? r->second : none, kDepListTag, 0x00E7E8D8);
        browseablePath_t dir;
        dir.phonyPath = record.phonyPath.substr(0, phonyCut);
        dir.isDir = 1;
        // The serialised lists become the directory record's osPath, and a nonzero return is a
        // failure. An early return here leaves the osPaths already trimmed.
        if (list.serialize(dir.osPath, false) != 0) {
            EvDebug::Error(m_event, tag, "cannot serialise the dependencies of [%s]", record.osPath.c_str());
            return FXErrorUtil::ErrorErrNo(FZ_LOC, -1, "cannot serialise the dependencies of [%s]",
                                           record.osPath.c_str());
        }
        dir.afile = ArchiveFileId_t{2, 0, 1};
        EvDebug::Debug(m_event, tag, "added entry for phonyFile  [%s] [%s] ", dir.phonyPath.c_str(),
                       record.osPath.c_str());
        // New records are collected apart and appended after the loop, because pushing into
        // `records` while iterating over it would invalidate the range-for.
        made.push_back(std::move(dir));
    }
    // Every incoming record loses its osPath, so after this call only the added directory records
    // carry data in osPath.
    for (browseablePath_t& record : records) record.osPath.clear();
    records.insert(records.end(), made.begin(), made.end());
    return CFzError::Success();
}

// The header is a directory record with archive id {0,0,1}, appended after whatever the vector
// already holds.
void DbTabRestoreUtils::addIndexHeaders(std::vector<browseablePath_t>& records, std::string const& header) {
    browseablePath_t item;
    item.phonyPath = header;
    item.isDir = 1;
    item.afile = ArchiveFileId_t{0, 0, 1};
    records.push_back(std::move(item));
}

// Above debug level 6, each record's phonyPath and osPath are first dumped to TableListIndex.out.
// Failures there are only logged. The records are then sent through IdxUtil under the client's
// mangled hostname.
CFzError DbTabRestoreUtils::sendMetadataIndex(std::vector<browseablePath_t>& records, SendMetaDataParams& params) {
    char const tag[] = "DbTabRestoreUtils::sendMetadataIndex";
    bool const verbose = EvDebug::getDebugLevel() > 6;
    if (verbose) {
        JZPI_CommClient comm(m_event);
        char const* root = comm.getJobResultsDirectory(JZPI_Focus::getFocusClientName(true));
        // With a root, the path is root/JZ_JobResults/<brannoxId>/0/<jobId>. Without one, results
        // is empty and the prepared ENOENT error keeps the file from being opened.
        std::string const results = root != nullptr && *root != '\0'
                                        ? FXString::Format("%s/JZ_JobResults/%d/0/%lld", root, static_cast<int>(m_brannoxId),
                                                           static_cast<long long>(m_jobId))
                                        : std::string();
        std::string const path = results + "/TableListIndex.out";
        CFzFile file;
        CFzError e = results.empty() ? FXErrorUtil::ErrorErrNo(FZ_LOC, ENOENT, "No job-results root")
                                     : file.Open(path, O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (e.IsError()) {
            EvDebug::Debug(m_event, tag, "failed to create TableListIndex.out file at %s ", path.c_str());
        } else {
            for (browseablePath_t const& r : records) {
                std::string line = "\nTable : " + r.phonyPath + " \n Dependency : " + r.osPath;
                // A write error ends the dump without being reported.
                if (file.Write(line.data(), static_cast<uint32_t>(line.size()), nullptr).IsError()) break;
            }
            (void)file.Close();
        }
    }
    std::string mangled;
    JZClient client(static_cast<unsigned long>(m_clientId));
    // If the lookup fails, the name is cleared, and IdxUtil receives an empty string.
    if (client.getNetworkHostnameMangled(mangled, nullptr) != 0) mangled.clear();
    EvDebug::Debug(m_event, tag, "mangled client name %s", mangled.c_str());
    // Gives IdxUtil a NUL-terminated buffer that lives until the method returns.
    std::vector<char> name(mangled.begin(), mangled.end());
    name.push_back('\0');

    IdxUtil idx(m_event, verbose, params.jobCtrl, name.data());
    idx.InitEncodeType(static_cast<int>(kIdxMetaTableLevel));
    EvDebug::Debug(m_event, tag, "Before calling m_idxUtil.addBrowseAblePath for extended metadata indexing");
    unsigned const brannoxId = static_cast<unsigned>(m_brannoxId);
    unsigned const appId = m_appId;
    unsigned const appType = static_cast<unsigned>(m_appType);
    JZJobID jobId = m_jobId;
    // Only a negative return counts as failure.
    if (idx.addBrowseAblePath(records, params.level, params.host.c_str(), brannoxId, appId, appType, jobId, m_event,
                              verbose, params.flags, params.jobToken.c_str()) < 0) {
        CFzError e = FXErrorUtil::ErrorErrNo(FZ_LOC, -1, "addBrowseAblePath Failed to semd metadata index.");
        EvDebug::Error(m_event, tag, "addBrowseAblePath Failed to send metadata index. Error: %s ",
                       e.AsString().c_str());
        return e;
    }
    return CFzError::Success();
}

void DbTabRestoreUtils::GetDirchangeFileName(std::string& name) {
    char const tag[] = "DbTabRestoreUtils::GetDirchangeFileName";
    JZPI_Base base;
    char const* temp = base.getDrevoxTempDirectory();
    // The temp directory text is read up to 1024 characters. When it is missing or empty, `name`
    // is left as it was.
    std::string dir = temp ? std::string(temp, strnlen(temp, 1024)) : std::string();
    if (dir.empty()) {
        EvDebug::Error(m_event, tag, "getDrevoxTempDirectory() failed");
        return;
    }
    // A temp directory "T" and job 42 give "T/DbTabInfo_42_.idx".
    name = dir + "/DbTabInfo_" + std::to_string(m_jobId) + "_.idx";
    EvDebug::Debug(m_event, tag, "Index file name is %s", name.c_str());
}

CFzError DbTabRestoreUtils::CreateAndSendDirChangeFile(std::vector<browseablePath_t>& records,
                                                       CreateAndSendDirChangeParams& params) {
    char const tag[] = "DbTabRestoreUtils::CreateAndSendDirChangeFile";
    EvDebug::DebugLvl(m_event, 6, tag, "Enter");
    // A caller-supplied file name overrides the generated one.
    if (params.fileName.empty())
        GetDirchangeFileName(m_dirChangeFile);
    else
        m_dirChangeFile = params.fileName;
    if (m_dirChangeFile.empty()) {
        EvDebug::Error(m_event, tag, "GetDirchangeFileName failed");
        return FXErrorUtil::ErrorErrNo(FZ_LOC, -1, "GetDirchangeFileName failed");
    }

    // A fresh file: whatever lies at the name (a link included) is removed first,
    // and the open refuses to follow or reuse anything put there meanwhile.
    if (unlink_utf(m_dirChangeFile.c_str()) != 0 && errno != ENOENT) {
        // errno is saved before logging, which may change it.
        int err = errno;
        EvDebug::Error(m_event, tag, "failed to create SendDirChangeFile [%s] errno [%d] ", m_dirChangeFile.c_str(),
                       err);
        return FXErrorUtil::ErrorErrNo(FZ_LOC, -1, "failed to create SendDirChangeFile [%s] errno [%d]",
                                       m_dirChangeFile.c_str(), err);
    }
    CFzFile file;
    // Clearing errno means a failed Open that sets no errno reports 0 rather than a stale code.
    errno = 0;
    CFzError e = file.Open(m_dirChangeFile, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, 0600);
    if (e.IsError()) {
        int err = errno;
        EvDebug::Error(m_event, tag, "failed to create SendDirChangeFile [%s] errno [%d] ", m_dirChangeFile.c_str(),
                       err);
        return FXErrorUtil::ErrorErrNo(FZ_LOC, -1, "failed to create SendDirChangeFile [%s] errno [%d]",
                                       m_dirChangeFile.c_str(), err);
    }
    std::string previous;
    bool first = true;
    // A write that reports success but writes fewer bytes than asked is turned into an error.
    auto write = [&](std::string const& text) {
        uint32_t written = 0;
        CFzError w = file.Write(text.data(), static_cast<uint32_t>(text.size()), &written);
        if (!w.IsError() && written != text.size())
            w = FXErrorUtil::ErrorErrNo(FZ_LOC, -1, "short write: %u of %zu bytes", written, text.size());
        return w;
    };
    // Consecutive leaves with the same parent share one header line. Records "a/x", "a/y", "b/z"
    // write "a\n\tx\n\ty\nb\n\tz". A parent that recurs after a different one gets a second
    // header, and a path without a slash is used whole as both parent and leaf.
    for (browseablePath_t const& r : records) {
        if (r.isDir != 0) continue;
        size_t slash = r.phonyPath.rfind('/');
        std::string parent = slash == std::string::npos ? r.phonyPath : r.phonyPath.substr(0, slash);
        std::string leaf = slash == std::string::npos ? r.phonyPath : r.phonyPath.substr(slash + 1);
        if (parent != previous) {
            e = write(first ? parent : "\n" + parent);
            if (e.IsError()) break;
            first = false;
            previous = parent;
            EvDebug::Error(m_event, tag, "FUN1 [%s] [%s]", parent.c_str(), leaf.c_str());
        }
        e = write("\n\t" + leaf);
        if (e.IsError()) break;
        EvDebug::Error(m_event, tag, "FUN2 [%s] [%s]", parent.c_str(), leaf.c_str());
    }
    // Close runs even after a write error. The first write error is kept, and the close error is
    // used only if the writes succeeded.
    CFzError closed = file.Close();
    if (!e.IsError()) e = closed;
    if (e.IsError()) {
        EvDebug::Error(m_event, tag, "failed to write SendDirChangeFile [%s]: %s", m_dirChangeFile.c_str(),
                       e.AsString().c_str());
        return FXErrorUtil::ErrorErrNo(FZ_LOC, -1, "failed to write SendDirChangeFile [%s]", m_dirChangeFile.c_str());
    }
    // In write-only mode the file stays on disk and m_dirChangeFile keeps its name.
    if (m_writeOnly) return CFzError::Success();

    // '/' is passed as the separator, the same one used above to split parent from leaf.
    int r = sendDirChange(params.brannoxId, params.appId, params.level, params.jobToken.c_str(),
                          params.dataMover.c_str(), m_dirChangeFile.c_str(), '/', false, false, true,
                          params.level == 1, params.quitHook, false, 240, 0, nullptr, nullptr, params.jobId, false);
    if (r < 0) {
        // Any negative result is an error; those below -1 are tagged "(fail job)" in the message.
        char const* failJob = r < -1 ? " (fail job)" : "";
        EvDebug::Error(m_event, tag, "Error During sendDirChange [%s] retInt=[%d]", failJob, r);
        return FXErrorUtil::ErrorErrNo(FZ_LOC, -1, "Error During sendDirChange [%s] retInt=[%d]", failJob, r);
    }
    // Above debug level 6 the file is kept for inspection. Otherwise it is removed, and an unlink
    // failure is ignored here.
    if (EvDebug::getDebugLevel() <= 6) (void)UnlinkDirchangeFile();
    return CFzError::Success();
}

CFzError DbTabRestoreUtils::UnlinkDirchangeFile() {
    // With no name recorded, there is nothing to remove and the call succeeds.
    if (m_dirChangeFile.empty()) return CFzError::Success();
    CFzError result;
    int rc = unlink_utf(m_dirChangeFile.c_str());
    if (rc != 0) {
        int err = errno;
        EvDebug::Error(m_event, "DbTabRestoreUtils::UnlinkDirchangeFile", "failed to unlink [%s] errno [%d] retInt [%d] ",
                       m_dirChangeFile.c_str(), err, rc);
        result = FXErrorUtil::ErrorErrNo(FZ_LOC, -1, "failed to unlink [%s] errno [%d] retInt [%d]",
                                         m_dirChangeFile.c_str(), err, rc);
    }
    // The name is cleared even when unlink fails, so a later call does not try the same path
    // again.
    m_dirChangeFile.clear();
    return result;
}
