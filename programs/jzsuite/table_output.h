// Catalogue rows as text lines or as JSON, and the catalogue's refusals in
// the operator's words.
#pragma once

#include "nuvdbsnap/platform/suite/admin.h"
#include "nuvdbsnap/platform/suite/catalogue.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace jzsuite {

using Json = nlohmann::ordered_json;

struct Table {
    std::vector<std::string> columns;
    std::vector<nuvsuite::CatRow> rows;
    // Columns that hold a list (kJsonArray: a JSON array of strings, kLines:
    // one item a line), by name; JSON listings give them as arrays. A time
    // column in milliseconds (kTimeMs) is named here too.
    std::map<std::string, nuvsuite::AdminValue> lists;
};

// The list columns and millisecond time columns of an admin table.
std::map<std::string, nuvsuite::AdminValue> ListColumns(nuvsuite::AdminTable const& table);

// A text as a JSON string: stray bytes (not UTF-8) as the characters
// U+0080..U+00FF, as the suite's own JSON texts escape them.
Json JsonText(std::string const& text);
// One JSON value: number, null or string.
Json JsonValue(nuvsuite::CatValue const& v);
// [{"col": value, ...}, ...]; list columns as arrays of strings.
Json TableJson(Table const& table);
// JSON text as the suite has always written it: {"key": value, ...} and
// [item,item] on one line.
std::string JsonWrite(Json const& value);
// JSON text for the operator: an array one element a line (each as JsonWrite), anything else as JsonWrite.
std::string JsonLines(Json const& value);

// Whether a column holds a time in seconds since the epoch (by its name).
bool IsTimeColumn(std::string const& name);
// A time in seconds since the epoch as local time ("2026-12-12 10:40:07 +0000"), "-" for 0.
std::string ReadableTime(int64_t seconds);
// A time in milliseconds since the epoch as local time ("2026-12-12 10:40:07.125 +0000"), "-" for 0.
std::string ReadableTimeMs(int64_t milliseconds);

// A header line of column names, then one line per row; tab-separated, with
// tabs, line breaks and backslashes in values written as \t, \n, \\. Beside
// each time column (IsTimeColumn) a column "<name>_local" gives it readable
// (a kTimeMs column of `lists` read as milliseconds, any other as seconds).
std::string TableText(Table const& table);

// The rows of `sql` (the caller fills table->columns).
[[nodiscard]] CFzError ReadTable(std::string const& sql, std::vector<nuvsuite::CatValue> const& params,
                                 Table* table);
// Column names of a catalogue table (PRAGMA table_info).
[[nodiscard]] CFzError TableColumns(std::string const& table, std::vector<std::string>* columns);

struct ColumnInfo {
    std::string name;
    std::string type;      // declared SQL type, upper case
    int key = 0;           // position in the primary key (1-based), 0 when not part of it
    bool needed = false;   // NOT NULL without a default: a row must give it
};
[[nodiscard]] CFzError TableColumnInfo(std::string const& table, std::vector<ColumnInfo>* columns);

// Whether a row of admin kind `kind` has `column` = `value`.
[[nodiscard]] CFzError RowExists(std::string const& kind, std::string const& column, nuvsuite::CatValue const& value,
                                 bool* exists);

// "quoted" SQL identifier for a name known to exist.
std::string QuoteIdentifier(std::string const& name);

// Why the catalogue refused a row of `kind`, in the operator's words, when
// `e` is a constraint of the catalogue (a repeated key or unique value, a
// missing value, a value its checks refuse); empty for any other error.
std::string ConstraintRefusal(CFzError const& e, std::string const& kind);

}  // namespace jzsuite
