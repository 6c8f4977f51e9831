// The redirect-restore map: item split, writer (once per job, across
// processes, complete or absent), line form and reader.
#include "nuvdbsnap/agentutil.h"
#include "nuvdbsnap/platform/appmgr/declare.h"
#include "nuvdbsnap/platform/appmgr/instance.h"
#include "nuvdbsnap/platform/base/cnamed_mutex.h"
#include "nuvdbsnap/platform/base/files.h"
#include "nuvdbsnap/platform/base/log.h"
#include "nuvdbsnap/platform/jobmgr/jobstore.h"
#include "nuvdbsnap/platform/jobmgr/rsttask.h"
#include "nuvdbsnap/platform/suite/suite.h"
#include "support/files.h"
#include "support/job_scene.h"

#include <gtest/gtest.h>

#include <algorithm>

#include <csignal>
#include <cstdint>
#include <dirent.h>
#include <list>
#include <unistd.h>

namespace {

// Tests the redirect-restore map end to end: ParseRedirectPath splits one task item,
// SplitRedirectMapLine and FormatRedirectMapLine give the line form, ProcessRedirectRstOptions
// writes the map from a restore task's options, and ParseRedirectMapFile reads it into a caller's
// map. The fixture declares app type 125 and points m_ev at the scene's job. Writer tests set
// options on an EvRstTask of that same job, then call ProcessRedirectRstOptions with m_ev.
// Cross-process tests use the named mutex "DB_REDIRECT_<job id>" and child processes to check that
// the map is written once, is either complete or absent, and that stale temporary files are
// cleared. The constants here are option ids for the setOption and getOption calls.
constexpr uint32_t kMySQLEnabled = 0x16E40911;
constexpr uint32_t kMySQLPaths = 0x772D60C8;
constexpr uint32_t kPgEnabled = 0x16CEAE7E;
constexpr uint32_t kPgPaths = 0x5E16B8EB;
constexpr uint32_t kUseMapFile = 0x0C245FF7;
constexpr uint32_t kMapFilePath = 0x32179489;
constexpr uint32_t kRestoreUnmapped = 0x5092FD1D;

// ParseRedirectPath returns 0 in every case, even when it assigns nothing. It takes the text
// between the first and last quote, or up to the end when there is one quote, drops that text's
// first character and splits at the first "|#15!". For example, "1/a|#15!/b|#15!/c" becomes
// "/a|#15!/b|#15!/c" and then "/a" and "/b|#15!/c". An empty source is accepted, but an empty
// destination or a missing separator leaves both outputs untouched.
TEST(RedirectItemSplit, TakesTheQuotedTextLessItsFirstCharacterAndSplitsAtTheFirstSeparator) {
    struct Case {
        char const* item;
        char const* source;
        char const* destination;
    } const cases[] = {
        {"\"1/var/lib/mysql|#15!/restore/mysql\"", "/var/lib/mysql", "/restore/mysql"},
        {"/a|#15!/b", "/a", "/b"},                        // no quote: the whole item, nothing dropped
        {"\"1/a|#15!/b|#15!/c\"", "/a", "/b|#15!/c"},     // the first separator divides
        {"\"1|#15!/only/destination\"", "", "/only/destination"},
        {"\"1/a\"q,x|#15!/b\"q\"", "/a\"q,x", "/b\"q"},   // inner quote and comma kept
        {"x\"1/a|#15!/b", "/a", "/b"},                    // one quote: up to the end of the item
        {"\"1/a|#15!\"", "untouched", "untouched"},       // nothing after the separator
        {"\"1/a/b\"", "untouched", "untouched"},          // no separator
        {"\"\"", "untouched", "untouched"},               // empty quoted part
        {"abc\"", "untouched", "untouched"},              // single quote at the end
        {"", "untouched", "untouched"},
    };
    for (Case const& c : cases) {
        // The outputs are reset for each case, so an "untouched" expectation shows that the call
        // assigned neither output.
        std::string source = "untouched", destination = "untouched";
        EXPECT_EQ(NuvDBAgentsCommonUtils::ParseRedirectPath(c.item, source, destination), 0) << c.item;
        EXPECT_EQ(source, c.source) << c.item;
        EXPECT_EQ(destination, c.destination) << c.item;
    }
}

// A line wrapped in quotes is split at its first `","` and loses its outer quotes, so inner quotes
// and commas survive. A line without quotes is split at its first comma. On failure both outputs
// keep their "-" values.
TEST(RedirectMapLine, SplitsQuotedLinesAtTheFirstQuotedSeparatorAndOthersAtTheFirstComma) {
    struct Case {
        char const* line;
        bool split;
        char const* source;
        char const* destination;
    } const cases[] = {
        {"\"/a,b\",\"/c,d\"", true, "/a,b", "/c,d"},
        {"\"/a\"q\",\"/b\"q\"", true, "/a\"q", "/b\"q"},
        {"\"\",\"\"", true, "", ""},
        {"\"/a\",\"\"", true, "/a", ""},
        {"/a,/b", true, "/a", "/b"},
        {"\"/a\",", false, "-", "-"},       // empty destination without quotes
        {"no separator", false, "-", "-"},
        {"", false, "-", "-"},
    };
    for (Case const& c : cases) {
        std::string source = "-", destination = "-";
        EXPECT_EQ(nuvagentutil::SplitRedirectMapLine(c.line, source, destination), c.split) << c.line;
        EXPECT_EQ(source, c.source) << c.line;
        EXPECT_EQ(destination, c.destination) << c.line;
    }
    // FormatRedirectMapLine quotes each path as it is, with no escaping, joins them with a comma
    // and ends the line with a newline.
    EXPECT_EQ(nuvagentutil::FormatRedirectMapLine("/a,\"b", "/c"), "\"/a,\"b\",\"/c\"\n");
}

// Fixture for map writer and reader tests bound to one job; m_ev carries that job's id to the code
// under test.
class RedirectMapTest : public nuvtest::JobScene {
protected:
    void SetUp() override {
        JobScene::SetUp();
        // App type 125 is the type that WriterTable pairs with the kPg option ids, so the job's
        // own options apply to it.
        DeclareApp(125);
        m_ev.setJobId(static_cast<uint64_t>(m_jobId));
    }

