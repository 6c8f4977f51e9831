// Dependency order of a table-level restore selection: 10,000, 100,000 and
// 1,000,000 tables with random acyclic dependencies (up to three each, rows in
// random order) and tablespaces (a leaf row per table, a chain of tablespace
// edges per database). The road timed is what the restore does with the
// lookup's rows: the row callback (each dependency record decoded), the
// tablespace closure and the table order, and the letting go of what it built.
// Five rounds, the order of the sizes rotated every round; medians with min
// and max. The logger at its default level.
// Each measurement runs in a process of its own, which makes its rows and
// runs the road once unmeasured before the run it times: every size starts
// from the same state, its memory already the process's. In one process the
// rounds would inherit what the size before them left (the allocator's
// deferred work on a million freed set nodes, memory the machine took back).
// Target: each 10x the tables costs at most 12x the time.
// Usage: bench_table_order [small_tables [sizes]] (default 10000 and 3 sizes).
#include "nuvdbsnap/index/db_tab_restore_utils.h"
#include "nuvdbsnap/platform/msg/messages.h"

#include "round_stats.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include <sys/wait.h>
#include <unistd.h>

using nuvbench::Stat;
using nuvbench::Summary;

namespace {

constexpr int kRounds = 5;
constexpr int kDatabases = 10;
constexpr size_t kBatch = 500;

std::string Db(int i) { return "db" + std::to_string(i % kDatabases); }
std::string Table(int i) { return "t" + std::to_string(i); }

// The lookup's rows for n tables, in batches. The rows are shuffled before
// they are made, so that each batch's texts lie together in memory as those
// of a batch the lookup has just read do.
std::vector<FetchIndexInfoResp> Rows(int n, unsigned seed) {
    std::mt19937 rng(seed);
    std::vector<std::vector<int>> dependsOn(static_cast<size_t>(n));
    std::vector<std::pair<int, int>> rows;   // (table, 0 its table row, 1 its leaf row, 2 its edge row)
    for (int i = 0; i < n; ++i) {
        int count = i == 0 ? 0 : static_cast<int>(rng() % 4);
        for (int d = 0; d < count; ++d) dependsOn[i].push_back(static_cast<int>(rng() % i));   // earlier: acyclic
        for (int kind = 0; kind < (i > 0 ? 3 : 2); ++kind) rows.push_back({i, kind});
    }
    std::shuffle(rows.begin(), rows.end(), rng);
    std::vector<FetchIndexInfoResp> batches;
    for (size_t k = 0; k < rows.size(); ++k) {
        if (k % kBatch == 0) {
            batches.emplace_back();
        }
        int const i = rows[k].first;
        FInfoRespItem item;
        item.valid = true;
        std::string const table = "/+tblview+/root/" + Db(i) + "/s/" + Table(i);
        if (rows[k].second == 0) {
            IdxMetadata::ListDatabaseDepTable list;
            std::vector<IdxMetadata::DatabaseDepTable> deps;
            for (int j : dependsOn[i]) {
                IdxMetadata::DatabaseDepTable t;
                t.setstring(1, 1, "s");
                t.setstring(2, 5, Table(j));
                t.setstring(3, 9, Db(j));
                deps.push_back(t);
            }
            list.setlistobject(1, 1, deps);
            std::string text;
            if (list.serialize(text) != 0) std::abort();
            item.path = table;
            item.metaData.push_back({0x36F6102F, text});
        } else if (rows[k].second == 1) {
            item.path = table + "/ts" + std::to_string(i);
        } else {
            item.path = "/+TblSpaceDep+/root/" + Db(i) + "/ts" + std::to_string(i) + "/ts" + std::to_string(i - 1);
        }
        batches.back().items.push_back(std::move(item));
    }
    return batches;
}

double Order(std::vector<FetchIndexInfoResp>& batches, int n) {
    auto start = std::chrono::steady_clock::now();
    {
        DbTabRestoreUtils utils;
        std::vector<DbTableInfo> tables;
        std::vector<DbTableSpaceInfo> spaces;
        utils.SetSelection(&tables, &spaces);
        for (FetchIndexInfoResp& b : batches)
            if (utils.FetchIndexInfoCallBack(&b) != 0) std::abort();
        utils.MakeTableSpaceListSelfContained();
        utils.MakeTableListSelfContained();
        if (tables.size() != static_cast<size_t>(n)) {
            std::fprintf(stderr, "selection of %zu tables, expected %d\n", tables.size(), n);
            std::abort();
        }
    }
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// One measurement in a child process: the rows of size `n` made, the road run
// once to warm up, then timed. The time in seconds, or a negative number when
// the child failed.
double Measure(int n, unsigned seed) {
    int fds[2];
    if (pipe(fds) != 0) return -1;
    std::fflush(stdout);
    pid_t const child = fork();
    if (child < 0) return -1;
    if (child == 0) {
        close(fds[0]);
        IdxMetadata::RegisterSubsystem();
        std::vector<FetchIndexInfoResp> rows = Rows(n, seed);
        (void)Order(rows, n);
        double const t = Order(rows, n);
        ssize_t const w = write(fds[1], &t, sizeof t);
        _exit(w == static_cast<ssize_t>(sizeof t) ? 0 : 1);
    }
    close(fds[1]);
    double t = -1;
    if (read(fds[0], &t, sizeof t) != static_cast<ssize_t>(sizeof t)) t = -1;
    close(fds[0]);
    int status = 0;
    if (waitpid(child, &status, 0) != child || !WIFEXITED(status) || WEXITSTATUS(status) != 0) t = -1;
    return t;
}

}  // namespace

int main(int argc, char** argv) {
    setenv("JZ_LOG_FILE", "/dev/null", 0);   // the row callback logs every row at its levels
    // Nothing of the library runs in this process: its children start clean.
    int const smallest = argc > 1 ? std::atoi(argv[1]) : 10000;
    int const count = argc > 2 ? std::atoi(argv[2]) : 3;
    if (smallest <= 0 || count < 2) return 2;
    std::vector<int> sizes;
    for (int i = 0, n = smallest; i < count; ++i, n *= 10) sizes.push_back(n);
    std::vector<std::vector<double>> times(sizes.size());
    for (int round = 0; round < kRounds; ++round) {
        std::printf("round %d:", round);
        for (size_t k = 0; k < sizes.size(); ++k) {
            size_t const i = (k + static_cast<size_t>(round)) % sizes.size();
            double const t = Measure(sizes[i], static_cast<unsigned>(i + 1));
            if (t < 0) {
                std::fprintf(stderr, "the measurement of %d tables failed\n", sizes[i]);
                return 1;
            }
            times[i].push_back(t);
        }
        for (size_t i = 0; i < sizes.size(); ++i) std::printf(" %d tables %.3f s", sizes[i], times[i].back());
        std::printf("\n");
        std::fflush(stdout);
    }
    for (size_t i = 0; i < sizes.size(); ++i) {
        Stat const st = Summary(times[i]);
        std::printf("%d tables: median %.3f s (min %.3f, max %.3f) [load %.1f]\n", sizes[i], st.median, st.min, st.max,
                    nuvbench::Load());
    }
    for (size_t i = 1; i < sizes.size(); ++i) {
        std::vector<double> ratio;
        for (int round = 0; round < kRounds; ++round) ratio.push_back(times[i][round] / times[i - 1][round]);
        Stat const rs = Summary(ratio);
        double const medians = Summary(times[i]).median / Summary(times[i - 1]).median;
        std::printf(
            "%d / %d tables: %.2fx the time (ratio of medians; per round median %.2f, min %.2f, max %.2f)  "
            "target <= 12: %s [load %.1f]\n",
            sizes[i], sizes[i - 1], medians, rs.median, rs.min, rs.max, nuvbench::Target(medians <= 12.0),
            nuvbench::Load());
    }
    return nuvbench::ExitStatus();
}
