// An injected fault reaches the caller as the operation's failure, with the
// record's error code and text, and every call is journalled.
#include "snap_env.h"

#include "nuvdbsnap/platform/snapmgr/mm_snap_api.h"

#include <filesystem>
#include <functional>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

namespace {

using snaptest::SnapEnv;
using snaptest::WriteFile;

TEST(Faults, ReachTheCallerWithTheRecordsErrorCodeAndText) {
    SnapEnv env;
    std::string src = env.dir() + "/src";
    WriteFile(src + "/f", "x");
    // The base snapshot is made before any fault is armed; each case then runs on a copy of this
    // record, so every call has a real snapshot (job 31) to work on, and the file read at the end
    // of each case checks that the faulted call left it intact.
    SMVolSnapInfo base = SnapEnv::Snap(31, {src});
    ASSERT_EQ(1u, base.getNumSnaps());

    // Each operation, called the way the engine calls it: true when it reported failure.
    struct Case {
        char const* call;
        // Each lambda turns the call's own way of reporting into one bool. The result of
        // prepareVolumeSnaps is ignored and the record's error code is read instead. preCreate and
        // postCreate fail by returning 0, updateVolumeSnaps by returning anything but 1, and the
        // rest by returning false.
        std::function<bool(JZSnapClientAPI&, SMVolSnapInfo&)> failed;
    } const cases[] = {
        {"JZSnapClientAPI::prepareVolumeSnaps", [](JZSnapClientAPI& c, SMVolSnapInfo& r) { c.prepareVolumeSnaps(r); return r.getErrorCode() != 0; }},
        {"JZSnapClientAPI::discoverVolumeDetails", [](JZSnapClientAPI& c, SMVolSnapInfo& r) { return !c.discoverVolumeDetails(r); }},
        {"JZSnapClientAPI::preCreateVolumeSnaps", [](JZSnapClientAPI& c, SMVolSnapInfo& r) { return c.preCreateVolumeSnaps(r) == 0; }},
        {"JZSnapClientAPI::createVolumeSnaps", [](JZSnapClientAPI& c, SMVolSnapInfo& r) { return !c.createVolumeSnaps(r); }},
        {"JZSnapClientAPI::postCreateVolumeSnaps", [](JZSnapClientAPI& c, SMVolSnapInfo& r) { return c.postCreateVolumeSnaps(r) == 0; }},
        {"JZSnapClientAPI::deleteVolumeSnaps", [](JZSnapClientAPI& c, SMVolSnapInfo& r) { return !c.deleteVolumeSnaps(r); }},
        {"JZSnapClientAPI::mountVolumes", [](JZSnapClientAPI& c, SMVolSnapInfo& r) { return !c.mountVolumes(r); }},
        {"JZSnapClientAPI::unmount", [](JZSnapClientAPI& c, SMVolSnapInfo& r) { return !c.unmount(r); }},
        {"JZSnapClientAPI::getVolumeSnaps", [](JZSnapClientAPI& c, SMVolSnapInfo& r) { return !c.getVolumeSnaps(r); }},
        {"JZSnapClientAPI::updateVolumeSnaps", [](JZSnapClientAPI& c, SMVolSnapInfo& r) { return c.updateVolumeSnaps(r) != 1; }},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.call);
        // The journal is cleared before each fault is armed, so the single journal entry read
        // below can only be this case's call.
        nuvsuite::ClearJournal();
        nuvsuite::AddFault("snapmgr", c.call, 4711, std::string("array offline during ") + c.call, 1);
        // A fresh copy per case keeps one case's error code and text from showing up in the next;
        // base itself is never passed to a call.
        SMVolSnapInfo r = base;
        JZSnapClientAPI client;
        EXPECT_TRUE(c.failed(client, r));
        EXPECT_EQ(4711, r.getErrorCode());
        EXPECT_EQ(std::string("array offline during ") + c.call, r.getErrorString());
        std::string text;
        // The client keeps its own copy of the error, apart from the record's, and returns the
        // code from this call while filling text. The record and the client must agree on both the
        // code and the text.
        EXPECT_EQ(4711, client.getErrCodeAndStr(text));
        EXPECT_EQ(r.getErrorString(), text);
        EXPECT_EQ(4711, client.getErrCode());
        auto journal = nuvsuite::ReadJournal("snapmgr", c.call);
        ASSERT_EQ(1u, journal.size());
        // The journal entry's arguments carry the record's job number, 31 from the base snapshot.
        EXPECT_NE(std::string::npos, journal[0].args.find("job=31")) << journal[0].args;
        // The fault was used up: the snapshot is still whole.
        EXPECT_EQ("x", snaptest::ReadFile(base.snaps()[0].getSnapDevice() + "/f"));
    }
}

