// jzsuite subclient: the files of an application's subclient directory (the
// data-aging work, text and lock files, deletion lists, ...).
//   jzsuite subclient APP [--brannox B] [--json]
#include "cli_args.h"
#include "commands.h"
#include "table_output.h"

#include "nuvdbsnap/platform/base/files.h"

#include <cstdio>
#include <fstream>
#include <memory>
#include <sys/stat.h>

namespace jzsuite {

namespace {

int Subclient(int64_t app, int64_t brannox, bool json) {
    char dir[1025];
    // Any nonzero result from GetSubclientDir is reported as "no subclient directory", whatever
    // the cause.
    int const rc = GetSubclientDir(static_cast<unsigned>(brannox), static_cast<unsigned>(app), dir);
    if (rc != 0) return Fail(1, "no subclient directory for application " + std::to_string(app));
    Table t;
    t.columns = {"file", "size", "lines"};
    CFzDirectory walk;
    // A directory that cannot be opened is not an error: the header and an empty table are still
    // printed, with exit status 0.
    if (!walk.Open(dir, "*", true).IsError()) {
        bool done = false;
        SFzDirEntry entry;
        // The walk stops at the first entry error as well as at the end.
        while (!walk.GetEntry(&entry, done).IsError() && !done) {
            std::string const path = std::string(dir) + "/" + entry.name.c_str();
            struct stat st;
            // Entries whose stat fails and entries that are not regular files, such as
            // subdirectories, are skipped. stat follows links, so a link to a regular file is
            // listed.
            if (stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
            std::ifstream in(path);
            int64_t lines = 0;
            // getline also counts a last line that has no newline, e.g. "a\nb" gives 2. A file
            // that cannot be read gives 0.
            for (std::string line; std::getline(in, line);) ++lines;
            t.rows.push_back(nuvsuite::CatRow{std::string(entry.name.c_str()), int64_t(st.st_size), lines});
        }
        (void)walk.Close();
    }
    // The directory header is printed only in text mode, so the JSON output holds nothing but the
    // rows.
    if (!json) std::printf("subclient directory %s\n", dir);
    std::fputs((json ? JsonLines(TableJson(t)) : TableText(t)).c_str(), stdout);
    return 0;
}

}  // namespace

void AddSubclient(CLI::App* command, Action* chosen) {
    struct Given {
        // brannox defaults to "2" and, like app, is checked as an id.
        std::string app, brannox = "2";
        bool json = false;
    };
    auto w = std::make_shared<Given>();
    command->add_option("APP", w->app, "Application id")->required()->check(Rule(nuvsuite::AdminValue::kId));
    command->add_option("--brannox", w->brannox, "Brannox id")->type_name("B")->capture_default_str()->check(
        Rule(nuvsuite::AdminValue::kId));
    command->add_flag("--json", w->json, "JSON");
    OnRun(command, chosen, [w]() {
        return Subclient(Number(w->app, nuvsuite::AdminValue::kId), Number(w->brannox, nuvsuite::AdminValue::kId),
                         w->json);
    });
}

}  // namespace jzsuite
