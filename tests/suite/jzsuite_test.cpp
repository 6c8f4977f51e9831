// The admin command, run as a built program against a fresh state root.
#define BOOST_BIND_GLOBAL_PLACEHOLDERS  // quiet the old placeholders note of property_tree
#include "nuvdbsnap/platform/base/registry.h"
#include "nuvdbsnap/platform/jobmgr/jobclient.h"
#include "nuvdbsnap/platform/suite/catalogue.h"
#include "nuvdbsnap/platform/suite/suite.h"
#include "support/files.h"
#include "support/suite_root.h"

#include <gtest/gtest.h>

#include <boost/property_tree/json_parser.hpp>
#include <boost/property_tree/ptree.hpp>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <grp.h>
#include <map>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <sstream>

namespace {

using boost::property_tree::ptree;

// Path of the built admin program under the build output directory. Every test below reaches the
// tool only as a child process, through its arguments, exit status, standard output and standard
// error.
std::string const kJzsuite = NUV_OUT_DIR "/bin/jzsuite";

// Fixture for the command tests, built on nuvtest::SuiteTest, whose m_root gives two places.
// path() is the state root the program uses when no --root is given; the help test below points
// JZ_SUITE_ROOT back at it. base() is scratch space outside that root.
class JzsuiteTest : public nuvtest::SuiteTest {
protected:
    // Only launches the program and returns its exit code and both output texts, checking nothing.
    // Tests that expect a refusal call this directly, not Ok.
    nuvtest::ProgramResult Run(std::vector<std::string> const& args) { return nuvtest::RunProgram(kJzsuite, args); }

    // A directory that a declared volume may name (a volume must exist).
    std::string Data() { return nuvtest::MakeDir(m_root.base() + "/data"); }

    // Runs a command that must succeed and returns its output.
    std::string Ok(std::vector<std::string> const& args) {
        // Ok indexes args[0] for its failure message, so it must always be given at least one
        // word.
        nuvtest::ProgramResult r = Run(args);
        // EXPECT rather than ASSERT lets the test go on with whatever output came back. A failed
        // command then shows up twice: once here with its stderr, and again at the check that
        // reads its output.
        EXPECT_EQ(r.exitCode, 0) << args[0] << ": " << r.err;
        return r.out;
    }

    // Parses JSON text into a property tree, the form every listing is checked in.
    static ptree Json(std::string const& text) {
        ptree tree;
        std::istringstream in(text);
        try {
            // Arrays parse as children with empty keys, so size(), front() and back() on a parsed
            // listing count and reach its rows in output order.
            boost::property_tree::read_json(in, tree);
        } catch (std::exception const& e) {
            // A parse error is recorded as a non-fatal failure and an empty tree is returned. A
            // later size check then fails with its own message instead of the test stopping here.
            ADD_FAILURE() << "not JSON: " << e.what() << "\n" << text;
        }
        return tree;
    }
};

// Init with --root prints that root followed by a newline, and creates the catalogue database and
// the registry folder there. Without --root it uses the fixture's root.
TEST_F(JzsuiteTest, InitMakesTheRootItIsGiven) {
    std::string const root = m_root.base() + "/elsewhere";
    EXPECT_EQ(Ok({"init", "--root", root}), root + "\n");
    // access with F_OK only tests that the path exists, not its type or permissions.
    EXPECT_EQ(access((root + "/catalogue.db").c_str(), F_OK), 0);
    EXPECT_EQ(access((root + "/registry").c_str(), F_OK), 0);
    EXPECT_EQ(Ok({"init"}), m_root.path() + "\n");  // JZ_SUITE_ROOT otherwise
}

// The root given to init is an absolute, normalised path; any other is
// refused as a usage error and nothing is made.
TEST_F(JzsuiteTest, InitRefusesARootThatIsNotAnAbsoluteNormalisedPath) {
    std::string const relative = "nuv-relative-root-" + std::to_string(getpid());
    std::string const parent = m_root.base() + "/parent";
    // Five refused forms: a bare relative name, a "./" prefix, a ".." step, a doubled slash, and
    // the empty string. Each must exit 2 (usage) and print nothing on stdout.
    for (std::string const& given : {relative, "./" + relative, parent + "/../" + relative, parent + "//x",
                                     std::string()}) {
        SCOPED_TRACE(given);
        nuvtest::ProgramResult r = Run({"init", "--root", given});
        EXPECT_EQ(2, r.exitCode) << r.out;
        EXPECT_EQ("", r.out);
        // Repeated for every case, so a root made by any earlier case is caught as well.
        EXPECT_NE(access(relative.c_str(), F_OK), 0) << "no root made under the current directory";
        // The "/../" and "//x" cases would first have to create parent, so its absence shows no
        // partial tree was made.
        EXPECT_NE(access(parent.c_str(), F_OK), 0);
    }
    (void)std::system(("rm -rf '" + relative + "'").c_str());
}

// init links the base home's programs and libraries from the build (which lays
// them out as the install does); each link leads to the built file itself.
TEST_F(JzsuiteTest, InitFillsTheBaseHomeWithTheBuiltProgramsAndLibraries) {
    // The base home lives inside the state root that init fills.
    std::string const home = m_root.path() + "/basehome";
    // Pairs a file name in the base home with the build output file its link must resolve to.
    struct Item {
        char const* name;
        std::string built;
    };
    // A second init over an existing base home must replace the links, not fail because they are
    // already there.
    for (int round = 0; round < 2; ++round) {  // a second init replaces the links
        Ok({"init"});
        for (Item const& item : {Item{"libJzBlkLvl.so", NUV_OUT_DIR "/lib/blocklevel/libJzBlkLvl.so"},
                                 Item{"NuvSnapUtil", NUV_OUT_DIR "/bin/NuvSnapUtil"},
                                 Item{"archiveIndex", NUV_OUT_DIR "/bin/basehome/archiveIndex"},
                                 Item{"indexRestore", NUV_OUT_DIR "/bin/basehome/indexRestore"}}) {
            SCOPED_TRACE(item.name);
            // realpath follows every link in the chain and returns a malloc'd buffer, freed below.
            // It returns null when the path or its target does not exist.
            char* linked = realpath((home + "/" + item.name).c_str(), nullptr);
            char* built = realpath(item.built.c_str(), nullptr);
            ASSERT_NE(nullptr, linked);
            ASSERT_NE(nullptr, built);
            // Comparing the fully resolved paths accepts any chain of links, provided it ends at
            // the built file.
            EXPECT_STREQ(built, linked);
            free(linked);
            free(built);
        }
    }
}

// Declare prints the new row's id. Values come back from the catalogue byte for byte, both through
// the command's JSON listing and through the in-process lookup nuvsuite::SubstituteProgram.
TEST_F(JzsuiteTest, DeclaredValuesAreStoredVerbatimAndListedAsJson) {
    Ok({"init"});
    // Holds a quote, a parenthesis, a semicolon, an SQL comment, a double quote, a backslash and a
    // space. The test requires this exact text back.
    std::string const hostile = "/x'); DROP TABLE substitutions; --\"\\ tab";
    // Ids are handed out in order: this first row gets 1 and the next gets 2.
    EXPECT_EQ(Ok({"declare", "substitution", "program=/usr/sbin/xfs_freeze", "replacement=" + hostile}), "1\n");
    // The value itself holds '=', so only the first '=' in an argument separates the column from
    // its value.
    EXPECT_EQ(Ok({"declare", "substitution", "program=/bin/id", "replacement=/tmp/id=x"}), "2\n");
    EXPECT_EQ(nuvsuite::SubstituteProgram("/usr/sbin/xfs_freeze"), hostile);

    ptree rows = Json(Ok({"list", "substitution", "--json"}));
    ASSERT_EQ(rows.size(), 2u);
    auto it = rows.begin();
    // The listing is ordered by program: "/bin/id" sorts before "/usr/sbin/xfs_freeze", so it
    // comes first although it was declared second.
    EXPECT_EQ(it->second.get<std::string>("program"), "/bin/id");  // ordered by program
    EXPECT_EQ(it->second.get<std::string>("replacement"), "/tmp/id=x");
    ++it;
    EXPECT_EQ(it->second.get<std::string>("replacement"), hostile);

    // The text listing keeps one row per line, whatever a stored text holds (a
    // service may store a line break or a tab, an operator may not declare one).
    ASSERT_FALSE(nuvsuite::Catalogue::Instance()
                     .Exec("UPDATE substitutions SET replacement = ? WHERE program = '/bin/id'", {hostile + "\n\ttab"})
                     .IsError());
    // The UPDATE above wrote a line break and a tab into one stored value. The text listing must
    // still be one header line plus two row lines, which is three newlines. The embedded break
    // must therefore not appear raw.
    std::string const text = Ok({"list", "substitution"});
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 3);
}

