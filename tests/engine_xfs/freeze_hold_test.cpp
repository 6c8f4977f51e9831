// How long a real XFS loop volume stays frozen, measured by a writer on the
// volume (never by the suite's own records): a freeze whose mount point was
// unmounted here while a mount of the volume lives on in another mount
// namespace is thawed all the same, on its device; a thaw never waits for
// the catalogue's write lock held by another process; another state root's
// create of the same volume never thaws the freeze; and a command run with its
// wall clock an hour ahead thaws no live freeze.
#include "tests/engine_xfs/xfs_fixture.h"

#include "nuvdbsnap/platform/freeze/freeze_guard.h"
#include "nuvdbsnap/platform/base/process.h"
#include "support/frozen_window.h"

#include <chrono>
#include <csignal>
#include <thread>
#include <sys/wait.h>

#include <cstdlib>
#include <optional>

using namespace nuvenginetest;
using nuvtest::CatalogueLocker;
using nuvtest::WriterProbe;

namespace {

int64_t FreezeRowCount() {
    std::vector<nuvsuite::CatRow> rows;
    EXPECT_FALSE(nuvsuite::Catalogue::Instance().Query("SELECT COUNT(*) FROM freezes", {}, &rows).IsError());
    return rows.empty() ? -1 : nuvsuite::AsInt(rows[0][0]);
}

int GuardOfTheFreeze() {
    std::vector<nuvsuite::CatRow> rows;
    EXPECT_FALSE(nuvsuite::Catalogue::Instance().Query("SELECT guard_pid FROM freezes", {}, &rows).IsError());
    return rows.size() == 1 ? static_cast<int>(nuvsuite::AsInt(rows[0][0])) : 0;
}

// A creator in a process of its own: freezes, says so, then thaws when told
// (its exit code 0 when the thaw succeeded) or waits to be killed.
int StartCreator(std::string const& mnt, nuvtest::PipeSignal& frozen, nuvtest::PipeSignal& thaw, bool thaws) {
    return nuvtest::StartChild([&]() -> int {
        nuvfreeze::Failure failure;
        if (!nuvfreeze::Freeze(mnt, &failure)) return 1;
        frozen.Send();
        if (!thaws) pause();
        if (!thaw.Wait()) return 2;
        return nuvfreeze::Thaw(mnt, &failure) ? 0 : 3;
    });
}

enum class Thawer { Creator, GuardAtTheLimit, Sweep };

struct UnmountedCase {
    char const* name;
    Thawer thawer;
};

void PrintTo(UnmountedCase const& c, std::ostream* os) { *os << c.name; }

class XfsUnmountedWhileFrozenTest : public XfsFreezeTest, public ::testing::WithParamInterface<UnmountedCase> {
protected:
    void TearDown() override {
        if (m_creator > 0) {
            kill(m_creator, SIGKILL);
            (void)nuvtest::WaitChild(m_creator);
        }
        XfsFreezeTest::TearDown();
    }
    int m_creator = -1;
};

// The mount point no longer names the volume: the thaw reaches the device
// through a mount of its own, and the writer on the other mount goes on.
TEST_P(XfsUnmountedWhileFrozenTest, TheVolumeIsThawedOnItsDevice) {
    Thawer const thawer = GetParam().thawer;
    SetSetting("FileSystemAgent", "nFreezeTimeLimit", thawer == Thawer::GuardAtTheLimit ? "5" : "60");
    std::string const mnt = m_volume.mountPoint();
    WriterProbe probe(mnt, true);
    ASSERT_TRUE(probe.running());
    ASSERT_TRUE(probe.WaitForWrites(3, 10));

    nuvtest::PipeSignal frozen, thaw;
    m_creator = StartCreator(mnt, frozen, thaw, thawer == Thawer::Creator);
    frozen.CloseWrite();
    ASSERT_TRUE(frozen.Wait());
    int const guard = GuardOfTheFreeze();
    ASSERT_GT(guard, 0);
    // Unmounted here; the writer's mount of it stays, frozen.
    ASSERT_EQ(0, umount2(mnt.c_str(), MNT_DETACH));

    if (thawer == Thawer::Creator) {
        thaw.Send();
        EXPECT_EQ(0, nuvtest::WaitChild(m_creator));
        m_creator = -1;
    } else if (thawer == Thawer::Sweep) {
        // Creator and guard gone: nothing but the next command thaws it.
        kill(guard, SIGKILL);
        kill(m_creator, SIGKILL);
        (void)nuvtest::WaitChild(m_creator);
        m_creator = -1;
        ASSERT_TRUE(WaitFor([guard] { return kill(guard, 0) != 0; }));
        nuvtest::ProgramResult r = nuvtest::RunProgram(std::string(NUV_OUT_DIR) + "/bin/jzsuite", {"list", "freeze"});
        EXPECT_EQ(0, r.exitCode) << r.err;
        EXPECT_NE(std::string::npos, r.err.find("jzsuite: thawed [" + mnt + "], left frozen by process")) << r.err;
    }
    ASSERT_TRUE(probe.WaitForWrites(3, 15)) << "the volume stays frozen";
    EXPECT_LT(probe.longestGapSeconds(), thawer == Thawer::GuardAtTheLimit ? 5.0 + 3.0 : 10.0);
    if (thawer == Thawer::GuardAtTheLimit) {
        kill(m_creator, SIGKILL);
        (void)nuvtest::WaitChild(m_creator);
        m_creator = -1;
    }
    EXPECT_TRUE(WaitFor([] { return FreezeRowCount() == 0; }));
}

INSTANTIATE_TEST_SUITE_P(Thawers, XfsUnmountedWhileFrozenTest,
                         ::testing::Values(UnmountedCase{"Creator", Thawer::Creator},
                                           UnmountedCase{"GuardAtTheLimit", Thawer::GuardAtTheLimit},
                                           UnmountedCase{"Sweep", Thawer::Sweep}),
                         [](auto const& info) { return std::string(info.param.name); });

struct LockedCase {
    char const* name;
    Thawer thawer;
};

void PrintTo(LockedCase const& c, std::ostream* os) { *os << c.name; }

class XfsCatalogueLockedTest : public XfsFreezeTest, public ::testing::WithParamInterface<LockedCase> {};

TEST_P(XfsCatalogueLockedTest, TheThawDoesNotWaitForTheCatalogue) {
    if (system("command -v sqlite3 >/dev/null 2>&1") != 0) GTEST_SKIP() << "no sqlite3 shell to lock the catalogue";
    Thawer const thawer = GetParam().thawer;
    SetSetting("FileSystemAgent", "nFreezeTimeLimit", thawer == Thawer::GuardAtTheLimit ? "5" : "60");
    std::string const mnt = m_volume.mountPoint();
    std::string const catalogue = nuvsuite::Catalogue::Instance().path();
    WriterProbe probe(mnt, false);
    ASSERT_TRUE(probe.running());
    ASSERT_TRUE(probe.WaitForWrites(3, 10));

    nuvtest::PipeSignal frozen, thaw;
    int const creator = StartCreator(mnt, frozen, thaw, thawer == Thawer::Creator);
    frozen.CloseWrite();
    ASSERT_TRUE(frozen.Wait());
    CatalogueLocker locker(catalogue);
    ASSERT_TRUE(locker.locked());
    if (thawer == Thawer::Creator) thaw.Send();
    bool const wrote = probe.WaitForWrites(3, 60);
    double const frozenFor = probe.longestGapSeconds();
    locker.Unlock();
    if (thawer == Thawer::Creator) {
        EXPECT_EQ(0, nuvtest::WaitChild(creator));
    } else {
        kill(creator, SIGKILL);
        (void)nuvtest::WaitChild(creator);
    }
    ASSERT_TRUE(wrote) << "the volume stays frozen";
    // The limit (or the moment the creator thaws) and a few seconds, never
    // the thirty seconds of the catalogue's wait.
    EXPECT_LT(frozenFor, thawer == Thawer::GuardAtTheLimit ? 2.0 + 4.0 : 6.0);
    EXPECT_TRUE(WaitFor([] { return FreezeRowCount() == 0; }));
    EXPECT_FALSE(IsFrozen(mnt));
}

INSTANTIATE_TEST_SUITE_P(Thawers, XfsCatalogueLockedTest,
                         ::testing::Values(LockedCase{"Creator", Thawer::Creator},
                                           LockedCase{"GuardAtTheLimit", Thawer::GuardAtTheLimit}),
                         [](auto const& info) { return std::string(info.param.name); });

// The catalogue locked by another process while the freeze tool runs: once
// the volume may be frozen, the freeze writes nothing that waits for the
// catalogue, and its creator thaws at once.
TEST_F(XfsFreezeTest, AFreezeWaitsForNoCatalogueOnceFrozen) {
    if (system("command -v sqlite3 >/dev/null 2>&1") != 0) GTEST_SKIP() << "no sqlite3 shell to lock the catalogue";
    SetSetting("FileSystemAgent", "nFreezeTimeLimit", "60");
    std::string const mnt = m_volume.mountPoint();
    // The freeze tool says it started, then waits for the word to freeze.
    std::string const started = m_root.base() + "/tool-started", go = m_root.base() + "/tool-go";
    std::string const tool = m_root.base() + "/waiting_freeze";
    WriteFile(tool, "#!/bin/bash\n"
                    "if [ \"$1\" = -f ]; then\n"
                    "  touch '" + started + "'\n"
                    "  for i in $(seq 2000); do [ -e '" + go + "' ] && break; sleep 0.01; done\n"
                    "fi\n"
                    "exec " + std::string(nuvfreeze::kFreezeTool) + " \"$@\"\n");
    ASSERT_EQ(0, chmod(tool.c_str(), 0755));
    nuvsuite::SetSubstitution(nuvfreeze::kFreezeTool, tool);
    WriterProbe probe(mnt, false);
    ASSERT_TRUE(probe.running());
    ASSERT_TRUE(probe.WaitForWrites(3, 10));

    nuvtest::PipeSignal frozen, thaw;
    int const creator = StartCreator(mnt, frozen, thaw, true);
    frozen.CloseWrite();
    thaw.Send();  // the creator thaws as soon as its freeze returns
    ASSERT_TRUE(WaitFor([&] { return Exists(started); }));
    CatalogueLocker locker(nuvsuite::Catalogue::Instance().path());
    EXPECT_TRUE(locker.locked());
    WriteFile(go, "go");
    EXPECT_TRUE(frozen.Wait());
    bool const wrote = probe.WaitForWrites(3, 60);
    double const frozenFor = probe.longestGapSeconds();
    locker.Unlock();
    EXPECT_EQ(0, nuvtest::WaitChild(creator));
    ASSERT_TRUE(wrote) << "the volume stays frozen";
    // Seconds, never the thirty of the catalogue's wait.
    EXPECT_LT(frozenFor, 6.0);
    EXPECT_TRUE(WaitFor([] { return FreezeRowCount() == 0; }));
    EXPECT_FALSE(IsFrozen(mnt));
}

struct WindowCase {
    char const* name;
    SpawnProcess mode;
};

void PrintTo(WindowCase const& c, std::ostream* os) { *os << c.name; }

class XfsCreateCatalogueLockedTest : public XfsFreezeTest, public ::testing::WithParamInterface<WindowCase> {};

// The catalogue locked by another process inside a create's freeze window
// (after the freeze, before the snapshot's rows): the create does not keep the
// volume frozen while it waits for the catalogue. It fails within seconds, the
// volume is thawed while the lock is still held, no snapshot of it is a good
// one, and every call it made is in the journal once the lock goes.
TEST_P(XfsCreateCatalogueLockedTest, TheCreateFailsAndThawsWithoutWaitingForTheCatalogue) {
    if (system("command -v sqlite3 >/dev/null 2>&1") != 0) GTEST_SKIP() << "no sqlite3 shell to lock the catalogue";
    NUV_RUN_WITH_LIBRARY_PATH(PluginDir("snaphandler"));
    SetSetting("FileSystemAgent", "nFreezeTimeLimit", "60");
    std::string const mnt = m_volume.mountPoint();
    WriteFile(mnt + "/data/base.dat", "rows");
    auto util = Prepared(mnt, GetParam().mode);
    WriterProbe probe(mnt, false);
    ASSERT_TRUE(probe.running());
    ASSERT_TRUE(probe.WaitForWrites(3, 10));
    nuvsuite::AddFault("freeze", "hold", 0, m_hold, 1);

    int result = -100;
    CallbackLog log;
    std::thread create([&] { result = util->createSnapShot(&CallbackLog::Record, &log, false, nullptr); });
    bool const held = WaitUntilHeld();
    std::optional<CatalogueLocker> locker;
    if (held) locker.emplace(nuvsuite::Catalogue::Instance().path());
    bool const locked = held && locker->locked();
    Release();
    bool const wrote = probe.WaitForWrites(3, 20);
    double const frozenFor = probe.longestGapSeconds();
    if (locker) locker->Unlock();
    create.join();
    ASSERT_TRUE(held);
    ASSERT_TRUE(locked);
    ASSERT_TRUE(wrote) << "the volume stays frozen while the catalogue is locked";
    // Seconds of waiting in the window, never the freeze's time limit.
    EXPECT_LT(frozenFor, 10.0);
    EXPECT_EQ(-1, result);
    // The agent is told why.
    std::string told;
    for (auto const& call : log.calls) told += call.text + "\n";
    EXPECT_NE(std::string::npos, told.find("locked")) << told;

    EXPECT_TRUE(GoodSnapshots().empty());
    EXPECT_TRUE(WaitFor([] { return FreezeRowCount() == 0; }));
    EXPECT_FALSE(IsFrozen(mnt));
    // The calls of the window, written after the thaw.
    EXPECT_TRUE(WaitFor([] {
        return !nuvsuite::ReadJournal("snapmgr", "JZSnapClientAPI::createVolumeSnaps").empty();
    }));
    EXPECT_EQ(1u, nuvsuite::ReadJournal("freeze", "nuvfreeze::Thaw").size());
}

INSTANTIATE_TEST_SUITE_P(Roads, XfsCreateCatalogueLockedTest,
                         ::testing::Values(WindowCase{"InProcess", SPAWN_IN_PROCESS},
                                           WindowCase{"SnapHandler", SPAWN_SNAP_HANDLER}),
                         [](auto const& info) { return std::string(info.param.name); });

// Two state roots declare one volume (the second through a bind mount of its
// mount point). Root A's create holds the volume frozen; root B's create is
// killed as its freeze tool starts. B's guard must never thaw A's freeze: B
// waits for the device's lock, which every root shares, and its tool runs
// only once A let the device go.
TEST_F(XfsFreezeTest, AnotherRootsCreateNeverThawsTheFreeze) {
    std::string const mnt = m_volume.mountPoint();
    m_bind = MakeDir(m_root.base() + "/bound");
    ASSERT_EQ(0, mount(mnt.c_str(), m_bind.c_str(), nullptr, MS_BIND, nullptr)) << strerror(errno);
    // Root B, made as a user makes it; this process stays in root A.
    std::string const rootA = m_root.path();
    auto rootB = std::make_unique<nuvtest::ScopedSuiteRoot>();
    std::string const rootBPath = rootB->path();
    setenv("JZ_SUITE_ROOT", rootA.c_str(), 1);
    setenv("JZREG", (rootA + "/registry").c_str(), 1);
    SetSetting("FileSystemAgent", "nFreezeTimeLimit", "60");

    WriterProbe probe(mnt, false);
    ASSERT_TRUE(probe.running());
    ASSERT_TRUE(probe.WaitForWrites(3, 10));
    nuvtest::PipeSignal frozen, thaw;
    int creatorA = StartCreator(mnt, frozen, thaw, true);
    frozen.CloseWrite();
    ASSERT_TRUE(frozen.Wait());
    long const writesBefore = probe.writes();

    // Root B's freeze tool kills its creator as it starts, then freezes.
    std::string const started = m_root.base() + "/b-tool-started";
    std::string const tool = m_root.base() + "/killing_freeze";
    WriteFile(tool, "#!/bin/bash\n"
                    "if [ \"$1\" = -f ]; then touch '" + started + "'; kill -9 $PPID; fi\n"
                    "exec " + std::string(nuvfreeze::kFreezeTool) + " \"$@\"\n");
    ASSERT_EQ(0, chmod(tool.c_str(), 0755));
    int creatorB = nuvtest::StartChild([&]() -> int {
        setenv("JZ_SUITE_ROOT", rootBPath.c_str(), 1);
        setenv("JZREG", (rootBPath + "/registry").c_str(), 1);
        nuvsuite::SetSubstitution(nuvfreeze::kFreezeTool, tool);
        nuvfreeze::Failure failure;
        return nuvfreeze::Freeze(m_bind, &failure) ? 0 : 1;
    });
    // Ten seconds for B's tool to start (it starts within one where B does
    // not wait for A): it must not, while A holds the device.
    bool startedInAsWindow = false;
    for (int i = 0; i < 1000 && !startedInAsWindow; ++i) {
        startedInAsWindow = Exists(started);
        if (!startedInAsWindow) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    long const writesInAsWindow = probe.writes() - writesBefore;
    thaw.Send();
    int const a = nuvtest::WaitChild(creatorA);
    creatorA = -1;
    EXPECT_FALSE(startedInAsWindow) << "root B's freeze tool ran inside root A's freeze";
    EXPECT_LE(writesInAsWindow, 1) << "the volume was thawed inside root A's freeze";
    EXPECT_EQ(0, a) << "root A's thaw did not find its freeze in force";

    // Then B goes on: its tool runs and kills it; its guard thaws what its tool froze.
    EXPECT_TRUE(WaitFor([&] { return Exists(started); }));
    EXPECT_EQ(128 + SIGKILL, nuvtest::WaitChild(creatorB));
    EXPECT_TRUE(probe.WaitForWrites(3, 30)) << "root B's freeze stays";
    setenv("JZ_SUITE_ROOT", rootBPath.c_str(), 1);
    EXPECT_TRUE(WaitFor([] { return FreezeRowCount() == 0; }));
    setenv("JZ_SUITE_ROOT", rootA.c_str(), 1);
    EXPECT_TRUE(WaitFor([] { return FreezeRowCount() == 0; }));
}

// Waits for the process's state in /proc to be `state`; false when it is gone first.
bool WaitForState(int pid, char state) {
    for (;;) {
        JzProcess::Stat stat;
        if (!JzProcess::ReadStat(pid, &stat)) return false;
        if (stat.state == state) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

// Two state roots declare one volume (the second through a bind mount of its
// mount point). Root B's create holds the volume frozen past its time limit
// with its guard stopped, and its creator stopped too (it keeps the device's
// lock) or killed. The next command of root A, or A's own freeze of the
// device, thaws it: the device's lock names root B, whose sweep it runs.
struct OtherRootCase {
    char const* name;
    bool creatorKilled;  // else stopped
    bool byFreeze;       // A's freeze of the device, else a jzsuite command of A
};

void PrintTo(OtherRootCase const& c, std::ostream* os) { *os << c.name; }

class XfsOtherRootsFreezeTest : public XfsFreezeTest, public ::testing::WithParamInterface<OtherRootCase> {
protected:
    void TearDown() override {
        if (m_guard > 0) kill(m_guard, SIGKILL);
        if (m_creator > 0) {
            kill(m_creator, SIGKILL);
            (void)nuvtest::WaitChild(m_creator);
        }
        XfsFreezeTest::TearDown();
    }
    int m_creator = -1;
    int m_guard = -1;
};

TEST_P(XfsOtherRootsFreezeTest, TheNextCommandOfAnyRootThawsIt) {
    OtherRootCase const& c = GetParam();
    std::string const mnt = m_volume.mountPoint();
    m_bind = MakeDir(m_root.base() + "/bound");
    ASSERT_EQ(0, mount(mnt.c_str(), m_bind.c_str(), nullptr, MS_BIND, nullptr)) << strerror(errno);
    std::string const rootA = m_root.path();
    auto rootB = std::make_unique<nuvtest::ScopedSuiteRoot>();
    std::string const rootBPath = rootB->path();
    auto const inRoot = [](std::string const& root) {
        setenv("JZ_SUITE_ROOT", root.c_str(), 1);
        setenv("JZREG", (root + "/registry").c_str(), 1);
    };
    inRoot(rootA);
    SetSetting("FileSystemAgent", "nFreezeTimeLimit", "60");

    nuvtest::PipeSignal frozen, thaw;
    m_creator = nuvtest::StartChild([&]() -> int {
        inRoot(rootBPath);
        nuvfreeze::Failure failure;
        if (!nuvfreeze::Freeze(m_bind, &failure)) return 1;
        frozen.Send();
        pause();
        return 0;
    });
    frozen.CloseWrite();
    ASSERT_TRUE(frozen.Wait());
    // B's record aged past its limit (as 70 s of a stop would); its guard stopped.
    inRoot(rootBPath);
    m_guard = GuardOfTheFreeze();
    ASSERT_FALSE(nuvsuite::Catalogue::Instance()
                     .Exec("UPDATE freezes SET started = started - 70000, started_boot = started_boot - 70000")
                     .IsError());
    inRoot(rootA);
    ASSERT_GT(m_guard, 0);
    ASSERT_EQ(0, kill(m_guard, SIGSTOP));
    ASSERT_TRUE(WaitForState(m_guard, 'T'));
    if (c.creatorKilled) {
        ASSERT_EQ(0, kill(m_creator, SIGKILL));
        EXPECT_EQ(128 + SIGKILL, nuvtest::WaitChild(m_creator));
        m_creator = -1;
    } else {
        ASSERT_EQ(0, kill(m_creator, SIGSTOP));
        ASSERT_TRUE(WaitForState(m_creator, 'T'));
    }
    ASSERT_TRUE(IsFrozen(mnt));

    if (c.byFreeze) {
        nuvfreeze::Failure failure;
        ASSERT_TRUE(nuvfreeze::Freeze(mnt, &failure)) << failure.text;
        EXPECT_TRUE(nuvfreeze::Thaw(mnt, &failure)) << failure.text;
    } else {
        nuvtest::ProgramResult const r =
            nuvtest::RunProgram(std::string(NUV_OUT_DIR) + "/bin/jzsuite", {"list", "freeze"});
        EXPECT_EQ(0, r.exitCode) << r.err;
        EXPECT_NE(std::string::npos, r.err.find("in state root [")) << r.err;
        EXPECT_NE(std::string::npos, r.err.find("thawed [" + m_bind + "]")) << r.err;
    }
    EXPECT_FALSE(IsFrozen(mnt));
    inRoot(rootBPath);
    EXPECT_EQ(0, FreezeRowCount());
    inRoot(rootA);
    EXPECT_EQ(0, FreezeRowCount());
}

INSTANTIATE_TEST_SUITE_P(
    Roads, XfsOtherRootsFreezeTest,
    ::testing::Values(OtherRootCase{"StoppedCreatorByACommand", false, false},
                      OtherRootCase{"KilledCreatorByACommand", true, false},
                      OtherRootCase{"KilledCreatorByAFreeze", true, true}),
    [](auto const& info) { return std::string(info.param.name); });

// A suite command run with the wall clock an hour ahead (libfaketime for that
// one process) during a live freeze within its limit: nothing is swept, the
// volume stays frozen until its creator thaws it.
TEST_F(XfsFreezeTest, AClockStepThawsNoLiveFreeze) {
    std::string const faketime = "/usr/lib/x86_64-linux-gnu/faketime/libfaketime.so.1";
    if (!Exists(faketime)) GTEST_SKIP() << "no libfaketime (Debian package faketime)";
    SetSetting("FileSystemAgent", "nFreezeTimeLimit", "60");
    std::string const mnt = m_volume.mountPoint();
    WriterProbe probe(mnt, false);
    ASSERT_TRUE(probe.running());
    ASSERT_TRUE(probe.WaitForWrites(3, 10));
    nuvtest::PipeSignal frozen, thaw;
    int const creator = StartCreator(mnt, frozen, thaw, true);
    frozen.CloseWrite();
    ASSERT_TRUE(frozen.Wait());
    long const writesBefore = probe.writes();

    // Every clock the library offers is faked (the monotonic ones too), and
    // the wall clock alone; an hour ahead and an hour back.
    std::vector<nuvtest::ProgramResult> runs;
    for (char const* offset : {"+1h", "-1h"}) {
        for (bool const monotonicToo : {true, false}) {
            setenv("LD_PRELOAD", faketime.c_str(), 1);
            setenv("FAKETIME", offset, 1);
            if (!monotonicToo) setenv("FAKETIME_DONT_FAKE_MONOTONIC", "1", 1);
            // A sanitizer build wants its runtime first: it tolerates the preload so.
            std::string const asan = std::getenv("ASAN_OPTIONS") != nullptr ? std::getenv("ASAN_OPTIONS") : "";
            setenv("ASAN_OPTIONS", (asan + (asan.empty() ? "" : ":") + "verify_asan_link_order=0").c_str(), 1);
            runs.push_back(nuvtest::RunProgram(std::string(NUV_OUT_DIR) + "/bin/jzsuite", {"list", "freeze"}));
            setenv("ASAN_OPTIONS", asan.c_str(), 1);
            unsetenv("LD_PRELOAD");
            unsetenv("FAKETIME");
            unsetenv("FAKETIME_DONT_FAKE_MONOTONIC");
        }
    }
    long const writesWhileFrozen = probe.writes() - writesBefore;
    thaw.Send();
    EXPECT_EQ(0, nuvtest::WaitChild(creator)) << "the creator's thaw did not find its freeze in force";
    for (nuvtest::ProgramResult const& r : runs) {
        EXPECT_EQ(0, r.exitCode) << r.err;
        EXPECT_EQ(std::string::npos, r.err.find("thawed")) << r.err;
    }
    EXPECT_LE(writesWhileFrozen, 1) << "the live freeze was thawed";
    EXPECT_TRUE(probe.WaitForWrites(3, 10));
    EXPECT_TRUE(WaitFor([] { return FreezeRowCount() == 0; }));
}

}  // namespace
