// Tree claims: what a killed restore left in its claimed tree is swept, by the
// next sweep of the suite and by the next restore's claim, and nothing else.
#include "nuvdbsnap/platform/base/named_mutex.h"
#include "nuvdbsnap/platform/base/placed_files.h"
#include "nuvdbsnap/platform/base/process.h"
#include "nuvdbsnap/platform/base/tree_claim.h"
#include "nuvdbsnap/platform/suite/path_text.h"
#include "nuvdbsnap/platform/suite/suite.h"
#include "support/files.h"
#include "support/suite_root.h"

#include <gtest/gtest.h>

#include <cctype>
#include <chrono>
#include <sched.h>
#include <csignal>
#include <memory>
#include <cstdio>
#include <dirent.h>
#include <fstream>
#include <sstream>
#include <functional>
#include <cerrno>
#include <cstring>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

using nuvtest::Exists;
using nuvtest::MakeDir;
using nuvtest::ReadFile;
using nuvtest::WriteFile;

// The claim files of the state root.
int ClaimFiles() {
    int n = 0;
    DIR* d = opendir((nuvsuite::StatePath("locks") + "/claims").c_str());
    if (d == nullptr) return 0;
    while (dirent* e = readdir(d)) n += std::string(e->d_name).find(".claim") != std::string::npos;
    closedir(d);
    return n;
}

// How the next look at the claims comes: the suite's sweep, or another
// restore claiming the same tree (and letting it go).
enum class Sweeper { Suite, NextRestore };

void SweepBy(Sweeper sweeper, std::string const& tree) {
    if (sweeper == Sweeper::Suite) {
        CFzError e = nuvbase::SweepAbandonedClaims();
        EXPECT_FALSE(e.IsError()) << e.AsString();
        return;
    }
    nuvbase::TreeClaim claim;
    std::string error;
    EXPECT_TRUE(claim.take(tree, "restore job 2", &error)) << error;
}

// A restore's process that claims `tree`, runs `write` and waits to be
// killed (SIGKILL once it signalled): its pid, or -1.
pid_t ClaimAndWrite(std::string const& tree, std::function<bool()> const& write) {
    nuvtest::PipeSignal ready;
    pid_t const child = nuvtest::StartChild([&] {
        nuvbase::TreeClaim claim;
        std::string error;
        if (!claim.take(tree, "restore job 7", &error) || !write()) return 1;
        ready.Send();
        for (;;) pause();
    });
    ready.CloseWrite();
    if (!ready.Wait()) {
        (void)nuvtest::WaitChild(child);
        return -1;
    }
    return child;
}

void Kill(pid_t child) {
    kill(child, SIGKILL);
    (void)nuvtest::WaitChild(child);
}

class TreeClaimTest : public nuvtest::SuiteTest {};

// What stands in a killed restore's tree, and whether the sweep keeps it.
enum class Kind { File, Fifo, Link, Dir };
enum class By { Killed, Live, Database };
struct EntryCase {
    char const* what;
    char const* dir;     // below the tree ("" the tree itself)
    Kind kind;
    By by;               // the killed restore's temporary name, a live writer's, or the literal `name`
    char const* name;    // the placed name (a temporary name is made of it), or the literal name
    char const* suffix;  // after the temporary name (no longer one)
    bool kept;
};

std::string const kLong(200, 'n');

EntryCase const kEntries[] = {
    {"killed restore's file in the tree", "", Kind::File, By::Killed, "PG_VERSION", "", false},
    {"killed restore's file in a 0700 directory deep down", "base/5", Kind::File, By::Killed, "16384", "", false},
    {"killed restore's FIFO", "base", Kind::Fifo, By::Killed, "fifo", "", false},
    {"killed restore's link to a file outside (removed, not followed)", "", Kind::Link, By::Killed, "current", "",
     false},
    {"killed restore's name too long for a name (a digest stands in)", "long", Kind::File, By::Killed, nullptr, "",
     false},
    {"killed restore's name behind a link out of the tree", "out", Kind::File, By::Killed, "elsewhere", "", true},
    {"killed restore's tag in a name that is no temporary name", "", Kind::File, By::Killed, "conf", ".old", true},
    {"killed restore's directory being made, with what it holds (a link out not followed)", "base", Kind::Dir,
     By::Killed, "7", "", false},
    {"live writer's file in the same tree", "base", Kind::File, By::Live, "1259", "", true},
    {"live writer's directory being made", "base", Kind::Dir, By::Live, "8", "", true},
    {"the database's file that ends like a temporary name", "base", Kind::File, By::Database, ".x.1-1-1.nuvrst", "",
     true},
};

