// A process that mounts a snapshot killed at the worst moments of the mount:
// with its row recorded and no mount yet, and with the mount made. Whatever the
// moment, the next suite command, the operator's unmount or the next mount
// leaves nothing mounted and never stacks mounts; a process that ends normally
// keeps its mounts. Binds that no row records (left by runs that mounted before
// recording) are removed by the operator's unmount and replaced by a rerun.
// Processes that mount one snapshot at once share its mount: it goes with its
// last holder, and nothing takes it from a holder that runs.
#include "snap_env.h"

#include "nuvdbsnap/platform/base/process.h"
#include "support/suite_root.h"

#include <fcntl.h>
#include <signal.h>
#include <poll.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <thread>

namespace {

using snaptest::Exists;
using snaptest::MountPoints;
using snaptest::SnapEnv;
using snaptest::WriteFile;

std::string const kJzsuite = NUV_OUT_DIR "/bin/jzsuite";
int const kJob = 41;

int64_t Rows(char const* sql) {
    std::vector<nuvsuite::CatRow> rows;
    EXPECT_FALSE(nuvsuite::Catalogue::Instance().Query(sql, {}, &rows).IsError());
    return rows.empty() ? -1 : nuvsuite::AsInt(rows[0][0]);
}

// How many mounts sit on `path` (stacked ones count each).
int MountsAt(std::string const& path) {
    int n = 0;
    for (auto const& m : MountPoints()) n += m == path ? 1 : 0;
    return n;
}

bool WaitForFile(std::string const& path, int seconds) {
    for (int i = 0; i < seconds * 100; ++i) {
        if (Exists(path)) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

// A one-way signal between processes over a pipe: Open(n) lets n Wait()s of
// this process's children return (a byte each).
class Gate {
public:
    Gate() { EXPECT_EQ(0, ::pipe(m_fd)); }
    ~Gate() {
        for (int fd : m_fd) ::close(fd);
    }
    void Open(int waiters = 1) {
        for (int i = 0; i < waiters; ++i) (void)!::write(m_fd[1], "g", 1);
    }
    // In a child: returns once the parent opens the gate (at most a minute:
    // a child never outlives a test that went wrong for long).
    void Wait() {
        struct pollfd p {m_fd[0], POLLIN, 0};
        char c;
        if (::poll(&p, 1, 60000) == 1) (void)!::read(m_fd[0], &c, 1);
    }

private:
    int m_fd[2] = {-1, -1};
};

// A child's report to the parent: one byte once it reached a step (or failed).
class Report {
public:
    Report() { EXPECT_EQ(0, ::pipe(m_fd)); }
    ~Report() {
        for (int fd : m_fd)
            if (fd >= 0) ::close(fd);
    }
    void Say(char c) { (void)!::write(m_fd[1], &c, 1); }
    // In the parent: the next byte of a child ('\0' when none can come).
    char Hear() {
        char c = 0;
        ssize_t n;
        while ((n = ::read(m_fd[0], &c, 1)) < 0 && errno == EINTR) {
        }
        return n == 1 ? c : '\0';
    }

private:
    int m_fd[2] = {-1, -1};
};

// The part of a test that runs again in a child: mounts the job's snapshot at
// its default place through the snapshot client and ends normally.
int MountInChild() {
    SMVolSnapInfo record;
    record.setJobId(kJob);
    JZSnapClientAPI client;
    if (!client.getVolumeSnaps(record)) return 3;
    for (auto& v : record.volumes()) v.setMountPath("");
    return client.mountVolumes(record) ? 0 : 4;
}

// The same, then a directory of the mount kept open while it unmounts (the
// mount is busy: the unmount fails) and ends normally: 0 when the unmount failed.
int MountAndUnmountBusyInChild() {
    SMVolSnapInfo record;
    record.setJobId(kJob);
    JZSnapClientAPI client;
    if (!client.getVolumeSnaps(record)) return 3;
    for (auto& v : record.volumes()) v.setMountPath("");
    if (!client.mountVolumes(record)) return 4;
    int const busy = ::open(record.volumes()[0].getMountPath().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (busy < 0) return 5;
    return client.unmount(record) ? 6 : 0;
}

class MountKillTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!snaptest::IsRoot()) GTEST_SKIP() << "mounting needs root";
        // Started again by a test below: this process is the one that mounts
        // (in the parent's state root) and ends, normally or by a kill.
        if (nuvtest::InTestRunAgain())
            std::exit(std::getenv("NUV_TEST_BUSY_UNMOUNT") != nullptr ? MountAndUnmountBusyInChild() : MountInChild());
        m_env = std::make_unique<SnapEnv>();
        WriteFile(m_env->dir() + "/src/f", "x");
        m_record = SnapEnv::Snap(kJob, {m_env->dir() + "/src"});
        ASSERT_EQ(1u, m_record.getNumSnaps()) << m_record.getErrorString();
        m_id = std::to_string(m_record.snaps()[0].getSMSnapId());
        m_copy = m_record.snaps()[0].getSnapDevice();
        m_path = m_env->state() + "/mounts/" + m_id;
        m_hold = m_env->dir() + "/hold";
        ASSERT_EQ(0, ::mkdir(m_hold.c_str(), 0755));
    }
    void TearDown() override { m_env.reset(); }

    nuvtest::ProgramResult Jz(std::vector<std::string> const& args) { return nuvtest::RunProgram(kJzsuite, args); }

    // Binds the copy at the default mount path as a run that mounted before
    // recording left it: no row; read-only or not.
    void BindWithoutRow(bool readOnly) {
        (void)nuvsuite::StatePath("mounts");
        ASSERT_TRUE(::mkdir(m_path.c_str(), 0755) == 0 || errno == EEXIST) << std::strerror(errno);
        ASSERT_EQ(0, ::mount(m_copy.c_str(), m_path.c_str(), nullptr, MS_BIND, nullptr)) << std::strerror(errno);
        if (readOnly) {
            ASSERT_EQ(0, ::mount(nullptr, m_path.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr));
        }
    }

    std::unique_ptr<SnapEnv> m_env;
    SMVolSnapInfo m_record;
    std::string m_id, m_copy, m_path, m_hold;
};

TEST_F(MountKillTest, AKilledMountLeavesNothingThatTheNextCommandKeeps) {
    struct Case {
        char const* name;
        char const* hold;   // where the child is killed
        char const* after;  // what comes next: "command", "unmount" or "rerun"
    } const cases[] = {
        {"row recorded, no mount; next command", "recorded", "command"},
        {"mount made; next command", "mounted", "command"},
        {"row recorded, no mount; operator's unmount", "recorded", "unmount"},
        {"mount made; operator's unmount", "mounted", "unmount"},
        {"row recorded, no mount; next mount", "recorded", "rerun"},
        {"mount made; next mount", "mounted", "rerun"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        std::string const held = m_hold + "/held";
        ::unlink(held.c_str());
        nuvsuite::ClearFaults();
        nuvsuite::AddFault("snapmgr", "hold", 0, m_hold, 1, std::string(c.hold) + " " + m_path);
        int const child = nuvtest::StartTestAgain();
        ASSERT_GT(child, 0);
        bool const reached = WaitForFile(held, 120);
        ::kill(child, SIGKILL);
        EXPECT_EQ(128 + SIGKILL, nuvtest::WaitChild(child));
        ASSERT_TRUE(reached) << "the child never reached its hold";
        EXPECT_EQ(1, Rows("SELECT count(*) FROM sm_mounts"));  // recorded before it is mounted
        EXPECT_EQ(std::string(c.hold) == "mounted" ? 1 : 0, MountsAt(m_path));

        std::string const after = c.after;
        if (after == "command") {
            nuvtest::ProgramResult r = Jz({"list", "mount"});
            EXPECT_EQ(0, r.exitCode) << r.err;
        } else if (after == "unmount") {
            nuvtest::ProgramResult r = Jz({"snapshot", "unmount", m_id});
            EXPECT_EQ(0, r.exitCode) << r.err;
        } else {
            SMVolSnapInfo again = m_record;
            again.volumes()[0].setMountPath("");
            JZSnapClientAPI client;
            ASSERT_TRUE(client.mountVolumes(again)) << again.getErrorString();
            EXPECT_EQ(1, MountsAt(m_path)) << "mounts stacked";
            EXPECT_EQ(1, Rows("SELECT count(*) FROM sm_mounts"));
            ASSERT_TRUE(client.unmount(again)) << again.getErrorString();
        }
        EXPECT_EQ(0, MountsAt(m_path));
        EXPECT_EQ(0, Rows("SELECT count(*) FROM sm_mounts"));
        EXPECT_FALSE(Exists(m_path));
    }
}

TEST_F(MountKillTest, AMountOfAProcessThatEndedNormallyStaysUntilUnmounted) {
    int const child = nuvtest::StartTestAgain();
    ASSERT_GT(child, 0);
    ASSERT_EQ(0, nuvtest::WaitChild(child));
    EXPECT_EQ(1, MountsAt(m_path));
    EXPECT_EQ(1, Rows("SELECT count(*) FROM sm_mount_holders WHERE holder_pid = 0"));  // handed over at its exit

    nuvtest::ProgramResult r = Jz({"list", "mount"});
    EXPECT_EQ(0, r.exitCode) << r.err;
    EXPECT_EQ(1, MountsAt(m_path)) << "the sweep took a mount its process meant to keep";
    r = Jz({"snapshot", "unmount", m_id});
    EXPECT_EQ(0, r.exitCode) << r.err;
    EXPECT_EQ(0, MountsAt(m_path));
    EXPECT_EQ(0, Rows("SELECT count(*) FROM sm_mounts"));
}

// The last holder's unmount finds the mount busy (a program that used it is
// still ending) and fails: the holder lets go all the same, so its normal end
// hands no hold over, and the next suite command takes the mount down once
// nothing uses it, saying so in one line; the snapshot can then be deleted.
TEST_F(MountKillTest, AMountItsLastHolderCouldNotUnmountGoesWithTheNextCommand) {
    ASSERT_EQ(0, nuvtest::RunTestAgain({{"NUV_TEST_BUSY_UNMOUNT", "1"}}));
    EXPECT_EQ(1, MountsAt(m_path)) << "the unmount of a busy mount succeeded";
    EXPECT_EQ(0, Rows("SELECT count(*) FROM sm_mount_holders")) << "a hold was handed over";

    nuvtest::ProgramResult r = Jz({"list", "mount"});
    EXPECT_EQ(0, r.exitCode) << r.err;
    EXPECT_EQ(0, MountsAt(m_path));
    EXPECT_EQ(0, Rows("SELECT count(*) FROM sm_mounts"));
    int said = 0;
    std::istringstream log(snaptest::ReadFile(m_env->state() + "/logs/nuvdbsnap.log"));
    for (std::string line; std::getline(log, line);)
        said += line.find("released the mount at [" + m_path + "] of snapshot " + m_id +
                          ": every process that held it is gone") != std::string::npos;
    EXPECT_EQ(1, said);
    r = Jz({"snapshot", "delete", m_id});
    EXPECT_EQ(0, r.exitCode) << r.err;
    EXPECT_FALSE(Exists(m_copy));
}

// A second mount while another process has recorded the mount and not made it
// yet waits for it, then shares it: it never takes the row for stale, nor
// stacks a mount of its own.
TEST_F(MountKillTest, AMountAnotherRunIsStillMakingIsWaitedForAndShared) {
    nuvsuite::AddFault("snapmgr", "hold", 0, m_hold, 1, "recorded " + m_path);
    int const child = nuvtest::StartTestAgain();
    ASSERT_GT(child, 0);
    bool const reached = WaitForFile(m_hold + "/held", 120);
    if (!reached) ::kill(child, SIGKILL);
    ASSERT_TRUE(reached) << "the child never reached its hold";

    // The second mount runs in a child of this test (its own process) while
    // the first is held; it waits for the mounts lock meanwhile.
    Report said;
    int const second = nuvtest::StartChild([&]() {
        said.Say('s');
        SMVolSnapInfo record = m_record;
        JZSnapClientAPI client;
        if (!client.mountVolumes(record)) return 4;
        if (snaptest::ReadFile(record.volumes()[0].getMountPath() + "/f") != "x") return 5;
        return client.unmount(record) ? 0 : 6;
    });
    EXPECT_EQ('s', said.Hear());
    EXPECT_EQ(0, MountsAt(m_path));
    WriteFile(m_hold + "/release", "");
    EXPECT_EQ(0, nuvtest::WaitChild(child));
    EXPECT_EQ(0, nuvtest::WaitChild(second)) << "the second mount did not share the first";
    EXPECT_EQ(1, MountsAt(m_path)) << "the first process's mount (handed over at its exit) stays";
    EXPECT_EQ(1, Rows("SELECT count(*) FROM sm_mounts"));
    nuvtest::ProgramResult r = Jz({"snapshot", "unmount", m_id});
    EXPECT_EQ(0, r.exitCode) << r.err;
    EXPECT_EQ(0, MountsAt(m_path));
}

TEST_F(MountKillTest, AHolderWhosePidWasTakenAgainIsGone) {
    JZSnapClientAPI client;
    SMVolSnapInfo m = m_record;
    ASSERT_TRUE(client.mountVolumes(m)) << m.getErrorString();
    ASSERT_EQ(1, MountsAt(m_path));
    // This process runs, but started at another time than the row says.
    ASSERT_FALSE(nuvsuite::Catalogue::Instance()
                     .Exec("UPDATE sm_mount_holders SET holder_start = holder_start + 1", {})
                     .IsError());
    nuvtest::ProgramResult r = Jz({"list", "mount"});
    EXPECT_EQ(0, r.exitCode) << r.err;
    EXPECT_EQ(0, MountsAt(m_path));
    EXPECT_EQ(0, Rows("SELECT count(*) FROM sm_mounts"));
}

TEST_F(MountKillTest, BindsWithoutARowAreReplacedOrRemovedNeverStacked) {
    struct Case {
        char const* name;
        int binds;       // binds of the copy stacked at the default path, no row
        bool readOnly;   // false: as a kill between the bind and its read-only remount left it
        char const* by;  // "rerun" or "unmount"
    } const cases[] = {
        {"one read-only bind; rerun", 1, true, "rerun"},
        {"a writable bind; rerun", 1, false, "rerun"},
        {"two stacked binds; rerun", 2, true, "rerun"},
        {"one read-only bind; operator's unmount", 1, true, "unmount"},
        {"two stacked binds, one writable; operator's unmount", 2, false, "unmount"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        for (int i = 0; i < c.binds; ++i) BindWithoutRow(c.readOnly || i > 0);
        ASSERT_EQ(c.binds, MountsAt(m_path));

        nuvtest::ProgramResult refused = Jz({"snapshot", "delete", m_id});
        EXPECT_NE(0, refused.exitCode) << "a mounted snapshot was deleted";
        EXPECT_NE(std::string::npos, refused.err.find("is mounted at [" + m_path + "]")) << refused.err;
        EXPECT_TRUE(Exists(m_copy + "/f"));

        if (std::string(c.by) == "rerun") {
            SMVolSnapInfo again = m_record;
            JZSnapClientAPI client;
            ASSERT_TRUE(client.mountVolumes(again)) << again.getErrorString();
            EXPECT_EQ(1, MountsAt(m_path)) << "mounts stacked";
            struct statvfs vfs;
            ASSERT_EQ(0, ::statvfs(m_path.c_str(), &vfs));
            EXPECT_TRUE(vfs.f_flag & ST_RDONLY);
            ASSERT_TRUE(client.unmount(again)) << again.getErrorString();
        } else {
            nuvtest::ProgramResult r = Jz({"snapshot", "unmount", m_id});
            EXPECT_EQ(0, r.exitCode) << r.err;
        }
        EXPECT_EQ(0, MountsAt(m_path));
        EXPECT_EQ(0, Rows("SELECT count(*) FROM sm_mounts"));
    }
}

TEST_F(MountKillTest, AnUnmountThatLeavesAMountOfTheSnapshotFails) {
    // Mounted by a process that ended normally: the operator's to unmount.
    int const child = nuvtest::StartTestAgain();
    ASSERT_GT(child, 0);
    ASSERT_EQ(0, nuvtest::WaitChild(child));
    ASSERT_EQ(1, MountsAt(m_path));
    // Something else mounted over the suite's mount hides it from a plain unmount.
    ASSERT_EQ(0, ::mount("none", m_path.c_str(), "tmpfs", 0, "size=1m"));
    nuvtest::ProgramResult r = Jz({"snapshot", "unmount", m_id});
    EXPECT_NE(0, r.exitCode);
    EXPECT_NE(std::string::npos, r.err.find("is still mounted at [" + m_path + "]")) << r.err;

    ASSERT_EQ(0, ::umount2(m_path.c_str(), 0));
    r = Jz({"snapshot", "unmount", m_id});
    EXPECT_EQ(0, r.exitCode) << r.err;
    EXPECT_EQ(0, MountsAt(m_path));
}

// While a process holds the mount of a snapshot (mounted, not yet read: a
// restore between its mount and its copy), nothing else takes it from it: the
// operator's unmount and delete are refused naming it, another holder's end
// and a killed holder's sweep leave it mounted. It goes with its own unmount.
TEST_F(MountKillTest, AMountHeldByARunningProcessIsNeverTakenFromIt) {
    struct Case {
        char const* name;
        char const* meanwhile;  // "unmount", "delete", "another's end", "another killed"
    } const cases[] = {
        {"the operator's unmount is refused", "unmount"},
        {"the operator's delete is refused", "delete"},
        {"another holder mounts and unmounts", "another's end"},
        {"another holder is killed, then a command sweeps", "another killed"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        Gate go;
        Report said;
        int const holder = nuvtest::StartChild([&]() {
            SMVolSnapInfo record = m_record;
            JZSnapClientAPI client;
            bool const mounted = client.mountVolumes(record);
            said.Say(mounted ? 'm' : 'f');
            if (!mounted) return 4;
            go.Wait();
            if (snaptest::ReadFile(record.volumes()[0].getMountPath() + "/f") != "x") return 5;
            return client.unmount(record) ? 0 : 6;
        });
        ASSERT_EQ('m', said.Hear());
        std::string const meanwhile = c.meanwhile;
        if (meanwhile == "unmount" || meanwhile == "delete") {
            nuvtest::ProgramResult r = Jz({"snapshot", meanwhile, m_id});
            EXPECT_NE(0, r.exitCode);
            std::string const named = meanwhile == "unmount" ? "held by process " + std::to_string(holder)
                                                             : "is mounted at [" + m_path + "]";
            EXPECT_NE(std::string::npos, r.err.find(named)) << r.err;
        } else {
            Gate end;
            Report other;
            int const another = nuvtest::StartChild([&]() {
                SMVolSnapInfo record = m_record;
                JZSnapClientAPI client;
                bool const mounted = client.mountVolumes(record);
                other.Say(mounted ? 'm' : 'f');
                end.Wait();
                return mounted && client.unmount(record) ? 0 : 4;
            });
            EXPECT_EQ('m', other.Hear());
            EXPECT_EQ(2, Rows("SELECT count(*) FROM sm_mount_holders"));
            if (meanwhile == "another killed") {
                ::kill(another, SIGKILL);
                EXPECT_EQ(128 + SIGKILL, nuvtest::WaitChild(another));
                nuvtest::ProgramResult r = Jz({"list", "mount"});
                EXPECT_EQ(0, r.exitCode) << r.err;
            } else {
                end.Open();
                EXPECT_EQ(0, nuvtest::WaitChild(another));
            }
            EXPECT_EQ(1, Rows("SELECT count(*) FROM sm_mount_holders"));
        }
        EXPECT_EQ(1, MountsAt(m_path)) << "the mount was taken from its holder";
        go.Open();
        EXPECT_EQ(0, nuvtest::WaitChild(holder)) << "the holder could not read its mount or let it go";
        EXPECT_EQ(0, MountsAt(m_path));
        EXPECT_EQ(0, Rows("SELECT count(*) FROM sm_mounts"));
        EXPECT_EQ(0, Rows("SELECT count(*) FROM sm_mount_holders"));
        EXPECT_FALSE(Exists(m_path));
    }
}

// Three processes mount one snapshot at once, read it, and let it go in
// every order: each reads it whole, the mount stands until the last lets go,
// and nothing is left. Many rounds, so that a fault of one in forty shows.
TEST_F(MountKillTest, ProcessesMountingOneSnapshotAtOnceShareIt) {
    int const kRounds = 20, kProcesses = 3;
    for (int round = 0; round < kRounds; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        Gate start;
        std::vector<std::unique_ptr<Gate>> leave;
        Report said;
        std::vector<int> pids;
        for (int i = 0; i < kProcesses; ++i) leave.push_back(std::make_unique<Gate>());
        for (int i = 0; i < kProcesses; ++i) {
            Gate& mine = *leave[i];
            pids.push_back(nuvtest::StartChild([&]() {
                start.Wait();
                SMVolSnapInfo record = m_record;
                record.volumes()[0].setMountPath("");
                JZSnapClientAPI client;
                bool const mounted = client.mountVolumes(record);
                said.Say(mounted ? 'm' : 'f');
                if (!mounted) return 4;
                mine.Wait();
                if (snaptest::ReadFile(record.volumes()[0].getMountPath() + "/f") != "x") return 5;
                return client.unmount(record) ? 0 : 6;
            }));
        }
        start.Open(kProcesses);  // all at once
        int mounted = 0;
        for (int i = 0; i < kProcesses; ++i) mounted += said.Hear() == 'm' ? 1 : 0;
        EXPECT_EQ(kProcesses, mounted);
        EXPECT_EQ(1, MountsAt(m_path));
        EXPECT_EQ(kProcesses, Rows("SELECT count(*) FROM sm_mount_holders"));
        // Even rounds let them go one by one (a different one first each
        // time), odd rounds all at once.
        for (int k = 0; k < kProcesses; ++k) {
            int const i = (round + k) % kProcesses;
            leave[i]->Open();
            if (round % 2 == 0) {
                EXPECT_EQ(0, nuvtest::WaitChild(pids[i])) << "process " << i << " lost its mount";
                EXPECT_EQ(k + 1 < kProcesses ? 1 : 0, MountsAt(m_path)) << "after " << k + 1 << " let go";
            }
        }
        if (round % 2 == 1) {
            for (int i = 0; i < kProcesses; ++i) EXPECT_EQ(0, nuvtest::WaitChild(pids[i])) << "process " << i;
        }
        EXPECT_EQ(0, MountsAt(m_path));
        EXPECT_EQ(0, Rows("SELECT count(*) FROM sm_mounts"));
        EXPECT_EQ(0, Rows("SELECT count(*) FROM sm_mount_holders"));
        if (HasFailure()) break;
    }
}

// A catalogue of the version before mounts were shared names one holder in
// the mount's row; it moves to the mount's holders: a holder that runs keeps
// the mount, a handed-over one lets the operator unmount it.
TEST_F(MountKillTest, HoldersRecordedInTheMountRowMoveToTheHolders) {
    struct Case {
        char const* name;
        bool running;  // the row names this process (else: handed over)
    } const cases[] = {{"held by a process that runs", true}, {"handed over", false}};
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        SMVolSnapInfo m = m_record;
        JZSnapClientAPI client;
        ASSERT_TRUE(client.mountVolumes(m)) << m.getErrorString();
        std::vector<nuvsuite::CatRow> own;
        ASSERT_FALSE(nuvsuite::Catalogue::Instance()
                         .Query("SELECT holder_pid, holder_start FROM sm_mount_holders", {}, &own)
                         .IsError());
        ASSERT_EQ(1u, own.size());
        int64_t const pid = c.running ? nuvsuite::AsInt(own[0][0]) : 0;
        int64_t const start = c.running ? nuvsuite::AsInt(own[0][1]) : 0;
        ASSERT_FALSE(nuvsuite::Catalogue::Instance()
                         .Transaction([&]() -> CFzError {
                             CFzError e = nuvsuite::Catalogue::Instance().Exec("DELETE FROM sm_mount_holders", {});
                             if (!e.IsError())
                                 e = nuvsuite::Catalogue::Instance().Exec(
                                     "UPDATE sm_mounts SET holder_pid = ?, holder_start = ?", {pid, start});
                             // Nor the columns of the versions after it.
                             for (char const* drop :
                                  {"ALTER TABLE sm_mount_holders DROP COLUMN holder_pidns",
                                   "ALTER TABLE sm_snapshots DROP COLUMN creator_start",
                                   "ALTER TABLE sm_snapshots DROP COLUMN creator_pidns",
                                   "ALTER TABLE sm_loop_volumes DROP COLUMN creator_start",
                                   "ALTER TABLE sm_loop_volumes DROP COLUMN creator_pidns"})
                                 if (!e.IsError()) e = nuvsuite::Catalogue::Instance().Exec(drop, {});
                             if (!e.IsError())
                                 e = nuvsuite::Catalogue::Instance().Exec(
                                     "UPDATE schema_versions SET version = 6 WHERE service = 'snapmgr'", {});
                             return e;
                         })
                         .IsError());
        // The operator's command opens the catalogue afresh: it moves to the newest version.
        nuvtest::ProgramResult r = Jz({"snapshot", "unmount", m_id});
        EXPECT_EQ(8, Rows("SELECT version FROM schema_versions WHERE service = 'snapmgr'"));
        EXPECT_EQ(0, Rows("SELECT count(*) FROM sm_mounts WHERE holder_pid <> 0"));
        if (c.running) {
            EXPECT_NE(0, r.exitCode);
            EXPECT_NE(std::string::npos, r.err.find("held by process " + std::to_string(::getpid()))) << r.err;
            EXPECT_EQ(1, MountsAt(m_path));
            ASSERT_TRUE(client.unmount(m)) << m.getErrorString();
        } else {
            EXPECT_EQ(0, r.exitCode) << r.err;
        }
        EXPECT_EQ(0, MountsAt(m_path));
        EXPECT_EQ(0, Rows("SELECT count(*) FROM sm_mounts"));
        EXPECT_EQ(0, Rows("SELECT count(*) FROM sm_mount_holders"));
    }
}

}  // namespace
