// jzsuite declare, remove and list: generic over the registered admin tables.
// Every declared value is read by its column's rule (the service's own, else
// by the column's SQL type), references must name existing rows, and the
// service's row check has the last word; a refused row stores nothing.
#include "cli_args.h"
#include "commands.h"
#include "table_output.h"

#include "nuvdbsnap/platform/suite/admin.h"
#include "nuvdbsnap/platform/suite/catalogue.h"

#include <algorithm>
#include <cstdio>
#include <memory>
#include <set>

namespace jzsuite {
namespace {

using nuvsuite::AdminColumn;
using nuvsuite::AdminTable;
using nuvsuite::AdminValue;
using nuvsuite::CatValue;

// Sorted and comma-joined kinds, all of them or only the declarable ones. It gives "(none)" when
// there are none, so a message never ends in an empty list.
std::string KnownKinds(bool declarableOnly) {
    std::vector<std::string> kinds;
    for (AdminTable const* t : nuvsuite::AdminTables())
        if (!declarableOnly || t->declarable) kinds.push_back(t->kind);
    std::sort(kinds.begin(), kinds.end());
    std::string out;
    for (auto const& k : kinds) out += (out.empty() ? "" : ", ") + k;
    return out.empty() ? "(none)" : out;
}

bool HasColumn(std::vector<std::string> const& columns, std::string const& name) {
    return std::find(columns.begin(), columns.end(), name) != columns.end();
}

// Whether `column` is the table's row id: its one key column, of type INTEGER.
bool IsRowId(std::vector<ColumnInfo> const& columns, ColumnInfo const& column) {
    // Counts every nonzero key, so a column is a row id only when the table's key is this single
    // column and its type is exactly "INTEGER". With a two-column key such as (job_id, n), neither
    // column is one.
    return column.key == 1 && column.type == "INTEGER" &&
           std::count_if(columns.begin(), columns.end(), [](ColumnInfo const& k) { return k.key; }) == 1;
}

// The rule by which a value of `column` is read: the service's, else by SQL
// type; a row id is an id as every command takes it (1 .. 4294967295).
AdminValue RuleOf(AdminTable const& table, std::vector<ColumnInfo> const& columns, ColumnInfo const& column) {
    // A column the service declares keeps the service's rule, except that list columns
    // (kJsonArray, kLines) are read as plain text and kTimeMs as a plain integer.
    if (AdminColumn const* c = table.Column(column.name)) {
        bool const listing = c->value == AdminValue::kJsonArray || c->value == AdminValue::kLines;
        return listing ? AdminValue::kText : c->value == AdminValue::kTimeMs ? AdminValue::kInteger : c->value;
    }
    if (IsRowId(columns, column)) return AdminValue::kId;
    // Any SQL type containing "INT", such as INTEGER or BIGINT, is read as an integer; everything
    // else is read as text.
    return column.type.find("INT") != std::string::npos ? AdminValue::kInteger : AdminValue::kText;
}

// The declarable table of words[0], or a usage error / failure in *exitCode.
AdminTable const* DeclarableTable(CLI::App const* command, Words const& words, int* exitCode) {
    // Each refusal sets *exitCode and returns null, so a caller must test for null before using
    // the table.
    if (words.empty()) {
        *exitCode = UsageError(command, "KIND expected; declarable kinds: " + KnownKinds(true));
        return nullptr;
    }
    AdminTable const* table = nuvsuite::FindAdminTable(words[0]);
    if (table == nullptr) {
        *exitCode = UsageError(command, "unknown kind '" + words[0] + "'; declarable kinds: " + KnownKinds(true));
        return nullptr;
    }
    if (!table->declarable) {
        *exitCode = Fail(1, "rows of kind '" + words[0] + "' cannot be " + (command->get_name() == "declare" ? "declared" : "removed"));
        return nullptr;
    }
    return table;
}

using Row = std::vector<std::pair<std::string, CatValue>>;

// Reads the col=value words after the kind into *row (in the order given),
// each by its column's rule. 0, else the exit code of the refusal.
int ReadRow(CLI::App const* command, AdminTable const& table, Words const& words, std::vector<ColumnInfo> const& columns,
            Row* row) {
    std::set<std::string> seen;
    // Starts at 1: words[0] is the kind.
    for (size_t i = 1; i < words.size(); ++i) {
        size_t eq = words[i].find('=');
        // Only the first '=' splits, so "path=a=b" gives column path and value "a=b". A word with
        // no '=', or an empty name as in "=5", is a usage error. An empty value ("name=") passes
        // on to ReadValue.
        if (eq == std::string::npos || eq == 0) return UsageError(command, "col=value expected, not '" + words[i] + "'");
        std::string const name = words[i].substr(0, eq);
        auto column = std::find_if(columns.begin(), columns.end(), [&](ColumnInfo const& c) { return c.name == name; });
        if (column == columns.end()) {
            std::string known;
            for (auto const& c : columns) known += (known.empty() ? "" : ", ") + c.name;
            // An unknown column is refused with the list of every column of the kind.
            return Fail(1, "kind '" + words[0] + "' has no column '" + name + "' (columns: " + known + ")");
        }
        // A column named twice is refused, so each column appears at most once in the row.
        if (!seen.insert(name).second) return Fail(1, "column '" + name + "' given twice");
        CatValue value;
        std::string error;
        // The value is read by RuleOf's rule, and ReadValue's error text is shown as it is.
        if (!ReadValue(name, words[i].substr(eq + 1), RuleOf(table, columns, *column), &value, &error)) return Fail(1, error);
        row->emplace_back(name, value);  // bound, never part of the SQL text
    }
    return 0;
}

// The declarable table that words[0] names, its columns, and the col=value
// words after it read by their rules. 0, else the exit code of the refusal.
int ReadCommand(CLI::App const* command, Words const& words, AdminTable const** table, std::vector<ColumnInfo>* columns,
                Row* row) {
    int exitCode = 0;
    *table = DeclarableTable(command, words, &exitCode);
    // A null table means DeclarableTable has already put the exit code of its refusal in exitCode.
    if (*table == nullptr) return exitCode;
    // A kind with no col=value words is refused before any column is read.
    if (words.size() < 2) return UsageError(command, "at least one col=value expected");
    // The columns are read from the catalogue's live table, not from the service's declaration, so
    // ReadRow accepts any column the table has.
    CFzError e = TableColumnInfo((*table)->table, columns);
    if (e.IsError()) return Fail(1, e.AsString());
    return ReadRow(command, **table, words, *columns, row);
}

// A column every row must give that the words do not ("" when none).
std::string MissingColumn(std::vector<ColumnInfo> const& columns, nuvsuite::AdminRow const& row) {
    // Returns at the first needed column the row lacks, so only one is reported at a time.
    for (ColumnInfo const& c : columns) {
        // An INTEGER PRIMARY KEY is the row id: the catalogue gives one.
        if (c.needed && !IsRowId(columns, c) && !row.count(c.name)) return "column '" + c.name + "' is needed";
    }
    return std::string();
}

// The largest id a command takes.
constexpr int64_t kLargestId = 4294967295LL;

// Why the catalogue may not give the row its id ("" when it may): it gives
// the largest id in use plus one, which past kLargestId no command could name.
CFzError CheckIdLeft(AdminTable const& table, std::vector<ColumnInfo> const& columns, nuvsuite::AdminRow const& row,
                     std::string* why) {
    // Only row-id columns that the words leave out are checked: the catalogue picks those ids,
    // while a given id is left to the other checks.
    for (ColumnInfo const& c : columns) {
        if (!IsRowId(columns, c) || row.count(c.name)) continue;
        std::vector<nuvsuite::CatRow> rows;
        CFzError e = nuvsuite::Catalogue::Instance().Query(
            "SELECT max(" + QuoteIdentifier(c.name) + ") FROM " + QuoteIdentifier(table.table), {}, &rows);
        if (e.IsError()) return e;
        // max() of an empty table is NULL, which fails the int64_t test, so nothing is refused. A
        // max of 4294967295 is refused, since the next id would be 4294967296.
        if (!rows.empty() && !rows[0].empty() && std::holds_alternative<int64_t>(rows[0][0]) &&
            nuvsuite::AsInt(rows[0][0]) >= kLargestId)
            *why = "the next " + c.name + " would pass " + std::to_string(kLargestId) +
                   ", the largest a command takes: give a free " + c.name + "=N";
    }
    return CFzError::Success();
}

// Why the row cannot be declared: a row with the same key is there ("" when none is).
CFzError CheckKeyFree(AdminTable const& table, std::string const& kind, std::vector<ColumnInfo> const& columns,
                      nuvsuite::AdminRow const& row, std::string* why) {
    // Every key column given adds "col = ?" to the WHERE clause, its name and value to the
    // message, and its value to the bound values.
    std::string where, named;
    std::vector<CatValue> values;
    for (ColumnInfo const& c : columns) {
        if (c.key == 0) continue;
        auto given = row.find(c.name);
        if (given == row.end()) return CFzError::Success();  // the catalogue makes the key
        where += (where.empty() ? "" : " AND ") + QuoteIdentifier(c.name) + " = ?";
        named += (named.empty() ? "" : ", ") + c.name + " " + nuvsuite::AsText(given->second);
        values.push_back(given->second);
    }
    // A table with no key column has nothing to collide on.
    if (where.empty()) return CFzError::Success();
    std::vector<nuvsuite::CatRow> rows;
    CFzError e = nuvsuite::Catalogue::Instance().Query(
        "SELECT 1 FROM " + QuoteIdentifier(table.table) + " WHERE " + where + " LIMIT 1", values, &rows);
    // why is set only when a row is found; a query error is returned with why left as it was.
    if (!e.IsError() && !rows.empty()) *why = "there is a " + kind + " with " + named + " already";
    return e;
}

// Why the row cannot be declared by its references ("" when they all hold).
CFzError CheckReferences(AdminTable const& table, nuvsuite::AdminRow const& row, std::string* why) {
    // Only columns the service declares with a refKind are checked, in their declared order, and
    // the first failing one decides.
    for (AdminColumn const& c : table.columns) {
        if (!c.refKind) continue;
        auto given = row.find(c.name);
        if (given == row.end()) {
            // A missing required reference refuses the row; a missing optional one is skipped.
            if (c.required) *why = "column '" + std::string(c.name) + "' is needed: it names the " + c.refKind;
            if (!why->empty()) return CFzError::Success();
            continue;
        }
        // For a zeroIsNone column, the value 0 means that no row is named, so nothing is looked
        // up.
        if (c.zeroIsNone && nuvsuite::AsInt(given->second) == 0) continue;
        bool exists = false;
        // The value must exist in refColumn of the refKind table.
        CFzError e = RowExists(c.refKind, c.refColumn, given->second, &exists);
        if (e.IsError()) return e;
        if (!exists) {
            *why = std::string("no ") + c.refKind + " with " + c.refColumn + " " + nuvsuite::AsText(given->second) +
                   " (" + c.name + ")";
            return CFzError::Success();
        }
    }
    return CFzError::Success();
}

// Why the row may not go: a declared row of another kind names it ("" when none does).
CFzError CheckReferrers(AdminTable const& table, nuvsuite::AdminRow const& key, std::string* why) {
    // Scans every table's columns that point at this kind. A column is checked only when the value
    // it points at is one of the given key values, and the first row found that names it refuses
    // the removal.
    for (AdminTable const* other : nuvsuite::AdminTables()) {
        for (AdminColumn const& c : other->columns) {
            if (!c.refKind || table.kind != std::string(c.refKind)) continue;
            auto value = key.find(c.refColumn);
            if (value == key.end()) continue;
            bool exists = false;
            CFzError e = RowExists(other->kind, c.name, value->second, &exists);
            if (e.IsError()) return e;
            if (exists) {
                *why = std::string("a row of kind '") + other->kind + "' names it (" + c.name + " " +
                       nuvsuite::AsText(value->second) + "): remove that first";
                return CFzError::Success();
            }
        }
    }
    return CFzError::Success();
}


int Declare(CLI::App const* command, Words const& words) {
    AdminTable const* table = nullptr;
    std::vector<ColumnInfo> columns;
    Row row;
    if (int exitCode = ReadCommand(command, words, &table, &columns, &row)) return exitCode;
    // named gives the check functions lookup by column name. ReadRow refused duplicate columns, so
    // no value is lost in the map.
    nuvsuite::AdminRow const named(row.begin(), row.end());

    // Columns appear in the order they were given, and every value is bound as a ? parameter.
    std::string sql = "INSERT INTO " + QuoteIdentifier(table->table) + " (";
    std::string marks;
    std::vector<CatValue> values;
    for (size_t i = 0; i < row.size(); ++i) {
        sql += (i ? ", " : "") + QuoteIdentifier(row[i].first);
        marks += i ? ", ?" : "?";
        values.push_back(row[i].second);
    }
    sql += ") VALUES (" + marks + ")";

    nuvsuite::Catalogue& cat = nuvsuite::Catalogue::Instance();
    int64_t rowid = 0;
    // The service's check runs first and then the needed-column check, both before the catalogue
    // is opened for writing; either refusal stores nothing.
    std::string refused = table->check ? table->check(named) : std::string();
    if (refused.empty()) refused = MissingColumn(columns, named);
    if (!refused.empty()) return Fail(1, "cannot declare " + words[0] + ": " + refused);
    // The reference, key and id checks run in the same transaction as the insert, so they see the
    // state it writes into. A refusal returns without calling Exec, with no error, so nothing is
    // inserted and refused carries the reason out.
    CFzError e = cat.Transaction([&]() -> CFzError {
        CFzError r = CheckReferences(*table, named, &refused);
        if (r.IsError() || !refused.empty()) return r;
        r = CheckKeyFree(*table, words[0], columns, named, &refused);
        if (r.IsError() || !refused.empty()) return r;
        r = CheckIdLeft(*table, columns, named, &refused);
        if (r.IsError() || !refused.empty()) return r;
        r = cat.Exec(sql, values);
        // The new row's id is read inside the transaction, straight after the insert.
        if (!r.IsError()) rowid = cat.LastInsertId();
        return r;
    });
    if (e.IsError()) {
        // ConstraintRefusal gives a message for a constraint error; when it returns "", the raw
        // error text is shown.
        std::string const constraint = ConstraintRefusal(e, words[0]);
        return Fail(1, "cannot declare " + words[0] + ": " + (constraint.empty() ? e.AsString() : constraint));
    }
    // A refusal from inside the transaction is reported only after it has ended.
    if (!refused.empty()) return Fail(1, "cannot declare " + words[0] + ": " + refused);
    return PrintStoredId(words[0], rowid, std::to_string(rowid));
}

int Remove(CLI::App const* command, Words const& words) {
    AdminTable const* table = nullptr;
    std::vector<ColumnInfo> columns;
    Row key;
    if (int exitCode = ReadCommand(command, words, &table, &columns, &key)) return exitCode;
    nuvsuite::AdminRow const named(key.begin(), key.end());
    // The words must name the whole primary key and nothing else: exactly one row.
    std::string keyNames;
    size_t keyColumns = 0;
    bool whole = true;
    // Collects the key's column names for the usage message, counts them, and notes whether every
    // one of them was given.
    for (auto const& c : columns) {
        if (c.key == 0) continue;
        keyNames += (keyNames.empty() ? "" : " ") + c.name + "=...";
        whole = whole && named.count(c.name);
        ++keyColumns;
    }
    if (keyColumns == 0) return Fail(1, "rows of kind '" + words[0] + "' have no key to remove them by");
    // Extra non-key words make key.size() larger than keyColumns. For a key (id), "id=3 name=x" is
    // a usage error, as is a row given only part of a two-column key.
    if (!whole || key.size() != keyColumns)
        return UsageError(command, "a " + words[0] + " is named by its key: " + keyNames);

    std::string where;
    std::vector<CatValue> values;
    // The WHERE clause follows the order of the given words, with every value bound.
    for (auto const& k : key) {
        where += (where.empty() ? "" : " AND ") + QuoteIdentifier(k.first) + " = ?";
        values.push_back(k.second);
    }
    nuvsuite::Catalogue& cat = nuvsuite::Catalogue::Instance();
    std::string refused;
    CFzError e = cat.Transaction([&]() -> CFzError {
        std::vector<nuvsuite::CatRow> rows;
        // The existence check, the referrer check and the delete share one transaction, so no row
        // can be removed while another still names it.
        CFzError r = cat.Query("SELECT 1 FROM " + QuoteIdentifier(table->table) + " WHERE " + where, values, &rows);
        if (r.IsError()) return r;
        // A missing row is reported as a refusal, with no error, not as a failed delete.
        if (rows.empty()) {
            refused = "there is no such " + words[0];
            return r;
        }
        r = CheckReferrers(*table, named, &refused);
        if (r.IsError() || !refused.empty()) return r;
        return cat.Exec("DELETE FROM " + QuoteIdentifier(table->table) + " WHERE " + where, values);
    });
    if (e.IsError()) {
        std::string const constraint = ConstraintRefusal(e, words[0]);
        return Fail(1, "cannot remove the " + words[0] + ": " + (constraint.empty() ? e.AsString() : constraint));
    }
    if (!refused.empty()) return Fail(1, "cannot remove the " + words[0] + ": " + refused);
    return 0;
}

}  // namespace

// kind is taken to name a table: the AddList validator refuses unknown kinds before this runs.
int ListRows(std::string const& kind, int64_t job, bool json) {
    AdminTable const* table = nuvsuite::FindAdminTable(kind);
    Table out;
    out.lists = ListColumns(*table);
    CFzError e = TableColumns(table->table, &out.columns);
    if (e.IsError()) return Fail(1, e.AsString());
    std::string sql = "SELECT ";
    for (size_t i = 0; i < out.columns.size(); ++i) sql += (i ? ", " : "") + QuoteIdentifier(out.columns[i]);
    sql += " FROM " + QuoteIdentifier(table->table);
    std::vector<CatValue> params;
    // 0 means every row. AddList passes 0 only when --job is absent, since the id rule accepts 1
    // to 4294967295.
    if (job != 0) {
        if (!HasColumn(out.columns, "job_id")) return Fail(1, "rows of kind '" + kind + "' have no job");
        sql += " WHERE job_id = ?";
        params.emplace_back(job);
    }
    // A null or empty orderBy leaves the rows unordered.
    if (table->orderBy && *table->orderBy) sql += std::string(" ORDER BY ") + table->orderBy;
    e = ReadTable(sql, params, &out);
    if (e.IsError()) return Fail(1, e.AsString());
    // JSON is written as one object per line; otherwise the rows are written as a text table.
    std::string const text = json ? JsonLines(TableJson(out)) : TableText(out);
    std::fputs(text.c_str(), stdout);
    return 0;
}

void AddDeclare(CLI::App* command, Action* chosen) {
    auto words = std::make_shared<Words>();
    // expected(1, -1) gathers the kind and any number of col=value words into the one Words
    // vector.
    command->add_option("KIND", (*words), "Kind of the row; then its col=value words")->required()->expected(1, -1);
    command->footer("Declarable kinds: " + KnownKinds(true));
    // command is captured so that a usage error can refer to it, and a refusal can pick its verb
    // from the command's name.
    OnRun(command, chosen, [command, words]() { return Declare(command, *words); });
}

void AddRemove(CLI::App* command, Action* chosen) {
    auto words = std::make_shared<Words>();
    command->add_option("KIND", (*words), "Kind of the row; then col=value words naming its whole key")
        ->required()
        ->expected(1, -1);
    command->footer("Declarable kinds: " + KnownKinds(true));
    OnRun(command, chosen, [command, words]() { return Remove(command, *words); });
}

void AddList(CLI::App* command, Action* chosen) {
    struct Given {
        std::string kind, job;
        bool json = false;
    };
    auto w = std::make_shared<Given>();
    // The validator accepts by returning an empty string; otherwise it lists every kind, including
    // those that cannot be declared.
    command->add_option("KIND", w->kind, "Kind of the rows")->required()->check(CLI::Validator(
        [](std::string& kind) {
            return nuvsuite::FindAdminTable(kind) ? std::string()
                                                  : "unknown kind '" + kind + "'; kinds: " + KnownKinds(false);
        },
        ""));
    command->add_option("--job", w->job, "Only the rows of this job")->type_name("N")->check(Rule(AdminValue::kId));
    command->add_flag("--json", w->json, "JSON: an array of objects, one a line");
    command->footer("Kinds: " + KnownKinds(false) + "\nTime columns (seconds since the epoch; milliseconds for the time of "
                    "journal and the started of freeze) have a readable <name>_local column beside them in the "
                    "text listing.");
    // An empty --job becomes 0, which means no job filter.
    OnRun(command, chosen, [w]() { return ListRows(w->kind, w->job.empty() ? 0 : Number(w->job, AdminValue::kId), w->json); });
}

}  // namespace jzsuite
