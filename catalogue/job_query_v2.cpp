// The job file query over the second-generation index: a browse of the snap
// job's index in up to two passes (view prefixes, then data paths), each item
// of the answers classified by engine into file entities, browsable paths and
// Sybase entries.
#include "nuvdbsnap/catalogue/db_path_translator.h"
#include "nuvdbsnap/foundation/app_types.h"

#include "translator_internal.h"
#include "nuvdbsnap/index/idx_util.h"
#include "nuvdbsnap/platform/appmgr/client.h"
#include "nuvdbsnap/platform/archive/armgr_client.h"
#include "nuvdbsnap/platform/base/files.h"
#include "nuvdbsnap/platform/base/named_mutex.h"
#include "nuvdbsnap/platform/base/strings.h"
#include "nuvdbsnap/platform/base/symlink.h"
#include "nuvdbsnap/platform/msg/index_clients.h"

#include <deque>
#include <string_view>
#include <vector>

namespace {

// Tag for the second-generation query's log lines.
char const kTag[] = "int DBPathTranslator::getArchiveFileIdsFromIndexV2ForAJob(bool&)";
// Tag used only by populateMetaDataList.
char const kMetaTag[] =
    "int DBPathTranslator::populateMetaDataList(std::vector<databrowse::BrowseData>::iterator, "
    "std::list<_IndexMetaDataInfo>&)";

// False when text is shorter than prefix; true for an empty prefix.
bool StartsWith(std::string const& text, std::string const& prefix) { return text.compare(0, prefix.size(), prefix) == 0; }

// The paths a query has seen, in the order seen (the texts stay where their
// owner keeps them), and an open-addressed table of their hashes and places
// in that order (8 bytes a slot), kept at most half full.
class PathsSeen {
public:
    // Makes room for `more` paths beyond those held.
    void reserve(size_t more) {
        // makeRoom keeps the table at least twice the number of paths, so find always meets a free
        // slot and its probe loop ends.
        m_paths.reserve(m_paths.size() + more);
        makeRoom(m_paths.size() + more);
    }
    // True when the path was not held (it is held now).
    bool insert(std::string_view path) {
        // Room is made before find, because grow replaces m_slots and would invalidate the Slot
        // reference find returns.
        makeRoom(m_paths.size() + 1);
        uint32_t const hash = Hash(path);
        Slot& slot = find(hash, path);
        // A nonzero place means the path is already held.
        if (slot.place != 0) return false;
        m_paths.push_back(path);
        // The place is stored as position plus one, so the first path gets place 1 and zero can
        // mark a free slot.
        slot = {static_cast<uint32_t>(m_paths.size()), hash};
        return true;
    }
    size_t size() const { return m_paths.size(); }
    // The texts of the paths held from position `from` on become copies kept in `keep`.
    void keepFrom(size_t from, std::deque<std::string>& keep) {
        // Each view is pointed at a new copy in keep. deque::emplace_back does not move existing
        // elements, so earlier views stay valid.
        for (size_t i = from; i < m_paths.size(); ++i) m_paths[i] = keep.emplace_back(m_paths[i]);
    }

private:
    struct Slot {
        uint32_t place = 0;   // the path's position in m_paths + 1; 0: a free slot
        uint32_t hash = 0;
    };
    // Folds the hash to 32 bits by XOR-ing its upper half into its lower half.
    static uint32_t Hash(std::string_view path) {
        size_t const h = std::hash<std::string_view>()(path);
        return static_cast<uint32_t>(h ^ (h >> 32));
    }
    // Sizes are powers of two, starting at 16 and doubling until they reach twice the paths. For 9
    // paths, 16 < 18 gives 32. The table never shrinks.
    void makeRoom(size_t paths) {
        size_t want = m_slots.empty() ? 16 : m_slots.size();
        while (want < 2 * paths) want *= 2;
        if (want > m_slots.size()) grow(want);
    }
    // The slot holding the path, else the free slot where it goes. A query
    // holds far fewer than 4 billion paths.
    Slot& find(uint32_t hash, std::string_view path) {
        // The mask relies on the power-of-two size. Probing is linear and wraps around the table.
        size_t const mask = m_slots.size() - 1;
        for (size_t i = hash & mask;; i = (i + 1) & mask) {
            Slot& slot = m_slots[i];
            // The stored hash is compared before the text, so most non-matching slots skip the
            // string compare.
            if (slot.place == 0 || (slot.hash == hash && m_paths[slot.place - 1] == path)) return slot;
        }
    }
    // Entries are reinserted by their stored hash alone. Held paths are distinct, so no text
    // compare is needed.
    void grow(size_t size) {
        std::vector<Slot> old(size);
        old.swap(m_slots);
        size_t const mask = m_slots.size() - 1;
        for (Slot const& slot : old) {
            if (slot.place == 0) continue;
            size_t i = slot.hash & mask;
            while (m_slots[i].place != 0) i = (i + 1) & mask;
            m_slots[i] = slot;
        }
    }