    // Expected map location, under the job-results directory of the current m_jobId.
    std::string MapPath() const { return JobResultsDir() + "/DbRedirectMapFile.jzf"; }

    // Declares an instance of app type 125 for the scene's client and, when walDir is non-null,
    // stores it as the instance's WAL archive property. Failures are reported through EXPECT, and
    // the id is returned either way.
    unsigned long PgInstance(char const* name, char const* walDir) {
        nuvappmgr::InstanceDecl decl;
        decl.clientId = m_clientId;
        decl.name = name;
        decl.appType = 125;
        unsigned long id = 0;
        EXPECT_FALSE(nuvappmgr::DeclareInstance(decl, &id).IsError());
        if (walDir) {
            EXPECT_FALSE(nuvappmgr::SetInstanceProperty(id, kWalArchiveDirProperty, walDir).IsError());
        }
        return id;
    }

    // Builds a restore task on whatever m_jobId currently holds, so it follows the per-case jobs
    // in WriterTable.
    EvRstTask Task() { return EvRstTask(m_jobId, 0, nullptr, false); }

    // The names in the job-results directory other than the map itself.
    std::vector<std::string> Leftovers() const {
        std::vector<std::string> names;
        if (DIR* d = opendir(JobResultsDir().c_str())) {
            // readdir returns names in no set order, so callers that compare more than an empty
            // result must sort it first.
            while (dirent* e = readdir(d)) {
                std::string n = e->d_name;
                if (n != "." && n != ".." && n != "DbRedirectMapFile.jzf") names.push_back(n);
            }
            closedir(d);
        }
        return names;
    }

