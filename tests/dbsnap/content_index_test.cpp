// The content index of a snapshot through the local indexing service: the
// records of each volume (parents, names, directories, sizes, sequence
// numbers), the PostgreSQL parent rule and live browse, the link markers,
// names at the header's limit, and the failed runs.
#include "tests/dbsnap/driver_fixture.h"

#include "nuvdbsnap/foundation/app_types.h"
#include "nuvdbsnap/platform/archive/jzarchive.h"
#include "nuvdbsnap/platform/base/files.h"
#include "nuvdbsnap/platform/indexing.h"
#include "nuvdbsnap/platform/indexing/index_store.h"
#include "nuvdbsnap/platform/msg/messages.h"
#include "nuvdbsnap/platform/suite/catalogue.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace nuvdbsnaptest;

namespace {

// Fixture for content-index tests on one data volume. Each test calls MakeUtil before Index, Run
// or Entries, since they use m_util and the job's runs. Calling MakeUtil again, as the links test
// does per generation, declares the application again and replaces both the control client and the
// utility.
class ContentIndexTest : public DriverTest {
protected:
    // A utility of the job with the data volume registered and its archive record made.
    void MakeUtil(int appType, bool v2 = false, int engine = 2) {
        DeclarePostgres(appType);
        // The generation chosen here is what Run().generation later reports: 2 when v2 is set, 1
        // otherwise.
        ASSERT_FALSE(nuvindexing::SetGeneration(2, static_cast<uint32_t>(m_appId), v2).IsError());
        // The control client is made before the utility, because the utility is built with its raw
        // pointer.
        m_control.reset(new JZJobCtrlClient(0));
        ASSERT_TRUE(m_control->Init2(m_jobId, "server", 1, 4, m_jobToken.c_str(), nullptr));
        m_application.reset(new ApplicationId(2, m_appId));
        // The engine argument defaults to 2; only the replication tests pass another engine.
        m_util.reset(new NuvSnapUtilDb(engine, JZBkpLevel(1), m_application.get(), 1, false, m_control.get(), nullptr,
                                       SPAWN_IN_PROCESS));
        // m_data becomes the utility's one data volume. Tests register link paths or numbered
        // volumes after this call.
        ASSERT_TRUE(m_util->addMountPoint(m_data.c_str(), nullptr));
        JZArchive archive(nullptr, false, nullptr);
        archive.SetJobID(m_jobId);
        CreateArgs_t request = Request();
        // The archive record is made with no output info, so every Index call in these tests runs
        // against a job that already has its archive file.
        ASSERT_EQ(0, m_util->createSnapArchiveFiles(archive, request, nullptr, nullptr));
    }

    // Each key of files is a volume's path, and its std::set of names is walked in sorted order.
    // That order fixes the sequence numbers the tests expect. The result of createIndex is passed
    // through: 0 for a good run, -1 for a failed one, as the assertions below show.
    int Index(std::map<std::string, std::set<std::string>> files, bool statFiles = false,
              std::map<std::string, std::string>* names = nullptr) {
        std::string aging;
        ArchiveFileId_t afile;
        bool const verbose = false, levelOne = true, no = false;
        return m_util->createIndex(aging, "mover", 2, static_cast<unsigned>(m_appId), static_cast<unsigned>(m_appType),
                                   m_jobId, afile, m_util->getSnapShotInfo(), files, nullptr, verbose, names,
                                   levelOne, no, no, no, std::string(), statFiles, m_util.get(), false);
    }

    nuvindexing::IndexRun Run() const {
        // With no run listed, a default IndexRun comes back, so a status or generation check still
        // has an object to read.
        auto runs = nuvindexing::ListRuns(m_jobId);
        return runs.empty() ? nuvindexing::IndexRun() : runs.back();
    }
    // "path seq dir size" of the last run's entries, in sequence order.
    std::vector<std::string> Entries() const {
        std::vector<nuvindexing::IndexEntry> entries;
        EXPECT_FALSE(nuvindexing::ListEntries(Run().id, &entries).IsError());
        // Ties on sequence are broken by path, because a link marker and the link filed under it
        // share one sequence number.
        std::sort(entries.begin(), entries.end(), [](auto const& a, auto const& b) {
            return a.sequence != b.sequence ? a.sequence < b.sequence : a.path < b.path;
        });
        std::vector<std::string> out;
        for (auto const& e : entries)
            out.push_back(e.path + " " + std::to_string(e.sequence) + (e.isDir ? " dir " : " file ") +
                          std::to_string(e.size));
        return out;
    }