class SweepTest : public TreeClaimTest, public ::testing::WithParamInterface<Sweeper> {};

TEST_P(SweepTest, TakesAKilledRestoresTemporaryNamesAndNothingElse) {
    std::string const tree = MakeDir(m_root.base() + "/pgdata");
    std::string const outside = MakeDir(m_root.base() + "/outside");
    WriteFile(outside + "/secret", "not the restore's\n");
    for (char const* dir : {"base", "base/5"}) ASSERT_EQ(0, chmod(MakeDir(tree + "/" + dir).c_str(), 0700));
    std::string longDir = tree + "/long";
    MakeDir(longDir);
    for (int i = 0; i < 8; ++i) longDir = MakeDir(longDir + "/" + std::string(200, static_cast<char>('a' + i)));
    ASSERT_EQ(0, symlink(outside.c_str(), (tree + "/out").c_str()));
    auto const dirOf = [&](EntryCase const& c) {
        std::string const dir = std::string(c.dir) == "long" ? longDir : nuvsuite::JoinPath(tree, c.dir);
        return std::string(c.dir) == "out" ? outside : dir;
    };
    // Each entry's path, as its writer made it.
    std::string const made = m_root.base() + "/made";
    auto const place = [&](EntryCase const& c) {
        std::string const name = c.by == By::Database ? c.name : nuvbase::ReplacementName(c.name ? c.name : kLong + kLong) + c.suffix;
        std::string const path = dirOf(c) + "/" + name;
        // A directory holds a file, a directory with a file, and links out of the tree.
        auto const directory = [&] {
            if (mkdir(path.c_str(), 0700) != 0 || mkdir((path + "/sub").c_str(), 0700) != 0) return false;
            WriteFile(path + "/half", "half\n");
            WriteFile(path + "/sub/half", "half\n");
            return symlink(outside.c_str(), (path + "/out").c_str()) == 0 &&
                   symlink((outside + "/secret").c_str(), (path + "/sub/secret").c_str()) == 0;
        };
        bool const ok = c.kind == Kind::Fifo   ? mkfifo(path.c_str(), 0600) == 0
                        : c.kind == Kind::Link ? symlink((outside + "/secret").c_str(), path.c_str()) == 0
                        : c.kind == Kind::Dir  ? directory()
                                               : (WriteFile(path, "half\n"), Exists(path));
        std::ofstream(made, std::ios::app) << c.what << '\t' << path << '\n';
        return ok;
    };
    pid_t const killed = ClaimAndWrite(tree, [&] {
        for (EntryCase const& c : kEntries)
            if (c.by == By::Killed && !place(c)) return false;
        return true;
    });
    ASSERT_GT(killed, 0);
    for (EntryCase const& c : kEntries) {
        if (c.by != By::Killed) {
            ASSERT_TRUE(place(c)) << c.what;
        }
    }
    Kill(killed);
    ASSERT_EQ(1, ClaimFiles());

    SweepBy(GetParam(), tree);
    std::ifstream list(made);
    int checked = 0;
    for (std::string line; std::getline(list, line); ++checked) {
        std::string const what = line.substr(0, line.find('\t')), path = line.substr(line.find('\t') + 1);
        bool kept = false;
        for (EntryCase const& c : kEntries)
            if (what == c.what) kept = c.kept;
        struct stat st;
        EXPECT_EQ(kept, lstat(path.c_str(), &st) == 0) << what;
    }
    EXPECT_EQ(static_cast<int>(sizeof kEntries / sizeof kEntries[0]), checked);
    EXPECT_EQ("not the restore's\n", ReadFile(outside + "/secret"));
    EXPECT_EQ(0, ClaimFiles()) << "the killed restore's claim goes with its files";
}

INSTANTIATE_TEST_SUITE_P(Sweepers, SweepTest, ::testing::Values(Sweeper::Suite, Sweeper::NextRestore),
                         [](::testing::TestParamInfo<Sweeper> const& info) {
                             return info.param == Sweeper::Suite ? "SuiteSweep" : "NextRestore";
                         });

