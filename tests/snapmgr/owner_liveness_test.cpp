// A create's or a delete's row is judged by the one rule of liveness (pid,
// start time, pid namespace): a command of another pid namespace (a container
// sharing the state root) never takes a live create's row and copy, and a row
// whose creator is gone is swept though its number names a process again.
#include "snap_env.h"

#include "nuvdbsnap/platform/base/process.h"
#include "nuvdbsnap/platform/suite/catalogue.h"

#include <sys/wait.h>

#include <functional>

namespace {

using snaptest::Exists;
using snaptest::Held;
using snaptest::SnapEnv;
using snaptest::WriteFile;

std::string const kJzsuite = NUV_OUT_DIR "/bin/jzsuite";

// `jzsuite args...` run in a pid namespace of its own, with a /proc of it.
nuvtest::ProgramResult InAnotherPidNamespace(std::vector<std::string> const& args) {
    std::vector<std::string> words = {"-pf", "--mount-proc", kJzsuite};
    words.insert(words.end(), args.begin(), args.end());
    return nuvtest::RunProgram("/usr/bin/unshare", words);
}

nuvtest::ProgramResult InThisPidNamespace(std::vector<std::string> const& args) {
    return nuvtest::RunProgram(kJzsuite, args);
}

// The state and the creator's pid of snapshot `id`; "" when it has no row.
std::string StateOf(int64_t id, int64_t* creator = nullptr) {
    std::vector<nuvsuite::CatRow> rows;
    EXPECT_FALSE(nuvsuite::Catalogue::Instance()
                     .Query("SELECT state, creator_pid FROM sm_snapshots WHERE id = ?", {id}, &rows)
                     .IsError());
    if (rows.empty()) return std::string();
    if (creator) *creator = nuvsuite::AsInt(rows[0][1]);
    return nuvsuite::AsText(rows[0][0]);
}

// A create held after its copy is made (its row still 'creating') is left
// alone by the sweep of a command, whether that command runs in the create's
// pid namespace or another; released, the create ends ready and whole.
TEST(OwnerLiveness, ALiveCreateIsNeverSweptByACommandOfAnyPidNamespace) {
    struct Case {
        char const* name;
        std::function<nuvtest::ProgramResult(std::vector<std::string> const&)> run;
    } const cases[] = {
        {"a command of another pid namespace", InAnotherPidNamespace},
        {"a command of the create's pid namespace", InThisPidNamespace},
    };
    SnapEnv env;
    int job = 90;
    for (Case const& c : cases) {
        SCOPED_TRACE(c.name);
        ++job;
        std::string const source = env.dir() + "/source" + std::to_string(job);
        std::string const hold = env.dir() + "/hold" + std::to_string(job);
        WriteFile(source + "/f", "data");
        SnapEnv::DeclareVolume(source);
        nuvtest::MakeDir(hold);
        nuvsuite::AddFault("snapmgr", "hold", 0, hold, 1, "made ");
        int const creator = nuvtest::StartChild([&]() -> int {
            SMVolSnapInfo const r = SnapEnv::Snap(job, {source});
            if (r.getNumSnaps() != 1) return 1;
            return snaptest::ReadFile(r.snaps()[0].getSnapDevice() + "/f") == "data" ? 0 : 2;
        });
        ASSERT_GT(creator, 0);
        ASSERT_TRUE(Held(hold, creator)) << "the create ended before its hold";
        std::vector<nuvsuite::CatRow> rows;
        ASSERT_FALSE(nuvsuite::Catalogue::Instance()
                         .Query("SELECT id, snap_device FROM sm_snapshots WHERE job_id = ?", {int64_t(job)}, &rows)
                         .IsError());
        ASSERT_EQ(1u, rows.size());
        int64_t const id = nuvsuite::AsInt(rows[0][0]);
        std::string const copy = nuvsuite::AsText(rows[0][1]);
        ASSERT_TRUE(Exists(copy + "/f"));

        nuvtest::ProgramResult const listed = c.run({"list", "snapshot"});
        EXPECT_EQ(0, listed.exitCode) << listed.err;
        int64_t pid = 0;
        EXPECT_EQ("creating", StateOf(id, &pid)) << listed.err;
        EXPECT_EQ(creator, pid);
        EXPECT_TRUE(Exists(copy + "/f")) << "the copy of a create that runs was removed";

        WriteFile(hold + "/release", "");
        EXPECT_EQ(0, nuvtest::WaitChild(creator)) << "the create failed";
        EXPECT_EQ("ready", StateOf(id));
        EXPECT_EQ("data", snaptest::ReadFile(copy + "/f"));
    }
}

// Rows of creates and deletes, judged by who recorded them: a row goes (with
// what it made) only when its process is gone in the sweep's namespace.
TEST(OwnerLiveness, ARowIsSweptOnlyWhenItsProcessIsGone) {
    SnapEnv env;
    nuvtest::PipeSignal release;
    int const live = nuvtest::StartChild([&release] {
        release.CloseWrite();
        return release.Wait() ? 0 : 1;
    });
    ASSERT_GT(live, 0);
    int const reaped = nuvtest::StartChild([] { return 0; });
    ASSERT_EQ(0, nuvtest::WaitChild(reaped));
    long long const start = static_cast<long long>(JzProcess::StartTime(live));
    long long const ns = static_cast<long long>(JzProcess::PidNamespace());
    ASSERT_NE(0, start);
    ASSERT_NE(0, ns);
    struct Case {
        char const* name;
        long long pid, start, pidns;
        bool swept;
    } const cases[] = {
        {"a live process", live, start, ns, false},
        {"a gone process whose number names another now", live, start + 1, ns, true},
        {"a live process's number recorded in another pid namespace", live, start, ns + 1, false},
        {"a gone process's number recorded in another pid namespace", reaped, start, ns + 1, false},
        {"a live process, recorded by its number alone", live, 0, 0, false},
        {"a gone process, recorded by its number alone", reaped, 0, 0, true},
    };
    std::string const snapshots = env.state() + "/snapshots";
    std::vector<int64_t> ids;
    for (char const* state : {"creating", "deleting"}) {
        for (Case const& c : cases) {
            std::vector<nuvsuite::CatRow> rows;
            CFzError const e = nuvsuite::Catalogue::Instance().Query(
                "INSERT INTO sm_snapshots(job_id, source_path, state, creator_pid, creator_start, creator_pidns) "
                "VALUES(90, '/x', ?, ?, ?, ?) RETURNING id",
                {std::string(state), int64_t(c.pid), int64_t(c.start), int64_t(c.pidns)}, &rows);
            ASSERT_FALSE(e.IsError()) << e.AsString();
            ids.push_back(nuvsuite::AsInt(rows[0][0]));
            WriteFile(snapshots + "/.partial-" + std::to_string(ids.back()) + "/f", "half");
        }
    }
    nuvtest::ProgramResult const listed = InThisPidNamespace({"list", "snapshot"});
    EXPECT_EQ(0, listed.exitCode) << listed.err;
    size_t at = 0;
    for (char const* state : {"creating", "deleting"}) {
        for (Case const& c : cases) {
            int64_t const id = ids[at++];
            SCOPED_TRACE(std::string(state) + " row of " + c.name);
            EXPECT_EQ(c.swept ? "" : state, StateOf(id));
            EXPECT_EQ(!c.swept, Exists(snapshots + "/.partial-" + std::to_string(id) + "/f"));
        }
    }
    release.Send();
    EXPECT_EQ(0, nuvtest::WaitChild(live));
}

// A delete held with its row marked (its files still there) is not finished by
// a command of another pid namespace: the delete ends it itself.
TEST(OwnerLiveness, ALiveDeleteIsNotTakenByACommandOfAnotherPidNamespace) {
    SnapEnv env;
    std::string const source = env.dir() + "/source", hold = env.dir() + "/hold";
    WriteFile(source + "/f", "data");
    SnapEnv::DeclareVolume(source);
    SMVolSnapInfo const made = SnapEnv::Snap(92, {source});
    ASSERT_EQ(1u, made.getNumSnaps());
    std::string const id = std::to_string(made.snaps()[0].getSMSnapId());
    std::string const copy = made.snaps()[0].getSnapDevice();
    nuvtest::MakeDir(hold);
    nuvsuite::AddFault("snapmgr", "hold", 0, hold, 1, "deleting " + id);
    int const deleter = nuvtest::StartChild([&]() -> int {
        char* const argv[] = {const_cast<char*>(kJzsuite.c_str()), const_cast<char*>("snapshot"),
                              const_cast<char*>("delete"), const_cast<char*>(id.c_str()), nullptr};
        ::execv(kJzsuite.c_str(), argv);
        return 127;
    });
    ASSERT_GT(deleter, 0);
    ASSERT_TRUE(Held(hold, deleter)) << "the delete ended before its hold";

    nuvtest::ProgramResult const listed = InAnotherPidNamespace({"list", "snapshot"});
    EXPECT_EQ(0, listed.exitCode) << listed.err;
    int64_t pid = 0;
    EXPECT_EQ("deleting", StateOf(std::stoll(id), &pid)) << listed.err;
    EXPECT_EQ(deleter, pid) << "the delete was taken from its process";
    EXPECT_TRUE(Exists(copy + "/f"));

    WriteFile(hold + "/release", "");
    EXPECT_EQ(0, nuvtest::WaitChild(deleter));
    EXPECT_EQ("", StateOf(std::stoll(id)));
    EXPECT_FALSE(Exists(copy));
}

}  // namespace