// Exit 2 marks a usage error: the argument has no col=value shape, or the kind is unknown. Exit 1
// marks a refusal after parsing: an unknown or repeated column, a kind that is not declarable, or
// a needed column left out.
TEST_F(JzsuiteTest, BadDeclarationsAreRefusedAndStoreNothing) {
    Ok({"init"});
    struct Case {
        char const* name;
        std::vector<std::string> args;
        int exitCode;
        char const* complaint;
    };
    // In the "column pasted with sql" case, everything before the only '=' is taken as one column
    // name. It is refused as a column the kind does not have.
    Case const cases[] = {
        {"unknown column", {"declare", "substitution", "program=/a", "bogus=1"}, 1, "no column 'bogus'"},
        {"column pasted with sql", {"declare", "substitution", "program) VALUES('x');--=1"}, 1, "no column"},
        {"column twice", {"declare", "substitution", "program=/a", "program=/b"}, 1, "given twice"},
        {"not col=value", {"declare", "substitution", "program"}, 2, "col=value expected"},
        {"unknown kind", {"declare", "nothing", "a=1"}, 2, "unknown kind"},
        {"kind not declarable", {"declare", "job", "id=5"}, 1, "cannot be declared"},
        {"column needed", {"declare", "substitution", "program=/a"}, 1, "column 'replacement' is needed"},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.name);
        nuvtest::ProgramResult r = Run(c.args);
        EXPECT_EQ(r.exitCode, c.exitCode);
        // Each complaint is a substring of stderr, so the rest of the message may change freely.
        EXPECT_NE(r.err.find(c.complaint), std::string::npos) << r.err;
    }
    // After every refusal above, neither a substitution row nor a job row exists.
    EXPECT_EQ(Json(Ok({"list", "substitution", "--json"})).size(), 0u);
    EXPECT_EQ(Json(Ok({"list", "job", "--json"})).size(), 0u);
}

// A job needs an existing application, and that application names an existing client, so both are
// declared first. job new prints only the new id and a newline.
TEST_F(JzsuiteTest, JobShowGathersTheJobsEventsCausesAndRows) {
    Ok({"init"});
    Ok({"declare", "client", "id=1", "name=host"});
    Ok({"declare", "application", "id=5", "client_id=1"});
    std::string const idText = Ok({"job", "new", "--app", "5", "--type", "2"});
    // stoll stops at the trailing newline, so the printed id converts directly.
    long long const id = std::stoll(idText);
    ASSERT_GT(id, 0);
    // The in-process job client writes to the same catalogue the command reads. Each << appends
    // one argument, in order, to the cause set below.
    JZJobClient client(id);
    client << "/data/db1" << "Permission \"denied\"";
    // Only the code and the count of arguments are checked afterwards. The other numbers are
    // passed as they stand.
    ASSERT_TRUE(client.setPendingCauseAndEvent(0x1200008d, 6, 0, false, 300, false, 0, 0, 0, 0));

    // job show --json gives a single object with a "job" part, a "causes" array and an "events"
    // array.
    ptree shown = Json(Ok({"job", "show", std::to_string(id), "--json"}));
    EXPECT_EQ(shown.get<long long>("job.id"), id);
    EXPECT_EQ(shown.get<int>("job.type"), 2);
    EXPECT_EQ(shown.get<std::string>("job.status"), "new");
    ASSERT_EQ(shown.get_child("causes").size(), 1u);
    ptree const& cause = shown.get_child("causes").begin()->second;
    EXPECT_EQ(cause.get<int>("code"), 0x1200008d);
    ASSERT_EQ(cause.get_child("args").size(), 2u);
    // The escaped quotes in the second argument come back as the original text after JSON encoding
    // and decoding.
    EXPECT_EQ(cause.get_child("args").back().second.data(), "Permission \"denied\"");
    EXPECT_EQ(shown.get_child("events").size(), 1u);

    ptree events = Json(Ok({"list", "event", "--job", std::to_string(id), "--json"}));
    EXPECT_EQ(events.size(), 1u);
    // An unknown job id gives an empty array from list rather than an error.
    EXPECT_EQ(Json(Ok({"list", "event", "--job", std::to_string(id + 1), "--json"})).size(), 0u);

    Ok({"job", "quit", std::to_string(id)});
    // job quit sets a flag that the running job's client reads back through checkQuitFlag.
    EXPECT_NE(client.checkQuitFlag(), 0);
}