TEST(Faults, AFaultedCreateLeavesNoSnapshot) {
    SnapEnv env;
    std::string src = env.dir() + "/src";
    WriteFile(src + "/f", "x");
    SnapEnv::DeclareVolume(src);
    SMVolSnapInfo r = SnapEnv::Record(32, {src});
    JZSnapClientAPI client;
    ASSERT_TRUE(client.prepareVolumeSnaps(r));
    // The sixth argument narrows the fault to calls naming this source. It is armed after prepare
    // succeeds, so only the create meets it.
    nuvsuite::AddFault("snapmgr", "JZSnapClientAPI::createVolumeSnaps", 12, "no space on array", 1, "volumes=" + src);
    EXPECT_FALSE(client.createVolumeSnaps(r));
    EXPECT_EQ(12, r.getErrorCode());
    EXPECT_EQ(0u, r.getNumSnaps());
    EXPECT_TRUE(std::filesystem::is_empty(env.state() + "/snapshots"));
    // The retry reuses the same record without a new prepare. Success must also reset the error
    // code and text that the failed create left in it.
    EXPECT_TRUE(client.createVolumeSnaps(r)) << r.getErrorString();  // the next try works
    EXPECT_EQ(0, r.getErrorCode());
    EXPECT_EQ("", r.getErrorString());
}

// The copy a snapshot is made of, and its removal, make their file calls
// through the base library's file seam: a "file" fault fails the create or the
// delete (both reported success before, the fault table never reached them),
// and a failed create leaves no snapshot.
TEST(Faults, AFileFaultReachesTheSnapshotCopyAndItsRemoval) {
    SnapEnv env;
    std::string const src = env.dir() + "/src";
    WriteFile(src + "/dir/faulted.dat", "x");
    WriteFile(src + "/plain", "y");
    SnapEnv::DeclareVolume(src);
    for (char const* call : {"open", "write", "mkdir", "rename"}) {
        SCOPED_TRACE(call);
        std::string const c = call;
        // open and write are aimed at the file under /dir, mkdir at /dir itself, and rename is
        // given an empty pattern, so each case strikes a different step of the copy.
        std::string const pattern = c == "open" || c == "write" ? "/dir/faulted.dat" : c == "mkdir" ? "/dir" : "";
        SMVolSnapInfo r = SnapEnv::Record(33, {src});
        JZSnapClientAPI client;
        // Prepare runs before the fault is armed, so only the create's copy meets it.
        ASSERT_TRUE(client.prepareVolumeSnaps(r));
        nuvsuite::ClearFaults();
        // The count here is -1 rather than 1, and the fault is removed explicitly by the
        // ClearFaults call right after the create.
        nuvsuite::AddFault("file", call, EIO, "disk gone", -1, pattern);
        EXPECT_FALSE(client.createVolumeSnaps(r));
        EXPECT_NE(0, r.getErrorCode());
        EXPECT_EQ(0u, r.getNumSnaps());
        nuvsuite::ClearFaults();
        EXPECT_TRUE(std::filesystem::is_empty(env.state() + "/snapshots"));
    }

    // The create here is made with no fault armed. Its copy is then the target of the unlink fault
    // that follows.
    SMVolSnapInfo made = SnapEnv::Snap(34, {src});
    ASSERT_EQ(1u, made.getNumSnaps());
    std::string const device = made.snaps()[0].getSnapDevice();
    ASSERT_EQ("x", snaptest::ReadFile(device + "/dir/faulted.dat"));
    nuvsuite::AddFault("file", "unlink", EIO, "disk gone", -1, "/dir/faulted.dat");
    JZSnapClientAPI client;
    SMVolSnapInfo gone = made;
    // The faulted unlink must fail the whole delete, and the file must still be readable in the
    // copy afterwards.
    EXPECT_FALSE(client.deleteVolumeSnaps(gone));
    nuvsuite::ClearFaults();
    EXPECT_EQ("x", snaptest::ReadFile(device + "/dir/faulted.dat"));
    // The retry starts from the untouched record, because the failed delete may have written its
    // error into gone.
    gone = made;
    EXPECT_TRUE(client.deleteVolumeSnaps(gone)) << gone.getErrorString();
}

