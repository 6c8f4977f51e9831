// The call journal: one row per platform call, readable from every process.
#include "nuvdbsnap/platform/suite/admin.h"
#include "nuvdbsnap/platform/suite/catalogue.h"
#include "nuvdbsnap/platform/suite/suite.h"

#include <chrono>
#include <map>
#include <memory>
#include <unistd.h>
#include <vector>

namespace nuvsuite {
namespace {

SchemaPart s_journalSchema{"suite.journal", 1,
    "CREATE TABLE IF NOT EXISTS journal ("
    " id INTEGER PRIMARY KEY AUTOINCREMENT,"
    " time INTEGER NOT NULL, pid INTEGER NOT NULL,"
    " service TEXT NOT NULL, call TEXT NOT NULL, args TEXT NOT NULL DEFAULT '');"
    "CREATE INDEX IF NOT EXISTS journal_by_call ON journal(service, call);"};

AdminTable s_journalAdmin{"journal", "journal", false, "id", {{"time", AdminValue::kTimeMs}}};

}  // namespace

int64_t JournalNow() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch()).count();
}

namespace {

char const kInsertRow[] = "INSERT INTO journal(time, pid, service, call, args) VALUES(?, ?, ?, ?, ?)";

// This process's id (a forked child's own): a system call.
pid_t ThisPid() { return getpid(); }

// A batch writes its rows when it holds this many.
size_t constexpr kMostRows = 4096;
// A batch's rows go this many to one INSERT.
size_t constexpr kRowsPerInsert = 32;

struct BatchedRow {
    int64_t time;
    std::string service, call, args;
    int64_t calls = 0;  // a row of a batch by name: the calls it holds ("calls=N " is put before its arguments)
};

// The calls a row of a batch by name holds at most: past it, the batch is written.
int64_t constexpr kMostCallsInARow = 4096;

std::string InsertRows(size_t n) {
    std::string sql = "INSERT INTO journal(time, pid, service, call, args) VALUES";
    for (size_t i = 0; i < n; ++i) sql += i == 0 ? "(?, ?, ?, ?, ?)" : ", (?, ?, ?, ?, ?)";
    return sql;
}

// The rows a thread keeps while a JournalBatch lives on it. The process id is
// asked when the outermost batch opens and again before its rows are written,
// never per row: a child forked by the batch's thread inside a batch (the
// thread then lives on in the child) writes none of the rows gathered in it,
// its parent's nor its own; a batch the child opens itself is the child's,
// and its rows carry the child's id. No fork handler is needed.
struct ThreadBatch {
    int depth = 0;
    pid_t owner = 0;
    int byName = 0;  // open batches of this thread that write a row per call name
    std::vector<BatchedRow> rows;
    std::vector<size_t> rowsByName;  // while byName: the rows that hold a call name's calls (a handful)
    std::map<std::string, std::shared_ptr<void>> kept;  // let go when the outermost batch ends

    // Every row, one per call with its own arguments, in one transaction (the
    // rows' texts are moved into the statements).
    void Write() {
        if (rows.empty()) return;
        if (owner == ThisPid()) {
            static std::string const many = InsertRows(kRowsPerInsert);
            int64_t const pid = owner;
            Catalogue& cat = Catalogue::Instance();
            (void)cat.Transaction([&]() -> CFzError {
                std::vector<CatValue> params;
                for (size_t i = 0; i < rows.size();) {
                    size_t const n = rows.size() - i >= kRowsPerInsert ? kRowsPerInsert : 1;
                    params.clear();
                    for (size_t r = i; r < i + n; ++r) {
                        BatchedRow& row = rows[r];
                        params.emplace_back(row.time);
                        params.emplace_back(pid);
                        params.emplace_back(std::move(row.service));
                        params.emplace_back(std::move(row.call));
                        if (row.calls > 0) row.args.insert(0, "calls=" + std::to_string(row.calls) + " ");
                        params.emplace_back(std::move(row.args));
                    }
                    CFzError e = cat.Exec(n == 1 ? kInsertRow : many, params);
                    if (e.IsError()) return e;
                    i += n;
                }
                return CFzError::Success();
            });
        }
        rows.clear();
        rowsByName.clear();
    }

