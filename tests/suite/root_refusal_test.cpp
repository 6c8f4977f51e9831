// A state root is made by `jzsuite init` only: every other command, and every
// process of the library, refuses a path that holds no state root (a mistyped
// JZ_SUITE_ROOT, a root moved away, an empty value) and makes nothing there.
#include "nuvdbsnap/platform/jobmgr/jobctrl.h"
#include "nuvdbsnap/platform/jobmgr/jobstore.h"
#include "nuvdbsnap/platform/suite/catalogue.h"
#include "nuvdbsnap/platform/suite/suite.h"
#include "support/suite_root.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

namespace {

std::string const kJzsuite = NUV_OUT_DIR "/bin/jzsuite";

bool Exists(std::string const& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0;
}

// The names in a directory ("." and ".." left out); empty when it cannot be read.
std::vector<std::string> Entries(std::string const& dir) {
    std::vector<std::string> names;
    std::error_code ec;
    for (auto const& entry : std::filesystem::directory_iterator(dir, ec))
        names.push_back(entry.path().filename().string());
    return names;
}

class RootRefusalTest : public nuvtest::SuiteTest {
protected:
    void SetUp() override {
        m_home = m_root.base() + "/home";
        ASSERT_EQ(0, ::mkdir(m_home.c_str(), 0755));
        m_empty = m_root.base() + "/empty";
        ASSERT_EQ(0, ::mkdir(m_empty.c_str(), 0755));
        m_oldHome = std::getenv("HOME") ? std::getenv("HOME") : "";
        setenv("HOME", m_home.c_str(), 1);  // the default root would lie under it
        unsetenv("XDG_STATE_HOME");
        unsetenv("JZREG");                  // the suite's registry: the one in the root
    }
    void TearDown() override {
        setenv("HOME", m_oldHome.c_str(), 1);
        setenv("JZ_SUITE_ROOT", m_root.path().c_str(), 1);
    }

    // A root an operator may mistype; `shown` is the path the refusal names.
    struct Root {
        char const* name;
        std::string value;  // JZ_SUITE_ROOT
        std::string shown;  // what the refusal names
    };
    std::vector<Root> Roots() const {
        return {
            {"missing path", m_root.base() + "/typo", m_root.base() + "/typo"},
            {"directory without a state root", m_empty, m_empty},
            {"empty value", "", "JZ_SUITE_ROOT is set but empty"},
        };
    }

    // Nothing of a state root was made anywhere the test can look.
    void ExpectNothingMade(bool typoMade = false) const {
        if (!typoMade) {
            EXPECT_FALSE(Exists(m_root.base() + "/typo"));
        }
        EXPECT_TRUE(Entries(m_empty).empty()) << Entries(m_empty).front();
        EXPECT_TRUE(Entries(m_home).empty()) << "the default root was used: " << Entries(m_home).front();
    }

