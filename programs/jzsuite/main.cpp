// jzsuite: the admin command of the local suite.
#include "commands.h"

#include "nuvdbsnap/platform/base/log.h"
#include "nuvdbsnap/platform/base/tree_claim.h"
#include "nuvdbsnap/platform/freeze/freeze_guard.h"
#include "nuvdbsnap/platform/indexing/index_store.h"
#include "nuvdbsnap/platform/jobmgr/jobstore.h"
#include "nuvdbsnap/platform/snapmgr/failed_create.h"
#include "nuvdbsnap/platform/snapmgr/loop_volumes.h"
#include "nuvdbsnap/platform/suite/suite.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace jzsuite {

std::vector<Command> const& Commands() {
    static std::vector<Command> const commands = {
        {"init", "Make a state root (JZ_SUITE_ROOT, or --root) and fill its base home", AddInit},
        {"set", "Set a value of the settings registry", AddSet},
        {"declare", "Declare a row (client, application, volume, ...)", AddDeclare},
        {"remove", "Remove a declared row, named by its whole key", AddRemove},
        {"list", "List the rows of a kind", AddList},
        {"job", "Make, show or stop a job", AddJob},
        {"fault", "Add, remove or clear faults of service calls", AddFault, false},
        {"journal", "List the journal of service calls", AddJournal, false},
        {"index", "The runs of the local index and what they hold", AddIndex},
        {"volume", "Make or remove a loop-backed volume", AddVolume},
        {"snapshot", "Unmount or delete one snapshot", AddSnapshot},
        {"readiness", "Ask a database agent of the base home whether it is ready", AddReadiness},
        {"subclient", "List the files of an application's subclient directory", AddSubclient},
    };
    return commands;
}

void OnRun(CLI::App* command, Action* chosen, Action action) {
    command->callback([chosen, action]() { *chosen = action; });
}

int PrintStoredId(std::string const& kind, int64_t id, std::string const& text) {
    bool const written = std::fputs((text + "\n").c_str(), stdout) >= 0 && std::fflush(stdout) == 0;
    if (!written) {
        int const err = errno;
        std::fprintf(stderr, "jzsuite: %s %lld is stored, but its id could not be written: %s\n", kind.c_str(),
                     static_cast<long long>(id), std::strerror(err));
    }
    return 0;
}

int Fail(int code, std::string const& text) {
    std::fprintf(stderr, "jzsuite: %s\n", text.c_str());
    return code;
}

std::string CommandPath(CLI::App const* command) {
    std::string path;
    for (CLI::App const* c = command; c != nullptr && c->get_parent() != nullptr; c = c->get_parent())
        path = c->get_name() + (path.empty() ? "" : " " + path);
    return path;
}

int UsageError(CLI::App const* command, std::string const& text) {
    std::string const path = CommandPath(command);
    std::fprintf(stderr, "jzsuite: %s\nRun 'jzsuite %s%s--help' for the usage.\n", text.c_str(), path.c_str(),
                 path.empty() ? "" : " ");
    return 2;
}