TEST_F(JzsuiteTest, FaultsSettingsAndJournalThroughTheCommand) {
    Ok({"init"});
    // Adds a fault that fires at most once (--count 1), and only when the call's context text
    // equals "afile=7".
    Ok({"fault", "add", "archive", "close", "--code", "-22", "--text", "no such file", "--count", "1",
        "--match", "afile=7"});
    nuvsuite::FaultHit hit;
    // A context that does not match neither fires nor uses up the fault's single use.
    EXPECT_FALSE(nuvsuite::CheckFault("archive", "close", "afile=8", &hit));
    ASSERT_TRUE(nuvsuite::CheckFault("archive", "close", "afile=7", &hit));
    EXPECT_EQ(hit.code, -22);
    EXPECT_EQ(hit.text, "no such file");
    EXPECT_FALSE(nuvsuite::CheckFault("archive", "close", "afile=7", &hit));
    Ok({"fault", "add", "snapmgr", "create", "--code", "0x10", "--text", "full"});
    // A fault with no --count still goes when "fault clear" removes every fault.
    Ok({"fault", "clear"});
    EXPECT_FALSE(nuvsuite::CheckFault("snapmgr", "create", "", &hit));

    Ok({"set", "FileSystemAgent", "nDoQuiesce", "1"});
    // The value is one argument and is stored whole, space included.
    Ok({"set", "OracleAgent", "sSNAP_BACKUP_DISABLE_BLOCK_TRACKING", "Yes please", "--instance", "Instance002"});
    std::string value;
    ASSERT_TRUE(JZRegistry::getValue("Instance001", "FileSystemAgent", "nDoQuiesce", &value));
    EXPECT_EQ(value, "1");
    ASSERT_TRUE(JZRegistry::getValue("Instance002", "OracleAgent", "sSNAP_BACKUP_DISABLE_BLOCK_TRACKING", &value));
    EXPECT_EQ(value, "Yes please");

    // Writes a journal row in-process, with a quote and a line break in its arguments. The
    // --service listing must return exactly this text.
    nuvsuite::JournalCall("archive", "create", "path=\"/a b\"\nnext");
    Ok({"declare", "client", "id=1", "name=host"});
    Ok({"declare", "application", "id=9", "client_id=1"});
    Ok({"job", "new", "--app", "9"});
    ptree journal = Json(Ok({"journal", "--service", "archive", "--json"}));
    ASSERT_EQ(journal.size(), 1u);
    EXPECT_EQ(journal.begin()->second.get<std::string>("args"), "path=\"/a b\"\nnext");
    EXPECT_EQ(Json(Ok({"journal", "--json"})).size(), 2u);
}

// Every case must exit with its code and must put something on stderr, so no failure is silent.
TEST_F(JzsuiteTest, UsageErrorsAndFailuresExitNonZero) {
    Ok({"init"});
    struct Case {
        std::vector<std::string> args;
        int exitCode;
    };
    Case const cases[] = {
        {{}, 2},
        {{"bogus"}, 2},
        {{"list"}, 2},
        {{"list", "nothing"}, 2},
        {{"list", "fault", "--job", "1"}, 1},  // faults have no job
        {{"list", "event", "--job", "x"}, 2},
        {{"list", "event", "--jobs", "1"}, 2},
        {{"job"}, 2},
        {{"job", "new"}, 2},
        {{"job", "new", "--app", "0"}, 2},
        {{"job", "show", "x"}, 2},
        {{"job", "show", "999"}, 1},
        {{"job", "quit", "999"}, 1},
        {{"fault", "add", "svc"}, 2},
        {{"fault", "add", "svc", "call", "--text", "t"}, 2},
        {{"fault", "add", "svc", "call", "--code", "1"}, 2},
        {{"fault", "add", "svc", "call", "--code", "1", "--text", "t", "--count", "0"}, 2},
        {{"set", "Section", "key"}, 2},
        {{"set", "Section", "bad key", "v"}, 1},
        {{"journal", "extra"}, 2},
    };
    for (Case const& c : cases) {
        std::string joined;
        for (auto const& a : c.args) joined += a + " ";
        SCOPED_TRACE(joined);
        nuvtest::ProgramResult r = Run(c.args);
        EXPECT_EQ(r.exitCode, c.exitCode);
        EXPECT_FALSE(r.err.empty());
    }
}

// Every kind the validation touches, listed as JSON: what a refused command must leave as it was.
class JzsuiteValuesTest : public JzsuiteTest {
protected:
    // Every test of this fixture starts from client 1, subclient 1, application 1 naming both, a
    // volume on the data directory, and job 1.
    void SetUp() override {
        Ok({"init"});
        Ok({"declare", "client", "id=1", "name=host"});
        Ok({"declare", "subclient", "id=1", "name=default"});
        Ok({"declare", "application", "id=1", "client_id=1", "app_type=135", "subclient_id=1"});
        // Data() creates the directory before it is named, because a volume path must exist.
        Ok({"declare", "volume", "path=" + Data(), "fstype=xfs"});
        Ok({"job", "new", "--app", "1"});
    }

    // Joins the JSON listings of nine kinds. Equal texts before and after a run of refused
    // commands show that none of them changed a row of these kinds.
    std::string Everything() {
        std::string all;
        for (char const* kind : {"client", "subclient", "application", "instance", "volume", "fault", "job",
                                 "snaptask", "indexgen"})
            all += Ok({"list", kind, "--json"});
        return all;
    }
};

