// jzsuite volume: loop-backed volumes the suite makes itself.
#include "cli_args.h"
#include "commands.h"

#include "nuvdbsnap/platform/snapmgr/loop_volumes.h"

#include <cstdio>
#include <memory>

namespace jzsuite {

// Adds the create and remove actions to the volume command's CLI11 command. Both actions write
// their parsed words into one shared record that the run lambdas capture. The values therefore
// outlive this function and are read only when the chosen action runs. create checks the size text
// while parsing, makes the loop volume and prints its path. remove takes the named volume down. A
// failure in either exits with code 1.
void AddVolume(CLI::App* command, Action* chosen) {
    struct Given {
        std::string name, size, fs;
    };
    auto w = std::make_shared<Given>();
    CLI::App* create = command->add_subcommand("create", "Make a volume; prints its path");
    create->add_option("NAME", w->name, "Name of the volume")->required();
    create->add_option("--size", w->size, "Size (512M, 2G, ...; xfs at least 300M, btrfs at least 109M)")->type_name("S")->required()->check(CLI::Validator(
        [](std::string& text) {
            uint64_t size = 0;
            return nuvsnapmgr::ParseVolumeSize(text, &size) ? std::string() : text + " is no size (e.g. 512M, 2G)";
        },
        ""));
    create->add_option("--fs", w->fs, "File system")->type_name("btrfs|xfs")->required()->check(
        CLI::IsMember({"btrfs", "xfs"}));
    OnRun(create, chosen, [w]() {
        uint64_t size = 0;
        (void)nuvsnapmgr::ParseVolumeSize(w->size, &size);
        nuvsnapmgr::LoopVolume made;
        CFzError e = nuvsnapmgr::CreateLoopVolume(w->name, w->fs, size, &made);
        if (e.IsError()) return Fail(1, "cannot create volume " + w->name + ": " + e.AsString());
        std::printf("%s\n", made.path.c_str());
        return 0;
    });
    CLI::App* remove = command->add_subcommand("remove", "Take a volume down and remove it");
    remove->add_option("NAME", w->name, "Name of the volume")->required();
    OnRun(remove, chosen, [w]() {
        CFzError e = nuvsnapmgr::RemoveLoopVolume(w->name);
        if (e.IsError()) return Fail(1, "cannot remove volume " + w->name + ": " + e.AsString());
        return 0;
    });
    command->require_subcommand(1);
}

}  // namespace jzsuite