namespace {

void ThawDeadFreezes() {
    struct stat st {};
    if (stat(nuvsuite::CataloguePath().c_str(), &st) != 0) return;  // no suite here yet
    for (std::string const& line : nuvfreeze::ThawDeadFreezes()) std::fprintf(stderr, "jzsuite: %s\n", line.c_str());
}

// What a killed run left is taken down.
void SweepLeftovers() {
    struct stat st {};
    if (stat(nuvsuite::CataloguePath().c_str(), &st) != 0) return;
    EvEvent event;
    nuvsnapmgr::SweepLeftovers(&event);
    CFzError e = nuvindexing::SweepAbandonedRuns();
    if (e.IsError()) std::fprintf(stderr, "jzsuite: index runs of killed feeds not swept: %s\n", e.AsString().c_str());
    e = nuvbase::SweepAbandonedClaims();
    if (e.IsError())
        std::fprintf(stderr, "jzsuite: temporary files of killed restores not swept: %s\n", e.AsString().c_str());
    e = nuvjobmgr::SweepAbandonedJobs();
    if (e.IsError()) std::fprintf(stderr, "jzsuite: jobs of killed agents not ended: %s\n", e.AsString().c_str());
    // What a job that did not complete made is no good backup: its snapshots
    // are marked as a failed create's (the jobs just ended above included).
    e = nuvsnapmgr::MarkSnapshotsOfUnfinishedJobs(&nuvjobmgr::JobsEndedUnfinished);
    if (e.IsError())
        std::fprintf(stderr, "jzsuite: snapshots of failed jobs not marked: %s\n", e.AsString().c_str());
    // So is a snapshot whose copy is not there (a create cut short by a power loss).
    e = nuvsnapmgr::MarkSnapshotsWithoutTheirCopy();
    if (e.IsError())
        std::fprintf(stderr, "jzsuite: snapshots without their copy not marked: %s\n", e.AsString().c_str());
}

// A command that only groups others ("job", "fault") must be followed by the
// name of one of them: said here in words of its own rather than CLI11's.
// Empty when the words are right so far.
std::string UnknownAction(CLI::App const& app, int argc, char** argv, CLI::App const** where) {
    CLI::App const* current = &app;
    for (int i = 1; i <= argc; ++i) {
        auto subs = const_cast<CLI::App*>(current)->get_subcommands({});
        if (subs.empty()) return std::string();  // a leaf: CLI11 reads the rest
        *where = current;
        std::string const path = CommandPath(current);
        std::string names;
        for (CLI::App const* s : subs) names += (names.empty() ? "" : ", ") + s->get_name();
        if (i == argc) return path.empty() ? "a command expected: " + names : names + " expected";
        std::string const word = argv[i];
        if (word == "-h" || word == "--help" || word == "--version") return std::string();
        CLI::App const* next = nullptr;
        for (CLI::App const* s : subs)
            if (s->get_name() == word) next = s;
        if (next == nullptr)
            return path.empty() ? "unknown command '" + word + "'"
                                : "unknown action '" + word + "' of " + path + " (" + names + ")";
        current = next;
    }
    return std::string();
}

// The end of every run: what was written to stdout must have reached it (a
// full disk, a closed pipe fail the command, as they do coreutils').
int Finish(int code) {
    bool const failed = std::fflush(stdout) != 0 || std::ferror(stdout) != 0;
    int const err = errno;
    if (std::fclose(stdout) != 0 || failed) {
        std::fprintf(stderr, "jzsuite: write error: %s\n", std::strerror(failed ? err : errno));
        return code == 0 ? 1 : code;
    }
    return code;
}

int Main(int argc, char** argv) {
    CLI::App app{"jzsuite: the admin command of the local suite. Its state root is $JZ_SUITE_ROOT.", "jzsuite"};
    app.set_version_flag("--version", std::string("jzsuite ") + NUV_VERSION);
    app.require_subcommand(1);
    Action chosen;
    bool sweeps = true;
    bool makesRoot = false;   // only init makes a state root; every other command works in one
    for (Command const& c : Commands()) {
        CLI::App* command = app.add_subcommand(c.name, c.help);
        c.add(command, &chosen);
        if (!c.sweeps) command->parse_complete_callback([&sweeps]() { sweeps = false; });
        if (std::string(c.name) == "init") command->parse_complete_callback([&makesRoot]() { makesRoot = true; });
    }
    if (argc == 2 && std::strcmp(argv[1], "help") == 0) {
        std::fputs(app.help().c_str(), stdout);
        return 0;
    }
    CLI::App const* where = &app;
    std::string const unknown = UnknownAction(app, argc, argv, &where);
    if (!unknown.empty()) return UsageError(where, unknown);
    try {
        app.parse(argc, argv);
    } catch (CLI::ParseError const& e) {
        if (e.get_exit_code() == 0) return app.exit(e);  // --help, --version: on stdout
        CLI::App const* deepest = &app;
        for (auto subs = app.get_subcommands(); !subs.empty(); subs = subs.front()->get_subcommands()) deepest = subs.front();
        return UsageError(deepest, e.what());
    }
    if (!chosen) return UsageError(&app, "no command given");
    std::string const refusal = makesRoot ? std::string() : nuvsuite::StateRootRefusal();
    if (!refusal.empty()) return Fail(1, refusal);
    ThawDeadFreezes();
    // The fault and journal commands leave the state as it is.
    if (sweeps) SweepLeftovers();
    return chosen();
}

}  // namespace
}  // namespace jzsuite

int main(int argc, char** argv) { return jzsuite::Finish(jzsuite::Main(argc, argv)); }