    // Views into strings owned by the current browse answer or by the caller's keep deque, never
    // by this class.
    std::vector<std::string_view> m_paths;
    std::vector<Slot> m_slots;
};

}  // namespace

struct DBPathTranslator::BrowseQuery {
    // Shared by StringSplit during classification and by processSybaseDevicePaths afterwards.
    EvEvent event;
    std::vector<std::string> viewPrefixes;
    // Passes run in key order: 0, then 1. Paths appended to pass 1 while pass 0 is classified are
    // browsed in pass 1.
    std::map<int, std::vector<std::string>> passes;   // pass number -> browse paths
    std::vector<std::string> dbViews;                 // Sybase database-view entries
    std::map<std::string, std::string> devices;       // Sybase device name -> index path
    // One request is reused across passes; only its browse paths and, for PostgreSQL pass 1, one
    // flag change between them.
    databrowse::BrowseRequest request;

    // An item is classified once per query. The paths of the answer being
    // classified are looked up where the answer holds them; before the next
    // browse replaces the answer, they are kept as copies.
    PathsSeen classified;
    size_t ofThisAnswer = 0;   // the place of the first path of the answer being classified
    std::deque<std::string> ofEarlierAnswers;
    // Room for the paths of an answer's `more` items.
    void expect(size_t more) { classified.reserve(more); }
    bool firstClassification(std::string const& path) { return classified.insert(path); }
    // Must run before each Browse, because the new answer replaces the strings the current views
    // point into.
    void keepClassifiedPaths() {
        classified.keepFrom(ofThisAnswer, ofEarlierAnswers);
        ofThisAnswer = classified.size();
    }
};

