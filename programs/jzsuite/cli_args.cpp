/*
 * Each reader runs nuvsuite::ParseAdminValue on the text by the given rule. They differ only in
 * what they hand back: Rule a CLI11 refusal text (empty when accepted), Number the parsed value,
 * ReadValue true or an error prefixed with its subject.
 */
#include "cli_args.h"

namespace jzsuite {

CLI::Validator Rule(nuvsuite::AdminValue rule) {
    return CLI::Validator(
        [rule](std::string& text) {
            nuvsuite::CatValue value;
            std::string why;
            return nuvsuite::ParseAdminValue(rule, text, &value, &why) ? std::string() : why;
        },
        "");
}

int64_t Number(std::string const& text, nuvsuite::AdminValue rule) {
    nuvsuite::CatValue value;
    std::string why;
    // A refused text yields 0, so this is meant only for texts Rule(rule) has already passed.
    return nuvsuite::ParseAdminValue(rule, text, &value, &why) ? nuvsuite::AsInt(value) : 0;
}

bool ReadValue(std::string const& what, std::string const& text, nuvsuite::AdminValue rule,
               nuvsuite::CatValue* value, std::string* error) {
    std::string why;
    if (nuvsuite::ParseAdminValue(rule, text, value, &why)) return true;
    *error = what + ": " + why;
    return false;
}

}  // namespace jzsuite