    std::unique_ptr<JZJobCtrlClient> m_control;
    std::unique_ptr<NuvSnapUtilDb> m_util;
};

TEST_F(ContentIndexTest, ParentsGoOncePerVolumeBeforeTheirFiles) {
    MakeUtil(22);
    // With nothing examined, directories get size 10 and files size 0. Each ancestor is sent once
    // per volume before its first file. "/a/e/" ends in '/', so it becomes the directory "/a/e" of
    // size 0. The relative name "x/y" still gets a parent "x".
    ASSERT_EQ(0, Index({{m_data, {"/a/b/c.dbf", "/a/b/d.dbf", "/a/e/", "x/y"}}}));
    EXPECT_EQ("good", Run().status);
    // Set order: "/a/b/c.dbf", "/a/b/d.dbf", "/a/e/", "x/y".
    EXPECT_EQ((std::vector<std::string>{"/a 0 dir 10", "/a/b 1 dir 10", "/a/b/c.dbf 2 file 0", "/a/b/d.dbf 3 file 0",
                                        "/a/e 4 dir 0", "x 5 dir 10", "x/y 6 file 0"}),
              Entries());
    // A listed file is no sent parent: it goes again, as the parent of the
    // next name; names that part within a component share no parent there.
    ASSERT_EQ(0, Index({{m_data, {"/a/b", "/a/b/c", "/a/bc/d", "/ab/e"}}}));
    // Sequence 1 goes to "/a/b" as a listed file, and the list holds "/a/b" only as the directory
    // re-sent at 2. "/a" is not sent again for "/a/bc/d", but "/a/bc" is, because "/a/b" ends
    // mid-component. "/ab" likewise gets its own record.
    EXPECT_EQ((std::vector<std::string>{"/a 0 dir 10", "/a/b 2 dir 10", "/a/b/c 3 file 0", "/a/bc 4 dir 10",
                                        "/a/bc/d 5 file 0", "/ab 6 dir 10", "/ab/e 7 file 0"}),
              Entries());
}

// The log is read by more than the suite: the job's token is not in it.
TEST_F(ContentIndexTest, TheJobTokenIsNotLogged) {
    MakeUtil(22);
    ASSERT_EQ(0, Index({{m_data, {"/a/b"}}}));
    ASSERT_FALSE(m_jobToken.empty());
    // The log is searched as text. Finding the marker line shows the token's use was logged, and
    // the second check shows its value was not.
    std::string const log = ReadFile(m_root.path() + "/logs/nuvdbsnap.log");
    EXPECT_NE(std::string::npos, log.find("jobToken used")) << "the line is there";
    EXPECT_EQ(std::string::npos, log.find(m_jobToken));
}

TEST_F(ContentIndexTest, PostgresSendsNoParentBeforeItsFirstSlash) {
    MakeUtil(125);
    // Set against the Oracle case above, type 125 sends no "x" record for "x/y", so "x/y" takes
    // sequence 3 right after "/a/b/c".
    ASSERT_EQ(0, Index({{m_data, {"/a/b/c", "x/y"}}}));
    EXPECT_EQ((std::vector<std::string>{"/a 0 dir 10", "/a/b 1 dir 10", "/a/b/c 2 file 0", "x/y 3 file 0"}),
              Entries());
}

TEST_F(ContentIndexTest, LiveBrowseMakesEveryUnexaminedEntryADirectoryWithItsComponent) {
    MakeUtil(125, true);
    // The volume path itself is passed as a name, next to a file under it. Under live browse both
    // become directories.
    ASSERT_EQ(0, Index({{m_data, {m_data, m_data + "/table.dat"}}}));
    std::vector<nuvindexing::IndexEntry> entries;
    ASSERT_FALSE(nuvindexing::ListEntries(Run().id, &entries).IsError());
    ASSERT_FALSE(entries.empty());
    for (auto const& e : entries) {
        EXPECT_TRUE(e.isDir) << e.path;
        // Only records under m_data are held to size 10 and a component guid. Every record,
        // including any parent above m_data, must have its own guid.
        if (e.path.compare(0, m_data.size(), m_data) == 0) {
            EXPECT_EQ(10u, e.size) << e.path;
            EXPECT_FALSE(e.componentGuid.empty()) << e.path;
        }
        EXPECT_FALSE(e.guid.empty()) << e.path;
    }
    EXPECT_EQ(2, Run().generation);
}

// A file examined on the snapshot (through the customized index map) gives
// its record the size found there, never its type or time: the record is a
// directory only under live browse or for a name that ends with '/', its size
// is 10 under live browse, and its time is the start of the run.
struct ExaminedCase {
    char const* name;
    int appType;
    bool v2;
    // Read together with v2 and appType. In the cases below it is set only for type 125 under the
    // second generation.
    bool liveBrowse;  // every record a directory of size 10
};

// gtest prints a case by its name rather than its bytes.
void PrintTo(ExaminedCase const& c, std::ostream* os) { *os << c.name; }

class ExaminedEntryTest : public ContentIndexTest, public ::testing::WithParamInterface<ExaminedCase> {};

TEST_P(ExaminedEntryTest, CarriesTheSizeFoundAndTheRunsTime) {
    ExaminedCase const& c = GetParam();
    MakeUtil(c.appType, c.v2);
    std::string const copy = nuvtest::MakeDir(m_root.base() + "/copy");
    nuvtest::WriteFile(copy + "/table.dat", "7 bytes");
    nuvtest::MakeDir(copy + "/sub");
    // The file's modification time is moved far into the past. A record whose time falls between
    // before and after must therefore have taken the run's start, not the file's time.
    struct timespec const times[2] = {{1000000, 0}, {1000000, 0}};
    ASSERT_EQ(0, ::utimensat(AT_FDCWD, (copy + "/table.dat").c_str(), times, 0));
    // The snapshot volumes are pointed at the copy, so an examination finds table.dat there rather
    // than on m_data.
    for (auto& volume : m_util->getSnapShotInfo().volumes()) volume.setMountPath(copy);
    m_util->allocateCustomizedIndexMap();
    auto& onSnapshot = *m_util->getCustomizedIndexMap();
    // Keys are names as indexed on the data volume; values are where those names lie in the copy.
    onSnapshot[m_data + "/table.dat"] = copy + "/table.dat";
    onSnapshot[m_data + "/sub"] = copy + "/sub";
    int64_t const before = time(nullptr);
    ASSERT_EQ(0, Index({{m_data, {m_data + "/table.dat", m_data + "/sub"}}}, true));
    int64_t const after = time(nullptr);
    EXPECT_EQ(c.v2 ? 2 : 1, Run().generation);
    std::vector<nuvindexing::IndexEntry> entries;
    ASSERT_FALSE(nuvindexing::ListEntries(Run().id, &entries).IsError());
    std::map<std::string, nuvindexing::IndexEntry> byPath;
    for (auto const& e : entries) byPath[e.path] = e;
    ASSERT_EQ(1u, byPath.count(m_data + "/table.dat"));
    ASSERT_EQ(1u, byPath.count(m_data + "/sub"));
    struct stat sub;
    ASSERT_EQ(0, ::stat((copy + "/sub").c_str(), &sub));
    // A directory's size is whatever stat reports on this filesystem, so it is read rather than
    // written as a constant. "7 bytes" is seven characters, which gives table.dat its size of 7.
    for (auto const& [path, size] : {std::make_pair(m_data + "/table.dat", uint64_t(7)),
                                     std::make_pair(m_data + "/sub", uint64_t(sub.st_size))}) {
        SCOPED_TRACE(path);
        nuvindexing::IndexEntry const& e = byPath[path];
        EXPECT_EQ(c.liveBrowse, e.isDir);
        EXPECT_EQ(c.liveBrowse ? 10u : size, e.size);
        EXPECT_LE(before, e.time);
        EXPECT_GE(after, e.time);
    }
}

// The second Oracle generation is not live browse, so its records keep their examined sizes. Only
// the PostgreSQL second-generation case turns every record into a directory of size 10.
INSTANTIATE_TEST_SUITE_P(Generations, ExaminedEntryTest,
                         ::testing::Values(ExaminedCase{"PostgresFirstGeneration", 125, false, false},
                                           ExaminedCase{"PostgresLiveBrowse", 125, true, true},
                                           ExaminedCase{"OracleFirstGeneration", 22, false, false},
                                           ExaminedCase{"OracleSecondGeneration", 22, true, false}),
                         [](::testing::TestParamInfo<ExaminedCase> const& info) {
                             return std::string(info.param.name);
                         });

TEST_F(ContentIndexTest, NamesAtTheHeaderLimitAndOverIt) {
    MakeUtil(125);
    // The slash plus kNameSize - 2 letters is kNameSize - 1 characters in all, and it indexes as
    // one file at sequence 0.
    std::string const fits = "/" + std::string(JzFileHeader::kNameSize - 2, 'n');
    ASSERT_EQ(0, Index({{m_data, {fits}}}));
    EXPECT_EQ(std::vector<std::string>{fits + " 0 file 0"}, Entries());

    std::string const over = fits + "x";
    // One more character makes createIndex return -1, and the run is still listed, as failed.
    EXPECT_EQ(-1, Index({{m_data, {over}}}));
    EXPECT_EQ("failed", Run().status);
}

TEST_F(ContentIndexTest, AVolumeWithoutFilesFailsTheRun) {
    MakeUtil(125);
    // An empty volume map is enough to fail the run.
    EXPECT_EQ(-1, Index({}));
    EXPECT_EQ("failed", Run().status);
    // Files of another volume by their numbers.
    EXPECT_TRUE(m_util->addMountPoint((m_data + "/table.dat").c_str(), nullptr, 99));
    // table.dat is now also registered under volume number 99. Listing it under m_data then fails
    // the run.
    EXPECT_EQ(-1, Index({{m_data, {m_data + "/table.dat"}}}));
    EXPECT_EQ("failed", Run().status);
}

TEST_F(ContentIndexTest, ExaminedFilesCarryTheirSizeAndAMissingOneFailsWithItsCause) {
    MakeUtil(22);
    ASSERT_EQ(0, Index({{m_data, {m_data + "/table.dat"}}}, true));
    auto entries = Entries();
    ASSERT_FALSE(entries.empty());
    // table.dat was examined, so it carries its real size, 24. It is the last record, and its
    // sequence equals the count of parent records sent before it.
    EXPECT_EQ(m_data + "/table.dat " + std::to_string(entries.size() - 1) + " file 24", entries.back());

    EXPECT_EQ(-1, Index({{m_data, {m_data + "/gone.dat"}}}, true));
    EXPECT_EQ("failed", Run().status);
    auto causes = Causes();
    ASSERT_FALSE(causes.empty());
    // The cause pairs a code with the missing path, and the test reads only the latest cause.
    EXPECT_EQ("0x1200008d " + m_data + "/gone.dat", causes.back());
}

// The attached target's record leaves its value-length word 0 (the index
// client alone fills it) under both generations.
TEST_F(ContentIndexTest, LinksGoUnderTheirMarkersWithTheTargetAttached) {
    // The links are made before MakeUtil, so they exist for both generations of the loop.
    MakeDir(m_data + "/dir");
    ASSERT_EQ(0, symlink((m_data + "/dir").c_str(), (m_data + "/to-dir").c_str()));
    ASSERT_EQ(0, symlink((m_data + "/table.dat").c_str(), (m_data + "/to-file").c_str()));
    for (bool const v2 : {false, true}) {
        SCOPED_TRACE(v2 ? "second generation" : "first generation");
        MakeUtil(22, v2);
        ASSERT_TRUE(m_util->addMountPoint((m_data + "/to-dir").c_str(), nullptr));
        ASSERT_TRUE(m_util->addMountPoint((m_data + "/to-file").c_str(), nullptr));
        // The journal is cleared on each pass, so the sendMetaDataInfo rows counted below come
        // from this generation's run only.
        nuvsuite::ClearJournal();
        ASSERT_EQ(0, Index({{m_data, {"/f"}}}));
        EXPECT_EQ(v2 ? 2 : 1, Run().generation);
        std::vector<nuvindexing::IndexEntry> entries;
        ASSERT_FALSE(nuvindexing::ListEntries(Run().id, &entries).IsError());
        std::map<std::string, nuvindexing::IndexEntry> byPath;
        for (auto const& e : entries) byPath[e.path] = e;
        ASSERT_EQ(1u, byPath.count("/+SYMLINK2DIR+"));
        ASSERT_EQ(1u, byPath.count("/+SYMLINK2FILE+"));
        // The directory marker takes sequence 2 and the file marker 4. The link filed under each
        // marker shares its number, as the checks below show.
        EXPECT_EQ(2u, byPath["/+SYMLINK2DIR+"].sequence);
        EXPECT_EQ(4u, byPath["/+SYMLINK2FILE+"].sequence);
        auto const& dirLink = byPath["/+SYMLINK2DIR+" + m_data + "/to-dir"];
        EXPECT_EQ(2u, dirLink.sequence);
        ASSERT_EQ(1u, dirLink.metadata.size());
        // The link record carries one metadata pair, whose value is the path the link points to.
        EXPECT_EQ(m_data + "/dir", dirLink.metadata[0].second);
        EXPECT_EQ(4u, byPath["/+SYMLINK2FILE+" + m_data + "/to-file"].sequence);
        // Both targets' records, as the index client received them (journal
        // rows "calls=N [type=T valueLength=W] [...]", one bracket a call).
        int calls = 0;
        std::vector<std::string> words;
        for (auto const& args : JournalArgs("indexing", "IndexingConnection::sendMetaDataInfo")) {
            // Rows for other metadata types are skipped.
            if (args.find("type=" + std::to_string(kIdxMetaOracleSap)) == std::string::npos) continue;
            // The offset 6 is the length of "calls=". A row "calls=2 [type=T valueLength=0]
            // [type=T valueLength=0]" adds 2 to calls.
            calls += std::atoi(args.c_str() + args.find("calls=") + 6);
            // Each "valueLength=" is followed by the 12-character key, and its word is read up to
            // the next ']'. The example row above yields the words "0" and "0".
            for (size_t at = args.find("valueLength="); at != std::string::npos;
                 at = args.find("valueLength=", at + 1))
                words.push_back(args.substr(at + 12, args.find(']', at) - at - 12));
        }
        // Two calls in all means both link targets' records reached the client, one call each.
        EXPECT_EQ(2, calls);
        ASSERT_FALSE(words.empty());
        for (std::string const& word : words) EXPECT_EQ("0", word);
    }
}

TEST_F(ContentIndexTest, ALinkWhoseTargetVanishedFailsWithItsCause) {
    ASSERT_EQ(0, symlink((m_data + "/table.dat").c_str(), (m_data + "/to-file").c_str()));
    MakeUtil(22);
    ASSERT_TRUE(m_util->addMountPoint((m_data + "/to-file").c_str(), nullptr));
    // The target is removed only after the link was registered. Indexing then fails, and the cause
    // names the vanished target, not the link.
    ASSERT_EQ(0, unlink((m_data + "/table.dat").c_str()));
    EXPECT_EQ(-1, Index({{m_data, {"/f"}}}));
    EXPECT_EQ("failed", Run().status);
    auto causes = Causes();
    ASSERT_FALSE(causes.empty());
    EXPECT_EQ("0x1200008d " + m_data + "/table.dat", causes.back());
}

TEST_F(ContentIndexTest, OnePostgresVolumeAsAComponent) {
    MakeUtil(125, true);
    IndexingConnection connection;
    ASSERT_EQ(0, connection.initialize(2, m_appId, 125, JZBkpLevel(1), m_jobToken.c_str(), "mover", "client", 1));
    // The 104 call returns 0 yet adds nothing: the run below holds only the one record, m_data as
    // a directory with a component guid.
    EXPECT_EQ(0, m_util->sendVolComponent(&connection, 104, m_data));
    EXPECT_EQ(0, m_util->sendVolComponent(&connection, 125, m_data));
    ArchiveFileId_t afile;
    afile.brannoxId = 2;
    afile.archFileId = 1;
    // backupDone ends the run, so its entries can be listed.
    EXPECT_EQ(0, connection.backupDone(1));
    std::vector<nuvindexing::IndexEntry> entries;
    ASSERT_FALSE(nuvindexing::ListEntries(Run().id, &entries).IsError());
    ASSERT_EQ(1u, entries.size());
    EXPECT_EQ(m_data, entries[0].path);
    EXPECT_TRUE(entries[0].isDir);
    EXPECT_FALSE(entries[0].componentGuid.empty());
}

// An LREP job asks the replication engine for its metadata files before the
// directory change; an engine that cannot be made or cannot give them stops the
// index before any connection is opened, with the critical event.
struct MetadataRoad {
    char const* name;
    // NUV_RUN_WITH_LIBRARY_PATH is used only when this field is set.
    bool plugin;        // the plug-in is on the library search path
    // When set, a fault makes GetMetadataFiles_C fail with -1.
    bool faulted;       // its metadata-file entry fails
    // The return value expected from Index.
    int result;
    // Log text searched for only when result is nonzero.
    char const* logged;
};

// gtest prints a road by its name.
void PrintTo(MetadataRoad const& r, std::ostream* os) { *os << r.name; }

class ReplicationMetadataTest : public ContentIndexTest, public ::testing::WithParamInterface<MetadataRoad> {};

TEST_P(ReplicationMetadataTest, GoesBeforeTheDirectoryChange) {
    MetadataRoad const& r = GetParam();
    if (r.plugin) NUV_RUN_WITH_LIBRARY_PATH(PluginDir("replication"));
    // kEngineVsa is passed as the engine, and the utility must then report replication type 1 for
    // the test to go on.
    MakeUtil(125, false, kEngineVsa);
    ASSERT_EQ(1u, m_util->getReplicationType());
    if (r.faulted) nuvsuite::AddFault("replication", "GetMetadataFiles_C", 0, "engine busy", -1);

    EXPECT_EQ(r.result, Index({{m_data, {m_data + "/table.dat"}}}));
    // The engine is asked once when the plug-in loads. When it does not load, the journal holds no
    // call.
    EXPECT_EQ(r.plugin ? 1u : 0u, JournalArgs("replication", "GetMetadataFiles_C").size());
    std::vector<int> critical;
    for (auto const& e : nuvjobmgr::ListEvents(m_jobId))
        if (e.kind == "critical") critical.push_back(e.code);
    // On success there is no critical event, one directory change is sent and the run ends good.
    if (r.result == 0) {
        EXPECT_TRUE(critical.empty());
        EXPECT_EQ(1u, JournalArgs("indexing", "sendDirChange").size());
        EXPECT_EQ("good", Run().status);
    } else {
        // On either failure the only critical event is 0x39000073, and no directory change is
        // sent. No run is listed at all, because the index stops before any connection opens.
        EXPECT_EQ(std::vector<int>{0x39000073}, critical);
        EXPECT_TRUE(JournalArgs("indexing", "sendDirChange").empty());
        EXPECT_TRUE(nuvindexing::ListRuns(m_jobId).empty());
        EXPECT_NE(std::string::npos, ReadFile(m_root.path() + "/logs/nuvdbsnap.log").find(r.logged));
    }
}

// Each road is named after what the engine does, and that name titles its test.
INSTANTIATE_TEST_SUITE_P(
    Roads, ReplicationMetadataTest,
    ::testing::Values(MetadataRoad{"EngineGivesThem", true, false, 0, ""},
                      MetadataRoad{"NoEngine", false, false, -1, "Failed to instantiate JzReplicationEngine"},
                      MetadataRoad{"EngineRefuses", true, true, -1,
                                   "Unable to get metadata files required specific to derived classes for backup"}),
    [](::testing::TestParamInfo<MetadataRoad> const& info) { return std::string(info.param.name); });

// The Oracle block level: the subclient's volume-type file, one serialised
// volume message a line.
class OracleBlockLevelTest : public ContentIndexTest {
protected:
    void SetUp() override {
        ContentIndexTest::SetUp();
        // Every test here runs on an Oracle, second-generation utility.
        MakeUtil(22, true);
        char dir[1024];
        // dir is filled by GetSubclientDir. MakeDir then creates the directory that holds
        // OraVolumeType.jzf.
        ASSERT_EQ(0, GetSubclientDir(2, static_cast<unsigned>(m_appId), dir));
        m_subclientDir = MakeDir(dir);
    }
    void WriteVolumes(std::vector<std::string> const& volumes, std::string const& extra = "") {
        std::string text;
        for (std::string const& v : volumes) {
            Nuv::OraVolumeDataType message;
            // Each volume path goes into field (1, 1) of its message, and each serialised message
            // ends with a newline.
            message.setstring(1, 1, v);
            std::string line;
            ASSERT_EQ(0, message.serialize(line));
            text += line + "\n";
        }
        // extra is appended raw, so a test can add a line that is not a message.
        WriteFile(m_subclientDir + "/OraVolumeType.jzf", text + extra);
    }
    void SetSubclient(bool blockLevel, bool metadata, int streams) {
        // The subclient's block-level flag, metadata flag and stream count are set in the
        // catalogue row of m_subclientId.
        ASSERT_FALSE(nuvsuite::Catalogue::Instance()
                         .Exec("UPDATE subclients SET blocklevel = ?, metadata = ?, data_streams = ? WHERE id = ?",
                               {int64_t(blockLevel), int64_t(metadata), int64_t(streams), int64_t(m_subclientId)})
                         .IsError());
    }
    // "key seq value" of what the job saved in its job information, in key order.
    std::vector<std::string> Saved() const {
        // Rows are ordered by key, then seq, so a key with several values lists them in order.
        std::vector<nuvsuite::CatRow> rows;
        EXPECT_FALSE(nuvsuite::Catalogue::Instance()
                         .Query("SELECT key, seq, value FROM idx_jobinfo WHERE job_id = ? ORDER BY key, seq",
                                {m_jobId}, &rows)
                         .IsError());
        std::vector<std::string> out;
        for (auto const& r : rows)
            out.push_back(nuvsuite::AsText(r[0]) + " " + std::to_string(nuvsuite::AsInt(r[1])) + " " +
                          nuvsuite::AsText(r[2]));
        return out;
    }
    // appType defaults to Oracle (22). The other arguments are the same for every call.
    int SendOptional(std::vector<std::string> files, int appType = 22) {
        return m_util->sendOptionalFilesForIdxV2("mover", files, 2, static_cast<unsigned>(m_appId),
                                                 static_cast<unsigned>(appType), m_jobId, 7, m_jobToken, nullptr);
    }
    std::string m_subclientDir;
};

TEST_F(OracleBlockLevelTest, VolumesOfTheFileBecomeComponentsInFileOrder) {
    IndexingConnection connection;
    ASSERT_EQ(0, connection.initialize(2, m_appId, 22, JZBkpLevel(1), m_jobToken.c_str(), "mover", "client", 0x19));
    // Without the file, and for other types, nothing is sent.
    EXPECT_EQ(0, m_util->sendVolComponent(&connection, 22, 2, static_cast<int>(m_appId)));
    // The blank line and the trailing slash test how the file's lines become records.
    WriteVolumes({"/oradata/one", "", "/oradata/two/"});
    EXPECT_EQ(0, m_util->sendVolComponent(&connection, 125, 2, static_cast<int>(m_appId)));
    EXPECT_EQ(0, m_util->sendVolComponent(&connection, 80, 2, static_cast<int>(m_appId)));
    ASSERT_EQ(0, connection.backupDone(1));
    // The volumes land at sequences 1 and 2 in file order. The blank line makes no record, and
    // "/oradata/two/" loses its trailing slash.
    EXPECT_EQ((std::vector<std::string>{"/oradata/one 1 dir 10", "/oradata/two 2 dir 10"}), Entries());
    std::vector<nuvindexing::IndexEntry> entries;
    ASSERT_FALSE(nuvindexing::ListEntries(Run().id, &entries).IsError());
    for (auto const& e : entries) {
        EXPECT_FALSE(e.componentGuid.empty()) << e.path;
        EXPECT_FALSE(e.guid.empty()) << e.path;
        EXPECT_FALSE(e.parentGuid.empty()) << e.path;
    }
}

TEST_F(OracleBlockLevelTest, ALineOverTheLimitFailsTheComponents) {
    // The valid first line is followed by 1023 'x' characters and a newline.
    WriteVolumes({"/oradata/one"}, std::string(1023, 'x') + "\n");
    IndexingConnection connection;
    ASSERT_EQ(0, connection.initialize(2, m_appId, 22, JZBkpLevel(1), m_jobToken.c_str(), "mover", "client", 0x19));
    // The one long line fails both the component send and the optional-file send, each returning
    // -1, and the reading failure is logged.
    EXPECT_EQ(-1, m_util->sendVolComponent(&connection, 22, 2, static_cast<int>(m_appId)));
    EXPECT_EQ(-1, SendOptional({}));
    EXPECT_NE(std::string::npos, ReadFile(m_root.path() + "/logs/nuvdbsnap.log").find("Failed while reading file ["));
}

TEST_F(OracleBlockLevelTest, BlockLevelFilesArePackedAndSavedWithStreamsAndVolumes) {
    // With 0 data streams set, numberOfStreams is saved below as 1.
    SetSubclient(true, true, 0);
    WriteVolumes({"/oradata/one", "/oradata/two"});
    std::string const results = MakeDir(m_root.base() + "/results");
    WriteFile(results + "/BlockDeviceConfig.jzf", "devices\n");
    WriteFile(results + "/loop0.bmp", "bitmap");
    WriteFile(results + "/notes.txt", "passed over");
    WriteFile(results + "/loop0.bmp.7z", "stale");
    std::string const volumeFile = m_subclientDir + "/OraVolumeType.jzf";

    ASSERT_EQ(0, SendOptional({results + "/BlockDeviceConfig.jzf", results + "/notes.txt", results + "/loop0.bmp",
                               volumeFile}));
    // Only the bitmap, the block-device config and the volume file are packed, and each is saved
    // under its .7z path. notes.txt is skipped. volumes joins the paths, each followed by ':'. The
    // flags value is 32 here, with metadata on.
    EXPECT_EQ((std::vector<std::string>{
                  "BlockLevelBitmaps 1 " + results + "/loop0.bmp.7z",
                  "BlockLevelCatalog 1 " + results + "/BlockDeviceConfig.jzf.7z",
                  "BlockLevelCatalog 2 " + volumeFile + ".7z", "flags 0 32", "numberOfStreams 0 1",
                  "volumes 0 /oradata/one:/oradata/two:"}),
              Saved());
    EXPECT_FALSE(Exists(results + "/notes.txt.7z"));
    // Each archive is a real 7z archive of its one file (the stale one was replaced).
    for (char const* name : {"loop0.bmp", "BlockDeviceConfig.jzf"}) {
        // 7zz lists the archive. Finding the name as a listing line shows the archive holds that
        // file, so the stale "stale" content was replaced.
        auto listing = nuvtest::RunProgram("/usr/bin/7zz", {"l", "-ba", results + "/" + name + ".7z"});
        ASSERT_EQ(0, listing.exitCode) << listing.err;
        EXPECT_NE(std::string::npos, listing.out.find(" " + std::string(name) + "\n")) << listing.out;
    }
}

TEST_F(OracleBlockLevelTest, WithoutAFileToStoreOnlyTheKeysAreKept) {
    // Three streams are set, yet nothing is saved, because no listed file is stored.
    SetSubclient(true, false, 3);
    ASSERT_EQ(0, SendOptional({"/nowhere/notes.txt"}));
    EXPECT_TRUE(Saved().empty());  // nothing stored: the store is not saved
    EXPECT_TRUE(JournalArgs("indexing", "CJobInfoMetadataStore::backupData").empty());
    // Other applications take no optional files.
    EXPECT_EQ(0, SendOptional({}, 125));
    // For type 125, an empty list returns 0 and any file returns -1.
    EXPECT_EQ(-1, SendOptional({"/nowhere/notes.txt"}, 125));
}

// The file is missing, so packing fails. The call returns -1 and no key is saved.
TEST_F(OracleBlockLevelTest, AFileThatCannotBePackedFailsAndLeavesNoArchive) {
    std::string const results = MakeDir(m_root.base() + "/results");
    EXPECT_EQ(-1, SendOptional({results + "/BlockDeviceConfig.jzf"}));  // missing
    EXPECT_TRUE(Saved().empty());
    EXPECT_NE(std::string::npos, ReadFile(m_root.path() + "/logs/nuvdbsnap.log").find("Failed to compress file ["));
}

// Here metadata is off and 2 streams are set. The saved flags value is 64, against 32 in the test
// above.
TEST_F(OracleBlockLevelTest, AWholeIndexCarriesTheComponentsAndSavesTheOptionalFiles) {
    SetSubclient(true, false, 2);
    WriteVolumes({"/oradata/one"});
    std::string const results = MakeDir(m_root.base() + "/results");
    WriteFile(results + "/BlockDeviceConfig.jzf", "devices\n");
    std::vector<std::string> optional{results + "/BlockDeviceConfig.jzf"};
    // The list is handed to the utility before the index, so the whole run saves the optional file
    // without SendOptional.
    m_util->setIndexOptionalFileList(&optional);

    // The run's entries include the volume file's component next to the indexed file.
    ASSERT_EQ(0, Index({{m_data, {m_data + "/table.dat"}}}));
    EXPECT_EQ("good", Run().status);
    auto const entries = Entries();
    EXPECT_NE(entries.end(), std::find(entries.begin(), entries.end(), "/oradata/one 1 dir 10"));
    EXPECT_EQ((std::vector<std::string>{"BlockLevelCatalog 1 " + results + "/BlockDeviceConfig.jzf.7z",
                                        "flags 0 64", "numberOfStreams 0 2", "volumes 0 /oradata/one:"}),
              Saved());
}

}  // namespace