// Who held a claim, and whether the sweep takes its temporary file and claim.
enum class Holder { Running, Killed, PidTakenAgain, KilledAndTreeMadeALink };
struct HolderCase {
    char const* what;
    Holder holder;
    bool swept;
};

class HolderTest : public TreeClaimTest, public ::testing::WithParamInterface<HolderCase> {};

TEST_P(HolderTest, OnlyAGoneHoldersFilesAreSwept) {
    HolderCase const& c = GetParam();
    std::string const tree = MakeDir(m_root.base() + "/dest");
    std::string const file = m_root.base() + "/file";  // names the temporary file, written by its holder
    auto const write = [&] {
        std::string const path = tree + "/" + nuvbase::ReplacementName("f");
        WriteFile(path, "half\n");
        WriteFile(file, path);
        return true;
    };
    pid_t child = -1;
    if (c.holder == Holder::PidTakenAgain) {
        // A claim of this process's pid at another start time, let go: the
        // number names another process now. Its files carry that start.
        unsigned long long const start = JzProcess::StartTime(getpid()) + 1;
        char tag[64];
        std::snprintf(tag, sizeof tag, "%d-%llx-1", static_cast<int>(getpid()), start);
        std::string const path = tree + "/.f." + tag + ".nuvrst";
        WriteFile(path, "half\n");
        WriteFile(file, path);
        MakeDir(nuvsuite::StatePath("locks") + "/claims");
        WriteFile(nuvsuite::StatePath("locks") + "/claims/" + std::to_string(getpid()) + "-1.claim",
                  std::to_string(getpid()) + " " + std::to_string(start) + "\n" + tree + "\nrestore job 7\n");
    } else {
        child = ClaimAndWrite(tree, write);
        ASSERT_GT(child, 0);
        if (c.holder != Holder::Running) Kill(child);
    }
    // This process writes in the same tree meanwhile.
    std::string const mine = tree + "/" + nuvbase::ReplacementName("g");
    WriteFile(mine, "mine\n");
    std::string const path = ReadFile(file);
    std::string shown = path;
    if (c.holder == Holder::KilledAndTreeMadeALink) {
        // The tree moved away and a link took its place: the sweep does not follow it.
        std::string const moved = m_root.base() + "/moved";
        ASSERT_EQ(0, rename(tree.c_str(), moved.c_str()));
        ASSERT_EQ(0, symlink(moved.c_str(), tree.c_str()));
        shown = moved + path.substr(tree.size());
    }
    ASSERT_EQ(1, ClaimFiles());

    int swept = -1;
    CFzError e = nuvbase::SweepAbandonedClaims(&swept);
    EXPECT_FALSE(e.IsError()) << e.AsString();
    EXPECT_EQ(c.swept ? 1 : 0, swept);
    EXPECT_EQ(!c.swept || c.holder == Holder::KilledAndTreeMadeALink, Exists(shown));
    EXPECT_EQ(c.holder == Holder::Running ? 1 : 0, ClaimFiles());
    EXPECT_EQ("mine\n", ReadFile(c.holder == Holder::KilledAndTreeMadeALink ? m_root.base() + "/moved" + mine.substr(tree.size()) : mine));
    if (child > 0 && c.holder == Holder::Running) Kill(child);
}

void PrintTo(HolderCase const& c, std::ostream* os) { *os << c.what; }