    EvEvent m_ev;
};

// The map path comes from the task's Brannox id at each call. After setBrannoxId(7), the same
// event resolves to jobresults/JZ_JobResults/7/0/<job>/DbRedirectMapFile.jzf.
TEST_F(RedirectMapTest, MapFilePathIsInTheJobResultsDirectory) {
    std::string path = "untouched";
    EXPECT_EQ(NuvDBAgentsCommonUtils::GetDBRedirectRstMapFilePath(&m_ev, path), 0);
    EXPECT_EQ(path, MapPath());
    ASSERT_EQ(Task().setBrannoxId(7, nullptr), 0);  // the restore task names the Brannox
    ASSERT_EQ(NuvDBAgentsCommonUtils::GetDBRedirectRstMapFilePath(&m_ev, path), 0);
    EXPECT_EQ(path, m_root.path() + "/jobresults/JZ_JobResults/7/0/" + std::to_string(m_jobId) +
                        "/DbRedirectMapFile.jzf");

    // A job id of 0 or a null event makes both the path lookup and the writer return 1, and the
    // path argument keeps its old value.
    EvEvent noJob(0);
    path = "untouched";
    EXPECT_EQ(NuvDBAgentsCommonUtils::GetDBRedirectRstMapFilePath(&noJob, path), 1);
    EXPECT_EQ(NuvDBAgentsCommonUtils::GetDBRedirectRstMapFilePath(nullptr, path), 1);
    EXPECT_EQ(path, "untouched");
    EXPECT_EQ(NuvDBAgentsCommonUtils::ProcessRedirectRstOptions(&noJob, 104), 1);
    EXPECT_EQ(NuvDBAgentsCommonUtils::ProcessRedirectRstOptions(nullptr, 104), 1);
}

// Each writer case runs on a fresh job, so options and a map left by an earlier case cannot leak
// into the next one. Each failing case must leave neither a map file nor a temporary file.
TEST_F(RedirectMapTest, WriterTable) {
    unsigned long source = PgInstance("pg-source", "/pg/wal,archive");
    unsigned long destination = PgInstance("pg-destination", "/pg/restored \"wal\"");
    unsigned long noWal = PgInstance("pg-nowal", nullptr);
    unsigned long quotedWal = PgInstance("pg-quoted", "/pg/wal\",\"archive");
    // The third item has no separator, so ParseRedirectPath assigns nothing. The writer still
    // emits an empty pair for it, seen as the third line of mixedLines.
    std::list<std::string> const mixed = {"\"1/var/lib/my,sql|#15!/restore/my,sql\"", "\"1/a\"q|#15!/b\"q\"",
                                          "\"1/no/separator\""};
    char const* const mixedLines = "\"/var/lib/my,sql\",\"/restore/my,sql\"\n\"/a\"q\",\"/b\"q\"\n\"\",\"\"\n";
    struct Case {
        char const* name;
        unsigned long appType;
        int enabled;                       // -1: option absent
        std::list<std::string> items;      // empty: option absent
        unsigned long sourceInstance;
        unsigned long destinationInstance;
        char const* faultCall;             // a jobmgr / file fault, or null
        char const* faultMatch;
        // Expected return of ProcessRedirectRstOptions for the case.
        int rc;
        char const* content;               // null: no map file
    } const cases[] = {
        {"mysql", 104, 1, mixed, 0, 0, nullptr, "", 0, mixedLines},
        {"postgresql to another instance", 125, 1, {"\"1/data|#15!/new data\""}, source, destination, nullptr, "",
         0, "\"/data\",\"/new data\"\n\"/pg/wal,archive\",\"/pg/restored \"wal\"\"\n"},
        {"postgresql in place", 125, 1, {"\"1/data|#15!/new\""}, source, 0, nullptr, "", 0,
         "\"/data\",\"/new\"\n\"/pg/wal,archive\",\"/pg/wal,archive\"\n"},
        {"postgresql source without a WAL archive", 125, 1, {"\"1/d|#15!/n\""}, noWal, destination, nullptr, "", 1,
         nullptr},
        {"postgresql destination without a WAL archive", 125, 1, {"\"1/d|#15!/n\""}, source, noWal, nullptr, "", 1,
         nullptr},
        {"postgresql without instances", 125, 1, {"\"1/d|#15!/n\""}, 0, 0, nullptr, "", 1, nullptr},
        {"oracle has no redirect options", 22, 1, mixed, 0, 0, nullptr, "", 0, nullptr},
        {"db2 has no redirect options", 62, 1, mixed, 0, 0, nullptr, "", 0, nullptr},
        {"not enabled", 104, 0, mixed, 0, 0, nullptr, "", 0, nullptr},
        {"enabled option absent", 104, -1, mixed, 0, 0, nullptr, "", 0, nullptr},
        {"items absent", 104, 1, {}, 0, 0, nullptr, "", 1, nullptr},
        {"line feed in a path", 104, 1, {"\"1/a|#15!/b\"", "\"1/x\ny|#15!/z\""}, 0, 0, nullptr, "", 1, nullptr},
        {"carriage return in a path", 104, 1, {"\"1/a|#15!/b\r\""}, 0, 0, nullptr, "", 1, nullptr},
        {"quoted separator in a source path", 104, 1, {"\"1/a|#15!/b\"", "\"1/x\",\"y|#15!/z\""}, 0, 0, nullptr, "",
         1, nullptr},
        {"quoted separator in a destination path reads back", 104, 1, {"\"1/x|#15!/y\",\"z\""}, 0, 0, nullptr, "", 0,
         "\"/x\",\"/y\",\"z\"\n"},
        {"quoted separator in the source WAL archive", 125, 1, {"\"1/d|#15!/n\""}, quotedWal, destination, nullptr, "",
         1, nullptr},
        {"first option not set", 104, 1, mixed, 0, 0, "EvTask::setOption", "option=203710455", 1, nullptr},
        {"last option not set", 104, 1, mixed, 0, 0, "EvTask::setOption", "option=1351810333", 1, nullptr},
        {"map file not renamed into place", 104, 1, mixed, 0, 0, "rename", "DbRedirectMapFile", 1, nullptr},
        {"map file not flushed", 104, 1, mixed, 0, 0, "fsync", "DbRedirectMapFile", 1, nullptr},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.name);
        nuvjobmgr::JobInfo job;
        ASSERT_FALSE(nuvjobmgr::NewJob(static_cast<int64_t>(m_appId), 1, &job).IsError());
        m_jobId = job.id;
        m_ev.setJobId(static_cast<uint64_t>(job.id));
        EvRstTask task = Task();
        // Types other than 104 and 125 get option id 0, and the writer is expected to ignore them.
        uint32_t const enabledId = c.appType == 104 ? kMySQLEnabled : c.appType == 125 ? kPgEnabled : 0;
        uint32_t const pathsId = c.appType == 104 ? kMySQLPaths : c.appType == 125 ? kPgPaths : 0;
        if (c.enabled >= 0) {
            ASSERT_EQ(task.setOptionBool(enabledId, c.enabled == 1, nullptr), 0);
        }
        if (!c.items.empty()) {
            ASSERT_EQ(task.setOptionString(pathsId, c.items, nullptr), 0);
        }
        if (c.sourceInstance) {
            ASSERT_EQ(task.setInstanceId(c.sourceInstance, nullptr), 0);
        }
        if (c.destinationInstance) {
            ASSERT_EQ(task.setDestinationInstanceId(c.destinationInstance, nullptr), 0);
        }
        if (c.faultCall) {
            // rename and fsync failures are registered under the "file" area and option failures
            // under "jobmgr". faultMatch limits each one to calls whose argument contains the
            // given map name or option id text.
            bool const file = std::string(c.faultCall) == "rename" || std::string(c.faultCall) == "fsync";
            nuvsuite::AddFault(file ? "file" : "jobmgr", c.faultCall, file ? 5 : -1, "injected", -1, c.faultMatch);
        }

        EXPECT_EQ(NuvDBAgentsCommonUtils::ProcessRedirectRstOptions(&m_ev, c.appType), c.rc);
        // Injected failures are cleared before the checks, so reading the options back is not
        // affected by them.
        nuvsuite::ClearFaults();
        // On success the writer must turn on use-map-file and restore-unmapped and store exactly
        // MapPath as the map file path.
        if (c.content) {
            EXPECT_EQ(nuvtest::ReadFile(MapPath()), c.content);
            bool use = false, unmapped = false;
            std::list<std::string> path;
            EXPECT_EQ(task.getOptionBool(kUseMapFile, use, nullptr), 0);
            EXPECT_EQ(task.getOptionString(kMapFilePath, path, nullptr), 0);
            EXPECT_EQ(task.getOptionBool(kRestoreUnmapped, unmapped, nullptr), 0);
            EXPECT_TRUE(use && unmapped);
            EXPECT_EQ(path, std::list<std::string>{MapPath()});
        } else {
            // Failed or skipped cases, including failures at rename or fsync, must leave no map at
            // its final name.
            EXPECT_FALSE(FXFile::DoesFileExist(MapPath()));
        }
        EXPECT_EQ(Leftovers(), std::vector<std::string>{});  // no temporary file stays
    }
}