// Sets v1Cycle only when the index turns out to be first-generation, so the caller can fall back.
int DBPathTranslator::getArchiveFileIdsFromIndexV2ForAJob(bool& v1Cycle) {
    std::vector<browseablePath_t>& pathList = nuvcatalogue::PathList();
    // Cleared so this query's browsable paths do not mix with an earlier run's.
    pathList.clear();
    BrowseQuery query;
    std::string const clientName = EvDebug::getClientName();

    std::vector<std::string> dataPaths;
    int32_t& metaDataType = nuvcatalogue::MetaDataType();
    uint64_t clientId = 0, instanceId = 0;
    switch (m_appType) {
    case 125: query.viewPrefixes = {"/TblView/", "/+DBDIR+/"}; metaDataType = 0x2693795B; break;
    case 104: query.viewPrefixes = {"/+NOBROWSE+/"}; dataPaths = {"/*/"}; metaDataType = 0x2DF08A7C; break;
    case 22:
    case 80: {
        std::string name;
        if (!nuvcatalogue::OracleInstanceName(m_brannoxId, m_appId, &name)) {
            g_ptrLogWriter->Write(0, kTag, 0, "Failed to lookup Oracle instance for [%u:%u]", m_brannoxId, m_appId);
            return -1;
        }
        query.viewPrefixes = {"/TblView/" + name + "/", "/+TblSpaceDep+/" + name + "/"};
        dataPaths = {"/" + name + "/"};
        metaDataType = 0x2693795B;
        // An Oracle instance lookup or image-copy query failure returns -1 before the lock is
        // taken.
        CFzError e = queryOracleImageCopyContent();
        if (e.IsError()) {
            g_ptrLogWriter->Write(-1, kTag, 0,
                                  "Failed to query Image copy tag/content from Index, cannot complete backup copy:[%s]",
                                  e.AsString().c_str());
            return -1;
        }
        break;
    }
    case 61:
        query.viewPrefixes = {"/+BROWSE+/", "/+COPYFILE2DIR+/", "/+ConfigFileInMetaData+/"};
        dataPaths = {"/*/"};
        metaDataType = 0x4B0A9800;
        break;
    case 5:
        query.viewPrefixes = {"/~JZ_SYB_DB_VIEW~/"};
        dataPaths = {"/*/"};
        metaDataType = 0x2693795B;
        nuvcatalogue::SybaseIds(m_brannoxId, m_appId, &clientId, &instanceId, kTag);
        break;
    default:
        dataPaths = {"/*/"};
        // An unknown engine still browses every data path and the symlinks.
        g_ptrLogWriter->Write(0, kTag, 0, "no appType passed");
        break;
    }
    // The symlink prefixes are always added, so pass 1 is never empty at the start.
    dataPaths.push_back("/+SYMLINK2FILE+/");
    dataPaths.push_back("/+SYMLINK2DIR+/");

    // The snap job's archive files give the browse's time window: from the
    // oldest archive file to the newest snapshot archive file (full width).
    std::string sarnelHost;
    int rc = nuvcatalogue::SnapJobArchiveFiles(m_brannoxId, m_jobId, m_archFileList, &sarnelHost, kTag);
    if (rc != 0) return rc;
    // Both bounds stay zero when the job has no archive files.
    int64_t fromTime = 0, toTime = 0;
    if (m_archFileList.empty()) {
        g_ptrLogWriter->Write(-1, kTag, 0, "Unable to get the timestamp of BCD Snap Index Archive file defaulting to 0");
    } else {
        // Called for its sort; the returned time is not used.
        nuvcatalogue::SnapArchiveTime(m_archFileList, kTag);   // sorts newest first
        for (auto const& row : m_archFileList)
            g_ptrLogWriter->Write(1, kTag, 0, "afileId:%lu cTime:%lu", static_cast<unsigned long>(row.archFileId),
                                  static_cast<unsigned long>(row.createTime));
        // With create times sorted newest first, say 300 (snap), 200, 100: toTime is 300 and
        // fromTime is 100. With no snapshot archive, toTime is 0.
        auto snap = std::find_if(m_archFileList.begin(), m_archFileList.end(), nuvcatalogue::firstSnapArchFile);
        toTime = snap == m_archFileList.end() ? 0 : snap->createTime;
        fromTime = m_archFileList.back().createTime;
    }
    g_ptrLogWriter->Write(1, kTag, 0, "Job Id %llu, appId %u", static_cast<unsigned long long>(m_jobId), m_appId);

    JzNamedMutex lock(nuvcatalogue::IndexQueryLockName(m_brannoxId, m_jobId));
    bool const locked = lock.lock(60000) != 0;
    if (!locked) g_ptrLogWriter->Write(0, kTag, 0, "Failed to acquire lock in 60 seconds");

    databrowse::BrowseRequest& req = query.request;
    JzEntities::GenericEntity entity;
    entity.setint64(5, 11, static_cast<int64_t>(m_appId));
    entity.setint64(1, 1, static_cast<int64_t>(m_brannoxId));
    entity.setint64(14, 38, static_cast<int64_t>(m_appType));
    // The snap job itself: its time window alone does not tell it from a job
    // of the same application that started in the same second.
    entity.setint64(9, 9, m_jobId);
    req.setObjectAccessor(3, 3, entity);
    databrowse::BrowseMode mode;
    mode.setint64(1, 1, 2);
    req.setObjectAccessor(8, 8, mode);
    req.setint64(1, 1, 1);
    g_ptrLogWriter->Write(0, kTag, 0, "fromTime = %lld , toTime = %lld", static_cast<long long>(fromTime),
                          static_cast<long long>(toTime));
    databrowse::BrowseTimeRange range;
    range.setint64(1, 1, toTime);
    range.setint64(2, 2, fromTime);
    req.setObjectAccessor(6, 6, range);
    std::vector<databrowse::Query> queries(1);
    queries[0].setint64(1, 1, 0);
    queries[0].setstring(2, 2, "0");
    queries[0].getObjectAccessor(5, 8, true, 100, 71)->getObjectAccessor(2, 2, true, 100, 6)->setint64(3, 3, 4294967295ll);
    req.setlistobject(12, 12, queries);
    CNMessageBase* advanced = req.getObjectAccessor(11, 11, true, 100, 63);
    advanced->setint64(1, 1, 0);
    advanced->setint64(4, 7, 1);
    // Set to 0 here; runBrowsePasses sets it to 1 for PostgreSQL pass 1.
    req.getObjectAccessor(7, 7, true, 100, 4)->setint64(10, 10, 0);
    // PostgreSQL only, and only with a known client name. The mount client is set only when both
    // the id and the mangled host name are found; otherwise the browse goes on without it.
    if (m_appType == kAppTypePostgreSql && !clientName.empty()) {
        req.getObjectAccessor(9, 9, true, 18, 4)->setstring(1, 1, clientName);
        g_ptrLogWriter->Write(3, kTag, 0, "Set live browse KK to the current client %s", clientName.c_str());
        JZClient client(clientName, false, 0);
        unsigned long id = 0;
        std::string mangled;
        if (client.getClientId(id, nullptr) == 0 && client.getNetworkHostnameMangled(mangled, nullptr) == 0) {
            CNMessageBase* mover = advanced->getObjectAccessor(3, 6, true, 100, 61)
                                       ->getObjectAccessor(5, 5, true, 100, 38)
                                       ->getObjectAccessor(3, 3, true, 100, 35);
            JzEntities::ClientEntity mountClient;
            mountClient.setint64(0, 0, static_cast<int32_t>(id));
            mountClient.setstring(1, 1, clientName);
            mover->setObjectAccessor(1, 1, mountClient);
            mover->setstring(2, 2, mangled);
            g_ptrLogWriter->Write(0, kTag, 0, "Live browse MountKK set to current client %lu : %s", id, mangled.c_str());
        } else {
            g_ptrLogWriter->Write(-1, kTag, 0, "Unable to get MangledNetHostname for current/mount KK");
        }
    }

    // Pass 0 browses the view prefixes, and pass 1 the data paths.
    query.passes[0] = query.viewPrefixes;
    query.passes[1] = dataPaths;
    rc = runBrowsePasses(query, v1Cycle);
    if (rc != 0) return rc;
    if (locked) lock.unlock();
    // The result of Sybase device processing is ignored, so success is still 0.
    if (m_appType == kAppTypeSybase)
        (void)processSybaseDevicePaths(query.dbViews, query.devices, static_cast<int>(clientId),
                                       static_cast<int>(instanceId), query.event);
    return 0;
}

