/*
 * Turns catalogue rows into the two output forms of the listing commands, and reads the
 * catalogue's own description of its tables. A Table's column names, rows and list shapes drive
 * both forms. TableJson makes list cells into string arrays and keeps all text valid UTF-8.
 * TableText writes tab-separated lines, escaping cell text and adding a readable local time beside
 * each time column. JsonWrite and JsonLines print JSON in a fixed compact layout. The catalogue
 * helpers quote identifiers, bind values and turn constraint failures into refusals.
 */
#include "table_output.h"

#include <cmath>
#include <cstdio>
#include <ctime>
#include <set>

namespace jzsuite {

Json JsonText(std::string const& text) {
    // Valid UTF-8 is kept; each stray byte becomes the character of its value.
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size();) {
        unsigned char const c = static_cast<unsigned char>(text[i]);
        // Length from the lead byte: 0 for a continuation byte (10xxxxxx) or a byte of 0xF8 and
        // up, so such a byte never starts a sequence.
        size_t len = c < 0x80 ? 1 : (c & 0xE0) == 0xC0 ? 2 : (c & 0xF0) == 0xE0 ? 3 : (c & 0xF8) == 0xF0 ? 4 : 0;
        // A sequence cut off by the end of the text is invalid, and so is one whose following
        // bytes are not all of the form 10xxxxxx.
        bool valid = len != 0 && i + len <= text.size();
        for (size_t k = 1; valid && k < len; ++k) valid = (static_cast<unsigned char>(text[i + k]) & 0xC0) == 0x80;
        if (valid && len > 1) {
            // Overlong forms, surrogates and values beyond U+10FFFF are not UTF-8.
            unsigned cp = c & (0x7F >> len);
            for (size_t k = 1; k < len; ++k) cp = (cp << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3F);
            // Smallest value each length may carry; C0 80 decodes to 0, which is below 0x80, so it
            // is rejected and both of its bytes are converted one by one.
            unsigned const least[] = {0, 0, 0x80, 0x800, 0x10000};
            valid = cp >= least[len] && cp <= 0x10FFFF && (cp < 0xD800 || cp > 0xDFFF);
        }
        if (valid) {
            out.append(text, i, len);
            i += len;
        } else {
            // Two-byte form of a value below 0x100: the lone byte 0xE9 gives 0xC3 (0xC0|3) and
            // then 0xA9 (0x80|0x29).
            out.push_back(static_cast<char>(0xC0 | (c >> 6)));
            out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
            // Only the bad byte is consumed; each byte after it is examined again as a possible
            // lead.
            ++i;
        }
    }
    return Json(out);
}

Json JsonValue(nuvsuite::CatValue const& v) {
    if (std::holds_alternative<std::nullptr_t>(v)) return nullptr;
    if (auto const* i = std::get_if<int64_t>(&v)) return *i;
    // JSON has no NaN or infinity, so such a double becomes null.
    if (auto const* d = std::get_if<double>(&v)) return std::isfinite(*d) ? Json(*d) : Json(nullptr);
    // What is left is text, passed through JsonText so the output stays valid UTF-8.
    return JsonText(std::get<std::string>(v));
}

// Maps each column declared as a JSON array, as lines or as millisecond time to that shape; other
// columns are absent, so a failed lookup means a plain cell.
std::map<std::string, nuvsuite::AdminValue> ListColumns(nuvsuite::AdminTable const& table) {
    std::map<std::string, nuvsuite::AdminValue> lists;
    for (nuvsuite::AdminColumn const& c : table.columns)
        if (c.value == nuvsuite::AdminValue::kJsonArray || c.value == nuvsuite::AdminValue::kLines ||
            c.value == nuvsuite::AdminValue::kTimeMs)
            lists[c.name] = c.value;
    return lists;
}

namespace {

// A list cell as a JSON array of strings; a cell that holds no list stays as it is.
Json ListJson(nuvsuite::CatValue const& v, nuvsuite::AdminValue shape) {
    // NULL and numbers are not lists and go out as plain values.
    if (!std::holds_alternative<std::string>(v)) return JsonValue(v);
    std::string const& text = std::get<std::string>(v);
    Json items = Json::array();
    if (shape == nuvsuite::AdminValue::kJsonArray) {
        // Parsed without exceptions; text that is not a JSON array of strings, such as [1] or
        // broken JSON, is returned as the original string rather than failing the listing.
        Json parsed = Json::parse(text, nullptr, false);
        if (!parsed.is_array()) return JsonValue(v);
        for (Json const& item : parsed) {
            if (!item.is_string()) return JsonValue(v);
            items.push_back(item);
        }
        return items;
    }
    // Lines shape: the text is split on line breaks and empty lines are dropped, so a\n\nb\n gives
    // ["a", "b"].
    for (size_t start = 0; start < text.size();) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        if (end > start) items.push_back(JsonText(text.substr(start, end - start)));
        start = end + 1;
    }
    return items;
}

}  // namespace

