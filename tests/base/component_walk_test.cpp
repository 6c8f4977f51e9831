// The walk of a directory path by components: the caller's choices (links,
// bounds, made directories) and OpenBeneath with and without openat2.
#include "nuvdbsnap/platform/base/component_walk.h"
#include "nuvdbsnap/platform/suite/suite.h"
#include "support/files.h"
#include "support/suite_root.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace {

using nuvbase::LinkStep;
using nuvbase::WalkFault;
using nuvtest::MakeDir;
using nuvtest::WriteFile;

// start/a/b, start/file, start/rel -> a, start/up -> ../outside,
// start/abs -> <start>/a, start/loop1 <-> start/loop2, outside/.
class ComponentWalkTest : public nuvtest::SuiteTest {
protected:
    void SetUp() override {
        m_start = MakeDir(m_root.base() + "/start");
        MakeDir(m_start + "/a");
        MakeDir(m_start + "/a/b");
        MakeDir(m_root.base() + "/outside");
        WriteFile(m_start + "/file", "x");
        ASSERT_EQ(0, symlink("a", (m_start + "/rel").c_str()));
        ASSERT_EQ(0, symlink("../outside", (m_start + "/up").c_str()));
        ASSERT_EQ(0, symlink((m_start + "/a").c_str(), (m_start + "/abs").c_str()));
        ASSERT_EQ(0, symlink("loop2", (m_start + "/loop1").c_str()));
        ASSERT_EQ(0, symlink("loop1", (m_start + "/loop2").c_str()));
        m_fd = open(m_start.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
        ASSERT_GE(m_fd, 0);
    }
    void TearDown() override {
        if (!m_mounted.empty()) umount2(m_mounted.c_str(), MNT_DETACH);
        if (m_fd >= 0) close(m_fd);
        nuvsuite::ClearFaults();
        nuvbase::UseOpenat2ForBeneath(true);
    }
    // The directory an open descriptor is.
    static std::string PathOf(int fd) {
        char buf[4096];
        ssize_t const n = readlink(("/proc/self/fd/" + std::to_string(fd)).c_str(), buf, sizeof buf - 1);
        return n < 0 ? "" : std::string(buf, static_cast<size_t>(n));
    }
    std::string m_start;
    std::string m_mounted;  // unmounted on every road
    int m_fd = -1;
};

struct WalkCase {
    char const* path;
    LinkStep links;
    bool beneath;
    WalkFault fault;   // None: the walk ends at `reached`
    int err;
    char const* reached;  // below the test's directory ("start/a/b"); for Stop, the link's name
};

// What the walk of one path does under the caller's link and bound choices.
TEST_F(ComponentWalkTest, LinksAndBoundsAreTheCallersChoice) {
    WalkCase const cases[] = {
        {"a/b", LinkStep::Refuse, true, WalkFault::None, 0, "start/a/b"},
        {"rel/b", LinkStep::Refuse, false, WalkFault::LinkRefused, ELOOP, ""},
        {"rel/b", LinkStep::Follow, false, WalkFault::None, 0, "start/a/b"},
        {"rel/b", LinkStep::Follow, true, WalkFault::None, 0, "start/a/b"},
        {"rel/b", LinkStep::Stop, false, WalkFault::None, 0, "rel"},
        {"loop1/b", LinkStep::Follow, false, WalkFault::TooManyLinks, ELOOP, ""},
        {"../outside", LinkStep::Refuse, false, WalkFault::None, 0, "outside"},
        {"../outside", LinkStep::Refuse, true, WalkFault::Escapes, EXDEV, ""},
        {"a/../../outside", LinkStep::Refuse, true, WalkFault::Escapes, EXDEV, ""},
        {"a/b/../..", LinkStep::Refuse, true, WalkFault::None, 0, "start"},
        {"up", LinkStep::Follow, false, WalkFault::None, 0, "outside"},
        {"up", LinkStep::Follow, true, WalkFault::Escapes, EXDEV, ""},
        {"abs/b", LinkStep::Follow, false, WalkFault::None, 0, "start/a/b"},
        {"abs/b", LinkStep::Follow, true, WalkFault::Escapes, EXDEV, ""},
        {"file/b", LinkStep::Follow, false, WalkFault::NotDirectory, ENOTDIR, ""},
        {"missing/b", LinkStep::Follow, false, WalkFault::Find, ENOENT, ""},
    };
    for (WalkCase const& c : cases) {
        SCOPED_TRACE(std::string(c.path) + (c.beneath ? " beneath" : "") + " links " +
                     std::to_string(static_cast<int>(c.links)));
        nuvbase::WalkRules rules;
        rules.beneath = c.beneath;
        std::vector<std::string> asked;
        rules.link = [&](nuvbase::WalkStep const& step, struct stat const&, std::string const&) {
            asked.push_back(step.name);
            return c.links;
        };
        nuvbase::WalkEnd const end = nuvbase::WalkComponents(m_fd, m_start, c.path, rules);
        EXPECT_EQ(c.fault, end.fault) << end.Message();
        if (c.fault != WalkFault::None) {
            EXPECT_EQ(c.err, end.err);
            EXPECT_EQ(nullptr, end.dir);
            continue;
        }
        ASSERT_NE(nullptr, end.dir);
        if (c.links == LinkStep::Stop) {
            EXPECT_TRUE(end.stopped);
            EXPECT_EQ(c.reached, end.linkName);
            EXPECT_EQ("a", end.linkTarget);
            EXPECT_EQ(m_start, PathOf(end.dir->get())) << "the directory that holds the link";
        } else {
            EXPECT_EQ(m_root.base() + "/" + c.reached, PathOf(end.dir->get()));
        }
    }
}

// Missing directories are made only when asked, with the mode asked; the
// caller hears of each one made, and the file seam can fail the make.
TEST_F(ComponentWalkTest, MissingDirectoriesAreMadeAndToldOneByOne) {
    struct Case {
        bool make;
        bool fault;  // ("file", "mkdir") faulted for the second directory
        WalkFault expected;
        int err;
        std::vector<std::string> made;
    } const cases[] = {
        {false, false, WalkFault::Find, ENOENT, {}},
        {true, false, WalkFault::None, 0, {"new:0", "deeper:1"}},
        {true, true, WalkFault::Make, ENOSPC, {"new:0"}},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(std::string(c.make ? "make" : "no make") + (c.fault ? " faulted" : ""));
        nuvsuite::ClearFaults();
        if (c.fault) nuvsuite::AddFault("file", "mkdir", ENOSPC, "volume full", 1, "deeper");
        ASSERT_EQ(0, system(("rm -rf " + m_start + "/a/new").c_str()));
        nuvbase::WalkRules rules;
        rules.make = c.make;
        rules.mode = 0700;
        std::vector<std::string> made;
        rules.made = [&](nuvbase::WalkStep const& step) {
            made.push_back(step.name + ":" + std::to_string(step.last));
        };
        nuvbase::WalkEnd const end = nuvbase::WalkComponents(m_fd, m_start, "a/new/deeper", rules);
        EXPECT_EQ(c.expected, end.fault) << end.Message();
        EXPECT_EQ(c.made, made);
        if (c.expected != WalkFault::None) {
            EXPECT_EQ(c.err, end.err);
            struct stat st;
            EXPECT_NE(0, lstat((m_start + "/a/new/deeper").c_str(), &st)) << "nothing made where the walk failed";
            continue;
        }
        EXPECT_EQ(m_start + "/a/new/deeper", end.real);
        struct stat st;
        ASSERT_EQ(0, stat((m_start + "/a/new/deeper").c_str(), &st));
        EXPECT_EQ(0700u, st.st_mode & 07777);
    }
}

// A caller's maker comes first: what it lays out (a link here) is walked as
// found, and a directory it made is told as made.
TEST_F(ComponentWalkTest, TheCallersMakerComesFirst) {
    nuvbase::WalkRules rules;
    rules.make = true;
    rules.link = [](nuvbase::WalkStep const&, struct stat const&, std::string const&) { return LinkStep::Follow; };
    rules.makeHere = [&](nuvbase::WalkStep const& step, bool* made) {
        *made = step.name == "laid";
        if (*made && symlinkat("a", step.dir->get(), step.name.c_str()) != 0) *made = false;
        return CFzError::Success();
    };
    std::vector<std::string> made;
    rules.made = [&](nuvbase::WalkStep const& step) { made.push_back(step.name); };
    nuvbase::WalkEnd const end = nuvbase::WalkComponents(m_fd, m_start, "laid/b/other", rules);
    ASSERT_TRUE(end.ok()) << end.Message();
    EXPECT_EQ(m_start + "/a/b/other", PathOf(end.dir->get()));
    EXPECT_EQ(std::vector<std::string>{"other"}, made) << "the link laid out is no directory made";
}

// OpenBeneath keeps its guarantee with openat2 and, walking by components,
// without it: no link followed, nothing above the start, no other mount.
TEST_F(ComponentWalkTest, OpenBeneathHoldsOnEveryKernel) {
    std::string const mnt = MakeDir(m_start + "/mnt");
    bool const mounted = mount("tmpfs", mnt.c_str(), "tmpfs", 0, "size=1m") == 0;
    if (mounted) m_mounted = mnt;
    if (mounted) MakeDir(mnt + "/inside");
    struct Case {
        char const* rel;
        int flags;
        int err;  // 0: opened
    } const cases[] = {
        {"a/b", O_RDONLY | O_DIRECTORY, 0},
        {"file", O_RDONLY, 0},
        {"a/b/../../file", O_RDONLY, 0},
        {"a/b/..", O_RDONLY | O_DIRECTORY, 0},
        {"a/.", O_RDONLY | O_DIRECTORY, 0},
        {"rel/b", O_RDONLY | O_DIRECTORY, ELOOP},
        {"rel", O_RDONLY | O_DIRECTORY, ELOOP},
        {"abs", O_RDONLY | O_DIRECTORY, ELOOP},
        {"../outside", O_RDONLY | O_DIRECTORY, EXDEV},
        {"a/../../outside", O_RDONLY | O_DIRECTORY, EXDEV},
        {"a/b/../../..", O_RDONLY | O_DIRECTORY, EXDEV},
        {"/tmp", O_RDONLY | O_DIRECTORY, EXDEV},
        {"mnt", O_RDONLY | O_DIRECTORY, EXDEV},
        {"mnt/inside", O_RDONLY | O_DIRECTORY, EXDEV},
        {"missing/x", O_RDONLY, ENOENT},
    };
    for (bool openat2 : {true, false}) {
        nuvbase::UseOpenat2ForBeneath(openat2);
        for (Case const& c : cases) {
            if (!mounted && std::strncmp(c.rel, "mnt", 3) == 0) continue;
            SCOPED_TRACE(std::string(c.rel) + (openat2 ? " openat2" : " by components"));
            errno = 0;
            int const fd = nuvbase::OpenBeneath(m_fd, c.rel, c.flags | O_CLOEXEC);
            if (c.err == 0) {
                EXPECT_GE(fd, 0) << std::strerror(errno);
            } else {
                EXPECT_EQ(-1, fd);
                EXPECT_EQ(c.err, errno) << std::strerror(errno);
            }
            if (fd >= 0) close(fd);
        }
    }
    if (!mounted) GTEST_LOG_(INFO) << "no tmpfs mount here: the mount cases were skipped";
}

}  // namespace