int DBPathTranslator::runBrowsePasses(BrowseQuery& query, bool& v1Cycle) {
    bool const postgres = m_appType == kAppTypePostgreSql;
    // Classifying the items of this query (see populateMetaDataList).
    struct Classifying {
        DBPathTranslator& t;
        explicit Classifying(DBPathTranslator& translator) : t(translator) {
            t.m_classifying = true;
            t.m_metadataEngineLogged = false;
        }
        ~Classifying() { t.m_classifying = false; }
    } classifying(*this);
    IdxBrowseClient client;
    databrowse::BrowseResponseList responses;
    for (auto& pass : query.passes) {
        // An engine without view prefixes has an empty pass 0, which is skipped.
        if (pass.second.empty()) continue;
        // The change persists on the shared request for the rest of the query.
        if (postgres && pass.first == 1) query.request.getObjectAccessor(7, 7, true, 100, 4)->setint64(10, 10, 1);
        std::vector<databrowse::BrowsePath> paths;
        for (std::string const& e : pass.second) {
            if (!postgres) {
                paths.emplace_back();
                paths.back().setstring(1, 1, e + "**");
            }
            paths.emplace_back();
            paths.back().setstring(1, 1, e);
        }
        query.request.setlistobject(4, 4, paths);
        std::string xml;
        // Serialized only for the log line; a failed serialization logs an empty request.
        if (query.request.serialize(xml) != 0) xml.clear();
        for (int retries = 0;;) {
            g_ptrLogWriter->Write(0, kTag, 0, "browseReq=[%s]", xml.c_str());
            // Initialize runs again on every retry, with the same request.
            if (client.Initialize(query.request, nullptr, 2000, nullptr, nullptr) != 0 || client.isInitFailed()) {
                g_ptrLogWriter->Write(0, kTag, 0, "Error initializing browse request with Kelvane");
                return -1;
            }
            // A first-generation index ends the browse with v1Cycle set, so the caller falls back.
            if (!client.isIndexingV2BrowseRequest()) {
                g_ptrLogWriter->Write(0, kTag, 0, "Indexing V1 cycle detected in this browse");
                v1Cycle = true;
                return -1;
            }
            query.keepClassifiedPaths();   // the browse replaces the answer that holds them
            if (client.Browse(nullptr, &responses) != 0) {
                g_ptrLogWriter->Write(0, kTag, 0, "Error doing browse operation: check Browse.log on Sarnel");
                return -1;
            }
            if (g_ptrLogWriter->enabled(9)) {
                std::string answerXml;
                if (responses.serialize(answerXml) == 0) g_ptrLogWriter->Write(9, kTag, 0, "brXml=[%s]", answerXml.c_str());
            }
            auto* list = responses.getlistobject<databrowse::BrowseResponse>(1, 1, false);
            // An answer without any response is an answer without results.
            int64_t const type = list && !list->empty() ? static_cast<int32_t>(list->front().getint64(1)) : -1;
            // For PostgreSQL pass 1, a type 4 answer is treated like results.
            bool const warning = postgres && pass.first == 1 && type == 4;
            if (type == 0 || warning) {
                if (warning) g_ptrLogWriter->Write(7, kTag, 0, "Warning message received. Ignore this error.");
                // A line per item: written together once the answer is classified.
                JzLogBatch itemLines;
                for (databrowse::BrowseResponse& response : *list) {
                    CNMessageBase* block = response.getObjectAccessor(6, 9, false);
                    auto* items = block ? block->getlistobject<databrowse::BrowseData>(3, 6, false) : nullptr;
                    if (items == nullptr) continue;
                    // Reserves table room for this response's items before classifying them.
                    query.expect(items->size());
                    for (auto item = items->begin(); item != items->end(); ++item) classifyBrowseItem(item, query);
                }
                break;
            }
            g_ptrLogWriter->Write(0, kTag, 0, "Browse response did not contain result items, check Browse.log on Sarnel");
            // Type 2 waits 30 seconds and retries. The fifth type 2 answer in one pass makes
            // ++retries reach 5 and ends the query with -1.
            if (type == 2) {
                if (++retries > 4) return -1;
                g_ptrLogWriter->Write(0, kTag, 0, "will retry in 30 seconds..");
                FZSLEEP_InTeRnAl(30000, __FILE__, __LINE__);
                continue;
            }
            // Any other answer fails the query in pass 1; in pass 0 it is logged and the next pass
            // runs.
            if (pass.first == 1) return -1;
            g_ptrLogWriter->Write(0, kTag, 0, "table view/sym links not found");
            break;
        }
    }
    return 0;
}

