// A create whose frozen volume is unmounted lazily (`umount -l`) here inside
// its freeze window, while a mount of it lives on in another mount namespace:
// the mount point is then an empty folder of another file system, and a copy
// of it is no snapshot of the volume. The create fails, no snapshot of it is a
// good one, and the volume is thawed on its device.
#include "tests/engine_xfs/xfs_fixture.h"

#include <csignal>
#include <sched.h>

using namespace nuvenginetest;

namespace {

class XfsUnmountedCreateTest : public XfsFreezeTest {
protected:
    void TearDown() override {
        if (m_holder > 0) {
            (void)ThawIfFrozen(HeldPath());  // never leave the volume frozen behind
            kill(m_holder, SIGKILL);
            (void)nuvtest::WaitChild(m_holder);
        }
        XfsFreezeTest::TearDown();
    }

    // A process in a mount namespace of its own that keeps a mount of the volume.
    bool HoldAMountElsewhere() {
        nuvtest::PipeSignal ready;
        m_holder = nuvtest::StartChild([&]() -> int {
            if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
                return 2;
            ready.Send();
            for (;;) pause();
        });
        ready.CloseWrite();
        return m_holder > 0 && ready.Wait();
    }

    // The volume's mount point as the holder sees it.
    std::string HeldPath() const { return "/proc/" + std::to_string(m_holder) + "/root" + m_volume.mountPoint(); }

    int m_holder = -1;
};

TEST_F(XfsUnmountedCreateTest, TheCreateFailsAndNoSnapshotIsAGoodOne) {
    NUV_RUN_WITH_LIBRARY_PATH(PluginDir("snaphandler"));
    std::string const mnt = m_volume.mountPoint();
    for (std::string const folder : {"data", "log", "conf"})
        for (int i = 0; i < 20; ++i) WriteFile(mnt + "/" + folder + "/f" + std::to_string(i), "rows of " + folder);
    ASSERT_TRUE(HoldAMountElsewhere());
    auto util = Prepared(mnt, SPAWN_SNAP_HANDLER);
    HoldTheSnap();
    SMVolSnapInfo out;
    int result = -100;
    std::thread create([&] { result = util->createSnapShot(nullptr, nullptr, false, &out); });
    bool const held = WaitUntilHeld();
    bool const frozen = held && IsFrozen(HeldPath());
    int const unmounted = held ? umount2(mnt.c_str(), MNT_DETACH) : -1;
    Release();
    create.join();
    ASSERT_TRUE(held);
    ASSERT_TRUE(frozen);
    ASSERT_EQ(0, unmounted) << strerror(errno);

    EXPECT_EQ(-1, result);
    // No snapshot of the create is a good one: none is left, or it is marked.
    for (std::string const& device : GoodSnapshots()) ADD_FAILURE() << "good snapshot " << device;
    // The volume was thawed on its device, and nothing of the freeze is left.
    EXPECT_FALSE(IsFrozen(HeldPath()));
    EXPECT_TRUE(WaitFor([] {
        std::vector<nuvsuite::CatRow> freezes;
        return !nuvsuite::Catalogue::Instance().Query("SELECT id FROM freezes", {}, &freezes).IsError() &&
               freezes.empty();
    }));
    // The files are still there, on the mount that lives on.
    EXPECT_EQ("rows of log", ReadFile(HeldPath() + "/log/f7"));
}

}  // namespace