// One claim of several trees (a batch writing side by side): one claim file;
// while its holder runs, a restore of another process into any of its trees,
// below or above one, is refused naming that tree; once the holder is
// killed, the sweep takes its temporary names from every tree, then the claim.
TEST_F(TreeClaimTest, OneClaimOfSeveralTreesIsOneFileAndIsSweptWhole) {
    std::vector<std::string> const trees = {MakeDir(m_root.base() + "/one"), MakeDir(m_root.base() + "/two"),
                                            MakeDir(m_root.base() + "/three")};
    MakeDir(trees[1] + "/below");
    std::string const file = m_root.base() + "/file";  // the temporary names, as their holder wrote them
    nuvtest::PipeSignal ready;
    pid_t const child = nuvtest::StartChild([&] {
        nuvbase::TreeClaim claim;
        std::string error;
        for (std::string const& tree : {trees[0], trees[1], trees[2], trees[1] + "/below"})
            if (!claim.take(tree, "restore job 7", &error)) return 1;
        if (claim.paths() != trees) return 1;  // a tree below one it holds is held already
        std::string names;
        for (std::string const& tree : trees) {
            std::string const path = tree + "/" + nuvbase::ReplacementName("f");
            WriteFile(path, "half\n");
            names += path + "\n";
        }
        WriteFile(file, names);
        ready.Send();
        for (;;) pause();
    });
    ready.CloseWrite();
    ASSERT_TRUE(ready.Wait());
    EXPECT_EQ(1, ClaimFiles());
    for (std::string const& tree : {trees[0], trees[1] + "/below", trees[2], m_root.base()}) {
        nuvbase::TreeClaim other;
        std::string error;
        EXPECT_FALSE(other.take(tree, "restore job 8", &error)) << tree;
        EXPECT_NE(std::string::npos, error.find("restore job 7")) << error;
    }
    Kill(child);
    int swept = -1;
    CFzError e = nuvbase::SweepAbandonedClaims(&swept);
    EXPECT_FALSE(e.IsError()) << e.AsString();
    EXPECT_EQ(3, swept);
    std::istringstream names(ReadFile(file));
    for (std::string path; std::getline(names, path);) EXPECT_FALSE(Exists(path)) << path;
    EXPECT_EQ(0, ClaimFiles());
}

INSTANTIATE_TEST_SUITE_P(Holders, HolderTest,
                         ::testing::Values(HolderCase{"a running restore", Holder::Running, false},
                                           HolderCase{"a killed restore", Holder::Killed, true},
                                           HolderCase{"a pid taken again by another process", Holder::PidTakenAgain,
                                                      true},
                                           HolderCase{"a killed restore whose tree is now a link",
                                                      Holder::KilledAndTreeMadeALink, false}));

}  // namespace