void DBPathTranslator::classifyBrowseItem(std::vector<databrowse::BrowseData>::iterator item, BrowseQuery& query) {
    // A reference into the current answer; firstClassification keeps a view of it until
    // keepClassifiedPaths copies it.
    std::string const& path = item->getstringByRef(7, 13);
    if (path.empty()) return;
    if (!query.firstClassification(path)) return;   // seen in an earlier pass or under another pattern
    g_ptrLogWriter->Write(3, kTag, 0, "path=[%s]", path.c_str());
    std::list<_IndexMetaDataInfo> metadata;
    populateMetaDataList(item, metadata);
    CNMessageBase const* archive = static_cast<CNMessageBase const&>(*item).getObjectAccessor(9, 21);
    // Symlink items with metadata feed the symlink map. A missing archive block gives 0 for both
    // the job id and the brannox id.
    if ((StartsWith(path, "/+SYMLINK2DIR+") || StartsWith(path, "/+SYMLINK2FILE+")) && !metadata.empty()) {
        CNMessageBase const* brannox = archive ? archive->getObjectAccessor(7, 10) : nullptr;
        NuvSymLink::checkAndAddToSymlinkMap(path, metadata.front().value, archive ? archive->getint64(9) : 0,
                                            static_cast<int32_t>(brannox ? brannox->getint64(0) : 0));
    }
    CNMessageBase const* flags = static_cast<CNMessageBase const&>(*item).getObjectAccessor(1, 1);
    // hasFileFlag tests whether flag 1 is present; dirFlag reads the value of flag 2.
    bool const hasFileFlag = flags != nullptr && flags->isSet(1);
    bool const dirFlag = flags != nullptr && flags->getint64(2) != 0;

    auto addFile = [&]() {
        m_fileEntities.emplace_back();   // filled in place
        DBFileSnapshotEntity& entity = m_fileEntities.back();
        entity.m_bcdString = path;
        // Archive-file ids keep their full 32 bits (zero-extended).
        entity.m_archiveFileId = archive ? static_cast<uint32_t>(archive->getint64(12)) : 0;
    };
    std::vector<browseablePath_t>& pathList = nuvcatalogue::PathList();
    // The returned reference is valid only until the next push onto pathList.
    auto addBrowsable = [&]() -> browseablePath_t& {
        pathList.emplace_back();
        IdxUtil::populateBrowsablePath(pathList.back(), item);
        return pathList.back();
    };
    auto underViewPrefix = [&]() {
        for (std::string const& prefix : query.viewPrefixes)
            if (StartsWith(path, prefix)) return true;
        return false;
    };

    switch (m_appType) {
    case 125: {
        g_ptrLogWriter->Write(1, kTag, 0, "Postgres path [%s]", path.c_str());
        // find(...) == 1 means the name follows the leading character, e.g. "/TblView/db" gives 1.
        if (path.find("TblView") == 1) {
            addBrowsable();
        } else if (path.find("+DBDIR+") == 1) {
            browseablePath_t& entry = addBrowsable();
            // A DBDIR item not flagged as a directory is marked non-directory, and its directory
            // is queued for pass 1. For "/+DBDIR+/var/lib/pg/", the second slash is at 8, so
            // "/var/lib/pg" is queued; "/+DBDIR+/" trims to empty and queues nothing.
            if (!dirFlag) {
                entry.isDir = 0;
                size_t const slash = path.find('/', 1);
                if (slash != std::string::npos) {
                    std::string dir = path.substr(slash);
                    FXString::TrimRight(dir, "/");
                    if (!dir.empty()) query.passes[1].push_back(dir);
                }
            }
        } else {
            addFile();
        }
        break;
    }
    case 5: {
        std::vector<std::string> parts;
        StringSplit(query.event, path, "/", parts);
        // Device items go only to devices, and view items to dbViews and the path list. Other
        // items become files only when flagged; the rest are dropped.
        if (parts.size() >= 3 && parts[0] == "~JZ_SYB_DEVICES~") {
            g_ptrLogWriter->Write(0, kTag, 0, "SYB DEVICE ENTRY  [%s] -> [%s]", parts[1].c_str(), parts[2].c_str());
            query.devices[parts[1]] = path;
        } else if (underViewPrefix()) {
            g_ptrLogWriter->Write(0, kTag, 0, "DB VIEW ENTRY ----- [%s]", path.c_str());
            query.dbViews.push_back(path);
            addBrowsable();
        } else if (hasFileFlag) {
            addFile();
        }
        break;
    }
    case 104: {
        browseablePath_t entry;
        IdxUtil::populateBrowsablePath(entry, item);
        g_ptrLogWriter->Write(2, kTag, 0, "phony=[%s] osPath=[%s]", entry.phonyPath.c_str(), entry.osPath.c_str());
        // Items with a "/+NO" or "\+NO" phony path become files only when flagged; all others are
        // browsable.
        if (StartsWith(entry.phonyPath, "/+NO") || StartsWith(entry.phonyPath, "\\+NO")) {
            if (hasFileFlag) addFile();
        } else {
            g_ptrLogWriter->Write(2, kTag, 0, "This path browsable path, adding to m_pathList");
            pathList.push_back(std::move(entry));
        }
        break;
    }
    default:
        // Symlink and view-prefix items become browsable non-directories; other items become files
        // only when flagged.
        if (path.find("/+SYMLINK2DIR+") != std::string::npos || path.find("/+SYMLINK2FILE+") != std::string::npos ||
            underViewPrefix())
            addBrowsable().isDir = 0;
        else if (hasFileFlag)
            addFile();
        break;
    }
}

