// A snapshot is ready only once its copy is on the disk. Inside a freeze
// window of the creating thread (the engine's freeze around the create) the
// copy is flushed and the row made ready by the window's thaw, never within
// the window; a flush that fails leaves no snapshot. A ready snapshot whose
// copy is missing (a create of an earlier version cut short by a power loss)
// is marked as one of a failed create by the next command's sweep.
#include "snap_env.h"

#include "support/xfs_loop.h"

#include "nuvdbsnap/platform/freeze/freeze_guard.h"
#include "nuvdbsnap/platform/snapmgr/failed_create.h"
#include "nuvdbsnap/platform/snapmgr/snapshot_ready.h"

#include <cerrno>
#include <cstdio>

namespace {

using snaptest::Exists;
using snaptest::ReadFile;
using snaptest::SnapEnv;
using snaptest::WriteFile;

struct Row {
    bool found = false;
    std::string state, failedCreate, device;
};

Row RowOf(int64_t id) {
    std::vector<nuvsuite::CatRow> rows;
    EXPECT_FALSE(nuvsuite::Catalogue::Instance()
                     .Query("SELECT state, failed_create, snap_device FROM sm_snapshots WHERE id = ?", {id}, &rows)
                     .IsError());
    Row row;
    if (rows.empty()) return row;
    row.found = true;
    row.state = nuvsuite::AsText(rows[0][0]);
    row.failedCreate = nuvsuite::AsText(rows[0][1]);
    row.device = nuvsuite::AsText(rows[0][2]);
    return row;
}

int64_t CountSnapshots() {
    std::vector<nuvsuite::CatRow> rows;
    EXPECT_FALSE(nuvsuite::Catalogue::Instance().Query("SELECT count(*) FROM sm_snapshots", {}, &rows).IsError());
    return rows.empty() ? -1 : nuvsuite::AsInt(rows[0][0]);
}

int64_t LastJournalId(char const* service, char const* call) {
    auto const rows = nuvsuite::ReadJournal(service, call);
    return rows.empty() ? 0 : rows.back().id;
}

// A tree on an XFS volume frozen by this thread, as the engine freezes it around its create.
class FrozenVolume {
public:
    FrozenVolume() {
        if (!m_volume.ready()) return;
        for (int i = 0; i < 5; ++i) WriteFile(source() + "/f" + std::to_string(i), "file " + std::to_string(i));
    }
    ~FrozenVolume() { Thaw(); }
    bool ready() const { return m_volume.ready(); }
    std::string const& why() const { return m_volume.why(); }
    // Below the mount point: a tree copy, not a block clone of the volume.
    std::string source() const { return m_volume.mountPoint() + "/data"; }
    bool Freeze() {
        nuvfreeze::Failure failure;
        m_frozen = nuvfreeze::Freeze(m_volume.mountPoint(), &failure);
        EXPECT_TRUE(m_frozen) << failure.text;
        return m_frozen;
    }
    bool Thaw() {
        if (!m_frozen) return true;
        m_frozen = false;
        nuvfreeze::Failure failure;
        bool const thawed = nuvfreeze::Thaw(m_volume.mountPoint(), &failure);
        EXPECT_TRUE(thawed) << failure.text;
        return thawed;
    }

private:
    nuvtest::XfsLoopVolume m_volume;
    bool m_frozen = false;
};

TEST(SnapshotReady, InTheCreatorsFreezeWindowTheCopyIsFlushedAndReadyAfterTheThaw) {
    FrozenVolume volume;
    NUV_REQUIRE_XFS(volume);
    SnapEnv env;
    SnapEnv::DeclareVolume(volume.source());
    SMVolSnapInfo record = SnapEnv::Record(3, {volume.source()});
    JZSnapClientAPI client;
    ASSERT_TRUE(client.prepareVolumeSnaps(record)) << record.getErrorString();
    ASSERT_TRUE(volume.Freeze());
    ASSERT_TRUE(client.createVolumeSnaps(record)) << record.getErrorString();
    ASSERT_EQ(1u, record.getNumSnaps());
    int64_t const id = record.snaps()[0].getSMSnapId();
    // Inside the window: copied, not flushed, not ready.
    EXPECT_EQ("creating", RowOf(id).state);
    ASSERT_TRUE(volume.Thaw());
    EXPECT_EQ("creating", RowOf(id).state) << "made ready by the creator, once thawed";
    CFzError const ready = nuvsnapmgr::ReadyWindowSnapshots();
    ASSERT_FALSE(ready.IsError()) << ready.AsString();
    Row const row = RowOf(id);
    EXPECT_EQ("ready", row.state);
    EXPECT_EQ("", row.failedCreate);
    EXPECT_EQ("file 4", ReadFile(row.device + "/f4"));
    // The flush came after the thaw (the window's rows are written at its thaw, the flush's after).
    int64_t const flushed = LastJournalId("snapmgr", "nuvsnapmgr::FlushFileSystems");
    EXPECT_GT(flushed, LastJournalId("freeze", "nuvfreeze::Thaw"));
    // Outside a window the create flushes at once.
    SMVolSnapInfo second = SnapEnv::Record(4, {volume.source()});
    ASSERT_TRUE(client.prepareVolumeSnaps(second) && client.createVolumeSnaps(second)) << second.getErrorString();
    EXPECT_EQ("ready", RowOf(second.snaps()[0].getSMSnapId()).state);
    EXPECT_GT(LastJournalId("snapmgr", "nuvsnapmgr::FlushFileSystems"), flushed);
}

// A copy that cannot be put on the disk makes no snapshot: the create fails
// and leaves nothing, or (in a window) the creator's making ready after the
// thaw fails, saying why, and takes the copy and its row away.
TEST(SnapshotReady, ACopyThatCannotBeFlushedLeavesNoSnapshot) {
    FrozenVolume volume;
    NUV_REQUIRE_XFS(volume);
    for (bool const inWindow : {false, true}) {
        SCOPED_TRACE(inWindow ? "in a freeze window" : "outside a freeze window");
        SnapEnv env;
        SnapEnv::DeclareVolume(volume.source());
        SMVolSnapInfo record = SnapEnv::Record(5, {volume.source()});
        JZSnapClientAPI client;
        ASSERT_TRUE(client.prepareVolumeSnaps(record)) << record.getErrorString();
        nuvsuite::AddFault("snapmgr", "nuvsnapmgr::FlushFileSystems", EIO, "disk gone", 1);
        if (inWindow) {
            ASSERT_TRUE(volume.Freeze());
            EXPECT_TRUE(client.createVolumeSnaps(record)) << record.getErrorString();
            ASSERT_TRUE(volume.Thaw());
            CFzError const ready = nuvsnapmgr::ReadyWindowSnapshots();
            EXPECT_NE(std::string::npos, ready.AsString().find("disk gone")) << ready.AsString();
        } else {
            EXPECT_FALSE(client.createVolumeSnaps(record));
            EXPECT_NE(std::string::npos, record.getErrorString().find("disk gone")) << record.getErrorString();
        }
        EXPECT_EQ(0, CountSnapshots());
        EXPECT_TRUE(std::filesystem::is_empty(env.state() + "/snapshots"));
        EXPECT_EQ(1u, nuvsuite::ReadJournal("snapmgr", "nuvsnapmgr::FlushFileSystems").size());
        nuvsuite::ClearFaults();
    }
}

// A snapshot taken from its create while the window lasted (its row claimed
// by another process) is never counted as made ready: the creator learns the
// create failed, and no snapshot of it is ready.
TEST(SnapshotReady, ASnapshotTakenFromItsCreateInTheWindowFailsTheCreate) {
    FrozenVolume volume;
    NUV_REQUIRE_XFS(volume);
    SnapEnv env;
    SnapEnv::DeclareVolume(volume.source());
    SMVolSnapInfo record = SnapEnv::Record(6, {volume.source()});
    JZSnapClientAPI client;
    ASSERT_TRUE(client.prepareVolumeSnaps(record)) << record.getErrorString();
    ASSERT_TRUE(volume.Freeze());
    ASSERT_TRUE(client.createVolumeSnaps(record)) << record.getErrorString();
    ASSERT_EQ(1u, record.getNumSnaps());
    int64_t const id = record.snaps()[0].getSMSnapId();
    ASSERT_FALSE(nuvsuite::Catalogue::Instance()
                     .Exec("UPDATE sm_snapshots SET state = 'abandoned', creator_pid = ? WHERE id = ?",
                           {int64_t(::getpid() + 1), id})
                     .IsError());
    ASSERT_TRUE(volume.Thaw());
    CFzError const ready = nuvsnapmgr::ReadyWindowSnapshots();
    ASSERT_TRUE(ready.IsError()) << "a snapshot taken from the create was counted as made ready";
    EXPECT_NE(std::string::npos, ready.AsString().find("abandoned")) << ready.AsString();
    EXPECT_NE("ready", RowOf(id).state);
    EXPECT_FALSE(nuvsnapmgr::ReadyWindowSnapshots().IsError()) << "nothing waits any more";
}

// What a create that made its row ready before its copy reached the disk left
// after a power loss, as the next command finds it.
struct Leftover {
    char const* what;
    bool marked;
    // Changes the copy (or the row) of snapshot `id` whose copy lies at `device`.
    void (*make)(std::string const& state, int64_t id, std::string const& device);
};

void SetRow(int64_t id, char const* sql, std::string const& value) {
    ASSERT_FALSE(nuvsuite::Catalogue::Instance().Exec(sql, {value, id}).IsError());
}

Leftover const kLeftovers[] = {
    {"the copy missing", true,
     [](std::string const&, int64_t, std::string const& device) { std::filesystem::remove_all(device); }},
    {"the copy never renamed from its partial folder", true,
     [](std::string const& state, int64_t id, std::string const& device) {
         std::filesystem::rename(device, state + "/snapshots/.partial-" + std::to_string(id));
     }},
    {"a block clone's image missing", true,
     [](std::string const& state, int64_t id, std::string const&) {
         SetRow(id, "UPDATE sm_snapshots SET method = 'block-clone', image = ? WHERE id = ?",
                state + "/snapshots/" + std::to_string(id) + ".img");
     }},
    {"the copy whole", false, [](std::string const&, int64_t, std::string const&) {}},
    // A btrfs snapshot in the area of a loop volume that is not mounted (after a reboot): nothing to tell.
    {"the folder of the copy missing", false,
     [](std::string const& state, int64_t id, std::string const&) {
         ::mkdir((state + "/volumes/v1").c_str(), 0755);
         SetRow(id, "UPDATE sm_snapshots SET method = 'btrfs', snap_device = ? WHERE id = ?",
                state + "/volumes/v1/.nuvsuite-snapshots/" + std::to_string(id));
     }},
};

TEST(SnapshotReady, AReadySnapshotWhoseCopyIsMissingIsMarkedByTheNextCommand) {
    for (Leftover const& c : kLeftovers) {
        SCOPED_TRACE(c.what);
        SnapEnv env;
        std::string const src = env.dir() + "/src";
        WriteFile(src + "/f", "data");
        SMVolSnapInfo record = SnapEnv::Snap(9, {src});
        ASSERT_EQ(1u, record.getNumSnaps());
        int64_t const id = record.snaps()[0].getSMSnapId();
        c.make(env.state(), id, record.snaps()[0].getSnapDevice());

        nuvtest::ProgramResult const listed = nuvtest::RunProgram(NUV_OUT_DIR "/bin/jzsuite", {"list", "snapshot"});
        EXPECT_EQ(0, listed.exitCode) << listed.err;
        Row const row = RowOf(id);
        EXPECT_EQ("ready", row.state);
        if (c.marked)
            EXPECT_NE(std::string::npos, row.failedCreate.find("is missing")) << "[" << row.failedCreate << "]";
        else
            EXPECT_EQ("", row.failedCreate);
        // A mount or lookup of a marked one says so (the record's flag).
        SMVolSnapInfo again;
        again.setJobId(9);
        JZSnapClientAPI client;
        ASSERT_TRUE(client.getVolumeSnaps(again)) << again.getErrorString();
        ASSERT_EQ(1u, again.getNumSnaps());
        EXPECT_EQ(c.marked, (again.snaps()[0].getSnapFlagsEx() & nuvsnapmgr::kSnapFlagExFailedCreate) != 0);
    }
}

}  // namespace
