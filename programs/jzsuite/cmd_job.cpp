// jzsuite job new | show | quit.
#include "cli_args.h"
#include "commands.h"
#include "table_output.h"

#include "nuvdbsnap/platform/base/files.h"
#include "nuvdbsnap/platform/jobmgr/jobstore.h"
#include "nuvdbsnap/platform/suite/admin.h"
#include "nuvdbsnap/platform/suite/suite.h"

#include <algorithm>
#include <cstdio>
#include <memory>

namespace jzsuite {
namespace {

// Prints the code as eight zero-padded hex digits. The cast to unsigned shows a negative code in
// two's complement, e.g. -1 becomes 0xffffffff.
std::string Hex(int code) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "0x%08x", static_cast<unsigned>(code));
    return buf;
}

// Text fields go through JsonText; numbers and flags go in as they are. results_dir is not stored
// on the job: it is derived from the job id and the brannox id through JobResultsDirectory.
Json JobJson(nuvjobmgr::JobInfo const& j) {
    return Json{{"id", j.id},
                {"token", JsonText(j.token)},
                {"type", j.type},
                {"app_id", j.appId},
                {"brannox_id", j.brannoxId},
                {"status", JsonText(j.status)},
                {"status_code", j.statusCode},
                {"server", JsonText(j.server)},
                {"phase_params", JsonText(j.phaseParams)},
                {"metadata_collection", j.metadataCollection},
                {"quit_flag", j.quitFlag},
                {"registered_pid", j.registeredPid},
                {"started", j.started},
                {"ended", j.ended},
                {"successful_files", j.successfulFiles},
                {"uncomp_bytes", j.uncompressedBytes},
                {"comp_bytes", j.compressedBytes},
                {"results_dir", JsonText(JobResultsDirectory(static_cast<uint64_t>(j.id), j.brannoxId))}};
}

Json ArgsJson(std::vector<std::string> const& args) {
    Json out = Json::array();
    // Each argument goes through JsonText, the same as the job's own text fields.
    for (std::string const& a : args) out.push_back(JsonText(a));
    return out;
}

// The arguments as the text listing shows them: a JSON array on one line.
std::string ArgsText(std::vector<std::string> const& args) { return JsonWrite(ArgsJson(args)); }

// The other admin tables that keep rows per job (archive files, snapshots, mounts...).
struct JobTable {
    // The table's kind: the heading in the text listing and the key in the JSON "tables" object.
    std::string kind;
    // The table's columns, its list columns and only this job's rows.
    Table rows;
};

// Reads every registered admin table, sorted by kind, and skips three kinds of table: those
// JobShow already gets from the job manager, those whose columns cannot be read, and those without
// a job_id column. Each remaining table is read for this job in its own ORDER BY. A read error on
// a kept table aborts the whole result.
CFzError ReadJobTables(int64_t jobId, std::vector<JobTable>* out) {
    std::vector<nuvsuite::AdminTable const*> tables = nuvsuite::AdminTables();
    // Sorting by kind keeps the output order independent of the order AdminTables returns.
    std::sort(tables.begin(), tables.end(),
              [](auto const* a, auto const* b) { return std::string(a->kind) < b->kind; });
    for (nuvsuite::AdminTable const* t : tables) {
        std::string const name = t->table;
        // The job itself, its events and its pending causes come from GetJob, ListEvents and
        // ListPendingCauses, so these tables would only repeat them.
        if (name == "job_events" || name == "job_pending_causes" || name == "jobs") continue;
        JobTable jt;
        jt.kind = t->kind;
        jt.rows.lists = ListColumns(*t);
        if (TableColumns(name, &jt.rows.columns).IsError()) continue;  // table of a service not in use
        if (std::find(jt.rows.columns.begin(), jt.rows.columns.end(), "job_id") == jt.rows.columns.end()) continue;
        std::string sql = "SELECT ";
        for (size_t i = 0; i < jt.rows.columns.size(); ++i)
            sql += (i ? ", " : "") + QuoteIdentifier(jt.rows.columns[i]);
        sql += " FROM " + QuoteIdentifier(name) + " WHERE job_id = ?";
        // A null or empty orderBy both mean no ORDER BY clause.
        if (t->orderBy && *t->orderBy) sql += std::string(" ORDER BY ") + t->orderBy;
        CFzError e = ReadTable(sql, {jobId}, &jt.rows);
        if (e.IsError()) return e;
        out->push_back(std::move(jt));
    }
    return CFzError::Success();
}

std::string const kNoJob = "no job ";

// The application must already be a row of "application" (checked by RowExists), so no job is made
// for an unknown id. type is narrowed to int with static_cast.
int JobNew(int64_t app, int64_t type, bool json) {
    bool known = false;
    CFzError e = RowExists("application", "id", app, &known);
    if (e.IsError()) return Fail(1, e.AsString());
    if (!known) return Fail(1, "no application " + std::to_string(app) + ": declare it first");
    nuvjobmgr::JobInfo job;
    e = nuvjobmgr::NewJob(app, static_cast<int>(type), &job);
    if (e.IsError()) return Fail(1, e.AsString());
    // With --json, the whole new job is printed as JSON; otherwise only its id is.
    return PrintStoredId("job", job.id, json ? JsonWrite(JobJson(job)) : std::to_string(job.id));
}