    std::string m_home, m_empty, m_oldHome;
};

// Each command but init, the usage errors among them, against each mistyped
// root: a failure that names the root and `jzsuite init`, and nothing made.
TEST_F(RootRefusalTest, CommandsRefuseARootThatHoldsNoStateRootAndMakeNothing) {
    std::vector<std::vector<std::string>> const commands = {
        {"list", "job"},
        {"declare", "client", "id=7", "name=c7", "host_name=c7.example"},
        {"job", "show", "1"},
        {"set", "EventManager", "nDebugLevel", "3"},
        {"index", "runs"},
        {"journal"},
    };
    for (Root const& root : Roots()) {
        SCOPED_TRACE(root.name);
        setenv("JZ_SUITE_ROOT", root.value.c_str(), 1);
        for (auto const& command : commands) {
            SCOPED_TRACE(command[0] + " " + (command.size() > 1 ? command[1] : ""));
            nuvtest::ProgramResult const r = nuvtest::RunProgram(kJzsuite, command);
            EXPECT_NE(0, r.exitCode) << r.out;
            EXPECT_NE(std::string::npos, r.err.find(root.shown)) << r.err;
            EXPECT_NE(std::string::npos, r.err.find("jzsuite init")) << r.err;
            ExpectNothingMade();
        }
        // A usage error fails as one, and makes nothing either.
        nuvtest::ProgramResult const usage = nuvtest::RunProgram(kJzsuite, {"list", "frob"});
        EXPECT_NE(0, usage.exitCode);
        ExpectNothingMade();
    }
}

// init makes the root where the other commands refused it; they work there next.
TEST_F(RootRefusalTest, InitMakesTheRootTheOtherCommandsThenUse) {
    std::string const typo = m_root.base() + "/typo";
    setenv("JZ_SUITE_ROOT", typo.c_str(), 1);
    EXPECT_NE(0, nuvtest::RunProgram(kJzsuite, {"list", "job"}).exitCode);
    nuvtest::ProgramResult const init = nuvtest::RunProgram(kJzsuite, {"init"});
    ASSERT_EQ(0, init.exitCode) << init.err;
    EXPECT_TRUE(Exists(typo + "/catalogue.db"));
    nuvtest::ProgramResult const list = nuvtest::RunProgram(kJzsuite, {"list", "job"});
    EXPECT_EQ(0, list.exitCode) << list.err;
    // The empty value is refused by init too: it names no place to make.
    setenv("JZ_SUITE_ROOT", "", 1);
    nuvtest::ProgramResult const empty = nuvtest::RunProgram(kJzsuite, {"init"});
    EXPECT_NE(0, empty.exitCode);
    EXPECT_NE(std::string::npos, empty.err.find("JZ_SUITE_ROOT is set but empty")) << empty.err;
    ExpectNothingMade(true);
}

// A root whose path is too long for SQLite to open its catalogue's journal
// is refused by init before anything is made, naming the most it may be; a
// root of that length is made and used.
TEST_F(RootRefusalTest, InitRefusesARootTooLongForTheCatalogueAndMakesNothing) {
    // A path of `length` characters below `top`, in names SQLite and the kernel take.
    auto pathOf = [](std::string const& top, size_t length) {
        std::string path = top;
        while (path.size() < length) {
            size_t const left = length - path.size() - 1;  // after the next "/"
            size_t const name = left > 200 ? (left - 200 < 2 ? 150 : 200) : left;
            path += "/" + std::string(name, 'r');
        }
        return path;
    };
    size_t const most = 512 - std::strlen("/catalogue.db-journal");
    std::string const longTop = m_root.base() + "/long", fitTop = m_root.base() + "/fits";
    std::string const tooLong = pathOf(longTop, most + 1), fits = pathOf(fitTop, most);
    ASSERT_EQ(most + 1, tooLong.size());
    ASSERT_EQ(most, fits.size());
    setenv("JZ_SUITE_ROOT", tooLong.c_str(), 1);
    nuvtest::ProgramResult const refused = nuvtest::RunProgram(kJzsuite, {"init"});
    EXPECT_NE(0, refused.exitCode);
    EXPECT_NE(std::string::npos, refused.err.find("at most " + std::to_string(most))) << refused.err;
    EXPECT_FALSE(Exists(longTop)) << "nothing is made";
    setenv("JZ_SUITE_ROOT", fits.c_str(), 1);
    nuvtest::ProgramResult const made = nuvtest::RunProgram(kJzsuite, {"init"});
    ASSERT_EQ(0, made.exitCode) << made.err;
    nuvtest::ProgramResult const declared =
        nuvtest::RunProgram(kJzsuite, {"declare", "client", "id=7", "name=c7"});
    EXPECT_EQ(0, declared.exitCode) << declared.err;
}

// A root moved away: the old path is refused, not made again empty.
TEST_F(RootRefusalTest, ARootMovedAwayIsNotMadeAgainAtTheOldPath) {
    std::string const old = m_root.base() + "/old", moved = m_root.base() + "/moved";
    setenv("JZ_SUITE_ROOT", old.c_str(), 1);
    ASSERT_EQ(0, nuvtest::RunProgram(kJzsuite, {"init"}).exitCode);
    ASSERT_EQ(0, ::rename(old.c_str(), moved.c_str()));
    nuvtest::ProgramResult const r = nuvtest::RunProgram(kJzsuite, {"list", "job"});
    EXPECT_NE(0, r.exitCode);
    EXPECT_NE(std::string::npos, r.err.find("[" + old + "]")) << r.err;
    EXPECT_FALSE(Exists(old));
}

// The library's processes: an agent whose JZ_SUITE_ROOT names no state root
// fails its job start with the refusal, and makes nothing (its log included).
TEST_F(RootRefusalTest, AnAgentFailsItsJobStartWithTheRefusal) {
    for (Root const& root : Roots()) {
        SCOPED_TRACE(root.name);
        int const child = nuvtest::StartChild([&root]() -> int {
            setenv("JZ_SUITE_ROOT", root.value.c_str(), 1);
            JZJobCtrlClient control(0);
            if (control.Init2(1, "server", 1, 4, "token", nullptr)) return 1;
            bool const said = control.lastError().find("jzsuite init") != std::string::npos &&
                              control.lastError().find(root.shown) != std::string::npos;
            if (!said) std::fprintf(stderr, "the start failed with [%s]\n", control.lastError().c_str());
            return said ? 0 : 2;
        });
        EXPECT_EQ(0, nuvtest::WaitChild(child));
        ExpectNothingMade();
    }
}

// The sample agent whose job cannot start (a job the job manager does not
// know) says why on its standard error: the log's path and the lines it
// wrote there, the driver's cause among them.
TEST_F(RootRefusalTest, TheSampleAgentWhoseJobCannotStartSaysWhy) {
    setenv("JZ_SUITE_ROOT", m_root.path().c_str(), 1);
    nuvtest::ProgramResult const r =
        nuvtest::RunProgram(NUV_OUT_DIR "/bin/pgsnapagent", {"-j", "987654", "-a", "2:1", "-t", "1"});
    EXPECT_EQ(2, r.exitCode) << r.err;
    EXPECT_NE(std::string::npos, r.err.find("the job could not start; the log ")) << r.err;
    EXPECT_NE(std::string::npos,
              r.err.find("[DBSnapBackup::Initialize] cannot initialize Job Client and Job Control objects"))
        << r.err;
}

}  // namespace
