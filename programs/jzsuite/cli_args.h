// Typed values of the command line: one reader for every command, by the
// value rules of the admin tables (nuvsuite::ParseAdminValue).
#pragma once

#include "nuvdbsnap/platform/suite/admin.h"

#include <CLI/CLI.hpp>

#include <cstdint>
#include <string>

namespace jzsuite {

// A CLI11 check of an option's or positional's text by `rule`; a text the
// rule refuses is a usage error that says why ("--app: 'x' is no whole
// decimal number").
CLI::Validator Rule(nuvsuite::AdminValue rule);

// The number a text that passed Rule(rule) holds.
int64_t Number(std::string const& text, nuvsuite::AdminValue rule);

// `text` (given for `what`, e.g. a column name) read by `rule`. False with
// *error saying what is wrong.
bool ReadValue(std::string const& what, std::string const& text, nuvsuite::AdminValue rule,
               nuvsuite::CatValue* value, std::string* error);

}  // namespace jzsuite
