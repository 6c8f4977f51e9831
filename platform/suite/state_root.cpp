// The state root of the local suite and its sub-directories.
#include "nuvdbsnap/platform/suite/suite.h"
#include "nuvdbsnap/platform/suite/path_text.h"
#include "nuvdbsnap/foundation/path_rules.h"
#include "nuvdbsnap/platform/suite/catalogue.h"
#include "catalogue_health.h"

#include <cstdio>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <pwd.h>
#include <sqlite3.h>
#include <string>
#include <vector>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace nuvsuite {
namespace {

std::string EnvText(char const* name) {
    char const* value = std::getenv(name);
    return value ? std::string(value) : std::string();
}

std::string HomeDirectory() {
    std::string home = EnvText("HOME");
    if (!home.empty()) return home;
    struct passwd pw {};
    struct passwd* found = nullptr;
    char buf[4096];
    if (getpwuid_r(getuid(), &pw, buf, sizeof buf, &found) == 0 && found && found->pw_dir)
        return found->pw_dir;
    return "/tmp";
}

// A relative root is made absolute against the current working directory.
std::string Absolute(std::string path) {
    if (!path.empty() && path[0] == '/') return path;
    char cwd[4096];
    if (getcwd(cwd, sizeof cwd) == nullptr) return path;
    return JoinPath(cwd, path);
}

// mkdir -p; errors surface later when the directory is used.
void MakeDirectories(std::string const& path) {
    struct stat st {};
    if (stat(path.c_str(), &st) == 0) return;
    for (PathStep const step : PathComponents(path)) {
        std::string const part(step.upTo);
        if (mkdir(part.c_str(), 0755) != 0 && errno != EEXIST) return;
    }
}

}  // namespace

