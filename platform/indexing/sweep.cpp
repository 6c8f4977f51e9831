// Runs whose feed was killed: an open run whose feeding process is gone never
// turns visible, so its entries only take room. The sweep fails such a run and
// removes its entries and their metadata. The feeder is judged by pid, start
// time and pid namespace (JzProcess::Judge): a run of another namespace is
// left to that namespace's sweep.
#include "nuvdbsnap/platform/indexing/index_store.h"

#include "nuvdbsnap/platform/base/process.h"
#include "nuvdbsnap/platform/suite/catalogue.h"

#include <ctime>
#include <unistd.h>

namespace nuvindexing {

using nuvsuite::AsInt;
using nuvsuite::Catalogue;
using nuvsuite::CatRow;

CFzError SweepAbandonedRuns(int* swept) {
    if (swept) *swept = 0;
    Catalogue& cat = Catalogue::Instance();
    std::vector<CatRow> rows;
    CFzError e = cat.Query("SELECT id, pid, pid_start, pid_ns FROM idx_runs WHERE status = 'open'", {}, &rows);
    if (e.IsError()) return e;
    for (CatRow const& r : rows) {
        int64_t const run = AsInt(r[0]);
        JzProcess::Owner const feeder{AsInt(r[1]), static_cast<unsigned long long>(AsInt(r[2])),
                                      static_cast<unsigned long long>(AsInt(r[3]))};
        // Still feeding, of another pid namespace, or cannot be told: not swept here.
        if (JzProcess::Judge(feeder) != JzProcess::OwnerState::Gone) continue;
        bool claimed = false;
        // Claimed by one sweep only: the run leaves 'open' in the transaction that empties it.
        e = cat.Transaction([&]() -> CFzError {
            std::vector<CatRow> taken;
            CFzError err = cat.Query(
                "UPDATE idx_runs SET status = 'failed', ended = ?, entries = 0"
                " WHERE id = ? AND status = 'open' AND pid = ? AND pid_start = ? AND pid_ns = ? RETURNING id",
                {int64_t(time(nullptr)), run, r[1], r[2], r[3]}, &taken);
            if (err.IsError() || taken.empty()) return err;
            err = cat.Exec("DELETE FROM idx_metadata WHERE entry_id IN (SELECT id FROM idx_entries WHERE run_id = ?)",
                           {run});
            if (!err.IsError()) err = cat.Exec("DELETE FROM idx_entries WHERE run_id = ?", {run});
            claimed = !err.IsError();
            return err;
        });
        if (e.IsError()) return e;
        if (claimed && swept) ++*swept;
    }
    return CFzError::Success();
}

}  // namespace nuvindexing