    // Lets go of what the batch kept (in a forked child: of what the
    // parent's batch kept, whose owners look after their own process).
    void LetGoKept() {
        std::map<std::string, std::shared_ptr<void>> gone;
        gone.swap(kept);
    }
};

thread_local ThreadBatch t_batch;

}  // namespace

JournalBatch::JournalBatch(JournalRows rows) : m_byName(rows == JournalRows::kPerName) {
    OpenJournalBatch();
    if (m_byName) ++t_batch.byName;
}

JournalBatch::~JournalBatch() {
    // Closed in a child that opened a batch of its own: the count went with its parent's scopes.
    if (m_byName && t_batch.byName > 0) --t_batch.byName;
    CloseJournalBatch();
}

void OpenJournalBatch() {
    pid_t const me = ThisPid();
    if (t_batch.depth > 0 && t_batch.owner != me) {
        // Opened in a child forked inside its parent's batch: the parent's
        // rows and slots are not the child's, nor are its scopes.
        t_batch.rows.clear();
        t_batch.rowsByName.clear();
        t_batch.LetGoKept();
        t_batch.depth = 0;
        t_batch.byName = 0;
    }
    if (t_batch.depth++ == 0) {
        t_batch.rows.clear();
        t_batch.owner = me;
    }
}

void CloseJournalBatch() {
    // A child forked inside a batch and then inside a batch of its own ends
    // its parent's scopes with none open.
    if (t_batch.depth == 0) return;
    if (--t_batch.depth == 0) {
        t_batch.Write();
        t_batch.LetGoKept();  // after the rows are written
    }
}

std::shared_ptr<void>* JournalBatchKept(std::string const& key) {
    if (t_batch.depth == 0) return nullptr;
    return &t_batch.kept[key];
}

void JournalCallAt(int64_t timeMs, std::string const& service, std::string const& call, std::string const& args) {
    if (t_batch.depth > 0 && t_batch.byName > 0) {
        // One row a call name: every call's arguments in brackets, in order.
        BatchedRow* named = nullptr;
        for (size_t i : t_batch.rowsByName)
            if (t_batch.rows[i].call == call && t_batch.rows[i].service == service) named = &t_batch.rows[i];
        if (named == nullptr) {
            t_batch.rowsByName.push_back(t_batch.rows.size());
            t_batch.rows.push_back(BatchedRow{timeMs, service, call, std::string(), 0});
            named = &t_batch.rows.back();
        }
        BatchedRow& row = *named;
        if (row.calls++ > 0) row.args += ' ';
        row.args += '[';
        row.args += args;
        row.args += ']';
        if (row.calls >= kMostCallsInARow || t_batch.rows.size() >= kMostRows) t_batch.Write();
        return;
    }
    if (t_batch.depth > 0) {
        t_batch.rows.push_back(BatchedRow{timeMs, service, call, args});
        if (t_batch.rows.size() >= kMostRows) t_batch.Write();
        return;
    }
    (void)Catalogue::Instance().Exec(kInsertRow, {timeMs, int64_t(ThisPid()), service, call, args});
}

void JournalCall(std::string const& service, std::string const& call, std::string const& args) {
    JournalCallAt(JournalNow(), service, call, args);
}

std::vector<JournalEntry> ReadJournal(std::string const& service, std::string const& call) {
    t_batch.Write();
    std::vector<CatRow> rows;
    std::vector<JournalEntry> out;
    if (Catalogue::Instance()
            .Query("SELECT id, time, pid, service, call, args FROM journal"
                   " WHERE (? = '' OR service = ?) AND (? = '' OR call = ?) ORDER BY id",
                   {service, service, call, call}, &rows)
            .IsError())
        return out;
    out.reserve(rows.size());
    for (CatRow const& r : rows) {
        JournalEntry e;
        e.id = AsInt(r[0]);
        e.time = AsInt(r[1]);
        e.pid = static_cast<int>(AsInt(r[2]));
        e.service = AsText(r[3]);
        e.call = AsText(r[4]);
        e.args = AsText(r[5]);
        out.push_back(std::move(e));
    }
    return out;
}

void ClearJournal() {
    (void)Catalogue::Instance().Exec("DELETE FROM journal");
}

}  // namespace nuvsuite