// Each case must exit non-zero, name its complaint on stderr, and print nothing on stdout, which
// would otherwise be an id.
TEST_F(JzsuiteValuesTest, BadValuesAreRefusedAndStoreNothing) {
    std::string const root = m_root.path();
    struct Case {
        char const* name;
        std::vector<std::string> args;
        std::string complaint;
    };
    // Examples: 4294967297 is 2^32+1, one past the largest accepted 4294967295, so it is "out of
    // range". Id 0 is also out of range because ids start at 1. A blank, a plus sign or a 0x
    // prefix fails the bare-decimal rule. Normalisation is checked before duplicates, so a
    // trailing slash on an existing path reports "no normalised path". root.substr up to its last
    // '/' is the root's parent, which would hold the root. The 5000-byte text is checked twice,
    // for the start and the end of one message. The offsets count bytes from 0, so 0xE0 after
    // "plein " is at 6. The C1 case names the code point 0x9B, not its two UTF-8 bytes.
    Case const cases[] = {
        {"type beyond 32 bits", {"declare", "application", "id=2", "client_id=1", "app_type=4294967297"}, "out of range"},
        {"negative type", {"declare", "application", "id=2", "client_id=1", "app_type=-1"}, "negative"},
        {"negative id", {"declare", "client", "id=-3", "name=x"}, "negative"},
        {"id zero", {"declare", "client", "id=0", "name=x"}, "out of range"},
        {"leading blank", {"declare", "client", "id= 2", "name=x"}, "no whole decimal number"},
        {"trailing blank", {"declare", "client", "id=2 ", "name=x"}, "no whole decimal number"},
        {"plus sign", {"declare", "client", "id=+2", "name=x"}, "no whole decimal number"},
        {"hex id", {"declare", "client", "id=0x2", "name=x"}, "no whole decimal number"},
        {"empty number", {"declare", "client", "id=", "name=x"}, "empty value"},
        {"text in a number column", {"declare", "instance_property", "instance_id=1", "name=n", "number=abc"},
         "no whole decimal number"},
        {"client that does not exist", {"declare", "application", "id=2", "client_id=7"}, "no client with id 7"},
        {"application without client", {"declare", "application", "id=2"}, "'client_id' is needed"},
        {"subclient that does not exist", {"declare", "application", "id=2", "client_id=1", "subclient_id=9"},
         "no subclient with id 9"},
        {"flag maybe", {"declare", "subclient", "id=2", "blocklevel=maybe"}, "no flag"},
        {"empty path", {"declare", "volume", "path=", "fstype=xfs"}, "no absolute path"},
        {"relative path", {"declare", "volume", "path=data", "fstype=xfs"}, "no absolute path"},
        {"duplicate with trailing slash", {"declare", "volume", "path=" + Data() + "/", "fstype=xfs"}, "no normalised path"},
        {"doubled slash", {"declare", "volume", "path=/srv//db", "fstype=xfs"}, "no normalised path"},
        {"dot-dot", {"declare", "volume", "path=/srv/../db", "fstype=xfs"}, "no normalised path"},
        {"exact duplicate", {"declare", "volume", "path=" + Data(), "fstype=xfs"},
         "there is a volume with path " + Data() + " already"},
        {"fs type with ':'", {"declare", "volume", "path=/srv", "fstype=xfs:rw"}, "no file-system type"},
        {"state root as volume", {"declare", "volume", "path=" + root}, "is the suite's state root"},
        {"volume inside the state root", {"declare", "volume", "path=" + root + "/jobresults"}, "lies inside"},
        {"volume holding the state root", {"declare", "volume", "path=" + root.substr(0, root.rfind('/'))},
         "holds the suite's state root"},
        {"fault code abc", {"declare", "fault", "service=a", "call=b", "code=abc"}, "no whole decimal or 0x hex"},
        {"fault without uses", {"declare", "fault", "service=a", "call=b", "code=1", "remaining=0"}, "remaining"},
        {"fault add code abc", {"fault", "add", "a", "b", "--code", "abc", "--text", "t"}, "no whole decimal or 0x hex"},
        {"fault add code beyond 32 bits", {"fault", "add", "a", "b", "--code", "0x100000000", "--text", "t"},
         "out of range"},
        // The fault's texts by the text rule of every declared text.
        {"fault text of 5000 bytes", {"fault", "add", "a", "b", "--code", "1", "--text", std::string(5000, 't')},
         "--text: 'tttt"},
        {"fault text of 5000 bytes, said", {"fault", "add", "a", "b", "--code", "1", "--text", std::string(5000, 't')},
         "...' has 5000 bytes (at most 4096)"},
        {"fault text with a line break", {"fault", "add", "a", "b", "--code", "1", "--text", "no\nspace"},
         "--text: 'no\\x0Aspace' holds the control character 0x0A"},
        {"fault text with an escape byte", {"fault", "add", "a", "b", "--code", "1", "--text", "\x1B[2Jgone"},
         "--text: '\\x1B[2Jgone' holds the control character 0x1B"},
        {"fault text not UTF-8", {"fault", "add", "a", "b", "--code", "1", "--text", "plein \xE0 100%"},
         "is not UTF-8 (byte 0xE0 at 6)"},
        {"fault match with a line break", {"fault", "add", "a", "b", "--code", "1", "--text", "t", "--match", "x\ny"},
         "--match: 'x\\x0Ay' holds the control character 0x0A"},
        {"fault match not UTF-8", {"fault", "add", "a", "b", "--code", "1", "--text", "t", "--match", "\xFF"},
         "--match: '\\xFF' is not UTF-8"},
        {"fault service with 0x01", {"fault", "add", "a\x01", "b", "--code", "1", "--text", "t"},
         "holds the control character 0x01"},
        {"fault call with a C1 control", {"fault", "add", "a", "b\xC2\x9B", "--code", "1", "--text", "t"},
         "holds the control character 0x9B"},
        {"job of an application that does not exist", {"job", "new", "--app", "2"}, "no application 2"},
        {"job type beyond 32 bits", {"job", "new", "--app", "1", "--type", "4294967297"}, "out of range"},
        {"negative job type", {"job", "new", "--app", "1", "--type", "-1"}, "negative"},
        {"app id with blank", {"job", "new", "--app", " 1"}, "no whole decimal number"},
        {"job id in hex", {"job", "quit", "0x1"}, "no whole decimal number"},
        {"snap task program relative", {"declare", "snaptask", "app_id=1", "phase=1", "program=bin/x"},
         "no absolute path"},
        {"index generation of an unknown application", {"declare", "indexgen", "app_id=4", "v2=1"},
         "no application with id 4"},
    };
    // Snapshot taken after SetUp and before any case runs.
    std::string const before = Everything();
    for (Case const& c : cases) {
        SCOPED_TRACE(c.name);
        nuvtest::ProgramResult r = Run(c.args);
        EXPECT_NE(r.exitCode, 0);
        EXPECT_NE(r.err.find(c.complaint), std::string::npos) << r.err;
        EXPECT_EQ(r.out, "");
    }
    // A single comparison after all cases covers every kind listed by Everything at once.
    EXPECT_EQ(Everything(), before);
}

TEST_F(JzsuiteValuesTest, NumbersAreDecimalAndFlagsAreStoredAsFlags) {
    Ok({"declare", "client", "id=010", "name=ten"});
    Ok({"declare", "subclient", "id=2", "blocklevel=yes", "metadata=off"});
    // 4294967295, the largest value accepted for app_type, is stored and listed unchanged.
    Ok({"declare", "application", "id=2", "client_id=10", "app_type=4294967295", "subclient_id=2"});
    ptree clients = Json(Ok({"list", "client", "--json"}));
    ASSERT_EQ(clients.size(), 2u);
    // Clients list by id, so back() is client 10, after client 1 from SetUp.
    EXPECT_EQ(clients.back().second.get<int>("id"), 10);
    ptree subclients = Json(Ok({"list", "subclient", "--json"}));
    EXPECT_EQ(subclients.back().second.get<std::string>("blocklevel"), "1");
    EXPECT_EQ(subclients.back().second.get<std::string>("metadata"), "0");
    EXPECT_EQ(Json(Ok({"list", "application", "--json"})).back().second.get<long long>("app_type"), 4294967295LL);

    // With --json, job new prints the stored row. "02" reads as application 2, the type defaults
    // to 1 when --type is absent, and the token is 32 characters long.
    ptree job = Json(Ok({"job", "new", "--app", "02", "--json"}));
    EXPECT_EQ(job.get<int>("app_id"), 2);
    EXPECT_EQ(job.get<int>("type"), 1);
    EXPECT_EQ(job.get<std::string>("status"), "new");
    EXPECT_EQ(job.get<std::string>("token").size(), 32u);
    long long const id = job.get<long long>("id");
    EXPECT_EQ(Json(Ok({"job", "show", std::to_string(id), "--json"})).get<long long>("job.id"), id);

    // 0xFFFFFFFF fits in 32 bits and is accepted. The code is then read back as a signed 32-bit
    // value, so the hit carries -1.
    Ok({"fault", "add", "archive", "close", "--code", "0xFFFFFFFF", "--text", "t"});
    nuvsuite::FaultHit hit;
    ASSERT_TRUE(nuvsuite::CheckFault("archive", "close", "", &hit));
    EXPECT_EQ(hit.code, -1);
}

TEST_F(JzsuiteValuesTest, ListsGiveArraysAsArrays) {
    // Job 1 is the job that SetUp made.
    JZJobClient client(1);
    client << "/data/db1" << "second";
    ASSERT_TRUE(client.setPendingCauseAndEvent(0x1200008d, 6, 0, false, 300, false, 0, 0, 0, 0));
    for (char const* kind : {"event", "cause"}) {
        SCOPED_TRACE(kind);
        std::string const text = Ok({"list", kind, "--job", "1", "--json"});
        // The raw text is searched for the exact array form, so args must be listed as a JSON
        // array, not as a string holding JSON.
        EXPECT_NE(text.find("\"args\": [\"/data/db1\",\"second\"]"), std::string::npos) << text;
        ptree rows = Json(text);
        ASSERT_EQ(rows.size(), 1u);
        ptree const& args = rows.begin()->second.get_child("args");
        ASSERT_EQ(args.size(), 2u);
        EXPECT_EQ(args.front().second.data(), "/data/db1");
    }
    // The same rows inside the job's whole picture.
    ptree shown = Json(Ok({"job", "show", "1", "--json"}));
    EXPECT_EQ(shown.get_child("causes").begin()->second.get_child("args").size(), 2u);
}

