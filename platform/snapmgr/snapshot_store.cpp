/*
 * Keeps the snapshot manager's catalogue rows: SM volume ids, snapshots that move from 'creating'
 * to 'ready' and on to 'deleting' or 'abandoned', and mounts with one holder row for each holding
 * process. Every function runs its SQL through Catalogue::Instance(). Steps that must read back or
 * commit together run inside Transaction or DurableTransaction. Rows that name a process record
 * its pid, its start time (OwnStart) and its pid namespace, so that a later sweep
 * (ClaimAbandonedCreates, DropGoneHolders) can ask JzProcess::Judge whether that process is gone
 * and then take the row over with a conditional UPDATE or DELETE. Recording a mount hold
 * registers, once per process, an exit handler that turns this process's holds into handed-over
 * ones with pid 0.
 */
#include "snapshot_store.h"

#include "nuvdbsnap/platform/base/process.h"
#include "nuvdbsnap/platform/snapmgr/snap_client.h"
#include "nuvdbsnap/platform/suite/catalogue.h"
#include "nuvdbsnap/platform/suite/suite.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <mutex>
#include <set>
#include <unistd.h>
#include <sstream>

namespace nuvsnapmgr {
namespace {

using nuvsuite::AsInt;
using nuvsuite::AsText;
using nuvsuite::CatRow;
using nuvsuite::Catalogue;

// ToSnapshot reads these columns by position, from id at r[0] to failed_create at r[16], so a
// column added here must be read at the same index there.
constexpr char const* kSnapshotColumns =
    "id, job_id, brannox_id, app_id, arch_file_id, sm_volume_id, source_path, source_device, snap_device, "
    "engine_id, state, reflink, created, volume_xml, method, image, failed_create";

SnapshotRow ToSnapshot(CatRow const& r) {
    SnapshotRow s;
    s.id = AsInt(r[0]);
    s.jobId = AsInt(r[1]);
    s.brannoxId = AsInt(r[2]);
    s.appId = AsInt(r[3]);
    s.archFileId = AsInt(r[4]);
    s.smVolumeId = AsInt(r[5]);
    s.sourcePath = AsText(r[6]);
    s.sourceDevice = AsText(r[7]);
    s.snapDevice = AsText(r[8]);
    s.engineId = AsInt(r[9]);
    s.state = AsText(r[10]);
    s.reflink = AsInt(r[11]) != 0;
    s.created = AsInt(r[12]);
    s.volumeXml = AsText(r[13]);
    s.method = AsText(r[14]);
    s.image = AsText(r[15]);
    s.failedCreate = AsText(r[16]);
    return s;
}

// created_dirs is stored as newline-separated text: InsertMount writes each dir followed by "\n",
// so "a\nb\n" splits back to {"a", "b"}. Empty pieces are dropped, so an empty column gives no
// dirs.
MountRow ToMount(CatRow const& r) {
    MountRow m;
    m.id = AsInt(r[0]);
    m.snapshotId = AsInt(r[1]);
    m.jobId = AsInt(r[2]);
    m.mountPath = AsText(r[3]);
    std::istringstream dirs(AsText(r[4]));
    for (std::string d; std::getline(dirs, d);)
        if (!d.empty()) m.createdDirs.push_back(d);
    m.created = AsInt(r[5]);
    return m;
}

// The order matches ToMount's indexes 0 to 5.
constexpr char const* kMountColumns = "id, snapshot_id, job_id, mount_path, created_dirs, created";

// This process's start time (looked up again in a child after fork()).
int64_t OwnStart() {
    // These are function-local statics behind a mutex, because OwnStart is called by any thread
    // that writes a row.
    static std::mutex s_mutex;
    static pid_t s_pid = 0;
    static int64_t s_start = 0;
    std::lock_guard<std::mutex> lock(s_mutex);
    // A forked child inherits the parent's s_pid. The mismatch with its own getpid() makes it look
    // up its own start time instead of returning the parent's.
    if (s_pid != ::getpid()) {
        s_pid = ::getpid();
        s_start = static_cast<int64_t>(JzProcess::StartTime(s_pid));
    }
    return s_start;
}

// This process's pid namespace (JzProcess::PidNamespace).
int64_t OwnNamespace() { return static_cast<int64_t>(JzProcess::PidNamespace()); }

// The process a row records, as JzProcess::Judge judges it.
JzProcess::OwnerState JudgeOwner(int64_t pid, int64_t start, int64_t pidns) {
    // The catalogue keeps start and namespace as signed integers. They are cast back to the
    // unsigned fields of JzProcess::Owner here.
    return JzProcess::Judge(JzProcess::Owner{pid, static_cast<unsigned long long>(start),
                                             static_cast<unsigned long long>(pidns)});
}

// The state roots (as JZ_SUITE_ROOT gave them) in which this process recorded
// mounts it holds.
std::mutex s_heldMutex;
std::set<std::string>& HeldIn() {
    // The set is keyed by the JZ_SUITE_ROOT value in force when a hold was recorded.
    static std::set<std::string>* const files = new std::set<std::string>();  // outlives exit handlers
    return *files;
}

// At a normal exit the mounts this process still holds are handed over: they
// stay, as the caller left them, until someone unmounts them. Only the
// catalogue of the state root in use then is reached, and only when this
// process recorded mounts there (never one made afresh at exit).
std::string RootSetting() {
    // An unset variable and an empty one give the same key, so HeldIn treats them as one state
    // root.
    char const* root = std::getenv("JZ_SUITE_ROOT");
    return root != nullptr ? root : "";
}

void HandOverHeldMounts() {
    {
        std::lock_guard<std::mutex> lock(s_heldMutex);
        // Nothing is done unless this process recorded a hold under the root in force now. The
        // lock is released before the catalogue is touched.
        if (HeldIn().count(RootSetting()) == 0) return;
    }
    struct stat st;
    // The stat check comes before Catalogue::Instance(), so the catalogue is reached only when a
    // file already exists at CataloguePath().
    if (::stat(nuvsuite::CataloguePath().c_str(), &st) != 0) return;
    // One handed-over hold per mount: a mount that has one already keeps it.
    Catalogue& cat = Catalogue::Instance();
    (void)cat.Transaction([&]() -> CFzError {
        // First this process's holds are rewritten to pid 0. OR IGNORE skips a rewrite that would
        // clash with an existing handed-over hold of the same mount, and the DELETE that follows
        // removes whatever hold of this process is left. holder_pidns IN (0, ?) also matches holds
        // recorded with namespace 0.
        CFzError e = cat.Exec(
            "UPDATE OR IGNORE sm_mount_holders SET holder_pid = 0, holder_start = 0, holder_pidns = 0 "
            "WHERE holder_pid = ? AND holder_start = ? AND holder_pidns IN (0, ?)",
            {int64_t(::getpid()), OwnStart(), OwnNamespace()});
        // The DELETE runs only if the UPDATE succeeded, and the first error is what the
        // transaction returns.
        if (!e.IsError())
            e = cat.Exec(
                "DELETE FROM sm_mount_holders WHERE holder_pid = ? AND holder_start = ? AND holder_pidns IN (0, ?)",
                {int64_t(::getpid()), OwnStart(), OwnNamespace()});
        return e;
    });
}

// Hands this process's holds over at its normal exit (registered once, after
// the catalogue exists, so that it runs before the catalogue goes).
void NoteHeldHere() {
    static std::once_flag s_handOver;
    // call_once registers the handler once per process. Instance() is called before atexit, and
    // objects built before a handler is registered are destroyed after it runs, so the catalogue
    // still exists when HandOverHeldMounts runs.
    std::call_once(s_handOver, [] {
        (void)Catalogue::Instance();
        std::atexit(HandOverHeldMounts);
    });
    std::lock_guard<std::mutex> lock(s_heldMutex);
    // The root in force now is remembered. At exit, holds are handed over only if the root then in
    // force is one of those remembered.
    HeldIn().insert(RootSetting());
}

// A holder is gone when JzProcess::Judge says so; a handed-over hold (pid 0)
// never is.
bool HolderGone(int64_t pid, int64_t start, int64_t pidns) {
    // A pid of 0 or below gives false before Judge is asked. Only an OwnerState::Gone verdict
    // counts, so a holder that Judge reports as running, or any other state, is kept.
    return pid > 0 && JudgeOwner(pid, start, pidns) == JzProcess::OwnerState::Gone;
}

int64_t Now() { return static_cast<int64_t>(std::time(nullptr)); }

// Insert inside a transaction so the id read back is the row's own.
CFzError InsertReturningId(std::string const& sql, std::vector<nuvsuite::CatValue> const& params, int64_t* id) {
    Catalogue& cat = Catalogue::Instance();
    return cat.Transaction([&]() -> CFzError {
        CFzError e = cat.Exec(sql, params);
        // *id is written only when the insert succeeds; on an error the caller's value stays as it
        // was.
        if (!e.IsError()) *id = cat.LastInsertId();
        return e;
    });
}

}  // namespace

CFzError NewVolumeId(int64_t jobId, std::string const& sourcePath, std::string const& device, int64_t* id) {
    return InsertReturningId(
        "INSERT INTO sm_volume_ids(job_id, source_path, source_device, created) VALUES(?, ?, ?, ?)",
        {jobId, sourcePath, device, Now()}, id);
}

CFzError VolumeIdExists(int64_t id, bool* exists) {
    std::vector<CatRow> rows;
    CFzError e = Catalogue::Instance().Query("SELECT id FROM sm_volume_ids WHERE id = ?", {id}, &rows);
    *exists = !e.IsError() && !rows.empty();
    return e;
}

CFzError DeleteVolumeId(int64_t id) {
    return Catalogue::Instance().Exec("DELETE FROM sm_volume_ids WHERE id = ?", {id});
}

CFzError InsertSnapshot(SnapshotRow const& r, int64_t* id) {
    // The row starts as 'creating' with reflink 0, whatever r.state and r.reflink hold, and
    // records this process as its creator so that ClaimAbandonedCreates can judge it. r.method,
    // r.image and r.failedCreate are not written here; PlanSnapshot and FinishSnapshot set them.
    return InsertReturningId(
        "INSERT INTO sm_snapshots(job_id, brannox_id, app_id, arch_file_id, sm_volume_id, source_path, "
        "source_device, snap_device, engine_id, state, reflink, created, volume_xml, creator_pid, creator_start, "
        "creator_pidns) VALUES(?, ?, ?, ?, ?, ?, ?, ?, ?, 'creating', 0, ?, ?, ?, ?, ?)",
        {r.jobId, r.brannoxId, r.appId, r.archFileId, r.smVolumeId, r.sourcePath, r.sourceDevice, r.snapDevice,
         r.engineId, Now(), r.volumeXml, int64_t(::getpid()), OwnStart(), OwnNamespace()},
        id);
}

CFzError ClaimAbandonedCreates(std::vector<int64_t>* ids) {
    // ids is cleared first, so after an error it holds only the rows claimed before that error.
    ids->clear();
    std::vector<CatRow> rows;
    // A row left 'abandoned' by a sweep that died before it removed the copy is
    // taken again: its process is then that sweep's.
    CFzError e = Catalogue::Instance().Query(
        "SELECT id, state, creator_pid, creator_start, creator_pidns FROM sm_snapshots "
        "WHERE state IN ('creating', 'abandoned', 'deleting') AND creator_pid > 0",
        {}, &rows);
    if (e.IsError()) return e;
    for (auto const& r : rows) {
        // Still running, or of another pid namespace: not this sweep's to judge.
        if (JudgeOwner(AsInt(r[2]), AsInt(r[3]), AsInt(r[4])) != JzProcess::OwnerState::Gone) continue;
        // Claimed by one process only: the row moves on exactly once from what was seen.
        std::vector<CatRow> claimed;
        // The WHERE repeats the state and creator that were read. Suppose two sweeps both read row
        // 5 with creator pid 300: the first rewrites the creator to its own pid, so the second
        // matches 0 rows, gets nothing from RETURNING and does not report row 5. A 'deleting' row
        // keeps its state and only changes creator.
        e = Catalogue::Instance().Query(
            "UPDATE sm_snapshots SET state = CASE WHEN state = 'deleting' THEN state ELSE 'abandoned' END, "
            "creator_pid = ?, creator_start = ?, creator_pidns = ? "
            "WHERE id = ? AND state = ? AND creator_pid = ? AND creator_start = ? AND creator_pidns = ? RETURNING id",
            {int64_t(::getpid()), OwnStart(), OwnNamespace(), AsInt(r[0]), AsText(r[1]), AsInt(r[2]), AsInt(r[3]),
             AsInt(r[4])},
            &claimed);
        if (e.IsError()) return e;
        if (!claimed.empty()) ids->push_back(AsInt(r[0]));
    }
    // Success is returned even when nothing was claimed and ids is empty.
    return CFzError::Success();
}

CFzError PlanSnapshot(int64_t id, std::string const& method, std::string const& snapDevice, std::string const& image) {
    // The update has no condition on state or creator.
    return Catalogue::Instance().Exec("UPDATE sm_snapshots SET method = ?, snap_device = ?, image = ? WHERE id = ?",
                                      {method, snapDevice, image, id});
}

CFzError FinishSnapshot(int64_t id, std::string const& snapDevice, std::string const& method,
                        std::string const& volumeXml, std::string const& failedCreate, bool* finished) {
    Catalogue& cat = Catalogue::Instance();
    std::vector<CatRow> rows;
    // The update is committed through DurableTransaction, which the header relies on when it says
    // the ready state is on the disk before the call returns.
    CFzError e = cat.DurableTransaction([&]() -> CFzError {
        // Only a row still 'creating' with this pid as creator matches. A row claimed by a sweep
        // (now with another creator) or deleted yields no RETURNING row, so *finished is false.
        // The CASE binds failedCreate twice, so an empty value keeps the earlier failed_create.
        // reflink is 1 only for the method "reflink".
        return cat.Query(
            "UPDATE sm_snapshots SET state = 'ready', snap_device = ?, method = ?, reflink = ?, volume_xml = ?, "
            "failed_create = CASE WHEN ? = '' THEN failed_create ELSE ? END "
            "WHERE id = ? AND state = 'creating' AND creator_pid = ? RETURNING id",
            {snapDevice, method, int64_t(method == "reflink" ? 1 : 0), volumeXml, failedCreate, failedCreate, id,
             int64_t(::getpid())},
            &rows);
    });
    *finished = !e.IsError() && !rows.empty();
    return e;
}

CFzError UpdateSnapshotVolume(int64_t id, std::string const& volumeXml) {
    return Catalogue::Instance().Exec("UPDATE sm_snapshots SET volume_xml = ? WHERE id = ?", {volumeXml, id});
}

CFzError MarkSnapshotDeleting(int64_t id) {
    Catalogue& cat = Catalogue::Instance();
    return cat.DurableTransaction([&]() -> CFzError {
        // The row is taken as this process's whatever its earlier state or creator. If this
        // deleter dies, a sweep then sees a 'deleting' row whose creator is gone and finishes it.
        return cat.Exec(
            "UPDATE sm_snapshots SET state = 'deleting', creator_pid = ?, creator_start = ?, creator_pidns = ? "
            "WHERE id = ?",
            {int64_t(::getpid()), OwnStart(), OwnNamespace(), id});
    });
}

CFzError DeleteSnapshotRow(int64_t id) {
    Catalogue& cat = Catalogue::Instance();
    return cat.DurableTransaction([&]() -> CFzError { return cat.Exec("DELETE FROM sm_snapshots WHERE id = ?", {id}); });
}

CFzError MarkSnapshotOfFailedCreate(int64_t id, int64_t jobId, std::string const& why, bool* marked) {
    std::vector<CatRow> rows;
    // Only a 'ready' row takes the mark. jobId is bound twice, and 0 turns the job test off. An
    // empty why is stored as "failed create", so a marked row does not look like a good one.
    CFzError e = Catalogue::Instance().Query(
        "UPDATE sm_snapshots SET failed_create = ? WHERE id = ? AND state = 'ready' AND (? = 0 OR job_id = ?) "
        "RETURNING id",
        {why.empty() ? std::string("failed create") : why, id, jobId, jobId}, &rows);
    *marked = !e.IsError() && !rows.empty();
    return e;
}

CFzError SnapshotAtCopy(std::string const& snapDevice, SnapshotRow* row, bool* found) {
    std::vector<CatRow> rows;
    // When several ready rows name the same device, ORDER BY id LIMIT 1 returns the one with the
    // lowest id.
    CFzError e = Catalogue::Instance().Query(std::string("SELECT ") + kSnapshotColumns +
                                                 " FROM sm_snapshots WHERE state = 'ready' AND snap_device = ? "
                                                 "ORDER BY id LIMIT 1",
                                             {snapDevice}, &rows);
    *found = !e.IsError() && !rows.empty();
    if (*found) *row = ToSnapshot(rows[0]);
    return e;
}

CFzError GetSnapshot(int64_t id, SnapshotRow* row, bool* found) {
    std::vector<CatRow> rows;
    // A row is returned in any state, not only 'ready'.
    CFzError e = Catalogue::Instance().Query(
        std::string("SELECT ") + kSnapshotColumns + " FROM sm_snapshots WHERE id = ?", {id}, &rows);
    *found = !e.IsError() && !rows.empty();
    if (*found) *row = ToSnapshot(rows[0]);
    return e;
}

CFzError ListReadySnapshots(char const* column, int64_t value, std::vector<SnapshotRow>* out) {
    std::string col = column;
    // column is spliced into the SQL text, so only the three listed names are accepted; any other
    // gives EINVAL before any query runs.
    if (col != "job_id" && col != "arch_file_id" && col != "sm_volume_id")
        return FXErrorUtil::ErrorErrNo(FZ_LOC, EINVAL, "no selection by [%s]", column);
    std::vector<CatRow> rows;
    CFzError e = Catalogue::Instance().Query(std::string("SELECT ") + kSnapshotColumns +
                                                 " FROM sm_snapshots WHERE state = 'ready' AND " + col +
                                                 " = ? ORDER BY id",
                                             {value}, &rows);
    // out is cleared even when the query fails, and is then filled from whatever rows came back.
    out->clear();
    for (auto const& r : rows) out->push_back(ToSnapshot(r));
    return e;
}

CFzError CountSnapshotsOfVolume(int64_t smVolumeId, int64_t* count) {
    std::vector<CatRow> rows;
    // COUNT includes rows in every state, not only 'ready'.
    CFzError e = Catalogue::Instance().Query("SELECT COUNT(*) FROM sm_snapshots WHERE sm_volume_id = ?",
                                             {smVolumeId}, &rows);
    *count = rows.empty() ? 0 : AsInt(rows[0][0]);
    return e;
}

CFzError ListSnapshotPlaces(std::vector<SnapshotRow>* out) {
    std::vector<CatRow> rows;
    // Only id, snapDevice and image are filled in; the other SnapshotRow fields keep their
    // defaults.
    CFzError e = Catalogue::Instance().Query("SELECT id, snap_device, image FROM sm_snapshots", {}, &rows);
    out->clear();
    for (auto const& r : rows) {
        SnapshotRow s;
        s.id = AsInt(r[0]);
        s.snapDevice = AsText(r[1]);
        s.image = AsText(r[2]);
        out->push_back(s);
    }
    return e;
}

CFzError InsertMount(MountRow const& m, int64_t* id) {
    // The exit hand-over is registered before the hold exists in the catalogue.
    NoteHeldHere();
    std::string dirs;
    // Each dir is followed by "\n", the form ToMount splits.
    for (auto const& d : m.createdDirs) dirs += d + "\n";
    Catalogue& cat = Catalogue::Instance();
    // The mount row and its first holder row are written in one transaction. *id is set as soon as
    // the mount insert succeeds, before the holder insert runs.
    return cat.Transaction([&]() -> CFzError {
        CFzError e = cat.Exec(
            "INSERT INTO sm_mounts(snapshot_id, job_id, mount_path, created_dirs, created) VALUES(?, ?, ?, ?, ?)",
            {m.snapshotId, m.jobId, m.mountPath, dirs, Now()});
        if (e.IsError()) return e;
        *id = cat.LastInsertId();
        return cat.Exec(
            "INSERT INTO sm_mount_holders(mount_id, holder_pid, holder_start, holder_pidns) VALUES(?, ?, ?, ?)",
            {*id, int64_t(::getpid()), OwnStart(), OwnNamespace()});
    });
}

CFzError AddMountHolder(int64_t mountId) {
    NoteHeldHere();
    // INSERT OR IGNORE skips, without an error, a row that would break a constraint of
    // sm_mount_holders.
    return Catalogue::Instance().Exec(
        "INSERT OR IGNORE INTO sm_mount_holders(mount_id, holder_pid, holder_start, holder_pidns) VALUES(?, ?, ?, ?)",
        {mountId, int64_t(::getpid()), OwnStart(), OwnNamespace()});
}

CFzError DropMountHolder(int64_t mountId, bool* held) {
    std::vector<CatRow> rows;
    // Only a hold with this pid and start matches, so a handed-over hold (pid 0) is never dropped
    // here. holder_pidns IN (0, ?) also matches holds recorded with namespace 0.
    CFzError e = Catalogue::Instance().Query(
        "DELETE FROM sm_mount_holders WHERE mount_id = ? AND holder_pid = ? AND holder_start = ? "
        "AND holder_pidns IN (0, ?) RETURNING mount_id",
        {mountId, int64_t(::getpid()), OwnStart(), OwnNamespace()}, &rows);
    *held = !e.IsError() && !rows.empty();
    return e;
}

CFzError MountHolders(int64_t mountId, std::vector<MountHolder>* out) {
    out->clear();
    std::vector<CatRow> rows;
    // ORDER BY holder_pid puts a handed-over hold (pid 0) first.
    CFzError e = Catalogue::Instance().Query(
        "SELECT holder_pid, holder_start, holder_pidns FROM sm_mount_holders WHERE mount_id = ? ORDER BY holder_pid",
        {mountId}, &rows);
    for (auto const& r : rows) out->push_back(MountHolder{AsInt(r[0]), AsInt(r[1]), AsInt(r[2])});
    return e;
}

bool IsThisProcess(MountHolder const& holder) {
    // A hold recorded before namespaces were kept (0) is judged by pid and start.
    return holder.pid == ::getpid() && holder.start == OwnStart() &&
           (holder.pidns == 0 || holder.pidns == OwnNamespace());
}

bool HolderRuns(MountHolder const& holder) {
    // A pid of 0 returns false at once, so a handed-over hold never counts as running.
    return holder.pid > 0 && !HolderGone(holder.pid, holder.start, holder.pidns);
}

CFzError OtherLiveHolders(int64_t mountId, std::vector<MountHolder>* out) {
    std::vector<MountHolder> all;
    CFzError e = MountHolders(mountId, &all);
    out->clear();
    for (auto const& h : all)
        if (!IsThisProcess(h) && HolderRuns(h)) out->push_back(h);
    return e;
}

std::string HolderNames(std::vector<MountHolder> const& holders) {
    // {123} gives "process 123", and {0, 456} gives "processes 0, 456".
    std::string text = holders.size() == 1 ? "process " : "processes ";
    for (size_t i = 0; i < holders.size(); ++i) text += (i == 0 ? "" : ", ") + std::to_string(holders[i].pid);
    return text;
}

CFzError DropGoneHolders(std::vector<MountRow>* unheld) {
    unheld->clear();
    Catalogue& cat = Catalogue::Instance();
    std::vector<CatRow> rows;
    // First pass: the deletes run one by one with no transaction around them, so an error part way
    // keeps the holds already dropped.
    CFzError e = cat.Query(
        "SELECT mount_id, holder_pid, holder_start, holder_pidns FROM sm_mount_holders WHERE holder_pid > 0", {},
        &rows);
    if (e.IsError()) return e;
    for (auto const& r : rows) {
        // Still running, of another pid namespace, or cannot be told: kept.
        if (!HolderGone(AsInt(r[1]), AsInt(r[2]), AsInt(r[3]))) continue;
        // The hold is deleted by all four columns, so a hold read here is removed only if it still
        // has exactly those values.
        e = cat.Exec(
            "DELETE FROM sm_mount_holders WHERE mount_id = ? AND holder_pid = ? AND holder_start = ? "
            "AND holder_pidns = ?",
            {AsInt(r[0]), AsInt(r[1]), AsInt(r[2]), AsInt(r[3])});
        if (e.IsError()) return e;
    }
    rows.clear();
    // Second pass: every mount with no holder row left, including mounts that had none before this
    // call.
    e = cat.Query(std::string("SELECT ") + kMountColumns +
                      " FROM sm_mounts WHERE id NOT IN (SELECT mount_id FROM sm_mount_holders) ORDER BY id",
                  {}, &rows);
    for (auto const& r : rows) unheld->push_back(ToMount(r));
    return e;
}

CFzError DeleteMountRow(int64_t id) {
    Catalogue& cat = Catalogue::Instance();
    return cat.Transaction([&]() -> CFzError {
        // Holders are deleted before the mount row, in one transaction.
        CFzError e = cat.Exec("DELETE FROM sm_mount_holders WHERE mount_id = ?", {id});
        if (!e.IsError()) e = cat.Exec("DELETE FROM sm_mounts WHERE id = ?", {id});
        return e;
    });
}

CFzError MountsOfSnapshot(int64_t snapshotId, std::vector<MountRow>* out) {
    std::vector<CatRow> rows;
    CFzError e = Catalogue::Instance().Query(
        std::string("SELECT ") + kMountColumns + " FROM sm_mounts WHERE snapshot_id = ? ORDER BY id",
        {snapshotId}, &rows);
    out->clear();
    for (auto const& r : rows) out->push_back(ToMount(r));
    return e;
}

CFzError MountAtPath(std::string const& path, MountRow* row, bool* found) {
    std::vector<CatRow> rows;
    CFzError e = Catalogue::Instance().Query(
        std::string("SELECT ") + kMountColumns + " FROM sm_mounts WHERE mount_path = ?",
        {path}, &rows);
    *found = !e.IsError() && !rows.empty();
    // Only rows[0] is used.
    if (*found) *row = ToMount(rows[0]);
    return e;
}

std::string VolumeToXml(SMVolumeInfo const& volume) {
    SMVolSnapInfo one;
    one.addVolume(volume, true);
    std::string text;
    // An empty string stands for a failed conversion.
    if (JZSnapClientAPI_VolSnapInfoObjectToXMLStr(one, text) != 0) return std::string();
    return text;
}

bool VolumeFromXml(std::string const& xml, SMVolumeInfo* volume) {
    SMVolSnapInfo one;
    // XML that parses to zero volumes or to several is rejected, and *volume is left untouched
    // whenever false is returned.
    if (JZSnapClientAPI_VolSnapInfoXMLStrToObject(xml, one) != 0 || one.getNumVolumes() != 1) return false;
    *volume = *one.volumeListBegin();
    return true;
}

}  // namespace nuvsnapmgr
