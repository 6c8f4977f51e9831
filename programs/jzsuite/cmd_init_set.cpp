// jzsuite init and jzsuite set.
#include "cli_args.h"
#include "commands.h"

#include "nuvdbsnap/platform/base/files.h"
#include "nuvdbsnap/platform/base/registry.h"
#include "nuvdbsnap/platform/base/setting_rules.h"
#include "nuvdbsnap/platform/snapmgr/loop_volumes.h"
#include "nuvdbsnap/platform/suite/admin.h"
#include "nuvdbsnap/platform/suite/catalogue.h"
#include "nuvdbsnap/platform/suite/suite.h"

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <sys/stat.h>
#include <unistd.h>

namespace jzsuite {

namespace {

// The package's base-home folder, found from where this jzsuite lies (an
// install or the build tree, which mirrors the install's layout).
std::string PackageBaseHome() {
    // readlink does not add a terminating '\0', so one byte of the buffer is kept back for the one
    // written below. A result of 0 or -1 (no /proc, or an unreadable link) gives an empty path.
    char self[4096];
    ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    if (n <= 0) return std::string();
    self[n] = '\0';
    std::string dir(self);
    // Erasing from the last '/' drops the program's own name, e.g. "/opt/x/bin/jzsuite" becomes
    // "/opt/x/bin". The NUV_BASEHOME_FROM_BINDIR text is then appended to that directory.
    dir.erase(dir.find_last_of('/'));
    return dir + "/" + NUV_BASEHOME_FROM_BINDIR;
}

}  // namespace

namespace {

int Init(std::string const& rootGiven) {
    // A --root that is given replaces any inherited JZ_SUITE_ROOT (overwrite flag 1). An empty one
    // leaves the environment as it is.
    if (!rootGiven.empty()) setenv("JZ_SUITE_ROOT", rootGiven.c_str(), 1);
    std::string root;
    // root goes into the failure message too, so on error it shows whatever MakeStateRoot left in
    // it.
    CFzError e = nuvsuite::MakeStateRoot(&root);
    if (e.IsError()) return Fail(1, "cannot open the catalogue under " + root + ": " + e.AsString());
    std::string const package = PackageBaseHome();
    std::vector<std::string> linked;
    struct stat st;
    // A package folder that does not exist is not an error: filling is skipped and linked stays
    // empty. This also covers the empty path from a failed readlink.
    if (stat(package.c_str(), &st) == 0) {
        e = FillBaseHome(package, &linked);
        if (e.IsError()) return Fail(1, "cannot fill the base home from " + package + ": " + e.AsString());
    }
    // Only a warning, and the exit status stays 0. An empty list comes both from a missing package
    // folder and from one in which FillBaseHome linked nothing.
    if (linked.empty())
        std::fprintf(stderr, "jzsuite: no programs or libraries in %s: the base home stays empty\n",
                     package.c_str());
    // Only the root path goes to stdout; every warning goes to stderr, so a script can capture the
    // root alone.
    std::printf("%s\n", root.c_str());
    std::string why;
    // The lack of loop volumes is only reported: init still returns 0.
    if (!nuvsnapmgr::LoopVolumesAvailable(&why))
        std::fprintf(stderr,
                     "jzsuite: %s: `jzsuite volume create` cannot work here, and snapshots are reflink or full "
                     "copies of the files (no block clones of loop volumes)\n",
                     why.c_str());
    return 0;
}

int Set(std::string const& section, std::string const& key, std::string const& value,
        std::string const& instance) {
    std::string why;
    // A value the setting's reader would not take is refused before it is stored.
    if (!nuvbase::CheckSettingValue(section, key, value, &why)) return Fail(1, "cannot set " + why);
    // The value is stored under the given registry instance, which AddSet defaults to
    // JZRegistry::kDefaultInstance.
    CFzError e = JZRegistry::setValue(instance, section, key, value);
    if (e.IsError())
        return Fail(1, "cannot set " + nuvsuite::ShownText(section) + "/" + nuvsuite::ShownText(key) + ": " +
                           e.AsString());
    return 0;
}

}  // namespace

void AddInit(CLI::App* command, Action* chosen) {
    // The string lives in a shared_ptr so that both the CLI11 option binding (written at parse
    // time) and the run lambda (read later) refer to one object that outlives AddInit.
    auto root = std::make_shared<std::string>();
    // An absolute, normalised path, as every path an operator types: a
    // relative one would name another root from every other directory.
    command->add_option("--root", *root, "The state root to make (else $JZ_SUITE_ROOT)")
        ->type_name("DIR")
        ->check(Rule(nuvsuite::AdminValue::kPath));
    // The lambda reads *root only when it is called, so it sees the parsed --root, or "" when none
    // was given.
    OnRun(command, chosen, [root]() { return Init(*root); });
}

void AddSet(CLI::App* command, Action* chosen) {
    struct Given {
        std::string section, key, value, instance = JZRegistry::kDefaultInstance;
    };
    // One shared Given holds all parsed fields, so the bindings and the run lambda share it after
    // AddSet returns.
    auto w = std::make_shared<Given>();
    command->add_option("SECTION", w->section, "Section (FileSystemAgent, EventManager, ...)")->required();
    command->add_option("KEY", w->key, "Key; an n-key (nDebugLevel) holds a whole decimal number")->required();
    command->add_option("VALUE", w->value, "Value")->required();
    // capture_default_str lets the help text show the default instance.
    command->add_option("--instance", w->instance, "Instance of the registry")->type_name("I")->capture_default_str();
    OnRun(command, chosen, [w]() { return Set(w->section, w->key, w->value, w->instance); });
}

}  // namespace jzsuite