// Rows are removed only by naming their whole key. A row that another kind's row still names is
// refused with exit 1, and so is a key with no row behind it.
TEST_F(JzsuiteValuesTest, ADeclaredRowIsRemovedByItsKeyAndOnlyWhenNothingNamesIt) {
    struct Case {
        char const* name;
        std::vector<std::string> args;
        int exitCode;
        char const* complaint;
    };
    Case const cases[] = {
        {"named by an application", {"remove", "client", "id=1"}, 1, "'application' names it"},
        {"no such row", {"remove", "client", "id=99"}, 1, "no such client"},
        {"not by its key", {"remove", "client", "name=host"}, 2, "by its key: id=..."},
        {"part of a key", {"remove", "instance_property", "instance_id=1"}, 2, "by its key"},
        {"kind not declarable", {"remove", "job", "id=1"}, 1, "cannot be removed"},
        {"bad key value", {"remove", "volume", "path=" + Data() + "/"}, 1, "no normalised path"},
    };
    std::string const before = Everything();
    for (Case const& c : cases) {
        SCOPED_TRACE(c.name);
        nuvtest::ProgramResult r = Run(c.args);
        EXPECT_EQ(r.exitCode, c.exitCode);
        EXPECT_NE(r.err.find(c.complaint), std::string::npos) << r.err;
    }
    EXPECT_EQ(Everything(), before);

    // The exact path removes the volume.
    Ok({"remove", "volume", "path=" + Data()});
    EXPECT_EQ(Json(Ok({"list", "volume", "--json"})).size(), 0u);
    // The application has to go first. After that nothing names client 1, and the client can be
    // removed.
    Ok({"remove", "application", "id=1"});
    Ok({"remove", "client", "id=1"});
    EXPECT_EQ(Json(Ok({"list", "client", "--json"})).size(), 0u);
    // Subclient 1 stays: removing the application that named it takes nothing else with it.
    EXPECT_EQ(Json(Ok({"list", "subclient", "--json"})).size(), 1u);
}

TEST_F(JzsuiteValuesTest, OneFaultIsRemovedAndTheOthersStay) {
    Ok({"fault", "add", "archive", "JZArchive::closeAfile", "--code", "5", "--text", "first"});
    Ok({"fault", "add", "archive", "JZArchive::closeAfile", "--code", "6", "--text", "second"});
    nuvsuite::FaultHit hit;
    // With two faults on the same service and call, the one added first is the one that fires.
    ASSERT_TRUE(nuvsuite::CheckFault("archive", "JZArchive::closeAfile", "", &hit));  // the oldest wins
    EXPECT_EQ(hit.text, "first");
    ptree faults = Json(Ok({"list", "fault", "--json"}));
    ASSERT_EQ(faults.size(), 2u);
    // front() is taken as the first fault added, whose removal lets the second one fire next.
    Ok({"fault", "remove", faults.front().second.get<std::string>("id")});
    ASSERT_TRUE(nuvsuite::CheckFault("archive", "JZArchive::closeAfile", "", &hit));
    EXPECT_EQ(hit.text, "second");
    // An unknown fault id is a refusal (exit 1); an id that is not a number is a usage error (exit
    // 2).
    EXPECT_EQ(Run({"fault", "remove", "99"}).exitCode, 1);
    EXPECT_EQ(Run({"fault", "remove", "x"}).exitCode, 2);
    // The generic remove by key reaches the same fault rows as "fault remove".
    Ok({"remove", "fault", "id=" + faults.back().second.get<std::string>("id")});
    EXPECT_FALSE(nuvsuite::CheckFault("archive", "JZArchive::closeAfile", "", &hit));
}

// As operators use their tools: help at every level (on stdout, exit 0, with
// no state root needed), a version, and a write error that fails the command.
TEST_F(JzsuiteTest, HelpAtEveryLevelVersionAndWriteErrors) {
    std::string const missing = m_root.base() + "/no-root-here";
    setenv("JZ_SUITE_ROOT", missing.c_str(), 1);
    for (std::vector<std::string> const& words :
         std::vector<std::vector<std::string>>{{"--help"}, {"help"}, {"init", "--help"}, {"list", "--help"},
                                               {"job", "--help"}, {"job", "new", "--help"}, {"fault", "add", "-h"},
                                               {"index", "browse", "--help"}, {"snapshot", "unmount", "--help"},
                                               {"volume", "create", "--help"}, {"readiness", "--help"}}) {
        // Builds the expected usage path from the words, skipping options and "help". For example,
        // "fault add -h" expects "Usage: jzsuite fault add [", and "help" alone expects "Usage:
        // jzsuite [".
        std::string path;
        for (auto const& w : words)
            if (w[0] != '-' && w != "help") path += " " + w;
        SCOPED_TRACE(path);
        nuvtest::ProgramResult r = Run(words);
        EXPECT_EQ(0, r.exitCode) << r.err;
        EXPECT_EQ("", r.err);
        EXPECT_NE(std::string::npos, r.out.find("Usage: jzsuite" + path + " [")) << r.out;
    }
    nuvtest::ProgramResult version = Run({"--version"});
    EXPECT_EQ(0, version.exitCode);
    EXPECT_EQ(0u, version.out.find("jzsuite ")) << version.out;
    EXPECT_NE(access(missing.c_str(), F_OK), 0) << "help made a state root";
    // setenv changes this process's environment, which every later child inherits, so it is set
    // back before the rest of the test.
    setenv("JZ_SUITE_ROOT", m_root.path().c_str(), 1);

    // Output that cannot be written fails the command (as coreutils' do).
    Ok({"init"});
    std::string const err = m_root.base() + "/full.err";
    // Writes to /dev/full fail with ENOSPC. Listing, help and job show must each exit 1 and name
    // the write error on stderr.
    for (std::string const& words : {std::string("list job"), std::string("--help"), std::string("job show 1")}) {
        SCOPED_TRACE(words);
        // job show 1 needs a job, so client, application and job 1 are made only in that round.
        if (words == "job show 1") {
            Ok({"declare", "client", "id=1", "name=host"});
            Ok({"declare", "application", "id=1", "client_id=1"});
            Ok({"job", "new", "--app", "1"});
        }
        // std::system goes through the shell for the redirections, and returns a wait status that
        // WIFEXITED and WEXITSTATUS decode.
        int const status = std::system((kJzsuite + " " + words + " >/dev/full 2>" + err).c_str());
        ASSERT_TRUE(WIFEXITED(status));
        EXPECT_EQ(1, WEXITSTATUS(status));
        std::ifstream in(err);
        std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        EXPECT_NE(std::string::npos, text.find("jzsuite: write error: No space left on device")) << text;
    }
}

