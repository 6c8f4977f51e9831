// The jzsuite commands. The command line is read by CLI11 from the table of
// commands (Commands(), main.cpp): each entry adds its options and actions to
// its CLI11 command; the action the words choose runs once they are all read,
// prints its result on stdout and its complaints on stderr, and returns the
// exit code: 0 done, 1 failed (refused), 2 usage error.
#pragma once

#include <CLI/CLI.hpp>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace jzsuite {

using Words = std::vector<std::string>;

// What the words asked for: run once the command line is read.
using Action = std::function<int()>;

// The action that runs when `command`'s words are read (it is set from the
// command's CLI11 callback, so only the chosen command's action is kept).
void OnRun(CLI::App* command, Action* chosen, Action action);

struct Command {
    char const* name;
    char const* help;
    // Adds the command's options, positionals and sub-actions to `command`.
    void (*add)(CLI::App* command, Action* chosen);
    // What a killed run left (half-made volumes, snapshots of dead creates,
    // open index runs of dead feeds, temporary files of dead restores) is
    // taken down before the command runs.
    bool sweeps = true;
};

// Every command, in the order help lists them.
std::vector<Command> const& Commands();

void AddInit(CLI::App* command, Action* chosen);
void AddSet(CLI::App* command, Action* chosen);
void AddDeclare(CLI::App* command, Action* chosen);
void AddRemove(CLI::App* command, Action* chosen);
void AddList(CLI::App* command, Action* chosen);
void AddJob(CLI::App* command, Action* chosen);
void AddFault(CLI::App* command, Action* chosen);
void AddJournal(CLI::App* command, Action* chosen);
void AddIndex(CLI::App* command, Action* chosen);
void AddVolume(CLI::App* command, Action* chosen);
void AddSnapshot(CLI::App* command, Action* chosen);
void AddReadiness(CLI::App* command, Action* chosen);
void AddSubclient(CLI::App* command, Action* chosen);

// The rows of admin kind `kind` (known), of job `job` when not 0, as text or
// JSON (`jzsuite list`, and `jzsuite index runs`, which lists the index runs).
int ListRows(std::string const& kind, int64_t job, bool json);

// Prints "jzsuite: <text>" on stderr and returns code.
int Fail(int code, std::string const& text);
// Writes `text` and a line break to standard output for a row of `kind` just
// stored with `id`, and makes sure it got there: when it did not (a full disk,
// a closed pipe), the id is said on standard error, so that the row stored is
// not lost to its maker. 0 (the end of the run reports the write error).
int PrintStoredId(std::string const& kind, int64_t id, std::string const& text);
// A usage error found once the words were read: "jzsuite: <text>" and where
// to find the usage ("jzsuite <command path> --help") on stderr; returns 2.
int UsageError(CLI::App const* command, std::string const& text);
// The words that name `command` ("job new").
std::string CommandPath(CLI::App const* command);

}  // namespace jzsuite