TEST_F(RedirectMapTest, ReaderAddsEveryLineAndKeepsTheCallersEntries) {
    // The lines cover quoted pairs with a comma and a quote inside, an empty pair, a rejected line
    // with an empty unquoted destination, an unquoted line, and a repeat of "/a,b" whose later
    // destination must win.
    std::string const lines = nuvagentutil::FormatRedirectMapLine("/a,b", "/c,d") +
                              nuvagentutil::FormatRedirectMapLine("/q\"uote", "/r\"x") +
                              nuvagentutil::FormatRedirectMapLine("", "") + "\"/skipped\",\n" + "/plain,/line\n" +
                              nuvagentutil::FormatRedirectMapLine("/a,b", "/last wins");
    // The writer has not run in this test, so the directory must be created before the file can be
    // placed.
    nuvtest::MakeDir(JobResultsDir());
    nuvtest::WriteFile(MapPath(), lines);
    // A pre-existing entry checks that the reader adds to the caller's map instead of clearing it.
    std::map<std::string, std::string> map = {{"/kept", "/by caller"}};
    ASSERT_EQ(NuvDBAgentsCommonUtils::ParseRedirectMapFile(&m_ev, map), 0);
    std::map<std::string, std::string> const expected = {
        {"/kept", "/by caller"}, {"/a,b", "/last wins"}, {"/q\"uote", "/r\"x"}, {"", ""}, {"/plain", "/line"}};
    EXPECT_EQ(map, expected);

    // Once the file is gone the reader returns 1, and it also returns 1 for an event without a
    // job.
    ASSERT_EQ(unlink(MapPath().c_str()), 0);
    EXPECT_EQ(NuvDBAgentsCommonUtils::ParseRedirectMapFile(&m_ev, map), 1);
    EvEvent noJob(0);
    EXPECT_EQ(NuvDBAgentsCommonUtils::ParseRedirectMapFile(&noJob, map), 1);
}