namespace {

// A claim taken by this process, and who claims a related tree next: this
// process's claims never exclude each other; another process (a forked
// child too, which inherits what this process knows of its claims) is
// refused while the claim is held.
struct NextClaimCase {
    char const* what;
    char const* next;   // the tree claimed next, below the first ("" the same)
    bool child;         // claimed by a forked child
    bool released;      // the first claim let go before
    bool taken;
};

void PrintTo(NextClaimCase const& c, std::ostream* os) { *os << c.what; }

class NextClaimTest : public TreeClaimTest, public ::testing::WithParamInterface<NextClaimCase> {};

TEST_P(NextClaimTest, OnlyThisProcesssOwnClaimsArePassedBy) {
    NextClaimCase const& c = GetParam();
    std::string const tree = MakeDir(m_root.base() + "/dest");
    std::string const next = c.next[0] == '\0' ? tree : MakeDir(tree + "/" + c.next);
    auto first = std::make_unique<nuvbase::TreeClaim>();
    std::string error;
    ASSERT_TRUE(first->take(tree, "restore job 1", &error)) << error;
    if (c.released) first.reset();
    bool taken = false;
    if (c.child) {
        pid_t const child = nuvtest::StartChild([&] {
            nuvbase::TreeClaim claim;
            std::string why;
            return claim.take(next, "restore job 2", &why) ? 0 : 3;
        });
        taken = nuvtest::WaitChild(child) == 0;
    } else {
        nuvbase::TreeClaim claim;
        taken = claim.take(next, "restore job 1", &error);
    }
    EXPECT_EQ(c.taken, taken) << error;
    EXPECT_EQ(c.released ? 0 : 1, ClaimFiles()) << "a claim goes when it is let go";
}

INSTANTIATE_TEST_SUITE_P(
    Claims, NextClaimTest,
    ::testing::Values(NextClaimCase{"this process, the same tree", "", false, false, true},
                      NextClaimCase{"this process, a tree below", "base", false, false, true},
                      NextClaimCase{"a forked child, the same tree", "", true, false, false},
                      NextClaimCase{"a forked child, a tree below", "base", true, false, false},
                      NextClaimCase{"a forked child, once the claim was let go", "", true, true, true}),
    [](auto const& info) {
        std::string name;
        for (char const* p = info.param.what; *p != '\0'; ++p)
            if (std::isalnum(static_cast<unsigned char>(*p))) name += *p;
        return name;
    });

// A restore claims every tree it will write at once, before it writes: all of
// them, or none when another process holds any related tree, so that of two
// restores into one destination the later is refused whole and never holds
// a part that would make the earlier fail too.
TEST_F(TreeClaimTest, SeveralTreesAreClaimedAllOrNone) {
    struct Case {
        char const* name;
        std::vector<char const*> trees;  // below dest; another process holds dest/base
        bool taken;
    } const cases[] = {
        {"none related", {"g", "pg_wal", "g/sub"}, true},
        {"one of them below the held tree", {"g", "base/1"}, false},
        {"one of them above the held tree", {"pg_wal", ""}, false},
    };
    std::string const dest = MakeDir(m_root.base() + "/dest");
    MakeDir(dest + "/base");
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        pid_t const holder = ClaimAndWrite(dest + "/base", [] { return true; });
        ASSERT_GT(holder, 0);
        std::vector<std::string> trees;
        for (char const* t : c.trees) trees.push_back(t[0] == '\0' ? dest : dest + "/" + t);
        std::string error;
        {
            nuvbase::TreeClaim claim;
            EXPECT_EQ(c.taken, claim.take(trees, "restore job 8", &error)) << error;
            EXPECT_EQ(c.taken ? 2 : 1, ClaimFiles());
            if (!c.taken) {
                EXPECT_NE(std::string::npos, error.find("is being restored by restore job 7 (process " +
                                                        std::to_string(holder) + ", destination [" + dest + "/base])"))
                    << error;
                // Nothing of it was taken: another process gets the free trees.
                pid_t const other = nuvtest::StartChild([&] {
                    nuvbase::TreeClaim mine;
                    std::string why;
                    return mine.take(dest + "/" + c.trees[0], "restore job 9", &why) ? 0 : 3;
                });
                EXPECT_EQ(0, nuvtest::WaitChild(other)) << "a refused claim kept a tree";
            }
        }
        Kill(holder);
        ASSERT_FALSE(nuvbase::SweepAbandonedClaims().IsError());
        EXPECT_EQ(0, ClaimFiles());
    }
}

// A tree mounted a second time elsewhere (a bind mount of it, or of the
// directory above it) is the same tree: another process's claim through the
// other name is refused when it is the held tree, lies below or above it, and
// taken when it is only a neighbour. A tree that did not exist yet when it
// was claimed is known by the directory above it and its name.
TEST_F(TreeClaimTest, ATreeReachedThroughABindMountIsTheSameTree) {
    if (geteuid() != 0) GTEST_SKIP() << "bind mounts need root";
    std::string const real = MakeDir(m_root.base() + "/real");
    std::string const held = MakeDir(real + "/held");
    MakeDir(real + "/other");
    std::string const above = MakeDir(m_root.base() + "/above-again"), same = MakeDir(m_root.base() + "/held-again");
    struct Mounts {
        std::vector<std::string> points;
        ~Mounts() {
            for (std::string const& p : points) umount2(p.c_str(), MNT_DETACH);
        }
    } mounts;
    for (auto const& [from, to] : {std::make_pair(real, above), std::make_pair(held, same)}) {
        ASSERT_EQ(0, mount(from.c_str(), to.c_str(), nullptr, MS_BIND, nullptr)) << std::strerror(errno);
        mounts.points.push_back(to);
    }
    // The held trees: one that exists, one not made yet.
    nuvtest::PipeSignal ready;
    pid_t const holder = nuvtest::StartChild([&] {
        nuvbase::TreeClaim claim;
        std::string error;
        if (!claim.take(std::vector<std::string>{nuvbase::ClaimedPath(held), nuvbase::ClaimedPath(real + "/new")},
                        "restore job 7", &error))
            return 1;
        ready.Send();
        for (;;) pause();
    });
    ready.CloseWrite();
    ASSERT_TRUE(ready.Wait());
    ASSERT_EQ(1, ClaimFiles());
    struct Case {
        std::string path;
        bool taken;
    } const cases[] = {
        {same, false},
        {same + "/base/5", false},
        {above + "/held", false},
        {above + "/held/base/not/made", false},
        {above + "/new", false},
        {above + "/new/below", false},
        {above, false},
        {above + "/other", true},
        {above + "/newer", true},
        {above + "/ne", true},
    };
    for (Case const& c : cases) {
        nuvbase::TreeClaim other;
        std::string error;
        EXPECT_EQ(c.taken, other.take(nuvbase::ClaimedPath(c.path), "restore job 8", &error)) << c.path;
        if (!c.taken) {
            EXPECT_NE(std::string::npos, error.find("is being restored by restore job 7")) << error;
        }
    }
    Kill(holder);
    EXPECT_FALSE(nuvbase::SweepAbandonedClaims().IsError());
}