// Every change a snapshot step makes passes the file seam: a "file" fault on
// one call fails the step with the fault's text and leaves nothing half-made
// (no snapshot area after a create; after an unmount, the mount row and its
// directory for a later release); once the fault is gone the step succeeds.
TEST(Faults, AFileFaultOnAnyChangeFailsTheSnapshotStepWhole) {
    if (!snaptest::IsRoot()) GTEST_SKIP() << "owners, device nodes and mounts need root";
    SnapEnv env;
    std::string const src = env.dir() + "/src";
    WriteFile(src + "/dir/file", "x");
    WriteFile(src + "/attrs", "y");
    // The source holds an xattr, a second hard link and a FIFO. The copy therefore has to call
    // setxattr, link and mknod, which the cases below fault one at a time.
    ASSERT_EQ(0, ::setxattr((src + "/attrs").c_str(), "user.kept", "v", 1, 0));
    ASSERT_EQ(0, ::link((src + "/dir/file").c_str(), (src + "/second").c_str()));
    ASSERT_EQ(0, ::mkfifo((src + "/fifo").c_str(), 0600));
    SnapEnv::DeclareVolume(src);
    enum class Step { Create, Unmount };
    struct Case {
        char const* call;
        char const* match;  // below the snapshot copy (or its mount)
        Step step;
    } const cases[] = {
        {"link", "/second", Step::Create},    {"mknod", "/fifo", Step::Create},
        {"chown", "/dir/file", Step::Create}, {"setxattr", "/attrs", Step::Create},
        {"chmod", "/dir", Step::Create},      {"utimens", "/attrs", Step::Create},
        {"rmdir", "/mounts/", Step::Unmount},
    };
    // job is incremented before each use, so every case works under its own job number, 41 upward.
    int job = 40;
    for (auto const& c : cases) {
        SCOPED_TRACE(std::string(c.call) + " " + c.match);
        JZSnapClientAPI client;
        // Create cases stop at the create: its error text must carry the fault's message, and the
        // snapshots area must stay empty.
        if (c.step == Step::Create) {
            SMVolSnapInfo r = SnapEnv::Record(++job, {src});
            ASSERT_TRUE(client.prepareVolumeSnaps(r));
            nuvsuite::AddFault("file", c.call, EIO, "disk gone under test", -1, c.match);
            EXPECT_FALSE(client.createVolumeSnaps(r));
            nuvsuite::ClearFaults();
            EXPECT_NE(std::string::npos, r.getErrorString().find("disk gone under test")) << r.getErrorString();
            EXPECT_EQ(0u, r.getNumSnaps());
            EXPECT_TRUE(std::filesystem::is_empty(env.state() + "/snapshots"));
            continue;
        }
        // The snapshot for the unmount case is made and mounted with no fault armed, so that only
        // the unmount's rmdir below /mounts/ meets the fault.
        SMVolSnapInfo made = SnapEnv::Snap(++job, {src});
        ASSERT_EQ(1u, made.getNumSnaps());
        std::string const device = made.snaps()[0].getSnapDevice();
        std::string mount;
        if (c.step == Step::Unmount) {
            ASSERT_TRUE(client.mountVolumes(made)) << made.getErrorString();
            mount = made.volumes()[0].getMountPath();
        }
        nuvsuite::AddFault("file", c.call, EIO, "disk gone under test", -1, c.match);
        SMVolSnapInfo r = made;
        bool const done = client.unmount(r);
        nuvsuite::ClearFaults();
        EXPECT_FALSE(done);
        EXPECT_NE(std::string::npos, r.getErrorString().find("disk gone under test")) << r.getErrorString();
        EXPECT_EQ("x", snaptest::ReadFile(device + "/dir/file")) << "the snapshot stays whole";
        if (c.step == Step::Unmount) {
            EXPECT_TRUE(snaptest::Exists(mount)) << "the directory stays with its row, for a later release";
            // After the failed unmount, a release from the original record must succeed and remove
            // the directory that stayed behind.
            r = made;
            EXPECT_TRUE(client.unmount(r)) << r.getErrorString();
            EXPECT_FALSE(snaptest::Exists(mount)) << "the release after the fault removes what stayed";
        }
        r = made;
        // Each non-create case ends by deleting its snapshot, and the device path must be gone
        // afterwards.
        EXPECT_TRUE(client.deleteVolumeSnaps(r)) << r.getErrorString();
        EXPECT_FALSE(snaptest::Exists(device));
    }
}

