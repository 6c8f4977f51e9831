// jzsuite snapshot unmount | delete: one snapshot, through the snapshot service.
#include "cli_args.h"
#include "commands.h"

#include "nuvdbsnap/platform/snapmgr/snapshot_admin.h"

#include <cstdio>
#include <memory>

namespace jzsuite {

void AddSnapshot(CLI::App* command, Action* chosen) {
    // Both subcommands bind their ID to this one string. Only one subcommand is allowed
    // (require_subcommand(1)), so the two bindings never clash.
    auto id = std::make_shared<std::string>();
    auto const unmountOne = [id]() {
        std::vector<std::string> leftAlone;
        // Mount points that UnmountSnapshot did not unmount come back in leftAlone. Each is
        // printed as a warning, and the command still returns 0.
        CFzError e = nuvsnapmgr::UnmountSnapshot(Number(*id, nuvsuite::AdminValue::kId), &leftAlone);
        if (e.IsError()) return Fail(1, e.AsString());
        for (std::string const& point : leftAlone)
            std::fprintf(stderr, "jzsuite: snapshot %s is also mounted at [%s], which the suite did not make: left alone\n",
                         id->c_str(), point.c_str());
        return 0;
    };
    auto const deleteOne = [id]() {
        // Any error from DeleteSnapshot, a refusal included, becomes exit status 1 with its text.
        CFzError e = nuvsnapmgr::DeleteSnapshot(Number(*id, nuvsuite::AdminValue::kId));
        return e.IsError() ? Fail(1, e.AsString()) : 0;
    };
    CLI::App* unmount = command->add_subcommand("unmount", "Unmount what the suite mounted of the snapshot");
    unmount->add_option("ID", *id, "Snapshot id (jzsuite list snapshot)")->required()->check(
        Rule(nuvsuite::AdminValue::kId));
    OnRun(unmount, chosen, unmountOne);
    CLI::App* remove = command->add_subcommand("delete", "Delete the snapshot (refused while it is mounted)");
    remove->add_option("ID", *id, "Snapshot id (jzsuite list snapshot)")->required()->check(
        Rule(nuvsuite::AdminValue::kId));
    OnRun(remove, chosen, deleteOne);
    command->require_subcommand(1);
}

}  // namespace jzsuite