// A directory a claim covers (one its restore made below a tree that did
// not exist when it was claimed) is held whatever name reaches it: mounted
// again elsewhere, another process's take of it or below it is refused, and
// a look at it (OtherClaims) names the restore; a directory no claim covers
// is free, and a process's own claims never hold it back.
TEST_F(TreeClaimTest, ADirectoryAClaimCoversIsHeldWhateverItsName) {
    if (geteuid() != 0) GTEST_SKIP() << "bind mounts need root";
    std::string const real = MakeDir(m_root.base() + "/real");
    std::string const made = real + "/new", deep = real + "/new/deep";
    std::string const again = MakeDir(m_root.base() + "/deep-again");
    nuvtest::PipeSignal ready;
    pid_t const holder = nuvtest::StartChild([&] {
        nuvbase::TreeClaim claim;
        std::string error;
        if (!claim.take(nuvbase::ClaimedPath(made), "restore job 7", &error)) return 1;
        for (std::string const& dir : {made, deep}) {
            struct stat st;
            if (mkdir(dir.c_str(), 0700) != 0 || stat(dir.c_str(), &st) != 0 ||
                !claim.cover(st.st_dev, st.st_ino, &error))
                return 2;
        }
        ready.Send();
        for (;;) pause();
    });
    ready.CloseWrite();
    ASSERT_TRUE(ready.Wait());
    ASSERT_EQ(0, mount(deep.c_str(), again.c_str(), nullptr, MS_BIND, nullptr)) << std::strerror(errno);
    for (std::string const& path : {again, again + "/below"}) {
        nuvbase::TreeClaim other;
        std::string error;
        EXPECT_FALSE(other.take(nuvbase::ClaimedPath(path), "restore job 8", &error)) << path;
        EXPECT_NE(std::string::npos, error.find("is being restored by restore job 7")) << error;
    }
    nuvbase::OtherClaims others;
    std::string who;
    struct stat st;
    ASSERT_EQ(0, stat(again.c_str(), &st));
    EXPECT_TRUE(others.hold(st.st_dev, st.st_ino, &who));
    EXPECT_NE(std::string::npos, who.find("restore job 7")) << who;
    std::string const free = MakeDir(real + "/free");
    ASSERT_EQ(0, stat(free.c_str(), &st));
    EXPECT_FALSE(others.hold(st.st_dev, st.st_ino, &who));
    {
        nuvbase::TreeClaim mine;
        std::string error;
        ASSERT_TRUE(mine.take(nuvbase::ClaimedPath(free), "restore job 9", &error)) << error;
        ASSERT_TRUE(mine.cover(st.st_dev, st.st_ino, &error)) << error;
        EXPECT_FALSE(others.hold(st.st_dev, st.st_ino, &who)) << "this process's own claim";
    }
    EXPECT_EQ(0, umount2(again.c_str(), MNT_DETACH));
    Kill(holder);
    EXPECT_FALSE(nuvbase::SweepAbandonedClaims().IsError());
}