Json TableJson(Table const& table) {
    Json rows = Json::array();
    for (auto const& row : table.rows) {
        Json object = Json::object();
        // Stops at the shorter of the column names and the row, so surplus cells or surplus names
        // are left out of the object.
        for (size_t c = 0; c < table.columns.size() && c < row.size(); ++c) {
            auto list = table.lists.find(table.columns[c]);
            // Millisecond time columns stay numbers in JSON; only their text form gets a readable
            // time.
            bool const listed = list != table.lists.end() && list->second != nuvsuite::AdminValue::kTimeMs;
            object[table.columns[c]] = listed ? ListJson(row[c], list->second) : JsonValue(row[c]);
        }
        rows.push_back(std::move(object));
    }
    return rows;
}

// Writes compactly, with ", " between members, ": " after keys and "," between array items; keys
// go through dump so they are quoted and escaped like strings.
std::string JsonWrite(Json const& value) {
    if (value.is_object()) {
        std::string out = "{";
        for (auto it = value.begin(); it != value.end(); ++it)
            out += (it == value.begin() ? "" : ", ") + Json(it.key()).dump() + ": " + JsonWrite(it.value());
        return out + "}";
    }
    if (value.is_array()) {
        std::string out = "[";
        for (size_t i = 0; i < value.size(); ++i) out += (i ? "," : "") + JsonWrite(value[i]);
        return out + "]";
    }
    return value.dump();
}

std::string JsonLines(Json const& value) {
    // A non-array or an empty array stays on one line; a non-empty array puts each item on its own
    // line, so two rows print as "[", " row1,", " row2", "]".
    if (!value.is_array() || value.empty()) return JsonWrite(value) + "\n";
    std::string out = "[";
    for (size_t i = 0; i < value.size(); ++i) out += (i ? ",\n " : "\n ") + JsonWrite(value[i]);
    return out + "\n]\n";
}

// Columns named here hold seconds and get a readable local time in the text table.
bool IsTimeColumn(std::string const& name) {
    static std::set<std::string> const times = {"time",  "started",  "ended",     "created",    "closed_time",
                                                "mtime", "from_time", "to_time", "job_started"};
    return times.count(name) != 0;
}