// One wording per error kind, and no text of the catalogue's engine (its
// constraint texts, SQL, the catalogue's file) reaching the operator.
TEST_F(JzsuiteTest, OneWordingPerErrorKindAndNoCatalogueEngineTexts) {
    Ok({"init"});
    Ok({"declare", "client", "id=1", "name=host"});
    Ok({"declare", "volume", "path=" + Data(), "fstype=xfs"});
    // Show and quit on an unknown job must give the very same full stderr line.
    for (auto const& words : std::vector<std::vector<std::string>>{{"job", "show", "999"}, {"job", "quit", "999"}}) {
        SCOPED_TRACE(words[1]);
        nuvtest::ProgramResult r = Run(words);
        EXPECT_EQ(1, r.exitCode);
        EXPECT_EQ("jzsuite: no job 999\n", r.err);
    }
    struct Case {
        char const* name;
        std::vector<std::string> args;
        std::string complaint;
    } const cases[] = {
        {"same key", {"declare", "client", "id=1", "name=other"}, "there is a client with id 1 already"},
        {"same unique value", {"declare", "volume", "path=" + Data(), "fstype=ext4"},
         "there is a volume with path " + Data() + " already"},
        {"needed column", {"declare", "substitution", "program=/a"}, "column 'replacement' is needed"},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.name);
        nuvtest::ProgramResult r = Run(c.args);
        EXPECT_EQ(1, r.exitCode);
        EXPECT_NE(std::string::npos, r.err.find(c.complaint)) << r.err;
        // None of these engine texts may reach the operator through any refusal.
        for (char const* raw : {"constraint failed", "INSERT", "catalogue.db", "result 1"})
            EXPECT_EQ(std::string::npos, r.err.find(raw)) << r.err;
    }
}

// A setting's value is checked by its kind when it is set; a refused value
// leaves the stored one as it was.
TEST_F(JzsuiteTest, SettingsAreCheckedByTheirKindWhenSet) {
    Ok({"init"});
    // Stores known values first, so a refused set has a value to leave as it was.
    Ok({"set", "EventManager", "nDebugLevel", "3"});
    Ok({"set", "FileSystemAgent", "nDoQuiesce", "0"});
    struct Case {
        char const* section;
        char const* key;
        char const* value;
        char const* complaint;  // nullptr: stored
    } const cases[] = {
        {"EventManager", "nDebugLevel", "abc", "'abc' is no whole decimal number"},
        {"EventManager", "nDebugLevel", "", "empty value"},
        {"EventManager", "nDebugLevel", "3.5", "no whole decimal number"},
        {"EventManager", "nDebugLevel", "4294967296", "out of range"},
        {"EventManager", "nDebugLevel", "010", "leading zero"},
        {"FileSystemAgent", "nDoQuiesce", "yes", "no whole decimal number"},
        {"FileSystemAgent", "nDoQuiesce", "2", nullptr},
        {"EventManager", "nDebugLevel", "-1", nullptr},
        {"Base", "sDrevoxGroup", "db admins", nullptr},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(std::string(c.key) + " " + c.value);
        std::string before;
        (void)JZRegistry::getValue("Instance001", c.section, c.key, &before);
        nuvtest::ProgramResult r = Run({"set", c.section, c.key, c.value});
        std::string after;
        ASSERT_TRUE(JZRegistry::getValue("Instance001", c.section, c.key, &after));
        if (c.complaint == nullptr) {
            EXPECT_EQ(0, r.exitCode) << r.err;
            EXPECT_EQ(c.value, after);
        } else {
            EXPECT_EQ(1, r.exitCode);
            // A refusal names the setting as section/key before saying what is wrong.
            EXPECT_NE(std::string::npos, r.err.find(std::string(c.section) + "/" + c.key + ": ")) << r.err;
            EXPECT_NE(std::string::npos, r.err.find(c.complaint)) << r.err;
            EXPECT_EQ(before, after);
        }
    }
}

// `index runs` is the listing of kind indexrun; text listings give each time
// readable beside the raw seconds ("-" for none).
TEST_F(JzsuiteTest, IndexRunsAreTheIndexrunListingAndTimesAreReadable) {
    Ok({"init"});
    Ok({"declare", "client", "id=1", "name=host"});
    Ok({"declare", "application", "id=1", "client_id=1"});
    Ok({"job", "new", "--app", "1"});
    Ok({"job", "new", "--app", "1"});
    // Two rows for job 1 and one for job 2, written straight into the catalogue, all with the same
    // start time in seconds and a zero job start.
    for (int job : {1, 2, 1})
        ASSERT_FALSE(nuvsuite::Catalogue::Instance()
                         .Exec("INSERT INTO idx_runs(job_id, brannox_id, app_id, app_type, level, generation, status,"
                               " pid, started, job_started) VALUES(?, 2, 1, 135, 1, 1, 'good', 1, 1765535000, 0)",
                               {int64_t(job)})
                         .IsError());
    // For each set of options, "index runs" must print byte for byte what "list indexrun" prints.
    for (std::vector<std::string> const& extra :
         std::vector<std::vector<std::string>>{{}, {"--json"}, {"--job", "1"}, {"--job", "2", "--json"}}) {
        std::vector<std::string> runs{"index", "runs"}, listed{"list", "indexrun"};
        runs.insert(runs.end(), extra.begin(), extra.end());
        listed.insert(listed.end(), extra.begin(), extra.end());
        EXPECT_EQ(Ok(listed), Ok(runs));
    }

    // UTC0 fixes the readable times to UTC, whatever zone the machine uses. It is unset again
    // afterwards so later commands run in the usual zone.
    setenv("TZ", "UTC0", 1);
    std::string const text = Ok({"index", "runs", "--job", "2"});
    unsetenv("TZ");
    std::istringstream lines(text);
    std::string header, row;
    ASSERT_TRUE(std::getline(lines, header) && std::getline(lines, row)) << text;
    // Splits a listing line at tabs into its cells, so the columns can be matched by header name.
    auto cells = [](std::string const& line) {
        std::vector<std::string> out;
        std::istringstream in(line);
        for (std::string cell; std::getline(in, cell, '\t');) out.push_back(cell);
        return out;
    };
    std::vector<std::string> const names = cells(header), values = cells(row);
    ASSERT_EQ(names.size(), values.size()) << text;
    std::map<std::string, std::string> byName;
    for (size_t i = 0; i < names.size(); ++i) byName[names[i]] = values[i];
    // The raw seconds column stays as stored, and the readable column beside it adds the formatted
    // time with its zone offset.
    EXPECT_EQ("1765535000", byName["started"]);
    EXPECT_EQ("2025-12-12 10:23:20 +0000", byName["started_local"]) << text;
    EXPECT_EQ("0", byName["ended"]);
    // A time of 0 has no readable form and is shown as "-".
    EXPECT_EQ("-", byName["ended_local"]);
    // pid is a number but not a time, so it gets no _local column.
    EXPECT_EQ(0u, byName.count("pid_local")) << "only times get a readable column";

    ptree jobs = Json(Ok({"list", "job", "--json"}));
    // JSON listings carry only the stored numbers, with no readable time fields.
    EXPECT_EQ(0u, jobs.front().second.count("started_local")) << "JSON keeps the raw seconds only";
}

