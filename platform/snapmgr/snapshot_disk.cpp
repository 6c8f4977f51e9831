// On the disk and off it: the one way a create's snapshots become ready
// (MakeReadyOnDisk, and ReadyWindowSnapshots for those made in the creator's
// freeze window) and the one way a snapshot leaves the disk (RemoveFromDisk).
#include "snapshot_store.h"
#include "snap_methods.h"
#include "nuvdbsnap/platform/snapmgr/snapshot_ready.h"

#include "nuvdbsnap/platform/base/log.h"
#include "nuvdbsnap/platform/suite/catalogue.h"
#include "nuvdbsnap/platform/suite/service_call.h"

#include <unistd.h>

#include <cerrno>
#include <set>
#include <string>
#include <vector>

namespace nuvsnapmgr {
namespace {

// The snapshots this thread made in its freeze window, not ready yet, and
// those of them whose volume entry was saved again meanwhile.
thread_local std::vector<ReadySnapshot> t_pending;
thread_local std::set<int64_t> t_savedInWindow;

// Why snapshot `id` is no longer this process's create.
std::string TakenBecause(int64_t id) {
    SnapshotRow row;
    bool found = false;
    if (GetSnapshot(id, &row, &found).IsError()) return "its row cannot be read";
    if (!found) return "its row was deleted";
    return "its row is '" + row.state + "', no longer this process's create";
}

}  // namespace

CFzError MakeReadyOnDisk(std::vector<ReadySnapshot> const& snapshots) {
    if (snapshots.empty()) return CFzError::Success();
    std::vector<SnapshotRow> rows;
    for (ReadySnapshot const& s : snapshots) rows.push_back(s.row);
    CFzError e = FlushSnapshotCopies(rows);
    if (e.IsError()) return e.Push(FZ_LOC, "the snapshots' copies cannot be put on the disk");
    int64_t taken = 0;
    nuvsuite::Catalogue& cat = nuvsuite::Catalogue::Instance();
    e = cat.DurableTransaction([&]() -> CFzError {
        for (ReadySnapshot const& s : snapshots) {
            bool finished = false;
            CFzError r = FinishSnapshot(s.row.id, s.row.snapDevice, s.method, s.volumeXml, s.failedCreate, &finished);
            if (r.IsError()) return r.Push(FZ_LOC, "cannot record the snapshot [%s]", s.row.snapDevice.c_str());
            if (!finished) {
                taken = s.row.id;
                return FXErrorUtil::ErrorErrNo(FZ_LOC, ESTALE, "snapshot %lld was taken from its create",
                                               static_cast<long long>(s.row.id));
            }
        }
        return CFzError::Success();
    });
    if (e.IsError() && taken != 0)  // rolled back: why, as the row stands now
        return FXErrorUtil::ErrorErrNo(FZ_LOC, ESTALE, "snapshot %lld cannot be made ready: %s",
                                       static_cast<long long>(taken), TakenBecause(taken).c_str());
    return e;
}

CFzError RemoveFromDisk(SnapshotRow const& row) {
    // Whatever becomes of the removal, it is never made ready afterwards.
    for (auto it = t_pending.begin(); it != t_pending.end();)
        it = it->row.id == row.id ? t_pending.erase(it) : it + 1;
    t_savedInWindow.erase(row.id);
    CFzError e = RemoveSnapshotCopy(row);
    if (e.IsError()) return e;
    return DeleteSnapshotRow(row.id);
}

void ReadyAfterThisWindow(std::vector<ReadySnapshot> const& snapshots) {
    t_pending.insert(t_pending.end(), snapshots.begin(), snapshots.end());
}

bool FinishesAfterThisWindow(int64_t id) {
    for (ReadySnapshot const& s : t_pending)
        if (s.row.id == id) return true;
    return false;
}

void SavedInThisWindow(int64_t id) { t_savedInWindow.insert(id); }

CFzError ReadyWindowSnapshots(std::string const& failedCreate) {
    static char const* const kTag = "nuvsnapmgr::ReadyWindowSnapshots";
    std::vector<ReadySnapshot> pending;
    std::set<int64_t> saved;
    pending.swap(t_pending);
    saved.swap(t_savedInWindow);
    if (pending.empty()) return CFzError::Success();
    std::string ids;
    for (ReadySnapshot const& s : pending) ids += (ids.empty() ? "" : " ") + std::to_string(s.row.id);
    nuvsuite::CallFault fault;
    CFzError e;
    if (!nuvsuite::EnterCall("snapmgr", kTag, "snapshots=" + ids + (failedCreate.empty() ? "" : " failed=" + failedCreate),
                             &fault))
        e = FXErrorUtil::ErrorJZResult(FZ_LOC, fault.code, "%s", fault.text.c_str());
    // An entry saved in the window (a replication's, for its replicas) is kept.
    for (ReadySnapshot& s : pending) {
        if (s.failedCreate.empty()) s.failedCreate = failedCreate;
        if (e.IsError() || saved.count(s.row.id) == 0) continue;
        SnapshotRow row;
        bool found = false;
        if (!GetSnapshot(s.row.id, &row, &found).IsError() && found) s.volumeXml = row.volumeXml;
    }
    if (!e.IsError()) e = MakeReadyOnDisk(pending);
    if (!e.IsError()) return e;
    e.Push(FZ_LOC, "the snapshots made in the freeze window cannot be made ready");
    EvDebug::Error(nullptr, kTag, "%s", e.AsString().c_str());
    for (ReadySnapshot const& s : pending) {
        CFzError const removed = RemoveFromDisk(s.row);
        if (removed.IsError())
            EvDebug::Error(nullptr, kTag, "cannot remove snapshot %lld of the failed create: %s",
                           static_cast<long long>(s.row.id), removed.AsString().c_str());
    }
    return e;
}

}  // namespace nuvsnapmgr