std::string ReadableTime(int64_t seconds) {
    // 0 stands for no time and shows as "-"; a value that localtime_r or strftime cannot handle
    // shows as "?".
    if (seconds == 0) return "-";
    time_t const t = static_cast<time_t>(seconds);
    struct tm local {};
    char text[64];
    if (localtime_r(&t, &local) == nullptr || strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S %z", &local) == 0)
        return "?";
    return text;
}

std::string ReadableTimeMs(int64_t milliseconds) {
    if (milliseconds == 0) return "-";
    // For example, -1500 ms gives seconds -1 and rest -500 by truncation, which the step below
    // corrects to -2 s and 500 ms.
    int64_t seconds = milliseconds / 1000;
    int64_t rest = milliseconds % 1000;
    if (rest < 0) {  // before the epoch: the second below, and the milliseconds after it
        rest += 1000;
        --seconds;
    }
    time_t const t = static_cast<time_t>(seconds);
    struct tm local {};
    char day[32], zone[16];
    // The zone is formatted on its own so the milliseconds can sit between the seconds and the
    // zone.
    if (localtime_r(&t, &local) == nullptr || strftime(day, sizeof day, "%Y-%m-%d %H:%M:%S", &local) == 0 ||
        strftime(zone, sizeof zone, "%z", &local) == 0)
        return "?";
    char text[64];
    std::snprintf(text, sizeof text, "%s.%03d %s", day, static_cast<int>(rest), zone);
    return text;
}

namespace {

// Escapes tab, line feed, carriage return and backslash, so a cell stays within one tab-separated
// field and a backslash in the data cannot be read as an escape.
std::string TextCell(nuvsuite::CatValue const& v) {
    if (std::holds_alternative<std::nullptr_t>(v)) return "NULL";
    std::string out;
    for (char ch : nuvsuite::AsText(v)) {
        if (ch == '\t') out += "\\t";
        else if (ch == '\n') out += "\\n";
        else if (ch == '\r') out += "\\r";
        else if (ch == '\\') out += "\\\\";
        else out += ch;
    }
    return out;
}

}  // namespace

std::string TableText(Table const& table) {
    std::vector<bool> timed, millis;
    std::string out;
    // The header gets an extra "<name>_local" column after each time column (named in IsTimeColumn
    // or of millisecond shape), and each row fills that column in the same place.
    for (size_t c = 0; c < table.columns.size(); ++c) {
        auto const shape = table.lists.find(table.columns[c]);
        millis.push_back(shape != table.lists.end() && shape->second == nuvsuite::AdminValue::kTimeMs);
        timed.push_back(millis.back() || IsTimeColumn(table.columns[c]));
        out += (c ? "\t" : "") + table.columns[c];
        if (timed.back()) out += "\t" + table.columns[c] + "_local";
    }
    out += "\n";
    for (auto const& row : table.rows) {
        // Cells are walked by the row's own size; cells past the known columns get no local-time
        // column.
        for (size_t c = 0; c < row.size(); ++c) {
            out += (c ? "\t" : "") + TextCell(row[c]);
            if (c < timed.size() && timed[c]) {
                auto const* t = std::get_if<int64_t>(&row[c]);
                // A time cell that is not an integer, NULL included, shows "-" in its local
                // column.
                out += "\t" + (t == nullptr ? std::string("-") : millis[c] ? ReadableTimeMs(*t) : ReadableTime(*t));
            }
        }
        out += "\n";
    }
    return out;
}

// Doubles each double quote inside the name, so a"b becomes "a""b".
std::string QuoteIdentifier(std::string const& name) {
    std::string out = "\"";
    for (char ch : name) out += ch == '"' ? std::string("\"\"") : std::string(1, ch);
    return out + "\"";
}

// Columns come back in declaration order; the fourth flag is true when a column is NOT NULL and
// has no default, so a value must be given for it.
CFzError TableColumnInfo(std::string const& table, std::vector<ColumnInfo>* columns) {
    columns->clear();
    std::vector<nuvsuite::CatRow> rows;
    // The table name travels as a bound parameter of the table-valued pragma.
    CFzError e = nuvsuite::Catalogue::Instance().Query(
        "SELECT name, upper(type), pk, \"notnull\" AND dflt_value IS NULL FROM pragma_table_info(?) ORDER BY cid",
        {table}, &rows);
    if (e.IsError()) return e;
    for (auto const& r : rows)
        columns->push_back({nuvsuite::AsText(r[0]), nuvsuite::AsText(r[1]), static_cast<int>(nuvsuite::AsInt(r[2])),
                            nuvsuite::AsInt(r[3]) != 0});
    if (columns->empty())
        return FXErrorUtil::ErrorJZResult(FZ_LOC, -1, "table %s does not exist in the catalogue", table.c_str());
    return CFzError::Success();
}

CFzError TableColumns(std::string const& table, std::vector<std::string>* columns) {
    std::vector<ColumnInfo> info;
    CFzError e = TableColumnInfo(table, &info);
    // Cleared after the call, so on failure the names list is empty and the error is passed on.
    columns->clear();
    for (auto const& c : info) columns->push_back(c.name);
    return e;
}

// kind must be an admin kind; its table and the column are quoted as identifiers, the value is
// bound, and LIMIT 1 stops at the first match.
CFzError RowExists(std::string const& kind, std::string const& column, nuvsuite::CatValue const& value, bool* exists) {
    nuvsuite::AdminTable const* table = nuvsuite::FindAdminTable(kind);
    if (table == nullptr) return FXErrorUtil::ErrorJZResult(FZ_LOC, -1, "no admin kind %s", kind.c_str());
    std::vector<nuvsuite::CatRow> rows;
    CFzError e = nuvsuite::Catalogue::Instance().Query(
        "SELECT 1 FROM " + QuoteIdentifier(table->table) + " WHERE " + QuoteIdentifier(column) + " = ? LIMIT 1",
        {value}, &rows);
    *exists = !rows.empty();
    // exists is set even when the query failed, so the caller must check the error before trusting
    // it.
    return e;
}

CFzError ReadTable(std::string const& sql, std::vector<nuvsuite::CatValue> const& params, Table* table) {
    // Only the rows are replaced; the table's column names and list shapes are left as they were.
    table->rows.clear();
    return nuvsuite::Catalogue::Instance().Query(sql, params, &table->rows);
}

// Returns empty for an error that is not a constraint failure, so the caller can tell a refused
// row from other failures.
std::string ConstraintRefusal(CFzError const& e, std::string const& kind) {
    // The catalogue's result codes are SQLite's extended ones.
    switch (e.GetErrorCode()) {
    case 1555:  // primary key
    case 2067:  // unique
        return "a " + kind + " with the same key or unique value exists already";
    case 1299:  // not null
        return "a column that every " + kind + " needs is not given";
    case 275:  // check
        return "a value is not one a " + kind + " may hold";
    case 787:  // foreign key
        return "a row it names does not exist";
    default:
        // The low byte of an extended code is its primary code, and 19 is SQLite's constraint
        // failure; other constraint kinds get this general refusal.
        return (e.GetErrorCode() & 0xFF) == 19 ? "the catalogue refused the row" : std::string();
    }
}

}  // namespace jzsuite