namespace {

// Set while MakeStateRoot makes the root it names: the one time a state root
// (its folders and its catalogue) may be made where none is.
std::mutex s_makeMutex;
std::string s_making;

// What an empty JZ_SUITE_ROOT names: no place, a path below /dev/null, under
// which nothing can ever be made.
char const kEmptyRoot[] = "/dev/null/JZ_SUITE_ROOT-is-empty";

std::string DefaultRoot() {
    std::string xdg = EnvText("XDG_STATE_HOME");
    return nuvpath::TrimTrailingSlashes(
        Absolute(!xdg.empty() ? xdg + "/nuvsuite" : HomeDirectory() + "/.local/state/nuvsuite"));
}

bool RootBeingMade(std::string const& root) {
    std::lock_guard<std::mutex> lock(s_makeMutex);
    return !s_making.empty() && s_making == root;
}

bool HoldsCatalogue(std::string const& root) {
    struct stat st {};
    return ::stat(JoinPath(root, "catalogue.db").c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

}  // namespace

std::string StateRootPath() {
    char const* set = std::getenv("JZ_SUITE_ROOT");
    if (set != nullptr && *set == '\0') return kEmptyRoot;
    std::string const root = set != nullptr ? nuvpath::TrimTrailingSlashes(Absolute(set)) : DefaultRoot();

    // Nothing of the suite, its log included, can be kept in a root that
    // cannot be written: said once per root on standard error, the one place
    // left to say it.
    static std::mutex s_mutex;
    static std::string s_reported;
    std::lock_guard<std::mutex> lock(s_mutex);
    struct stat st {};
    if (s_reported != root && ::stat(root.c_str(), &st) == 0) {
        std::string const problem = detail::StateRootProblem(root);
        if (!problem.empty()) {
            s_reported = root;
            std::fprintf(stderr, "nuvsuite: the state root [%s] cannot be written: %s\n", root.c_str(),
                         problem.c_str());
        }
    }
    return root;
}

std::string StateRootRefusal() {
    char const* set = std::getenv("JZ_SUITE_ROOT");
    if (set != nullptr && *set == '\0')
        return "JZ_SUITE_ROOT is set but empty: set it to a state root made with `jzsuite init`, or unset it for "
               "the default state root [" + DefaultRoot() + "]";
    std::string const root = StateRootPath();
    if (HoldsCatalogue(root) || RootBeingMade(root)) return std::string();
    return "no state root at [" + root + "]: make one there with `jzsuite init`, or point JZ_SUITE_ROOT at the "
           "state root in use";
}

CFzError MakeStateRoot(std::string* made) {
    std::string const root = StateRootPath();
    if (made) *made = root;
    char const* set = std::getenv("JZ_SUITE_ROOT");
    if (set != nullptr && *set == '\0')
        return FXErrorUtil::ErrorJZResult(FZ_LOC, -1, "%s", StateRootRefusal().c_str());
    // SQLite opens no file whose path (its journal's name the longest) is
    // longer than its file layer takes: refused before anything is made.
    sqlite3_vfs const* vfs = sqlite3_vfs_find(nullptr);
    size_t const longest = JoinPath(root, "catalogue.db").size() + std::strlen("-journal");
    if (vfs != nullptr && longest > static_cast<size_t>(vfs->mxPathname)) {
        size_t const most = static_cast<size_t>(vfs->mxPathname) - (longest - root.size());
        return FXErrorUtil::ErrorErrNo(FZ_LOC, ENAMETOOLONG,
                                       "the state root [%s] is %zu characters long: at most %zu (its catalogue's "
                                       "journal, %s, must fit SQLite's %d); choose a shorter JZ_SUITE_ROOT",
                                       root.c_str(), root.size(), most,
                                       (JoinPath(root, "catalogue.db") + "-journal").c_str(), vfs->mxPathname);
    }
    {
        std::lock_guard<std::mutex> lock(s_makeMutex);
        s_making = root;
    }
    MakeDirectories(root);
    for (StateEntry const& entry : StateEntries())
        if (entry.everyRoot) MakeDirectories(JoinPath(root, entry.name));
    // The catalogue opens (and is made) while the root is being made.
    std::vector<CatRow> rows;
    CFzError e = Catalogue::Instance().Query("SELECT count(*) FROM schema_versions", {}, &rows);
    {
        std::lock_guard<std::mutex> lock(s_makeMutex);
        s_making.clear();
    }
    if (e.IsError()) return e.Push(FZ_LOC, "cannot make the state root [%s]", root.c_str());
    return CFzError::Success();
}

std::string StatePath(char const* sub) {
    std::string path = StateRootPath();
    if (sub && *sub) {
        std::string const root = path;
        path = JoinPath(path, sub);
        // Only in a state root: a mistyped root gets nothing made in it.
        if (HoldsCatalogue(root) || RootBeingMade(root)) MakeDirectories(path);
    }
    return path;
}

std::vector<StateEntry> const& StateEntries() {
    static std::vector<StateEntry> const entries{
        {"snapshots", StateEntry::kFolder, true, true, StateEntry::kSnapshotCopy, "snapshot copies under snapshots/"},
        {"jobresults", StateEntry::kFolder, true, true, StateEntry::kAnyEntry, "job results under jobresults/"},
        {"mounts", StateEntry::kFolder, true, true, StateEntry::kAnyEntry, "snapshot mounts under mounts/"},
        {"volumes", StateEntry::kFolder, false, false, StateEntry::kAnyEntry, "loop volumes under volumes/"},
        {"pool", StateEntry::kFolder, false, true, StateEntry::kAnyEntry, "volume images under pool/"},
        {"registry", StateEntry::kFolder, true, true, StateEntry::kNoSign, nullptr},
        {"temp", StateEntry::kFolder, true, true, StateEntry::kNoSign, nullptr},
        {"basehome", StateEntry::kFolder, true, true, StateEntry::kNoSign, nullptr},
        {"logs", StateEntry::kFolder, true, true, StateEntry::kNoSign, nullptr},
        {"locks", StateEntry::kFolder, true, true, StateEntry::kNoSign, nullptr},
        {"catalogue.db", StateEntry::kCatalogue, false, true, StateEntry::kNoSign, nullptr},
        {"faults.stamp", StateEntry::kFile, false, true, StateEntry::kNoSign, nullptr},
        {"pool.img", StateEntry::kFile, false, true, StateEntry::kNoSign, nullptr},
    };
    return entries;
}

std::string ResolvedStateRoot() { return RealPath(StateRootPath()); }

std::string SuiteStateIn(std::string const& resolvedPath, std::string const& resolvedRoot) {
    if (resolvedRoot.empty() || !PathHolds(resolvedRoot, resolvedPath)) return std::string();
    std::string const where = NormalisePath(resolvedPath), root = NormalisePath(resolvedRoot);
    if (where == root) return root;
    std::string first;  // the entry of the root the path lies in
    for (PathStep const step : PathComponents(where.substr(root.size()))) {
        first = step.name;
        break;
    }
    for (StateEntry const& entry : StateEntries()) {
        if (!entry.suiteOwn) continue;
        bool const named = entry.kind == StateEntry::kCatalogue  // its journal files share its name's start
                               ? first.compare(0, std::strlen(entry.name), entry.name) == 0
                               : first == entry.name;
        if (named) return JoinPath(root, first);
    }
    return std::string();
}

std::vector<StatePlace> SuiteStatePlaces() {
    std::vector<StatePlace> places;
    std::string const root = ResolvedStateRoot();
    struct stat st;
    if (root.empty() || ::stat(root.c_str(), &st) != 0) return places;
    places.push_back({st.st_dev, st.st_ino, root});
    for (StateEntry const& e : StateEntries()) {
        std::string const path = JoinPath(root, e.name);
        if (e.suiteOwn && e.kind == StateEntry::kFolder && ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode))
            places.push_back({st.st_dev, st.st_ino, path});
    }
    return places;
}

namespace {

// `resolved` as the state root spells it when one of the directories along it
// is the state root under another name (a bind mount of it: the same device
// and inode), or the entry of the suite's own state a directory along it is;
// `resolved` itself when none is. The directories are opened one at a time
// from "/", none through a link, and the deepest that is such a place
// decides: a place is known by what it is, not by how it is spelled.
std::string AsTheRootSpellsIt(std::string const& resolved, std::string const& root, std::string* entry) {
    struct Place {
        dev_t dev;
        ino_t ino;
        char const* entry;  // null: the state root itself
    };
    std::vector<Place> places;
    struct stat st;
    if (resolved.empty() || resolved[0] != '/' || ::stat(root.c_str(), &st) != 0) return resolved;
    places.push_back({st.st_dev, st.st_ino, nullptr});
    for (StateEntry const& e : StateEntries())
        if (e.suiteOwn && e.kind == StateEntry::kFolder && ::lstat(JoinPath(root, e.name).c_str(), &st) == 0 &&
            S_ISDIR(st.st_mode))
            places.push_back({st.st_dev, st.st_ino, e.name});
    std::vector<std::string> names;
    for (PathStep const step : PathComponents(resolved)) names.emplace_back(step.name);
    std::vector<struct stat> along;  // "/", then each directory of `names` that exists
    int fd = ::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0 && ::fstat(fd, &st) == 0) along.push_back(st);
    for (size_t i = 0; fd >= 0 && along.size() == i + 1 && i < names.size(); ++i) {
        int const next = ::openat(fd, names[i].c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        ::close(fd);
        fd = next;
        if (fd >= 0 && ::fstat(fd, &st) == 0) along.push_back(st);
    }
    if (fd >= 0) ::close(fd);
    for (size_t j = along.size(); j-- > 0;)
        for (Place const& place : places) {
            if (along[j].st_dev != place.dev || along[j].st_ino != place.ino) continue;
            if (place.entry != nullptr) {
                *entry = JoinPath(root, place.entry);
                return resolved;
            }
            std::string spelt = root;
            for (size_t i = j; i < names.size(); ++i) spelt = JoinPath(spelt, names[i]);
            return spelt;
        }
    return resolved;
}

}  // namespace

std::string SuiteStateHolding(std::string const& path) {
    std::string const root = ResolvedStateRoot();
    std::string entry;
    std::string const resolved = AsTheRootSpellsIt(ResolveAsFarAsExists(path), root, &entry);
    if (!entry.empty()) return entry;
    std::string const held = SuiteStateIn(resolved, root);
    if (!held.empty() || root.empty() || !PathHolds(root, resolved)) return held;
    // Below the root, a folder put there takes restores (and volumes/, made
    // or not); any other entry of the root that is not there yet would be
    // made in the state root itself.
    std::string const where = NormalisePath(resolved);
    for (PathStep const step : PathComponents(where.substr(NormalisePath(root).size()))) {
        for (StateEntry const& entry : StateEntries())
            if (!entry.suiteOwn && step.name == entry.name) return std::string();
        struct stat st;
        if (::lstat(JoinPath(root, std::string(step.name)).c_str(), &st) != 0 && errno == ENOENT) return root;
        break;
    }
    return std::string();
}

std::string SuiteStateOn(std::string const& path) {
    struct stat target {};
    if (path.empty() || stat(path.c_str(), &target) != 0) return std::string();
    std::string const root = StateRootPath();
    struct Place {
        std::string what;
        std::string path;
    };
    std::vector<Place> places{{"the state root", root}};
    for (StateEntry const& entry : StateEntries())
        if (entry.everyRoot)
            places.push_back({std::string("the suite's folder ") + entry.name + "/", JoinPath(root, entry.name)});
    for (StateEntry const& entry : StateEntries()) {
        if (entry.kind != StateEntry::kCatalogue) continue;
        for (char const* suffix : {"", "-wal", "-shm"})
            places.push_back({"the suite's catalogue", JoinPath(root, entry.name) + suffix});
    }
    std::string log = EnvText("JZ_LOG_FILE");
    if (log.empty()) log = root + "/logs/nuvdbsnap.log";
    std::string::size_type slash = log.find_last_of('/');
    places.push_back({"the log file", log});
    places.push_back({"the log file's folder", slash == std::string::npos ? "." : (slash == 0 ? "/" : log.substr(0, slash))});

    for (Place const& place : places) {
        struct stat st {};
        if (stat(place.path.c_str(), &st) != 0 || st.st_dev != target.st_dev) continue;
        std::string text = place.what + " [" + place.path + "]";
        char resolved[4096];
        ssize_t n = readlink(place.path.c_str(), resolved, sizeof resolved - 1);
        if (n > 0) text += " (a link to [" + std::string(resolved, static_cast<size_t>(n)) + "])";
        return text;
    }
    return std::string();
}

std::string CataloguePath() {
    return JoinPath(StateRootPath(), "catalogue.db");
}

}  // namespace nuvsuite
