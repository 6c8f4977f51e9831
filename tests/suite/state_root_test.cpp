// Where the state root lies, and the directories under it.
#include "nuvdbsnap/platform/base/files.h"
#include "nuvdbsnap/platform/base/platform_info.h"
#include "nuvdbsnap/platform/suite/catalogue.h"
#include "nuvdbsnap/platform/suite/suite.h"
#include "support/suite_root.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <sys/mount.h>
#include <sys/stat.h>
#include <vector>

namespace {

bool IsDirectory(std::string const& path) {
    struct stat st {};
    return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

class StateRootTest : public nuvtest::SuiteTest {};

TEST_F(StateRootTest, RootComesFromTheEnvironmentInOrder) {
    // Every path below lies under the test's temporary directory; null: unset.
    struct Case {
        char const* name;
        char const* suiteRoot;
        char const* xdg;
        char const* expected;
    };
    Case const cases[] = {
        {"suite root wins", "/x", "/y", "/x"},
        {"trailing slashes dropped", "/x//", nullptr, "/x"},
        {"xdg state home", nullptr, "/y", "/y/nuvsuite"},
        {"empty xdg ignored", nullptr, "", "/home/.local/state/nuvsuite"},
        {"home", nullptr, nullptr, "/home/.local/state/nuvsuite"},
    };
    std::string const b = m_root.base();
    std::string const oldHome = std::getenv("HOME") ? std::getenv("HOME") : "";
    auto put = [&b](char const* name, char const* value) {
        if (value == nullptr) unsetenv(name);
        else setenv(name, *value ? (b + value).c_str() : "", 1);
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.name);
        put("JZ_SUITE_ROOT", c.suiteRoot);
        put("XDG_STATE_HOME", c.xdg);
        put("HOME", "/home");
        std::string const expected = b + c.expected;
        EXPECT_EQ(nuvsuite::StateRootPath(), expected);
        EXPECT_FALSE(IsDirectory(expected)) << "naming a root makes nothing: `jzsuite init` does";
        EXPECT_EQ(nuvsuite::CataloguePath(), expected + "/catalogue.db");
    }
    setenv("HOME", oldHome.c_str(), 1);
    unsetenv("XDG_STATE_HOME");
}

// A relative root lies below the working directory, "/" among them (and is
// not made there).
TEST_F(StateRootTest, ARelativeRootIsMadeAbsolute) {
    std::string const b = m_root.base();
    char cwd[4096];
    ASSERT_NE(nullptr, getcwd(cwd, sizeof cwd));
    struct Case {
        std::string dir;       // the working directory
        std::string relative;  // JZ_SUITE_ROOT
    } const cases[] = {{b, "rel"}, {b, "./dot"}, {"/", b.substr(1) + "/under-slash"}};
    for (Case const& c : cases) {
        SCOPED_TRACE(c.dir + " " + c.relative);
        ASSERT_EQ(0, chdir(c.dir.c_str()));
        setenv("JZ_SUITE_ROOT", c.relative.c_str(), 1);
        std::string const root = nuvsuite::StateRootPath();
        EXPECT_EQ(c.dir == "/" ? "/" + c.relative : c.dir + "/" + c.relative, root);
        EXPECT_FALSE(IsDirectory(root));
    }
    ASSERT_EQ(0, chdir(cwd));
    setenv("JZ_SUITE_ROOT", m_root.path().c_str(), 1);
}

TEST_F(StateRootTest, StatePathsAreMadeAndTheCatalogueLiesInTheRoot) {
    for (char const* sub : {"registry", "jobresults", "temp", "basehome", "logs", "locks", "snapshots", "mounts"}) {
        SCOPED_TRACE(sub);
        std::string path = nuvsuite::StatePath(sub);
        EXPECT_EQ(path, m_root.path() + "/" + sub);
        EXPECT_TRUE(IsDirectory(path));
    }
    // The communication client answers the root the suite keeps job results in,
    // for the focus client: the library builds its job-results paths on it.
    JZPI_CommClient comm;
    char const* root = comm.getJobResultsDirectory(JZPI_Focus::getFocusClientName(true));
    ASSERT_NE(root, nullptr);
    EXPECT_EQ(std::string(root), m_root.path() + "/jobresults");
    EXPECT_EQ(JobResultsDirectory(42),
              m_root.path() + "/jobresults/JZ_JobResults/2/0/42");
    EXPECT_FALSE(IsDirectory(JobResultsDirectory(42)));
    std::string made;
    EXPECT_FALSE(MakeJobResultsDirectory(42, &made).IsError());
    EXPECT_TRUE(IsDirectory(made));
    EXPECT_EQ(nuvsuite::Catalogue::Instance().path(), m_root.path() + "/catalogue.db");
    EXPECT_TRUE(IsDirectory(m_root.path()));
}

// A restore may not write into the suite's own state: the root itself and
// each of its entries but volumes/ (declared volumes lie there) and folders
// the suite does not know.
TEST(SuiteStateInTest, NamesTheEntryOfTheSuitesOwnStateAPathLiesIn) {
    struct Case {
        char const* root;
        char const* path;
        char const* refused;  // "" where the path is no state of the suite
    } const cases[] = {
        {"/st", "/st", "/st"},
        {"/st", "/st/", "/st"},
        {"/st", "/st/catalogue.db", "/st/catalogue.db"},
        {"/st", "/st/catalogue.db-wal", "/st/catalogue.db-wal"},
        {"/st", "/st/faults.stamp", "/st/faults.stamp"},
        {"/st", "/st/pool.img", "/st/pool.img"},  // the pool's loop image
        {"/st", "/st/pool/images/a.img", "/st/pool"},
        {"/st", "/st/snapshots/12/base", "/st/snapshots"},
        {"/st", "/st//temp//x", "/st/temp"},
        {"/st", "/st/./jobresults/r", "/st/jobresults"},
        {"/st/", "/st/locks/a.lck", "/st/locks"},
        {"/st", "/st/volumes/data/x", ""},
        {"/st", "/st/pgsample/restored", ""},
        {"/st", "/st/registryX", ""},
        {"/st", "/state/registry", ""},
        {"/st", "/elsewhere", ""},
        {"", "/st/registry", ""},
        {"/", "/registry/x", "/registry"},
        {"/", "/data/x", ""},
    };
    for (Case const& c : cases)
        EXPECT_EQ(c.refused, nuvsuite::SuiteStateIn(c.path, c.root)) << "[" << c.path << "] in [" << c.root << "]";
}

// The path is resolved as far as it exists: a link elsewhere into the root's
// snapshot folder leads into the suite's state, a missing tail below it too.
TEST_F(StateRootTest, SuiteStateHoldingFollowsLinksIntoTheRoot) {
    std::string const snapshots = nuvsuite::StatePath("snapshots");
    std::string const real = nuvsuite::ResolvedStateRoot();
    ASSERT_FALSE(real.empty());
    std::string const link = m_root.base() + "/into-snapshots";
    ASSERT_EQ(0, symlink(snapshots.c_str(), link.c_str()));
    EXPECT_EQ(real + "/snapshots", nuvsuite::SuiteStateHolding(link + "/12/not/made/yet"));
    EXPECT_EQ(real, nuvsuite::SuiteStateHolding(m_root.path() + "/"));
    EXPECT_EQ("", nuvsuite::SuiteStateHolding(m_root.path() + "/volumes/v/restored"));
    EXPECT_EQ("", nuvsuite::SuiteStateHolding(m_root.base() + "/plain/file"));
    // An entry of the root itself that is not there yet would be made in the
    // state root; a folder put there takes what lies below it.
    EXPECT_EQ(real, nuvsuite::SuiteStateHolding(m_root.path() + "/base/5/16384"));
    EXPECT_EQ(real, nuvsuite::SuiteStateHolding(m_root.path() + "/PG_VERSION"));
    ASSERT_EQ(0, mkdir((m_root.path() + "/put-here").c_str(), 0755));
    EXPECT_EQ("", nuvsuite::SuiteStateHolding(m_root.path() + "/put-here/base/5/16384"));
}

// The state root, or one of its folders, mounted a second time elsewhere (a
// bind mount) is the same place: a path through it is judged as the same
// path in the state root.
TEST_F(StateRootTest, SuiteStateHoldingKnowsTheRootByWhatItIsThroughABindMount) {
    if (geteuid() != 0) GTEST_SKIP() << "bind mounts need root";
    std::string const real = nuvsuite::ResolvedStateRoot();
    ASSERT_FALSE(real.empty());
    ASSERT_EQ(0, mkdir((m_root.path() + "/put-here").c_str(), 0755));
    std::string const bind = m_root.base() + "/root-again", snaps = m_root.base() + "/snapshots-again";
    struct Mounts {
        std::vector<std::string> points;
        ~Mounts() {
            for (std::string const& p : points) umount2(p.c_str(), MNT_DETACH);
        }
    } mounts;
    for (auto const& [from, to] : {std::make_pair(m_root.path(), bind),
                                   std::make_pair(nuvsuite::StatePath("snapshots"), snaps)}) {
        ASSERT_EQ(0, mkdir(to.c_str(), 0755));
        ASSERT_EQ(0, mount(from.c_str(), to.c_str(), nullptr, MS_BIND, nullptr)) << std::strerror(errno);
        mounts.points.push_back(to);
    }
    struct Case {
        std::string path;
        std::string held;
    } const cases[] = {
        {bind, real},
        {bind + "/newentry", real},
        {bind + "/newentry/deeper/still", real},
        {bind + "/jobresults/x", real + "/jobresults"},
        {bind + "/snapshots/y", real + "/snapshots"},
        {bind + "/catalogue.db", real + "/catalogue.db"},
        {snaps + "/12/not/made/yet", real + "/snapshots"},
        {snaps, real + "/snapshots"},
        {bind + "/volumes/v/restored", ""},
        {bind + "/put-here/base", ""},
        {m_root.base() + "/elsewhere", ""},
    };
    for (Case const& c : cases) EXPECT_EQ(c.held, nuvsuite::SuiteStateHolding(c.path)) << c.path;
}

}  // namespace
