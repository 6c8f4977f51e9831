// The settings' value rules (contract in setting_rules.h).
#include "nuvdbsnap/platform/base/setting_rules.h"

#include "nuvdbsnap/platform/suite/admin.h"
#include "nuvdbsnap/platform/suite/catalogue.h"

#include <cctype>
#include <iterator>

namespace nuvbase {
namespace {

using nuvsuite::AdminValue;

// One line per setting whose value is narrower than its name says (a range,
// a flag) or whose name says nothing; add a setting's line here. The first
// line that matches wins.
SettingRule const kRules[] = {
    // The logger keeps its level as an int.
    {"EventManager", "nDebugLevel", AdminValue::kSigned},
    // The longest a file system stays frozen (the freeze service): whole
    // seconds, at most a day. The service reads the stored value by this line.
    {"FileSystemAgent", "nFreezeTimeLimit", AdminValue::kNatural, 1, 86400},
};

bool IsNumber(AdminValue value) {
    return value == AdminValue::kInteger || value == AdminValue::kId || value == AdminValue::kUnsigned ||
           value == AdminValue::kNatural || value == AdminValue::kSigned;
}

bool NumberKey(std::string const& key) {
    return key.size() >= 2 && key[0] == 'n' && std::isupper(static_cast<unsigned char>(key[1]));
}

}  // namespace

SettingRule SettingRuleOf(std::string const& section, std::string const& key) {
    for (SettingRule const& rule : kRules)
        if ((rule.section == nullptr || section == rule.section) && key == rule.key) return rule;
    return {nullptr, nullptr, NumberKey(key) ? AdminValue::kInteger : AdminValue::kText};
}

bool CheckSettingValue(std::string const& section, std::string const& key, std::string const& value,
                       std::string* why) {
    SettingRule const rule = SettingRuleOf(section, key);
    std::string reason;
    nuvsuite::CatValue read;
    bool ok = nuvsuite::ParseAdminValue(rule.value, value, &read, &reason);
    bool const ranged = rule.min != INT64_MIN || rule.max != INT64_MAX;
    if (ok && IsNumber(rule.value)) {
        int64_t const n = nuvsuite::AsInt(read);
        size_t const digits = value[0] == '-' ? 1 : 0;
        if (value.size() > digits + 1 && value[digits] == '0') {
            ok = false;
            reason = "'" + value + "' has a leading zero (the setting would be read as an octal number)";
        } else if (n < rule.min || n > rule.max) {
            ok = false;
            reason = "'" + value + "' is out of range";
        }
    }
    if (!ok && ranged && IsNumber(rule.value))
        reason += " (a whole number from " + std::to_string(rule.min) + " to " + std::to_string(rule.max) + ")";
    if (!ok && why) *why = nuvsuite::ShownText(section) + "/" + nuvsuite::ShownText(key) + ": " + reason;
    return ok;
}

bool NamedSetting(std::string const& section, std::string const& key) {
    return SettingRuleOf(section, key).key != nullptr;
}

}  // namespace nuvbase
