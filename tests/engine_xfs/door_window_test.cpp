// A SAP HANA create through the exported door (the road of snapdemo: the
// prepare in another process, the create through createSnapShot) on a real
// XFS loop volume, with the catalogue's write lock taken by another process
// inside the freeze's window: once the freeze holds (the caller's callback
// then writes the catalogue, as an agent's does), or as the freeze tool runs
// (a fault of the window's then writes it). A writer on the volume is held
// about as long as the window may wait for the catalogue in all; the create
// fails and tells why, and the volume is thawed while the lock is still held.
#include "tests/engine_xfs/xfs_fixture.h"

#include "nuvdbsnap/platform/freeze/freeze_guard.h"
#include "nuvdbsnap/platform/jobmgr/jobclient.h"
#include "nuvdbsnap/platform/jobmgr/jobstore.h"
#include "support/frozen_window.h"

#include <sys/stat.h>

#include <optional>

using namespace nuvenginetest;

namespace {

// When the lock is taken: once the freeze holds (a hold of the window,
// released once locked), or while the freeze tool runs (a hold of the
// window declared, which writes the catalogue to use the fault). What the
// caller's callback does with a failure: records it (snapdemo prints it), or
// also raises it as a pending cause of its job (an agent's callback, which
// writes the catalogue).
enum class LockAt { Hold, FreezeTool };

struct DoorCase {
    char const* name;
    LockAt lockAt;
    bool raisesACause;
};

void PrintTo(DoorCase const& c, std::ostream* os) { *os << c.name; }

struct Caller {
    CallbackLog log;
    bool raisesACause = false;
    uint64_t jobId = 0;

    static void Report(void* context, int const& type, char const* tag, int const& code, char const* text) {
        auto* caller = static_cast<Caller*>(context);
        CallbackLog::Record(&caller->log, type, tag, code, text);
        if (!caller->raisesACause) return;
        JZJobClient job(caller->jobId);
        job << (text != nullptr ? text : "");
        (void)job.setPendingCauseAndEvent(0x070000cb, 9, 0, false, 300, false, 0, 0, 0, 0);
    }
};

class XfsDoorWindowTest : public XfsFreezeTest, public ::testing::WithParamInterface<DoorCase> {
protected:
    void TearDown() override {
        finalizeNuvSnapUtil();
        XfsFreezeTest::TearDown();
    }
};

TEST_P(XfsDoorWindowTest, TheWindowWaitsForTheCatalogueNoLongerThanItsBound) {
    if (!nuvtest::CatalogueLocker::HaveSqliteShell()) GTEST_SKIP() << "no sqlite3 shell to lock the catalogue";
    SetSetting("FileSystemAgent", "nFreezeTimeLimit", "60");
    std::string const mnt = m_volume.mountPoint();
    ASSERT_EQ(0, PrepareInAnotherProcess(mnt));
    initializeNuvSnapUtil(2, JZBkpLevel(1), m_application.get(), 0, false);
    ASSERT_EQ(1, addMountPoint(mnt.c_str()));
    JZArchive archive(nullptr, false, nullptr);
    archive.SetJobID(m_jobId);
    CreateArgs_t request = Request();
    ASSERT_EQ(0, createSnapArchiveFiles(archive, request, nullptr, nullptr));

    // The freeze tool says it started, waits for the word to freeze, and
    // says when it froze.
    LockAt const lockAt = GetParam().lockAt;
    std::string const base = m_root.base();
    std::string const started = base + "/tool-started", go = base + "/tool-go", toolFroze = base + "/tool-froze";
    if (lockAt == LockAt::FreezeTool) {
        std::string const tool = base + "/waiting_freeze";
        WriteFile(tool, "#!/bin/bash\n"
                        "if [ \"$1\" = -f ]; then\n"
                        "  touch '" + started + "'\n"
                        "  for i in $(seq 2000); do [ -e '" + go + "' ] && break; sleep 0.01; done\n"
                        "  " + std::string(nuvfreeze::kFreezeTool) + " \"$@\"\n"
                        "  status=$?\n"
                        "  touch '" + toolFroze + "'\n"
                        "  exit $status\n"
                        "fi\n"
                        "exec " + std::string(nuvfreeze::kFreezeTool) + " \"$@\"\n");
        ASSERT_EQ(0, chmod(tool.c_str(), 0755));
        nuvsuite::SetSubstitution(nuvfreeze::kFreezeTool, tool);
    }
    nuvtest::WriterProbe probe(mnt, false);
    ASSERT_TRUE(probe.running());
    ASSERT_TRUE(probe.WaitForWrites(3, 10));
    nuvsuite::AddFault("freeze", "hold", 0, m_hold, 1, mnt);

    Caller caller;
    caller.raisesACause = GetParam().raisesACause;
    caller.jobId = static_cast<uint64_t>(m_jobId);
    int result = -100;
    std::thread create([&] { result = createSnapShot(0, &Caller::Report, &caller, false); });
    bool const reached = lockAt == LockAt::Hold ? WaitUntilHeld() : WaitFor([&] { return Exists(started); });
    std::optional<nuvtest::CatalogueLocker> locker;
    if (reached) locker.emplace(nuvsuite::Catalogue::Instance().path());
    bool const locked = reached && locker->locked();
    bool froze = true;
    if (lockAt == LockAt::Hold) {
        Release();
    } else {
        WriteFile(go, "go");
        froze = WaitFor([&] { return Exists(toolFroze); });
    }
    bool const wrote = probe.WaitForWrites(3, 60);
    double const frozenFor = probe.longestGapSeconds();
    if (locker) locker->Unlock();
    create.join();
    ASSERT_TRUE(reached);
    ASSERT_TRUE(locked);
    ASSERT_TRUE(froze);
    ASSERT_TRUE(wrote) << "the volume stays frozen while the catalogue is locked";
    // The window's wait for the catalogue, and the hold, the thaw and a
    // writer's turn: never a second wait of the window, nor the thirty
    // seconds of a statement outside one.
    double const bound = nuvfreeze::kWindowCatalogueWaitMs / 1000.0;
    EXPECT_LT(frozenFor, bound + 2.0);
    EXPECT_EQ(-1, result);

    // The caller is told why, once; an agent's callback records it on its job.
    ASSERT_EQ(1u, caller.log.calls.size());
    EXPECT_EQ(-1, caller.log.calls[0].type);
    EXPECT_NE(std::string::npos, caller.log.calls[0].text.find("locked")) << caller.log.calls[0].tag << ": " << caller.log.calls[0].text;
    auto const causes = nuvjobmgr::ListPendingCauses(static_cast<int64_t>(m_jobId));
    if (caller.raisesACause) {
        ASSERT_EQ(1u, causes.size());
        ASSERT_EQ(1u, causes[0].args.size());
        EXPECT_EQ(caller.log.calls[0].text, causes[0].args[0]);
    } else {
        EXPECT_TRUE(causes.empty());
    }
    EXPECT_TRUE(GoodSnapshots().empty());
    EXPECT_FALSE(IsFrozen(mnt));
}

INSTANTIATE_TEST_SUITE_P(Writers, XfsDoorWindowTest,
                         ::testing::Values(DoorCase{"ACallbackWritesOnceFrozen", LockAt::Hold, true},
                                           DoorCase{"AFaultIsUsedOnceFrozen", LockAt::FreezeTool, false}),
                         [](auto const& info) { return std::string(info.param.name); });

}  // namespace