// Control hosts, engines and replication settings are written straight into catalogue tables, and
// JZMMSnapAPI answers its lookups from those rows. The constructor's argument comes back from
// getMode.
TEST(SnapManagerClient, ControlHostsEnginesAndReplicationAreCatalogueRows) {
    SnapEnv env;
    auto& cat = nuvsuite::Catalogue::Instance();
    // Two of the three hosts share the vendor Orvantis, so the vendor list below must return
    // exactly two, starting with nas1.
    ASSERT_FALSE(cat.Exec("INSERT INTO sm_control_hosts(id, host_name, vendor_name, engine_id) VALUES "
                          "(7, 'AWS-DefaultUseIAMRoleArray', 'Amazon', 60), (3, 'nas1', 'Orvantis', 48), "
                          "(4, 'nas2', 'Orvantis', 48)")
                     .IsError());
    ASSERT_FALSE(cat.Exec("INSERT INTO sm_engines(id, vendor_name, engine_name) VALUES (48, 'Orvantis', 'VSA'), "
                          "(1, 'Native', 'native')")
                     .IsError());
    // Only app 5 has a replication row. App 6 has none, yet the call still returns 0 and reports
    // it as disabled with type 0.
    ASSERT_FALSE(cat.Exec("INSERT INTO sm_replication(app_id, enabled, type) VALUES (5, 1, 1)").IsError());

    JZMMSnapAPI mm(4);
    EXPECT_EQ(4, mm.getMode());
    SMControlHostInfo host;
    ASSERT_TRUE(mm.getControlHostInfoByHostName("AWS-DefaultUseIAMRoleArray", host));
    EXPECT_EQ(7, host.getControlHostId());
    // A failed lookup leaves SM_ERR_NOT_FOUND behind, with error text that names the missing host.
    EXPECT_FALSE(mm.getControlHostInfoByHostName("unknown", host));
    std::string text;
    EXPECT_EQ(SM_ERR_NOT_FOUND, mm.getErrCodeAndString(text));
    EXPECT_NE(std::string::npos, text.find("unknown"));

    std::vector<SMControlHostInfo> hosts;
    ASSERT_TRUE(mm.getControlHostList(hosts, "Orvantis"));
    ASSERT_EQ(2u, hosts.size());
    EXPECT_EQ("nas1", hosts[0].getHostName());
    std::vector<SMSnapShotEngineInfo> engines;
    ASSERT_TRUE(mm.getSnapShotEngineList(engines, 1));
    ASSERT_EQ(2u, engines.size());
    EXPECT_EQ(1, engines[0].getSnapShotEngineId());

    struct Case {
        int app;
        bool enabled;
        int type;
    } const cases[] = {{5, true, 1}, {6, false, 0}};
    for (auto const& c : cases) {
        // Both outputs start at values the call must overwrite (the opposite flag, and type -1),
        // so the checks prove the call wrote them.
        bool enabled = !c.enabled;
        int type = -1;
        EXPECT_EQ(0, mm.isReplicationEnabled(c.app, 0, enabled, type, text)) << c.app;
        EXPECT_EQ(c.enabled, enabled);
        EXPECT_EQ(c.type, type);
    }
    // Each fault is armed once. isReplicationEnabled returns the fault's code directly and puts
    // its text in text; getControlHostList only returns false, and its code is read back
    // afterwards through getErrCodeAndString.
    nuvsuite::AddFault("snapmgr", "JZMMSnapAPI::isReplicationEnabled", 77, "manager down", 1);
    bool enabled = false;
    int type = 0;
    EXPECT_EQ(77, mm.isReplicationEnabled(5, 0, enabled, type, text));
    EXPECT_EQ("manager down", text);
    nuvsuite::AddFault("snapmgr", "JZMMSnapAPI::getControlHostList", 78, "list down", 1);
    EXPECT_FALSE(mm.getControlHostList(hosts, "Orvantis"));
    EXPECT_EQ(78, mm.getErrCodeAndString(text));
}

}  // namespace