// The claimed paths of many entries, each directory resolved once, are what
// each entry's own resolution gives: below a missing directory, a file, a
// link as the entry's own name (followed, as realpath follows it), a
// directory reached through a link, a link to a missing place, "." and "..".
TEST_F(TreeClaimTest, ThePathsOfManyEntriesAreClaimedAsEachAlone) {
    std::string const base = MakeDir(m_root.base() + "/claimed");
    MakeDir(MakeDir(base + "/real") + "/sub");
    WriteFile(base + "/real/file", "x");
    ASSERT_EQ(0, symlink((base + "/real").c_str(), (base + "/via").c_str()));
    ASSERT_EQ(0, symlink((base + "/real/sub").c_str(), (base + "/real/tosub").c_str()));
    ASSERT_EQ(0, symlink((base + "/nowhere/at/all").c_str(), (base + "/real/dangling").c_str()));
    std::vector<std::string> paths;
    for (std::string const rel :
         {"missing/a/f1", "missing/a/f2", "real/file", "real/new", "real/tosub", "real/dangling", "via/file",
          "via/new", "via/sub/x", "via/tosub", "real/sub/../file", "real/./file", "real/sub/..", "real/.",
          // written otherwise than normalised, and a directory met again after others
          "real//file", "real/new/", "via//sub/x", "missing/a/f3", "via/../real/file", "missing//a/./f4"})
        paths.push_back(base + "/" + rel);
    paths.push_back("/");
    paths.push_back("relative/path");
    std::vector<std::string> const got = nuvbase::ClaimedPaths(paths);
    ASSERT_EQ(paths.size(), got.size());
    for (size_t i = 0; i < paths.size(); ++i) EXPECT_EQ(nuvbase::ClaimedPath(paths[i]), got[i]) << paths[i];
    EXPECT_EQ(base + "/real/sub", got[4]) << "a link as the entry's name is followed";
}

// A claim that takes its list over keeps the same trees, in the same order,
// as one that copies them: held trees and trees below another left out.
TEST_F(TreeClaimTest, AClaimTakingItsListOverHoldsWhatACopyingClaimHolds) {
    std::string const dest = MakeDir(m_root.base() + "/over");
    std::vector<std::string> first, more;
    for (char const* rel : {"d1/f10", "d1/f2", "d0", "d0/f1", "d2/a/b", "d2/a", "d1/f2"}) first.push_back(dest + "/" + rel);
    // A further take: held trees and what lies below them pass; the rest is added.
    for (char const* rel : {"d0/g", "d1/f10", "d3/x", "d2/a/c", "d3"}) more.push_back(dest + "/" + rel);
    nuvbase::TreeClaim copying, moving;
    std::string error;
    ASSERT_TRUE(copying.take(first, "restore job 1", &error)) << error;
    ASSERT_TRUE(copying.take(more, "restore job 1", &error)) << error;
    ASSERT_TRUE(moving.take(std::vector<std::string>(first), "restore job 2", &error)) << error;
    ASSERT_TRUE(moving.take(std::vector<std::string>(more), "restore job 2", &error)) << error;
    std::vector<std::string> const want{dest + "/d0", dest + "/d1/f10", dest + "/d1/f2", dest + "/d2/a", dest + "/d3"};
    EXPECT_EQ(want, copying.paths());
    EXPECT_EQ(want, moving.paths());
}

}  // namespace