// The readiness request as README gives it, on a root made by `jzsuite init`:
// the agent is linked into the base home, the install group set, and no JZREG
// in the operator's environment: the suite passes its registry to the agent,
// which checks it (not the system's default folder).
TEST_F(JzsuiteTest, ReadinessOnAFreshRootChecksTheSuitesRegistry) {
    Ok({"init"});
    Ok({"declare", "client", "id=1", "name=host"});
    Ok({"declare", "instance", "id=1", "client_id=1", "name=sample", "app_type=125"});
    std::string const home = m_root.path() + "/basehome";
    // The agent is linked into the base home that init filled, as readiness expects to find it
    // there.
    ASSERT_EQ(0, symlink(NUV_OUT_DIR "/bin/pgsnapagent", (home + "/pgsnapagent").c_str()));
    struct passwd const* user = getpwuid(geteuid());
    struct group const* group = getgrgid(getegid());
    ASSERT_TRUE(user != nullptr && group != nullptr);
    // The install group is set to the effective group of this test process, and readiness checks
    // access with the effective user.
    Ok({"set", "Base", "sDrevoxGroup", group->gr_name});
    // With JZREG unset, the agent can only learn the registry folder from the suite. The output
    // must therefore name the root's registry and not the system default.
    unsetenv("JZREG");
    nuvtest::ProgramResult r = Run({"readiness", "pgsnapagent", "--instance", "sample", "--user", user->pw_name});
    EXPECT_EQ(0, r.exitCode) << r.out << r.err;
    EXPECT_NE(std::string::npos, r.out.find("folder " + m_root.path() + "/registry: read and write")) << r.out;
    EXPECT_EQ(std::string::npos, r.out.find("/etc/OrvantisRegistry")) << r.out;
    EXPECT_NE(std::string::npos, r.out.find("readiness: ready")) << r.out;
}

// The call journal keeps milliseconds since the epoch: its listings give them
// readable as such (not as seconds, which made a year past 50000), and its JSON
// keeps the number stored.
TEST_F(JzsuiteTest, JournalTimesAreMillisecondsReadableAsSuch) {
    Ok({"init"});
    // Writes a journal row stamped 1765535000123 ms, which is 1765535000 s plus 123 ms. That is
    // the same second as the index run above, now shown with ".123".
    nuvsuite::JournalCallAt(1765535000123, "timetest", "call", "a");
    setenv("TZ", "UTC0", 1);
    std::string const journal = Ok({"journal", "--service", "timetest"});
    std::string const listed = Ok({"list", "journal"});
    unsetenv("TZ");
    EXPECT_NE(std::string::npos, journal.find("\t1765535000123\t2025-12-12 10:23:20.123 +0000\t")) << journal;
    std::string::size_type const row = listed.find("\ttimetest\t");
    ASSERT_NE(std::string::npos, row) << listed;
    // Cuts out the whole line holding the row: from just after the newline before the match to the
    // newline after it.
    std::string const line = listed.substr(listed.rfind('\n', row) + 1, listed.find('\n', row) - listed.rfind('\n', row) - 1);
    EXPECT_NE(std::string::npos, line.find("\t1765535000123\t2025-12-12 10:23:20.123 +0000\t")) << line;
    // The journal listing's header must start with id, time and time_local, in that order.
    EXPECT_EQ(0u, listed.find("id\ttime\ttime_local\t")) << listed;
    ptree rows = Json(Ok({"journal", "--service", "timetest", "--json"}));
    ASSERT_EQ(1u, rows.size());
    // JSON gives the stored milliseconds unchanged.
    EXPECT_EQ("1765535000123", rows.front().second.get<std::string>("time"));
}

// Names and values an operator types are stored only when every reader can
// take them back as they were: UTF-8 text without control characters, of a
// bounded length; registry sections and keys that are plain names; ids in the
// range the commands take; a volume that exists; no group left that its disks
// still name. A refusal names the value and what is wrong, and stores nothing.
TEST_F(JzsuiteValuesTest, TextsNamesAndIdsThatCannotBeKeptAreRefused) {
    // A volume path that does not exist, used by one case below.
    std::string const missing = m_root.base() + "/no-such-volume";
    // Declares a group and a disk that names it, for the removal case and the disk case below.
    Ok({"declare", "asmgroup", "name=DATA"});
    Ok({"declare", "asmdisk", "group_name=DATA", "path=/dev/asm1"});
    // Stores a setting that the registry cases try to overwrite and must leave as "v".
    Ok({"set", "Section", "key", "v"});
    struct Case {
        char const* name;
        std::vector<std::string> args;
        std::string complaint;
    } const cases[] = {
        {"name of 100,000 bytes", {"declare", "client", "id=2", "name=" + std::string(100000, 'h')},
         "name: 'hhhhh"},
        {"name of 100,000 bytes, said", {"declare", "client", "id=2", "name=" + std::string(100000, 'h')},
         "...' has 100000 bytes (at most 4096)"},
        {"line break", {"declare", "client", "id=2", "name=a\nb"}, "name: 'a\\x0Ab' holds the control character 0x0A"},
        {"byte 0x01", {"declare", "client", "id=2", "name=a\x01" "b"}, "'a\\x01b' holds the control character 0x01"},
        {"C1 control", {"declare", "client", "id=2", "name=a\xC2\x85"}, "holds the control character 0x85"},
        {"not UTF-8", {"declare", "client", "id=2", "name=caf\xE9"}, "'caf\\xE9' is not UTF-8 (byte 0xE9 at 3)"},
        {"id past the range", {"declare", "client", "id=4294967296", "name=x"}, "out of range (1 .. 4294967295)"},
        {"path with a control character", {"declare", "volume", "path=/srv/a\x01" "b"}, "control character 0x01"},
        {"volume that does not exist", {"declare", "volume", "path=" + missing},
         "volume [" + missing + "] cannot be looked at: No such file or directory"},
        {"disk of an undeclared group", {"declare", "asmdisk", "group_name=FRA", "path=/dev/asm2"},
         "no asmgroup with name FRA"},
        {"group that its disks name", {"remove", "asmgroup", "name=DATA"}, "a row of kind 'asmdisk' names it"},
        {"registry key ../k", {"set", "Section", "../k", "v"}, "'../k' is no plain name"},
        {"registry value with 0x01", {"set", "Section", "key", "a\x01"}, "'a\\x01' holds the control character 0x01"},
        {"registry value not UTF-8", {"set", "Section", "key", "\xFF"}, "is not UTF-8"},
        {"registry section not UTF-8", {"set", "Sec\xFF", "key", "v"}, "'Sec\\xFF' is no plain name"},
        {"registry section of the lock files' shape", {"set", ".Section.lock", "key", "v"}, "no plain name"},
        {"registry instance ..", {"set", "Section", "key", "v", "--instance", ".."}, "'..' is no plain name"},
    };
    // Lists every path under the registry folder. Equal lists before and after show that no
    // refused set created any file, lock files included.
    auto registry = [&]() {
        std::string names;
        for (auto const& e : std::filesystem::recursive_directory_iterator(m_root.path() + "/registry"))
            names += e.path().string() + "\n";
        return names;
    };
    // Everything has no asmgroup or asmdisk, so their listings are added here.
    std::string const before = Everything() + Ok({"list", "asmgroup", "--json"}) + Ok({"list", "asmdisk", "--json"});
    std::string const files = registry();
    for (Case const& c : cases) {
        SCOPED_TRACE(c.name);
        nuvtest::ProgramResult r = Run(c.args);
        EXPECT_EQ(1, r.exitCode);
        EXPECT_NE(r.err.find(c.complaint), std::string::npos) << r.err.substr(0, 300);
        EXPECT_LT(r.err.size(), 1000u) << "a refusal shows the start of a long value";
        EXPECT_EQ(r.out, "");
    }
    EXPECT_EQ(Everything() + Ok({"list", "asmgroup", "--json"}) + Ok({"list", "asmdisk", "--json"}), before);
    EXPECT_EQ(registry(), files);
    std::string value;
    ASSERT_TRUE(JZRegistry::getValue("Instance001", "Section", "key", &value));
    EXPECT_EQ("v", value);

    // The catalogue gives the largest id plus one: past the range it is refused.
    Ok({"declare", "client", "id=4294967295", "name=last"});
    std::string const clients = Ok({"list", "client", "--json"});
    nuvtest::ProgramResult r = Run({"declare", "client", "name=next"});
    EXPECT_EQ(1, r.exitCode);
    EXPECT_NE(std::string::npos, r.err.find("the next id would pass 4294967295")) << r.err;
    EXPECT_EQ("", r.out);
    EXPECT_EQ(clients, Ok({"list", "client", "--json"}));
    // Free ids below the top can still be given explicitly, and declare prints the one it stored.
    EXPECT_EQ("3\n", Ok({"declare", "client", "id=3", "name=free"}));

    // What its disks no longer name may go.
    Ok({"remove", "asmdisk", "group_name=DATA", "path=/dev/asm1"});
    Ok({"remove", "asmgroup", "name=DATA"});
}

