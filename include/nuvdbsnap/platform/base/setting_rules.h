// The rules by which a setting's value is checked: one table, in
// platform/base/setting_rules.cpp, that names a rule per section and key, and a
// naming rule for the keys it does not name. `jzsuite set` checks every value
// by them; JZRegistry::setValue refuses a value that breaks a line of the
// table; a service that reads a key of the table takes the stored value only
// when its line takes it (the freeze service's nFreezeTimeLimit).
//
//   - a key of the table: its rule (a value kind of the admin tables, and for
//     numbers the range the reader of the setting accepts; a value out of
//     that range is refused with the range in the reason);
//   - any other key whose name is 'n' followed by an upper-case letter
//     (nDebugLevel, nDoQuiesce): a whole decimal number;
//   - any other key: any text.
//
// Numbers are decimal without a leading zero: the settings reader takes a
// leading 0 for octal and 0x for hex, so "010" would be read as 8.
#pragma once

#include "nuvdbsnap/platform/suite/admin.h"

#include <cstdint>
#include <string>

namespace nuvbase {

struct SettingRule {
    char const* section;  // nullptr: the key in any section
    char const* key;
    nuvsuite::AdminValue value;
    // For numbers: the accepted range, inclusive (within the value kind's own).
    int64_t min = INT64_MIN;
    int64_t max = INT64_MAX;
};

// The rule of `section`/`key`: the table's, else the naming rule's (kInteger
// for an "n" key, kText for the others).
SettingRule SettingRuleOf(std::string const& section, std::string const& key);

// True when `value` is a value of `section`/`key`; false with *why (naming
// the key, the value and what it must be) otherwise.
[[nodiscard]] bool CheckSettingValue(std::string const& section, std::string const& key, std::string const& value,
                                     std::string* why);

// True when a line of the table names `section`/`key`.
bool NamedSetting(std::string const& section, std::string const& key);

}  // namespace nuvbase
