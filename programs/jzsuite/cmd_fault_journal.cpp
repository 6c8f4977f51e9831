// jzsuite fault add | clear, and jzsuite journal.
#include "cli_args.h"
#include "commands.h"
#include "table_output.h"

#include "nuvdbsnap/platform/suite/catalogue.h"
#include "nuvdbsnap/platform/suite/suite.h"

#include <cstdio>
#include <memory>

namespace jzsuite {
namespace {

// Counts the fault rows only to learn whether the catalogue answers and holds the table. The rows
// are dropped, and an error here stops a command before it changes any fault.
CFzError CatalogueReady() {
    std::vector<nuvsuite::CatRow> rows;
    return nuvsuite::Catalogue::Instance().Query("SELECT count(*) FROM faults", {}, &rows);
}

// The texts as given on the command line, turned into numbers only after their CLI11 checks. count
// starts at "-1", every call; id is used by remove only.
struct FaultGiven {
    std::string service, call, code, text, count = "-1", match, id;
};

int FaultAdd(CLI::App const* command, FaultGiven const& w) {
    int64_t const count = Number(w.count, nuvsuite::AdminValue::kSigned);
    // Only -1 or a positive count passes: 0 and -5 are refused, 3 is taken.
    if (count < -1 || count == 0) return UsageError(command, "--count needs a positive number (or -1: always)");
    CFzError e = CatalogueReady();
    if (e.IsError()) return Fail(1, e.AsString());
    // The code may be decimal or 0x hex by the kCode rule, and is narrowed to int here.
    nuvsuite::AddFault(w.service, w.call, static_cast<int>(Number(w.code, nuvsuite::AdminValue::kCode)), w.text,
                       static_cast<int>(count), w.match);
    return 0;
}

int FaultRemove(int64_t id) {
    CFzError e = CatalogueReady();
    if (e.IsError()) return Fail(1, e.AsString());
    // A false result from RemoveFault is reported as no such fault id, with exit status 1.
    if (!nuvsuite::RemoveFault(id)) return Fail(1, "no fault " + std::to_string(id));
    return 0;
}

int FaultClear() {
    CFzError e = CatalogueReady();
    if (e.IsError()) return Fail(1, e.AsString());
    nuvsuite::ClearFaults();
    return 0;
}

int Journal(std::string const& service, bool json) {
    std::vector<nuvsuite::CatRow> probe;
    // The same kind of probe as CatalogueReady, on the journal table, before any entry is read.
    CFzError e = nuvsuite::Catalogue::Instance().Query("SELECT count(*) FROM journal", {}, &probe);
    if (e.IsError()) return Fail(1, e.AsString());
    auto entries = nuvsuite::ReadJournal(service);
    std::string out;
    if (json) {
        Json rows = Json::array();
        for (auto const& j : entries)
            rows.push_back({{"id", j.id}, {"time", j.time}, {"pid", j.pid}, {"service", JsonText(j.service)},
                            {"call", JsonText(j.call)}, {"args", JsonText(j.args)}});
        out = JsonLines(rows);
    } else {
        // id, time, readable time, pid, service, call, arguments: one call a line.
        for (auto const& j : entries) {
            std::string argsText;
            // A newline in the arguments becomes the two characters backslash and n, so each
            // journal call stays on one output line; every other character is kept.
            for (char ch : j.args) argsText += ch == '\n' ? std::string("\\n") : std::string(1, ch);
            // Tab-separated, and the time appears twice: raw milliseconds, then its readable form.
            out += std::to_string(j.id) + "\t" + std::to_string(j.time) + "\t" + ReadableTimeMs(j.time) + "\t" +
                   std::to_string(j.pid) + "\t" + j.service + "\t" + j.call + "\t" + argsText + "\n";
        }
    }
    std::fputs(out.c_str(), stdout);
    return 0;
}

}  // namespace

void AddFault(CLI::App* command, Action* chosen) {
    // Shared so that the run lambdas given to OnRun keep the values alive after AddFault returns;
    // CLI11 writes into them while parsing.
    auto w = std::make_shared<FaultGiven>();
    CLI::App* add = command->add_subcommand("add", "Fail calls of a service with a code and a text");
    // The texts are stored as `declare fault` stores them: each by the text rule of the admin tables.
    add->add_option("SERVICE", w->service, "Service (archive, snapmgr, process, ...)")->required()->check(
        Rule(nuvsuite::AdminValue::kText));
    add->add_option("CALL", w->call, "Call of the service")->required()->check(Rule(nuvsuite::AdminValue::kText));
    add->add_option("--code", w->code, "Result code: decimal or 0x hex")->type_name("C")->required()->check(
        Rule(nuvsuite::AdminValue::kCode));
    add->add_option("--text", w->text, "Error text")->type_name("T")->required()->check(
        Rule(nuvsuite::AdminValue::kText));
    add->add_option("--count", w->count, "How many calls fail (-1: every one)")
        ->type_name("N")
        ->capture_default_str()
        ->check(Rule(nuvsuite::AdminValue::kSigned));
    add->add_option("--match", w->match, "Only calls whose arguments hold this text")->type_name("S")->check(
        Rule(nuvsuite::AdminValue::kText));
    OnRun(add, chosen, [add, w]() { return FaultAdd(add, *w); });
    CLI::App* remove = command->add_subcommand("remove", "Remove one fault");
    // Remove reads its id into the same FaultGiven that add uses; only the chosen subcommand's
    // fields matter.
    remove->add_option("ID", w->id, "Fault id (jzsuite list fault)")->required()->check(Rule(nuvsuite::AdminValue::kId));
    OnRun(remove, chosen, [w]() { return FaultRemove(Number(w->id, nuvsuite::AdminValue::kId)); });
    CLI::App* clear = command->add_subcommand("clear", "Remove every fault");
    OnRun(clear, chosen, []() { return FaultClear(); });
    // Exactly one of add, remove or clear must be named.
    command->require_subcommand(1);
}

void AddJournal(CLI::App* command, Action* chosen) {
    struct Given {
        std::string service;
        bool json = false;
    };
    auto w = std::make_shared<Given>();
    command->add_option("--service", w->service, "Only the calls of this service")->type_name("S");
    command->add_flag("--json", w->json, "JSON");
    command->footer("One call a line: id, time (milliseconds since the epoch), the time readable, pid, service, "
                    "call, arguments. --json keeps the time in milliseconds.");
    // An empty --service is passed through as given to ReadJournal.
    OnRun(command, chosen, [w]() { return Journal(w->service, w->json); });
}

}  // namespace jzsuite