// A row stored by a command whose output cannot be written keeps its id: the
// command says it on standard error.
TEST_F(JzsuiteValuesTest, AnIdThatCannotBeWrittenIsSaidOnStandardError) {
    // SetUp made client 1 and job 1, so these rows get client 2 and jobs 2 and 3. stdout is
    // /dev/full, so the id can be reported only on stderr, and the command still exits 1.
    std::string const err = m_root.base() + "/full.err";
    struct Case {
        char const* words;
        char const* said;
    } const cases[] = {{"declare client name=second", "jzsuite: client 2 is stored, but its id could not be written"},
                       {"job new --app 1", "jzsuite: job 2 is stored, but its id could not be written"},
                       {"job new --app 1 --json", "jzsuite: job 3 is stored, but its id could not be written"}};
    for (Case const& c : cases) {
        SCOPED_TRACE(c.words);
        int const status = std::system((kJzsuite + " " + c.words + " >/dev/full 2>" + err).c_str());
        ASSERT_TRUE(WIFEXITED(status));
        EXPECT_EQ(1, WEXITSTATUS(status));
        std::ifstream in(err);
        std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        EXPECT_NE(std::string::npos, text.find(c.said)) << text;
        EXPECT_NE(std::string::npos, text.find("write error")) << text;
    }
    // The rows stay stored although their ids could not be printed: two clients and three jobs.
    EXPECT_EQ(2u, Json(Ok({"list", "client", "--json"})).size());
    EXPECT_EQ(3u, Json(Ok({"list", "job", "--json"})).size());
}

// Registry section files are read only when they are regular files of a
// bounded size: a FIFO, a link (to an endless device) or a huge file is refused
// naming the file, by every command that reads or writes the section, and
// nothing hangs. A section of many keys is read in one pass.
TEST_F(JzsuiteTest, RegistryFilesThatAreNoSectionAreRefusedNamingThem) {
    Ok({"init"});
    // The instance folder is made by hand so that unusual files can be placed where sections are
    // read.
    std::string const instance = m_root.path() + "/registry/Instance001";
    nuvtest::MakeDir(instance);
    std::string const fifo = instance + "/FileSystemAgent";
    // Reading a FIFO would block with no writer, and reading /dev/zero or /dev/urandom never ends.
    // Each must be refused, not read.
    ASSERT_EQ(0, mkfifo(fifo.c_str(), 0644));
    std::string const zero = instance + "/Base", random = instance + "/EventManager";
    ASSERT_EQ(0, symlink("/dev/zero", zero.c_str()));
    ASSERT_EQ(0, symlink("/dev/urandom", random.c_str()));
    std::string const big = instance + "/Big";
    // The temporary stream writes one byte and closes at the end of the statement. truncate then
    // extends the file to (64 << 20) + 1 = 67108865 bytes, one past 64 MiB.
    std::ofstream(big).put('k');
    ASSERT_EQ(0, truncate(big.c_str(), (64 << 20) + 1));
    Ok({"declare", "client", "id=1", "name=host"});
    Ok({"declare", "application", "id=1", "client_id=1"});
    for (std::string const& section : {std::string("FileSystemAgent"), std::string("Base"),
                                       std::string("EventManager"), std::string("Big")}) {
        SCOPED_TRACE(section);
        // set reads the section before writing it, so every kind of refused file fails the set
        // with exit 1 and names the file.
        nuvtest::ProgramResult r = Run({"set", section, "sKey", "v"});
        EXPECT_EQ(1, r.exitCode);
        std::string const path = instance + "/" + section;
        EXPECT_NE(std::string::npos, r.err.find("Registry section file [" + path + "] is refused: ")) << r.err;
    }
    // Readers take such a section as empty and log why.
    nuvtest::ProgramResult r = Run({"job", "new", "--app", "1"});
    EXPECT_EQ(0, r.exitCode) << r.err;
    EXPECT_EQ("1\n", r.out);
    std::ifstream log(m_root.path() + "/logs/nuvdbsnap.log");
    std::string text((std::istreambuf_iterator<char>(log)), std::istreambuf_iterator<char>());
    EXPECT_NE(std::string::npos, text.find("Registry section file [" + zero + "] is refused: a symbolic link"))
        << text.substr(text.size() > 2000 ? text.size() - 2000 : 0);
    struct stat st;
    // lstat looks at the FIFO itself without opening it, and shows that set did not replace it
    // with a regular file.
    ASSERT_EQ(0, lstat(fifo.c_str(), &st));
    EXPECT_TRUE(S_ISFIFO(st.st_mode)) << "a refused section is not replaced";

    // 300,000 keys, each written twice: the first place and the last value.
    std::string const many = instance + "/Many";
    {
        std::ofstream out(many);
        for (int round = 0; round < 2; ++round)
            for (int i = 0; i < 300000; ++i) out << "k" << i << " " << round << "\n";
    }
    Ok({"set", "Many", "k7", "new"});
    std::vector<std::pair<std::string, std::string>> const values = JZRegistry::listValues("Instance001", "Many");
    ASSERT_EQ(300000u, values.size());
    EXPECT_EQ("k0", values[0].first);
    EXPECT_EQ("1", values[0].second);
    EXPECT_EQ("k7", values[7].first);
    EXPECT_EQ("new", values[7].second);
    EXPECT_EQ("k299999", values.back().first);
    EXPECT_EQ("1", values.back().second);
}

}  // namespace