TEST_F(RedirectMapTest, WrittenMapReadsBackAsTheItems) {
    unsigned long pg = PgInstance("pg", "/wal");
    EvRstTask task = Task();
    ASSERT_EQ(task.setOptionBool(kPgEnabled, true, nullptr), 0);
    // Round trip of items holding quotes and commas. The third destination "/r\",\"s" reads back
    // whole because the reader splits at the first `","`. With only a source instance set, the WAL
    // archive "/wal" maps to itself.
    ASSERT_EQ(task.setOptionString(kPgPaths,
                                   std::list<std::string>{"\"1/x,\"y\"|#15!/new,\"y\"\"", "\"1/data|#15!/d2\"",
                                                          "\"1/q|#15!/r\",\"s\""},
                                   nullptr),
              0);
    ASSERT_EQ(task.setInstanceId(pg, nullptr), 0);
    ASSERT_EQ(NuvDBAgentsCommonUtils::ProcessRedirectRstOptions(&m_ev, 125), 0);
    std::map<std::string, std::string> map;
    ASSERT_EQ(NuvDBAgentsCommonUtils::ParseRedirectMapFile(&m_ev, map), 0);
    std::map<std::string, std::string> const expected = {
        {"/x,\"y\"", "/new,\"y\""}, {"/data", "/d2"}, {"/q", "/r\",\"s"}, {"/wal", "/wal"}};
    EXPECT_EQ(map, expected);
}

// Without the lock only a map that another writer completed counts as done.
TEST_F(RedirectMapTest, LockNotHadSucceedsOnlyWhenTheMapExists) {
    EvRstTask task = Task();
    ASSERT_EQ(task.setOptionBool(kMySQLEnabled, true, nullptr), 0);
    ASSERT_EQ(task.setOptionString(kMySQLPaths, std::list<std::string>{"\"1/a|#15!/b\""}, nullptr), 0);
    std::string const mutexName = "DB_REDIRECT_" + std::to_string(m_jobId);
    // Every lock attempt on this job's named mutex fails. With no map present, the writer returns
    // 1 and creates nothing.
    nuvsuite::AddFault("mutex", "CNamedMutex::lock", -1, "no lock", -1, mutexName);
    EXPECT_EQ(NuvDBAgentsCommonUtils::ProcessRedirectRstOptions(&m_ev, 104), 1);
    EXPECT_FALSE(FXFile::DoesFileExist(MapPath()));
    nuvtest::MakeDir(JobResultsDir());
    nuvtest::WriteFile(MapPath(), "\"/x\",\"/y\"\n");
    // The lock failure is still in force, yet an existing complete map counts as done: the writer
    // returns 0 and leaves the file unchanged.
    EXPECT_EQ(NuvDBAgentsCommonUtils::ProcessRedirectRstOptions(&m_ev, 104), 0);
    EXPECT_EQ(nuvtest::ReadFile(MapPath()), "\"/x\",\"/y\"\n");  // left as the other writer made it
}

// Turns on the MySQL redirect for the given job with two items. An ASSERT failure here returns
// only from this helper.
void SetMySQLRedirect(long long job) {
    EvRstTask task(job, 0, nullptr, false);
    ASSERT_EQ(task.setOptionBool(kMySQLEnabled, true, nullptr), 0);
    ASSERT_EQ(task.setOptionString(kMySQLPaths, std::list<std::string>{"\"1/a|#15!/b\"", "\"1/c|#15!/d\""}, nullptr),
              0);
}

