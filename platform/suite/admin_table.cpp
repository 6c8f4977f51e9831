// Registry of the tables the admin command can list and fill, and the rules
// by which it reads the values an operator types.
#include "nuvdbsnap/platform/suite/admin.h"

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <mutex>

namespace nuvsuite {
namespace {

// Shared by every AdminTable constructor and by FindAdminTable, which add and search under
// `mutex`; AdminTables hands out `tables` without taking it.
struct AdminRegistry {
    std::mutex mutex;
    std::vector<AdminTable const*> tables;
};

// Made on first use and never deleted, so a table registered during static initialisation of any
// unit finds the registry already built, and it is still there during static destruction.
AdminRegistry& TheAdminRegistry() {
    static AdminRegistry* s_registry = new AdminRegistry();  // lives past static destruction
    return *s_registry;
}

bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsHexDigit(char c) { return IsDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// A whole number: an optional '-' (when `negative`), then decimal digits, or
// "0x" and hex digits (when `hex`). Nothing else, not even a blank.
bool ReadNumber(std::string const& text, bool negative, bool hex, int64_t* value, std::string* why) {
    // Built once up front because every failure message below quotes the text in its escaped,
    // shortened form.
    std::string const shown = "'" + ShownText(text) + "'";
    if (text.empty()) {
        *why = "a number is needed, not an empty value";
        return false;
    }
    // A sign is recognised only as the first byte, and only '-': "+5" or " 5" fail the digit check
    // below.
    bool const minus = text[0] == '-';
    if (minus && !negative) {
        *why = shown + " is negative";
        return false;
    }
    std::string digits = text.substr(minus ? 1 : 0);
    int base = 10;
    // The prefix needs at least one digit after it: "0x" alone stays as the digits "0x", which
    // fail the decimal check.
    if (hex && digits.size() > 2 && digits[0] == '0' && (digits[1] == 'x' || digits[1] == 'X')) {
        digits = digits.substr(2);
        base = 16;
    }
    // An empty digit run fails here, so a lone "-" is rejected.
    bool ok = !digits.empty();
    for (char c : digits) ok = ok && (base == 16 ? IsHexDigit(c) : IsDigit(c));
    if (!ok) {
        *why = shown + " is no whole " + (hex ? "decimal or 0x hex " : "decimal ") + "number";
        return false;
    }
    errno = 0;
    char* end = nullptr;
    // Only checked digits reach strtoull, so `end` needs no test. The negative bound is one
    // larger, so "-9223372036854775808" is accepted as INT64_MIN.
    unsigned long long magnitude = std::strtoull(digits.c_str(), &end, base);
    if (errno == ERANGE || magnitude > (minus ? 9223372036854775808ULL : 9223372036854775807ULL)) {
        *why = shown + " is out of range";
        return false;
    }
    *value = minus ? static_cast<int64_t>(0 - magnitude) : static_cast<int64_t>(magnitude);
    return true;
}

// Both bounds are inclusive.
bool InRange(int64_t v, int64_t low, int64_t high, std::string const& text, std::string* why) {
    if (v >= low && v <= high) return true;
    *why = "'" + ShownText(text) + "' is out of range (" + std::to_string(low) + " .. " + std::to_string(high) + ")";
    return false;
}

// The length of the UTF-8 character at text[i], 0 when the bytes there are
// none (a stray byte, an overlong form, a surrogate, past U+10FFFF, cut short).
size_t Utf8Length(std::string const& text, size_t i) {
    unsigned char const c = static_cast<unsigned char>(text[i]);
    // A continuation byte (0x80..0xBF) or a byte from 0xF8 up as a lead byte gives 0.
    size_t const len = c < 0x80 ? 1 : (c & 0xE0) == 0xC0 ? 2 : (c & 0xF0) == 0xE0 ? 3 : (c & 0xF8) == 0xF0 ? 4 : 0;
    if (len <= 1) return len;
    if (i + len > text.size()) return 0;
    // Keeps the payload bits of the lead byte: 0x1F for 2 bytes, 0x0F for 3, 0x07 for 4.
    unsigned cp = c & (0x7Fu >> len);
    for (size_t k = 1; k < len; ++k) {
        unsigned char const next = static_cast<unsigned char>(text[i + k]);
        if ((next & 0xC0) != 0x80) return 0;
        cp = (cp << 6) | (next & 0x3Fu);
    }
    // The smallest code point each length may carry rejects overlong forms: C0 80 decodes to 0,
    // below 0x80, so it gives 0.
    unsigned const least[] = {0, 0, 0x80, 0x800, 0x10000};
    return cp >= least[len] && cp <= 0x10FFFF && (cp < 0xD800 || cp > 0xDFFF) ? len : 0;
}

// Why `text` is no text an operator may store ("" when it is): UTF-8 (when
// `utf8`), no control character (C0, DEL, C1), at most `most` bytes.
std::string TextFault(std::string const& text, bool utf8, size_t most) {
    // The limit counts bytes, not characters, and is checked before any scan.
    if (text.size() > most)
        return "'" + ShownText(text) + "' has " + std::to_string(text.size()) + " bytes (at most " +
               std::to_string(most) + ")";
    for (size_t i = 0; i < text.size();) {
        unsigned char const c = static_cast<unsigned char>(text[i]);
        // When `utf8` is false an undecodable byte gets length 0 and is stepped over one byte at a
        // time at the end of the loop.
        size_t const len = Utf8Length(text, i);
        char hex[8];
        if (len == 0 && utf8) {
            std::snprintf(hex, sizeof hex, "0x%02X", c);
            return "'" + ShownText(text) + "' is not UTF-8 (byte " + hex + " at " + std::to_string(i) + ")";
        }
        // Decodes a two-byte character so that the C1 controls U+0080..U+009F (C2 80..C2 9F) are
        // caught. The second byte exists because Utf8Length checked the bounds.
        unsigned const c1 = len == 2 ? ((c & 0x1Fu) << 6) | (static_cast<unsigned char>(text[i + 1]) & 0x3Fu) : 0;
        if (c < 0x20 || c == 0x7F || (c1 >= 0x80 && c1 <= 0x9F)) {
            std::snprintf(hex, sizeof hex, "0x%02X", len == 2 ? c1 : c);
            return "'" + ShownText(text) + "' holds the control character " + hex + " at byte " + std::to_string(i);
        }
        i += len == 0 ? 1 : len;
    }
    return std::string();
}

// Paths are checked without UTF-8 but still without control characters, and at most kMostTextBytes
// long.
bool ReadPath(std::string const& text, std::string* why) {
    *why = TextFault(text, false, kMostTextBytes);
    if (!why->empty()) return false;
    if (text.empty() || text[0] != '/') {
        *why = "'" + text + "' is no absolute path";
        return false;
    }
    if (text == "/") return true;
    // Appending '/' also catches a final "." or "..": "/a/.." becomes "/a/../", which holds
    // "/../".
    bool const clean = text.back() != '/' && text.find("//") == std::string::npos &&
                       (text + "/").find("/./") == std::string::npos && (text + "/").find("/../") == std::string::npos;
    if (!clean) {
        *why = "'" + text + "' is no normalised path (no trailing '/', \"//\", \".\" or \"..\")";
        return false;
    }
    return true;
}

}  // namespace

// The registry keeps only the pointer to this table; nothing here removes it again.
AdminTable::AdminTable(char const* kind_, char const* table_, bool declarable_, char const* orderBy_,
                       std::vector<AdminColumn> columns_, AdminRowCheck check_)
    : kind(kind_), table(table_), declarable(declarable_), orderBy(orderBy_), columns(std::move(columns_)),
      check(check_) {
    AdminRegistry& r = TheAdminRegistry();
    std::lock_guard<std::mutex> lock(r.mutex);
    r.tables.push_back(this);
}

// Linear search by exact name; nullptr when no column matches.
AdminColumn const* AdminTable::Column(std::string const& column) const {
    for (AdminColumn const& c : columns)
        if (column == c.name) return &c;
    return nullptr;
}

std::vector<AdminTable const*> const& AdminTables() {
    // Registration happens during static initialisation (of this library or of
    // a library loaded later); callers read the list afterwards.
    return TheAdminRegistry().tables;
}

// Tables with a null kind are never found. With duplicate kinds, the one registered first wins.
AdminTable const* FindAdminTable(std::string const& kind) {
    AdminRegistry& r = TheAdminRegistry();
    std::lock_guard<std::mutex> lock(r.mutex);
    for (AdminTable const* t : r.tables) {
        if (t->kind && kind == t->kind) return t;
    }
    return nullptr;
}

// Text-like rules store the string and return at once. Numeric rules break out so that the single
// store of `n` at the end serves them all.
bool ParseAdminValue(AdminValue rule, std::string const& text, CatValue* value, std::string* why) {
    int64_t n = 0;
    switch (rule) {
    case AdminValue::kText:
    case AdminValue::kJsonArray:
    case AdminValue::kLines:
        *why = TextFault(text, true, kMostTextBytes);
        if (!why->empty()) return false;
        *value = text;
        return true;
    case AdminValue::kInteger:
    case AdminValue::kTimeMs:
        if (!ReadNumber(text, true, false, &n, why)) return false;
        break;
    case AdminValue::kId:
        // Ids start at 1, so "0" is rejected as out of range.
        if (!ReadNumber(text, false, false, &n, why) || !InRange(n, 1, 4294967295LL, text, why)) return false;
        break;
    case AdminValue::kUnsigned:
        if (!ReadNumber(text, false, false, &n, why) || !InRange(n, 0, 4294967295LL, text, why)) return false;
        break;
    case AdminValue::kNatural:
        if (!ReadNumber(text, false, false, &n, why) || !InRange(n, 0, INT32_MAX, text, why)) return false;
        break;
    case AdminValue::kSigned:
        if (!ReadNumber(text, true, false, &n, why) || !InRange(n, INT32_MIN, INT32_MAX, text, why)) return false;
        break;
    case AdminValue::kCode:
        // A code may be given signed or as an unsigned 32-bit value, in decimal or hex. The next
        // line folds both spellings to one int32: 0xFFFFFFFF (4294967295) and -1 both store -1.
        if (!ReadNumber(text, true, true, &n, why) || !InRange(n, INT32_MIN, 4294967295LL, text, why)) return false;
        n = static_cast<int32_t>(static_cast<uint32_t>(n));
        break;
    case AdminValue::kFlag: {
        // Matching is exact and case-sensitive: "TRUE" or "On" is rejected.
        static char const* const kOff[] = {"0", "false", "no", "off"};
        static char const* const kOn[] = {"1", "true", "yes", "on"};
        for (char const* w : kOff)
            if (text == w) return *value = int64_t(0), true;
        for (char const* w : kOn)
            if (text == w) return *value = int64_t(1), true;
        *why = "'" + ShownText(text) + "' is no flag (0/1, false/true, no/yes, off/on)";
        return false;
    }
    case AdminValue::kPath:
        if (!ReadPath(text, why)) return false;
        *value = text;
        return true;
    case AdminValue::kFsType: {
        bool ok = !text.empty() && text.size() <= 64;
        for (char c : text) ok = ok && (IsDigit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                                        c == '.' || c == '_' || c == '-');
        if (!ok) {
            *why = "'" + ShownText(text) + "' is no file-system type (up to 64 letters, digits, '.', '_', '-')";
            return false;
        }
        *value = text;
        return true;
    }
    }
    *value = n;
    return true;
}

// Escapes control bytes and undecodable bytes as \xHH, and doubles backslashes so an escape cannot
// be confused with typed text. Copying stops once the output reaches 60 bytes; a whole multi-byte
// character may push it slightly past that.
std::string ShownText(std::string const& text) {
    std::string out;
    size_t i = 0;
    for (; i < text.size() && out.size() < 60; ++i) {
        unsigned char const c = static_cast<unsigned char>(text[i]);
        if (c < 0x20 || c == 0x7F || (c >= 0x80 && Utf8Length(text, i) == 0)) {
            char hex[8];
            std::snprintf(hex, sizeof hex, "\\x%02X", c);
            out += hex;
        } else if (c == '\\') {
            out += "\\\\";
        } else {
            size_t const len = c < 0x80 ? 1 : Utf8Length(text, i);
            out.append(text, i, len);
            // Skips the rest of a multi-byte character; the loop's ++i adds the last step.
            i += len - 1;
        }
    }
    // Stopping before the end means the text was cut, and "..." says so.
    if (i < text.size()) out += "...";
    return out;
}

bool IsPlainName(std::string const& text, std::string* why) {
    // A leading '.' or '-' is refused, so "-x" or ".hidden" is no plain name.
    bool ok = !text.empty() && text.size() <= kMostNameBytes && text[0] != '.' && text[0] != '-';
    for (char c : text)
        ok = ok && (IsDigit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '.' || c == '_' ||
                    c == '-');
    if (!ok && why)
        *why = "'" + ShownText(text) + "' is no plain name (1 to " + std::to_string(kMostNameBytes) +
               " letters, digits, '_', '-', '.', not beginning with '.' or '-')";
    return ok;
}

bool ParseNumberArgument(std::string const& argument, std::string const& text, int64_t low, int64_t high,
                         int64_t* value, std::string* error) {
    std::string why;
    int64_t n = 0;
    // A minus sign is allowed only when `low` is negative. The reason is prefixed with the
    // argument, e.g. "count: '-3' is negative".
    if (!ReadNumber(text, low < 0, false, &n, &why) || !InRange(n, low, high, text, &why)) {
        *error = argument + ": " + why;
        return false;
    }
    *value = n;
    return true;
}

}  // namespace nuvsuite