namespace {

// A claim file as a power loss left it: its last line cut short, or its end
// never written (zeros). A line not whole is no part of the claim: the sweep
// never walks a tree the claim did not name, and still sweeps those it named.
struct TornCase {
    char const* what;
    std::string (*tail)(std::string const& base);  // what follows "<pid> <start>\n"
    bool treeSwept;                                // the whole first tree's file is swept
};

void PrintTo(TornCase const& c, std::ostream* os) { *os << c.what; }

class TornClaimTest : public ::testing::TestWithParam<TornCase> {
protected:
    nuvtest::ScopedSuiteRoot m_root;
};

TEST_P(TornClaimTest, OnlyWholeLinesOfAClaimAreRead) {
    TornCase const& c = GetParam();
    std::string const base = m_root.base();
    std::string const tree = MakeDir(base + "/dest");
    std::string const other = MakeDir(base + "/de");  // what a cut "<base>/dest2" names
    // A gone holder: this process's pid at another start time. Its files carry that start.
    unsigned long long const start = JzProcess::StartTime(getpid()) + 1;
    char tag[64];
    std::snprintf(tag, sizeof tag, "%d-%llx-1", static_cast<int>(getpid()), start);
    std::string const inTree = tree + "/.f." + tag + ".nuvrst";
    std::string const inOther = other + "/.g." + tag + ".nuvrst";
    WriteFile(inTree, "half\n");
    WriteFile(inOther, "half\n");
    MakeDir(nuvsuite::StatePath("locks") + "/claims");
    WriteFile(nuvsuite::StatePath("locks") + "/claims/" + std::to_string(getpid()) + "-1.claim",
              std::to_string(getpid()) + " " + std::to_string(start) + "\n" + c.tail(base));

    CFzError e = nuvbase::SweepAbandonedClaims();
    EXPECT_FALSE(e.IsError()) << e.AsString();
    EXPECT_TRUE(Exists(inOther)) << "the sweep walked [" << other << "], which the claim never named";
    EXPECT_EQ(!c.treeSwept, Exists(inTree));
    EXPECT_EQ(0, ClaimFiles());
}

INSTANTIATE_TEST_SUITE_P(
    PowerLoss, TornClaimTest,
    ::testing::Values(
        TornCase{"a further tree cut short",
                 [](std::string const& b) { return b + "/dest\nrestore job 7\n" + b + "/de"; }, true},
        TornCase{"a further tree never written (zeros)",
                 [](std::string const& b) { return b + "/dest\nrestore job 7\n" + std::string(12, '\0'); }, true},
        TornCase{"the holder cut short", [](std::string const& b) { return b + "/dest\nrestore j"; }, true},
        TornCase{"the first tree cut short", [](std::string const& b) { return b + "/de"; }, false}),
    [](::testing::TestParamInfo<TornCase> const& info) {
        std::string name;
        for (char const* p = info.param.what; *p; ++p)
            if (std::isalnum(static_cast<unsigned char>(*p))) name += *p;
        return name;
    });

}  // namespace

namespace {

std::string const kJzsuite = NUV_OUT_DIR "/bin/jzsuite";

// The state of a process as /proc/PID/stat gives it ('T': stopped), or '?'.
char ProcessState(pid_t pid) {
    std::string const stat = ReadFile("/proc/" + std::to_string(pid) + "/stat");
    std::string::size_type const close = stat.rfind(')');
    return close == std::string::npos || close + 2 >= stat.size() ? '?' : stat[close + 2];
}

}  // namespace

// A restore stopped while it holds the claims' lock keeps no look waiting
// without bound: the suite's sweep (any command) and another restore's take
// wait 30 s, then go on without it or are refused, naming the holder.
TEST_F(TreeClaimTest, AStoppedHolderOfTheClaimsLockIsWaitedForBoundedAndNamed) {
    std::string const tree = MakeDir(m_root.base() + "/dest");
    pid_t const claimant = ClaimAndWrite(tree, [] { return true; });  // a claim to look at
    ASSERT_GT(claimant, 0);
    nuvtest::PipeSignal holds;
    pid_t const holder = nuvtest::StartChild([&] {
        JzNamedMutex lock("restore-claims");
        if (lock.lock() == 0) return 1;
        holds.Send();
        for (;;) pause();
    });
    holds.CloseWrite();
    ASSERT_TRUE(holds.Wait());
    ASSERT_EQ(0, kill(holder, SIGSTOP));
    while (ProcessState(holder) != 'T') sched_yield();
    std::string const named = "locked by process " + std::to_string(holder);

    struct Case {
        char const* name;
        std::function<std::string()> look;  // what the look said
    } const cases[] = {
        {"a suite command's sweep",
         [] {
             nuvtest::ProgramResult const r =
                 nuvtest::RunProgram("/usr/bin/timeout", {"-s", "KILL", "300", kJzsuite, "list", "job"});
             return std::to_string(r.exitCode) + ": " + r.err;
         }},
        {"another restore's take",
         [&] {
             nuvbase::TreeClaim claim;
             std::string error;
             EXPECT_FALSE(claim.take(m_root.base() + "/other", "restore job 9", &error));
             return error;
         }},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.name);
        auto const from = std::chrono::steady_clock::now();
        std::string const said = c.look();
        double const waited = std::chrono::duration<double>(std::chrono::steady_clock::now() - from).count();
        EXPECT_NE(std::string::npos, said.find(named)) << said;
        EXPECT_NE(std::string::npos, said.find("locks/restore-claims.lck")) << said;
        EXPECT_GE(waited, 30 - 0.05);
        EXPECT_LT(waited, 30 + 15) << said;
    }
    Kill(holder);
    Kill(claimant);
}
