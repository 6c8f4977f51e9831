// Copies that no snapshot row names (a crash took the row's removal to the
// disk but not the copy's, a removal failed after its row went) are removed by
// the sweep of the next command or create; nothing else under the snapshot
// folder or the pool's clones is touched: not the copy of a row, not what a
// create that runs is making, not a link or what it names, not a file system
// mounted below a copy.
#include "snap_env.h"

#include "nuvdbsnap/platform/suite/catalogue.h"

#include <dirent.h>
#include <signal.h>
#include <sys/mount.h>

#include <chrono>
#include <functional>
#include <thread>

namespace {

using snaptest::Exists;
using snaptest::SnapEnv;
using snaptest::WriteFile;

std::string const kJzsuite = NUV_OUT_DIR "/bin/jzsuite";

// The ".partial-<id>" copy under `snapshots`; "" when there is none.
std::string PartialCopy(std::string const& snapshots) {
    std::string found;
    DIR* dir = ::opendir(snapshots.c_str());
    if (dir == nullptr) return found;
    for (struct dirent* entry = ::readdir(dir); entry != nullptr; entry = ::readdir(dir))
        if (std::string(entry->d_name).compare(0, 9, ".partial-") == 0) found = snapshots + "/" + entry->d_name;
    ::closedir(dir);
    return found;
}

int64_t NewRow(char const* state, pid_t creator) {
    std::vector<nuvsuite::CatRow> rows;
    CFzError const e = nuvsuite::Catalogue::Instance().Query(
        "INSERT INTO sm_snapshots(job_id, source_path, state, creator_pid) VALUES(90, '/x', ?, ?) RETURNING id",
        {std::string(state), int64_t(creator)}, &rows);
    EXPECT_FALSE(e.IsError()) << e.AsString();
    return rows.empty() ? 0 : nuvsuite::AsInt(rows[0][0]);
}

bool RowExists(int64_t id) {
    std::vector<nuvsuite::CatRow> rows;
    EXPECT_FALSE(nuvsuite::Catalogue::Instance().Query("SELECT id FROM sm_snapshots WHERE id = ?", {id}, &rows).IsError());
    return !rows.empty();
}

TEST(OrphanCopies, ACommandRemovesWhatNoRowNamesAndNothingElse) {
    SnapEnv env;
    std::string const snapshots = env.state() + "/snapshots", clones = env.state() + "/pool/clones";
    std::string const outside = env.dir() + "/outside";
    WriteFile(outside + "/keep", "not the suite's");

    // A create that runs, held and stopped with its copy made under its
    // partial name (its sweep done, its row 'creating').
    std::string const big = env.dir() + "/big", hold = env.dir() + "/hold";
    for (int i = 0; i < 4000; ++i) WriteFile(big + "/d" + std::to_string(i % 20) + "/f" + std::to_string(i), "x");
    SnapEnv::DeclareVolume(big);
    nuvtest::MakeDir(hold);
    nuvsuite::AddFault("snapmgr", "hold", 0, hold, 1, "copied " + snapshots + "/.partial-");
    int const creator = nuvtest::StartChild([&]() -> int {
        SMVolSnapInfo r = SnapEnv::Snap(91, {big});
        if (r.getNumSnaps() != 1) return 1;
        int files = 0;
        for (int d = 0; d < 20; ++d) {
            DIR* dir = ::opendir((r.snaps()[0].getSnapDevice() + "/d" + std::to_string(d)).c_str());
            for (struct dirent* e = dir ? ::readdir(dir) : nullptr; e != nullptr; e = ::readdir(dir))
                files += e->d_name[0] != '.';
            if (dir) ::closedir(dir);
        }
        return files == 4000 ? 0 : 2;
    });
    ASSERT_GT(creator, 0);
    ASSERT_TRUE(snaptest::Held(hold, creator)) << "the create ended before its hold";
    ASSERT_EQ(0, ::kill(creator, SIGSTOP));
    ASSERT_TRUE(snaptest::WaitForState(creator, 'T'));
    std::string const running = PartialCopy(snapshots);
    ASSERT_FALSE(running.empty()) << "the create made no partial copy";

    std::string const kept = env.dir() + "/kept", lost = env.dir() + "/lost";
    WriteFile(kept + "/f", "kept");
    WriteFile(lost + "/f", "lost");
    SMVolSnapInfo const ready = SnapEnv::Snap(80, {kept});
    SMVolSnapInfo const gone = SnapEnv::Snap(81, {lost});
    ASSERT_EQ(1u, ready.getNumSnaps());
    ASSERT_EQ(1u, gone.getNumSnaps());
    int64_t const goneId = gone.snaps()[0].getSMSnapId();
    // Its copy stays on the disk, its row is gone (a power loss after the delete).
    ASSERT_FALSE(nuvsuite::Catalogue::Instance().Exec("DELETE FROM sm_snapshots WHERE id = ?", {goneId}).IsError());
    std::string const free = std::to_string(goneId + 100);  // ids no row has

    struct Case {
        char const* name;
        std::function<std::string()> plant;  // what the case puts there: the path looked at after the sweep
        bool removed;
    } const cases[] = {
        {"a copy whose row is gone", [&] { return gone.snaps()[0].getSnapDevice(); }, true},
        {"a partial copy of a create whose row is gone",
         [&] {
             WriteFile(snapshots + "/.partial-" + free + "1/sub/f", "half");
             return snapshots + "/.partial-" + free + "1";
         },
         true},
        {"a block clone's image in the snapshot folder",
         [&] {
             WriteFile(snapshots + "/" + free + "2.img", "image");
             return snapshots + "/" + free + "2.img";
         },
         true},
        {"a block clone's image in the pool's clones",
         [&] {
             WriteFile(clones + "/" + free + "3.img", "image");
             return clones + "/" + free + "3.img";
         },
         true},
        {"a copy that leads out by a link", 
         [&] {
             nuvtest::MakeDir(snapshots + "/" + free + "4");
             EXPECT_EQ(0, ::symlink(outside.c_str(), (snapshots + "/" + free + "4/out").c_str()));
             return snapshots + "/" + free + "4";
         },
         true},
        {"the copy of a ready snapshot", [&] { return ready.snaps()[0].getSnapDevice(); }, false},
        {"the partial copy of the create that runs", [&] { return running; }, false},
        {"a row's partial copy whose create still runs",
         [&] {
             std::string const partial = snapshots + "/.partial-" + std::to_string(NewRow("creating", ::getpid()));
             WriteFile(partial + "/f", "half");
             return partial;
         },
         false},
        {"a link in a copy's name",
         [&] {
             EXPECT_EQ(0, ::symlink(outside.c_str(), (snapshots + "/" + free + "5").c_str()));
             return snapshots + "/" + free + "5";
         },
         false},
        {"a link in a clone's name",
         [&] {
             EXPECT_EQ(0, ::symlink((outside + "/keep").c_str(), (clones + "/" + free + "6.img").c_str()));
             return clones + "/" + free + "6.img";
         },
         false},
        {"a name no create gives",
         [&] {
             WriteFile(snapshots + "/0" + free + "7/f", "");
             return snapshots + "/0" + free + "7";
         },
         false},
    };
    nuvtest::MakeDir(env.state() + "/pool");
    nuvtest::MakeDir(clones);
    std::vector<std::string> paths;
    for (auto const& c : cases) paths.push_back(c.plant());
    // A copy with a file system mounted below it: it stays whole, and so does its image.
    std::string const mounted = snapshots + "/" + free + "8";
    bool const mounting = snaptest::IsRoot();
    if (mounting) {
        nuvtest::MakeDir(mounted);
        nuvtest::MakeDir(mounted + "/in");
        ASSERT_EQ(0, ::mount("tmpfs", (mounted + "/in").c_str(), "tmpfs", 0, "size=1m"));
        WriteFile(mounted + "/in/f", "another file system");
        WriteFile(mounted + ".img", "its image");
    }

    nuvtest::ProgramResult const listed = nuvtest::RunProgram(kJzsuite, {"list", "snapshot"});
    EXPECT_EQ(0, listed.exitCode) << listed.err;
    for (size_t i = 0; i < std::size(cases); ++i)
        EXPECT_EQ(!cases[i].removed, Exists(paths[i])) << cases[i].name << ": " << paths[i];
    EXPECT_EQ("not the suite's", snaptest::ReadFile(outside + "/keep"));
    EXPECT_EQ("kept", snaptest::ReadFile(ready.snaps()[0].getSnapDevice() + "/f"));
    EXPECT_TRUE(RowExists(ready.snaps()[0].getSMSnapId()));
    if (mounting) {
        EXPECT_EQ("another file system", snaptest::ReadFile(mounted + "/in/f"));
        EXPECT_TRUE(Exists(mounted + ".img"));
        ::umount2((mounted + "/in").c_str(), MNT_DETACH);
    }

    ASSERT_EQ(0, ::kill(creator, SIGCONT));
    WriteFile(hold + "/release", "");
    EXPECT_EQ(0, nuvtest::WaitChild(creator)) << "the create that was stopped made its whole copy";
}

// A create sweeps too (outside a freeze's window): a copy a crash left without
// its row goes before the create makes its own.
TEST(OrphanCopies, ACreateRemovesACopyNoRowNames) {
    SnapEnv env;
    std::string const src = env.dir() + "/src";
    WriteFile(src + "/f", "one");
    SMVolSnapInfo const first = SnapEnv::Snap(85, {src});
    ASSERT_EQ(1u, first.getNumSnaps());
    int64_t const id = first.snaps()[0].getSMSnapId();
    ASSERT_FALSE(nuvsuite::Catalogue::Instance().Exec("DELETE FROM sm_snapshots WHERE id = ?", {id}).IsError());
    std::string const left = env.state() + "/snapshots/.partial-" + std::to_string(id + 1);
    WriteFile(left + "/f", "half");

    SMVolSnapInfo const second = SnapEnv::Snap(86, {src});
    ASSERT_EQ(1u, second.getNumSnaps());
    EXPECT_FALSE(Exists(first.snaps()[0].getSnapDevice()));
    EXPECT_FALSE(Exists(left));
    EXPECT_EQ("one", snaptest::ReadFile(second.snaps()[0].getSnapDevice() + "/f"));
}

// The removal changes nothing through a link: a directory that a user owns in
// an orphan copy, replaced by a link between the removal's look at it and its
// mode change (held there), leaves the link's target as it was, and the
// removal stops there.
TEST(OrphanCopies, ARemovalFollowsNoLinkPutInPlaceOfADirectory) {
    if (!snaptest::IsRoot()) GTEST_SKIP() << "needs root: the copy holds another user's directory";
    SnapEnv env;
    std::string const snapshots = env.state() + "/snapshots";
    std::string const target = nuvtest::MakeDir(env.dir() + "/target");
    WriteFile(target + "/keep", "not the suite's");
    ASSERT_EQ(0, ::chmod(target.c_str(), 0750));
    std::string const copy = snapshots + "/" + std::to_string(NewRow("ready", ::getpid()) + 100);
    std::string const owned = nuvtest::MakeDir(copy + "/user"), swapped = nuvtest::MakeDir(owned + "/d");
    WriteFile(swapped + "/f", "in the copy");
    for (std::string const& dir : {owned, swapped}) ASSERT_EQ(0, ::chown(dir.c_str(), 65534, 65534));
    std::string const hold = nuvtest::MakeDir(env.dir() + "/hold");
    nuvsuite::AddFault("snapmgr", "hold", 0, hold, 1, "removing " + swapped);

    int const sweep = nuvtest::StartChild([]() { return nuvtest::RunProgram(kJzsuite, {"list", "snapshot"}).exitCode; });
    ASSERT_GT(sweep, 0);
    for (int waited = 0; waited < 60000 && !Exists(hold + "/held"); ++waited)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_TRUE(Exists(hold + "/held")) << "the removal did not reach the directory";
    ASSERT_EQ(0, ::rename(swapped.c_str(), (owned + "/moved").c_str()));
    ASSERT_EQ(0, ::symlink(target.c_str(), swapped.c_str()));
    WriteFile(hold + "/release", "go");
    EXPECT_EQ(0, nuvtest::WaitChild(sweep));

    struct stat st {};
    ASSERT_EQ(0, ::stat(target.c_str(), &st));
    EXPECT_EQ(0750u, st.st_mode & 07777) << "the mode of the link's target was changed";
    EXPECT_EQ("not the suite's", snaptest::ReadFile(target + "/keep"));
    struct stat link {};
    EXPECT_EQ(0, ::lstat(swapped.c_str(), &link));
    EXPECT_TRUE(S_ISLNK(link.st_mode)) << "the link stays: the removal stopped at it";
}

}  // namespace