int JobShow(int64_t id, bool json) {
    nuvjobmgr::JobInfo job;
    // An unknown id fails with "no job N" before anything else is read.
    if (!nuvjobmgr::GetJob(id, &job)) return Fail(1, kNoJob + std::to_string(id));
    auto events = nuvjobmgr::ListEvents(id);
    auto causes = nuvjobmgr::ListPendingCauses(id);
    std::vector<JobTable> tables;
    // All the other tables are read before any output is built, so a read failure prints nothing
    // partial.
    CFzError e = ReadJobTables(id, &tables);
    if (e.IsError()) return Fail(1, e.AsString());

    std::string out;
    if (json) {
        Json shown = {{"job", JobJson(job)}, {"events", Json::array()}, {"causes", Json::array()}};
        for (auto const& ev : events)
            shown["events"].push_back({{"id", ev.id}, {"time", ev.time}, {"code", ev.code}, {"severity", ev.severity},
                                       {"kind", JsonText(ev.kind)}, {"message_type", ev.messageType},
                                       {"args", ArgsJson(ev.args)}});
        for (auto const& pc : causes)
            shown["causes"].push_back({{"id", pc.id}, {"time", pc.time}, {"code", pc.code}, {"level", pc.level},
                                       {"message_type", pc.messageType}, {"args", ArgsJson(pc.args)}});
        // One line per part, one per table of rows.
        out = "{\"job\": " + JsonWrite(shown["job"]) + ",\n \"events\": " + JsonWrite(shown["events"]) +
              ",\n \"causes\": " + JsonWrite(shown["causes"]) + ",\n \"tables\": {";
        // The first table starts with a newline and two spaces, each later one with a comma first.
        // Each table's rows are keyed by its kind.
        for (size_t i = 0; i < tables.size(); ++i)
            out += std::string(i ? ",\n  " : "\n  ") + JsonWrite(Json(tables[i].kind)) + ": " +
                   JsonWrite(TableJson(tables[i].rows));
        // Closes "tables" and then the outer object. With no tables this gives "tables": {\n...
        // only as {}} after the opening brace.
        out += "}}\n";
    } else {
        out = "job " + std::to_string(job.id) + ": status " + job.status + ", app " + std::to_string(job.appId) +
              ", type " + std::to_string(job.type) + ", brannox " + std::to_string(job.brannoxId) + "\n";
        // The phase params are bracketed so that an empty value still shows as [].
        out += "  token " + job.token + "\n  phase params [" + job.phaseParams + "]\n";
        out += std::string("  metadata collection ") + (job.metadataCollection ? "on" : "off") + ", quit flag " +
               (job.quitFlag ? "set" : "clear") + "\n";
        out += "  started " + ReadableTime(job.started) + ", ended " + ReadableTime(job.ended) + "\n";
        out += "  results " + JobResultsDirectory(static_cast<uint64_t>(job.id), job.brannoxId) + "\n";
        out += "events:\n";
        for (auto const& ev : events)
            out += "  " + Hex(ev.code) + " " + ev.kind + " severity " + std::to_string(ev.severity) + " " +
                   ArgsText(ev.args) + "\n";
        out += "pending causes:\n";
        for (auto const& pc : causes)
            out += "  " + Hex(pc.code) + " level " + std::to_string(pc.level) + " " + ArgsText(pc.args) + "\n";
        // Each related table follows under its own "kind:" heading, in the sorted order of
        // ReadJobTables.
        for (auto const& t : tables) {
            out += t.kind + ":\n";
            out += TableText(t.rows);
        }
    }
    // The whole output is written in one call, only after everything has been read.
    std::fputs(out.c_str(), stdout);
    return 0;
}

// The job must exist first, so an unknown id gives "no job N". Only the quit flag is set; the
// command does not wait for the job to stop.
int JobQuit(int64_t id) {
    nuvjobmgr::JobInfo job;
    if (!nuvjobmgr::GetJob(id, &job)) return Fail(1, kNoJob + std::to_string(id));
    CFzError e = nuvjobmgr::SetQuitFlag(id, true);
    if (e.IsError()) return Fail(1, e.AsString());
    return 0;
}

}  // namespace

void AddJob(CLI::App* command, Action* chosen) {
    // One Given serves all three subcommands: show and quit bind the same id, and new and show
    // bind the same json flag. require_subcommand(1) means only one of them is parsed and run.
    struct Given {
        // Options are kept as text; Rule checks them at parse time and Number converts them when
        // the command runs. type defaults to "1".
        std::string app, type = "1", id;
        bool json = false;
    };
    auto w = std::make_shared<Given>();
    CLI::App* make = command->add_subcommand("new", "Make a job of an application; prints its id");
    make->add_option("--app", w->app, "The application (declared)")->type_name("ID")->required()->check(
        Rule(nuvsuite::AdminValue::kId));
    make->add_option("--type", w->type, "Job type (backup level)")->type_name("T")->capture_default_str()->check(
        Rule(nuvsuite::AdminValue::kNatural));
    make->add_flag("--json", w->json, "The job as JSON");
    OnRun(make, chosen, [w]() {
        // Number converts text that Rule has already accepted: app as an id, type as a natural
        // number.
        return JobNew(Number(w->app, nuvsuite::AdminValue::kId), Number(w->type, nuvsuite::AdminValue::kNatural),
                      w->json);
    });
    CLI::App* show = command->add_subcommand("show", "The job, its events, pending causes and rows");
    show->add_option("N", w->id, "Job id")->required()->check(Rule(nuvsuite::AdminValue::kId));
    show->add_flag("--json", w->json, "JSON");
    OnRun(show, chosen, [w]() { return JobShow(Number(w->id, nuvsuite::AdminValue::kId), w->json); });
    CLI::App* quit = command->add_subcommand("quit", "Ask the job to stop (its quit flag)");
    quit->add_option("N", w->id, "Job id")->required()->check(Rule(nuvsuite::AdminValue::kId));
    OnRun(quit, chosen, [w]() { return JobQuit(Number(w->id, nuvsuite::AdminValue::kId)); });
    // Exactly one of new, show or quit must be given.
    command->require_subcommand(1);
}

}  // namespace jzsuite
