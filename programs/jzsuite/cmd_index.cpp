// jzsuite index: the runs of the local index and what they hold.
//   jzsuite index runs [--job N] [--json]
//   jzsuite index entries --run R [--json]
//   jzsuite index browse PATTERN --app A [--job J] [--json]
#include "cli_args.h"
#include "commands.h"
#include "table_output.h"

#include "nuvdbsnap/platform/indexing/index_store.h"

#include <cstdio>
#include <memory>

namespace jzsuite {
namespace {

using nuvsuite::CatRow;

// One "0xTYPE=value" line per metadata slot.
std::string MetadataLines(nuvindexing::IndexEntry const& e) {
    std::string text;
    for (auto const& m : e.metadata) {
        char type[16];
        // The slot type as eight uppercase hex digits: type 26 prints "0x0000001A". The 16-byte
        // buffer fits the 10 characters and the terminator.
        std::snprintf(type, sizeof(type), "0x%08X", m.first);
        text += std::string(type) + "=" + m.second + "\n";
    }
    return text;
}

Table EntryTable(std::vector<nuvindexing::IndexEntry> const& entries) {
    Table t;
    // The column order matches the CatRow fields pushed below.
    t.columns = {"run_id", "job_id", "path", "is_dir", "size", "sequence", "brannox_id", "group_id", "afile_id",
                 "guid", "parent_guid", "metadata"};
    // Marks metadata as a kLines value, a text of one slot per line, as MetadataLines builds it.
    t.lists["metadata"] = nuvsuite::AdminValue::kLines;
    for (auto const& e : entries)
        t.rows.push_back(CatRow{e.runId, e.jobId, e.path, int64_t(e.isDir ? 1 : 0), int64_t(e.size),
                                int64_t(e.sequence), int64_t(e.brannoxId), int64_t(e.archGroupId),
                                int64_t(e.archFileId), e.guid, e.parentGuid, MetadataLines(e)});
    return t;
}

int Print(Table const& table, bool json) {
    // The same table goes to JSON lines or plain text; the result is always 0.
    std::fputs((json ? JsonLines(TableJson(table)) : TableText(table)).c_str(), stdout);
    return 0;
}

int Entries(int64_t run, bool json) {
    std::vector<nuvindexing::IndexEntry> entries;
    CFzError e = nuvindexing::ListEntries(run, &entries);
    if (e.IsError()) return Fail(1, e.AsString());
    return Print(EntryTable(entries), json);
}

int Browse(std::string const& pattern, int64_t app, int64_t job, bool json) {
    std::vector<nuvindexing::IndexEntry> entries;
    // The application id is narrowed to 32 bits, and job is 0 when --job was not given.
    CFzError e = nuvindexing::BrowseIndex(static_cast<uint32_t>(app), job, pattern, &entries);
    if (e.IsError()) return Fail(1, e.AsString());
    return Print(EntryTable(entries), json);
}

}  // namespace

void AddIndex(CLI::App* command, Action* chosen) {
    struct Given {
        std::string job, run, app, pattern;
        bool json = false;
    };
    // One Given serves all three subcommands, and CLI11 runs only the one chosen, so sharing job
    // and json is harmless.
    auto w = std::make_shared<Given>();
    // An empty text, an option left out, gives 0; any other text has already passed its kId check.
    auto const id = [](std::string const& text) { return text.empty() ? 0 : Number(text, nuvsuite::AdminValue::kId); };
    // The runs are the rows of kind indexrun: one listing, as `jzsuite list indexrun` gives it.
    CLI::App* runs = command->add_subcommand("runs", "The index runs (as jzsuite list indexrun)");
    runs->add_option("--job", w->job, "Only the runs of this job")->type_name("N")->check(Rule(nuvsuite::AdminValue::kId));
    runs->add_flag("--json", w->json, "JSON");
    // Job 0 here means every run.
    OnRun(runs, chosen, [w, id]() { return ListRows("indexrun", id(w->job), w->json); });
    CLI::App* entries = command->add_subcommand("entries", "The entries of one index run");
    entries->add_option("--run", w->run, "Index run id")->type_name("R")->required()->check(
        Rule(nuvsuite::AdminValue::kId));
    entries->add_flag("--json", w->json, "JSON");
    OnRun(entries, chosen, [w, id]() { return Entries(id(w->run), w->json); });
    CLI::App* browse = command->add_subcommand("browse", "Browse the good runs of an application");
    // The pattern has no value rule; any text goes to BrowseIndex as given.
    browse->add_option("PATH-OR-PATTERN", w->pattern, "A path or a wildcard pattern")->required();
    browse->add_option("--app", w->app, "Application id")->type_name("A")->required()->check(
        Rule(nuvsuite::AdminValue::kId));
    browse->add_option("--job", w->job, "Only this job's runs")->type_name("J")->check(Rule(nuvsuite::AdminValue::kId));
    browse->add_flag("--json", w->json, "JSON");
    OnRun(browse, chosen, [w, id]() { return Browse(w->pattern, id(w->app), id(w->job), w->json); });
    // One of runs, entries or browse must be named.
    command->require_subcommand(1);
}

}  // namespace jzsuite