// Adds at most one entry and always returns 0.
int DBPathTranslator::populateMetaDataList(std::vector<databrowse::BrowseData>::iterator item,
                                           std::list<_IndexMetaDataInfo>& list) {
    CNMessageBase const* archive = static_cast<CNMessageBase const&>(*item).getObjectAccessor(9, 21);
    CNMessageBase const* block = archive ? archive->getObjectAccessor(11, 14) : nullptr;
    // Called only after block is checked non-null.
    auto text = [&](short field) {
        CNMessageBase const* sub = block->getObjectAccessor(field, field);
        return sub ? sub->getstring(1, 1) : std::string();
    };
    if (m_appType == kAppTypePostgreSql) {
        if (block && block->isSet(12)) list.push_back({0x2693795B, text(12)});
    } else if (IsOracle(m_appType)) {
        // Oracle prefers field 2 over field 4.
        if (block && block->isSet(2))
            list.push_back({0x2693795B, text(2)});
        else if (block && block->isSet(4))
            list.push_back({static_cast<int32_t>(0x4B0A9800), text(4)});
    } else if (!m_classifying || !m_metadataEngineLogged) {
        g_ptrLogWriter->Write(0, kMetaTag, 0, "AppType %d not handled for index metadata parsing",
                              static_cast<int>(m_appType));
        m_metadataEngineLogged = m_classifying;
    }
    return 0;
}