TEST_F(RedirectMapTest, TwoWritersInTwoProcessesWriteTheMapOnce) {
    SetMySQLRedirect(m_jobId);
    std::string const mutexName = "DB_REDIRECT_" + std::to_string(m_jobId);
    CNamedMutex held(mutexName.c_str(), nullptr, false);
    // The parent holds this job's mutex, so both children block on it and then take it in turn
    // once it is released.
    ASSERT_EQ(held.lock(-1, true), 0);  // both writers queue behind this lock
    uint64_t const job = static_cast<uint64_t>(m_jobId);
    auto writer = [job]() {
        EvEvent ev(job);
        // The child exits with 0 only when the writer succeeds.
        return NuvDBAgentsCommonUtils::ProcessRedirectRstOptions(&ev, 104) == 0 ? 0 : 1;
    };
    int first = nuvtest::StartChild(writer);
    int second = nuvtest::StartChild(writer);
    ASSERT_EQ(held.unlock(), 0);
    EXPECT_EQ(nuvtest::WaitChild(first), 0);
    EXPECT_EQ(nuvtest::WaitChild(second), 0);
    EXPECT_EQ(nuvtest::ReadFile(MapPath()), "\"/a\",\"/b\"\n\"/c\",\"/d\"\n");
    // One writer set the three options, the other found the map and left them alone.
    EXPECT_EQ(nuvtest::JournalArgs("jobmgr", "EvTask::setOption").size(), 2u + 3u);
    EXPECT_EQ(Leftovers(), std::vector<std::string>{});
}

TEST_F(RedirectMapTest, WriterKilledMidwayLeavesNoMapAndTheNextWriterWritesIt) {
    SetMySQLRedirect(m_jobId);
    nuvtest::MakeDir(JobResultsDir());
    // The writer stops once its map is staged, before it is put in place.
    std::string const hold = m_root.base() + "/hold";
    nuvtest::MakeDir(hold);
    // This hold is registered for the map path, with the hold directory as its argument. The
    // writer creates hold/held and waits there after staging its temporary file.
    nuvsuite::AddFault("file", "hold", 0, hold, 1, MapPath());
    uint64_t const job = static_cast<uint64_t>(m_jobId);
    int child = nuvtest::StartChild([job]() {
        EvEvent ev(job);
        return NuvDBAgentsCommonUtils::ProcessRedirectRstOptions(&ev, 104);
    });
    bool held = false;
    // Polls every 10 ms for up to 12000 rounds, which is about 120 seconds.
    for (int i = 0; i < 12000 && !held; ++i) {
        held = FXFile::DoesFileExist(hold + "/held");
        if (!held) usleep(10000);
    }
    ASSERT_TRUE(held) << "the writer never reached its hold";
    kill(child, SIGKILL);
    // WaitChild reports a child killed by a signal as 128 plus that signal.
    EXPECT_EQ(nuvtest::WaitChild(child), 128 + SIGKILL);
    EXPECT_FALSE(FXFile::DoesFileExist(MapPath()));
    std::vector<std::string> const left = Leftovers();
    ASSERT_EQ(1u, left.size());
    // The staged file is named after the map, then ".tmp.", the writer's pid and one more
    // dot-separated part.
    EXPECT_EQ(0u, left.front().rfind("DbRedirectMapFile.jzf.tmp." + std::to_string(child) + ".", 0));
    // A live writer's temporary file (pid 1 runs) and names of another form stay.
    std::vector<std::string> const kept{"DbRedirectMapFile.jzf.tmp.1.0", "DbRedirectMapFile.jzf.tmp.x.0",
                                        "other.jzf.tmp." + std::to_string(child) + ".0"};
    for (auto const& name : kept) nuvtest::WriteFile(JobResultsDir() + "/" + name, "");

    // The dead writer's lock went with it; the next writer clears what it left.
    ASSERT_EQ(NuvDBAgentsCommonUtils::ProcessRedirectRstOptions(&m_ev, 104), 0);
    EXPECT_EQ(nuvtest::ReadFile(MapPath()), "\"/a\",\"/b\"\n\"/c\",\"/d\"\n");
    std::vector<std::string> after = Leftovers();
    // Both lists are sorted because Leftovers returns names in directory order.
    std::sort(after.begin(), after.end());
    std::vector<std::string> want = kept;
    std::sort(want.begin(), want.end());
    EXPECT_EQ(want, after);
}

}  // namespace