namespace {

// The index phase of the job driver examines the files of every application
// but PostgreSQL and Sybase, whose files it never examines, even when the
// agent has set up where to examine them (the customized index map). Here
// that map points at copies that do not exist, so an examination fails the
// phase.
struct StatFilesCase {
    // Used only as the test's name.
    char const* name;
    int appType;
    bool v2;
    // Whether the index phase examines the files, and so fails on the missing copies.
    bool examined;
};

// gtest prints a case by its name.
void PrintTo(StatFilesCase const& c, std::ostream* os) { *os << c.name; }

class IndexPhaseStatTest : public DriverTest, public ::testing::WithParamInterface<StatFilesCase> {};

// The driver runs its phases in order: Init, FindDataPaths, PrepareSnap and Snap. The map is then
// filled before CreateIndex, so the index phase sees it.
TEST_P(IndexPhaseStatTest, ExaminesTheFilesOfEveryApplicationButPostgresAndSybase) {
    StatFilesCase const& c = GetParam();
    DeclarePostgres(c.appType);
    ASSERT_FALSE(nuvindexing::SetGeneration(2, static_cast<uint32_t>(m_appId), c.v2).IsError());
    TestDriver driver(c.appType);
    driver.dataPaths = {m_data};
    ASSERT_EQ(0, driver.Init(CommandLine()));
    ASSERT_EQ(0, driver.FindDataPaths());
    ASSERT_EQ(0, driver.PrepareSnap());
    ASSERT_EQ(0, driver.Snap());
    NuvSnapUtilDb* util = driver.getSnapUtil();
    ASSERT_NE(nullptr, util);
    ASSERT_FALSE(util->getSnapShotInfo().volumes().empty());
    util->allocateCustomizedIndexMap();
    // Every registered path of every volume is mapped into a directory that is never created.
    for (auto const& volume : util->getMountPoints())
        for (std::string const& path : volume.second)
            (*util->getCustomizedIndexMap())[path] = m_root.base() + "/not-on-the-snapshot" + path;
    ASSERT_FALSE(util->getCustomizedIndexMap()->empty());

    // Examining the files fails on the missing copies and makes CreateIndex return -1. Without
    // examination the map is ignored and the phase returns 0.
    EXPECT_EQ(c.examined ? -1 : 0, driver.CreateIndex());
    auto const runs = nuvindexing::ListRuns(m_jobId);
    // The phase makes exactly one run either way, and only its status and generation differ.
    ASSERT_EQ(1u, runs.size());
    EXPECT_EQ(c.examined ? "failed" : "good", runs[0].status);
    EXPECT_EQ(c.v2 ? 2 : 1, runs[0].generation);
    auto const causes = Causes();
    // The cause text, including its double space, is matched whole. It appears only when the files
    // were examined.
    EXPECT_EQ(c.examined, std::find(causes.begin(), causes.end(), "0x070000cc  createIndex failed") != causes.end());
}

// Both generations are covered for each application, so the outcome depends on the application
// alone.
INSTANTIATE_TEST_SUITE_P(Applications, IndexPhaseStatTest,
                         ::testing::Values(StatFilesCase{"PostgresFirstGeneration", kAppTypePostgreSql, false, false},
                                           StatFilesCase{"PostgresSecondGeneration", kAppTypePostgreSql, true, false},
                                           StatFilesCase{"SybaseFirstGeneration", kAppTypeSybase, false, false},
                                           StatFilesCase{"SybaseSecondGeneration", kAppTypeSybase, true, false},
                                           StatFilesCase{"OracleFirstGeneration", kAppTypeOracle, false, true},
                                           StatFilesCase{"OracleSecondGeneration", kAppTypeOracle, true, true}),
                         [](::testing::TestParamInfo<StatFilesCase> const& info) {
                             return std::string(info.param.name);
                         });

}  // namespace
