// The symbolic-link service: resolves a path's links with realpath(3) on its
// longest existing ancestor; the part below that ancestor is kept as written.
// For a snap job, on the job's snapshots instead (what its copy holds).
// It also lays out the missing ancestors of a file restored to its place, as
// the snapshot service tells what they were in a snap job's copy.
#include "nuvdbsnap/platform/base/symlink.h"
#include "nuvdbsnap/foundation/path_rules.h"
#include "nuvdbsnap/platform/base/placed_files.h"
#include "nuvdbsnap/platform/base/log.h"
#include "nuvdbsnap/platform/suite/path_text.h"
#include "nuvdbsnap/platform/suite/service_call.h"
#include "nuvdbsnap/platform/suite/suite.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

std::map<std::string, std::string> NuvSymLink::m_mountSrcTransMap;
std::map<std::string, std::string> NuvSymLink::m_indexedLinks;

void NuvSymLink::checkAndAddToSymlinkMap(std::string const& path, std::string const& target, long long jobId,
                                         int brannoxId) {
    std::string const args = path + " -> " + target + " job=" + std::to_string(jobId) +
                             " brannox=" + std::to_string(brannoxId);
    if (!nuvsuite::EnterCall("symlink", "NuvSymLink::checkAndAddToSymlinkMap", args)) return;
    static char const* const kMarkers[] = {"/+SYMLINK2DIR+", "/+SYMLINK2FILE+"};
    for (char const* marker : kMarkers) {
        std::string const m(marker);
        if (path.compare(0, m.size(), m) != 0 || target.empty()) continue;
        std::string link = path.substr(m.size());
        if (link.empty() || link[0] != '/') continue;
        m_indexedLinks[nuvpath::TrimTrailingSlashes(link)] = target;
        return;
    }
}

namespace {

// realpath(3) of an existing path: the kernel walks it once (an O_PATH open)
// and names what it reached; realpath itself where /proc cannot tell.
bool RealPath(std::string const& path, std::string* real) {
    int fd = open(path.c_str(), O_PATH | O_CLOEXEC);
    if (fd < 0) return false;
    char name[64];
    std::snprintf(name, sizeof name, "/proc/self/fd/%d", fd);
    char buf[PATH_MAX + 1];
    ssize_t n = readlink(name, buf, sizeof buf);
    close(fd);
    if (n > 0 && static_cast<size_t>(n) < sizeof buf && buf[0] == '/') {
        real->assign(buf, static_cast<size_t>(n));
        static std::string const kDeleted = " (deleted)";
        bool const deleted = real->size() > kDeleted.size() &&
                             real->compare(real->size() - kDeleted.size(), kDeleted.size(), kDeleted) == 0;
        if (!deleted) return true;
    }
    char* resolved = realpath(path.c_str(), nullptr);
    if (resolved == nullptr) return false;
    *real = resolved;
    free(resolved);
    return true;
}

bool Resolve(std::string const& path, std::string& physical) {
    if (path.empty() || path[0] != '/') return false;
    std::string ancestor = path;
    std::string rest;
    for (;;) {
        std::string real;
        if (RealPath(ancestor, &real)) {
            physical = nuvsuite::JoinPath(real, rest);
            return true;
        }
        if (errno != ENOENT && errno != ENOTDIR) return false;  // loops, permissions, ...
        size_t slash = ancestor.find_last_of('/');
        if (slash == std::string::npos) return false;
        std::string name = ancestor.substr(slash + 1);
        if (name == "..") return false;  // cannot tell what a missing directory's parent is
        if (!name.empty() && name != ".") rest = nuvsuite::JoinPath(name, rest);
        ancestor = slash == 0 ? "/" : ancestor.substr(0, slash);
    }
}

// The path with the longest key of transMap that is a component prefix of it
// replaced by its value.
std::string Translated(std::string const& path, std::map<std::string, std::string> const& transMap) {
    std::string translated = path;
    size_t best = 0;
    std::string rest;
    for (auto const& entry : transMap) {
        if (entry.first.size() > best && nuvpath::RestBelow(entry.first, path, rest)) {
            std::string const value = nuvpath::TrimTrailingSlashes(entry.second);
            translated = rest.empty() ? value : (value == "/" ? "/" : value + "/") + rest;
            best = entry.first.size();
        }
    }
    return translated;
}

// The service's call for `path` under a translation map, journalled and
// checked against the fault table; false when a fault fails it.
bool EnterTranslatedCall(std::string const& path, long long jobId, int flag) {
    std::string const args = path + " job=" + std::to_string(jobId) + " flag=" + std::to_string(flag);
    return nuvsuite::EnterCall("symlink", "UnixSymbolicLink::getPhysicalPath", args);
}

}  // namespace

namespace {

NuvSnapJobOpener& SnapJobOpener() {
    static NuvSnapJobOpener opener = nullptr;
    return opener;
}

// The components a path names, "." dropped and ".." taking back the one
// before it, as a source is read out of the snapshots.
std::vector<std::string> Lexical(std::string const& path) {
    std::vector<std::string> parts;
    for (nuvsuite::PathStep const step : nuvsuite::PathComponents(path)) {
        if (step.name.empty() || step.name == ".") continue;
        if (step.name == "..") {
            if (!parts.empty()) parts.pop_back();
            continue;
        }
        parts.emplace_back(step.name);
    }
    return parts;
}

std::string Joined(std::vector<std::string> const& parts, size_t from, size_t to) {
    std::string out;
    for (size_t i = from; i < to && i < parts.size(); ++i) out += "/" + parts[i];
    return out.empty() ? "/" : out;
}

// Where `path` shows in the view: the snapshot of the job's volume that holds
// it (the longest source path); "" when none does.
std::string ShownAt(NuvSnapJobView const& view, std::string const& path) {
    NuvSnapJobView::Volume const* best = nullptr;
    size_t bestSize = 0;
    std::string rest, below;
    for (NuvSnapJobView::Volume const& v : view.volumes) {
        size_t const size = nuvpath::TrimmedLength(v.sourcePath);
        if (nuvpath::RestBelow(v.sourcePath, path, below) && (best == nullptr || size > bestSize)) {
            best = &v;
            bestSize = size;
            rest = below;
        }
    }
    if (best == nullptr) return "";
    return rest.empty() ? best->shownAt : best->shownAt + "/" + rest;
}

// True for a path in its plain form: absolute, no empty, "." or ".."
// component, no trailing slash (its components are its text between slashes).
bool Plain(std::string const& path) {
    if (path.size() < 2 || path[0] != '/' || path.back() == '/') return false;
    for (size_t at = 1; at <= path.size();) {
        size_t end = path.find('/', at);
        if (end == std::string::npos) end = path.size();
        std::string_view const name(path.data() + at, end - at);
        if (name.empty() || name == "." || name == "..") return false;
        at = end + 1;
    }
    return true;
}

// What the job's point-in-time copy makes of `path` (see the header).
void ResolveOnSnapshots(NuvSnapJobView& view, std::string const& path, std::string& physical) {
    // A plain path in the directory resolved last (a restore's files come
    // directory by directory): that directory's resolution and the name.
    size_t const slash = path.rfind('/');
    if (!view.lastDir.empty() && slash != 0 && slash != std::string::npos && slash == view.lastDir.size() &&
        path.compare(0, slash, view.lastDir) == 0 && Plain(path)) {
        physical = nuvsuite::JoinPath(view.lastDirPhysical, path.substr(slash + 1));
        return;
    }
    std::vector<std::string> parts = Lexical(path);
    physical = Joined(parts, 0, parts.size());  // what a walk the snapshots cannot end gives
    std::string const dir = parts.size() >= 2 ? Joined(parts, 0, parts.size() - 1) : std::string();
    if (!dir.empty() && dir == view.lastDir) {
        physical = nuvsuite::JoinPath(view.lastDirPhysical, parts.back());
        return;
    }
    bool viaSnapshot = false;  // a link of the snapshots was followed
    for (int hops = 0; hops <= 40; ++hops) {
        bool restarted = false;
        for (size_t i = 0; i + 1 < parts.size(); ++i) {
            std::string const prefix = Joined(parts, 0, i + 1);
            std::string const shown = ShownAt(view, prefix);
            std::string at = shown;
            if (shown.empty() && viaSnapshot) {
                // Reached through a link of the snapshots: on the way down to
                // a volume of the job, or off them (no entry of theirs: the
                // copy names the link).
                bool const above = std::any_of(view.volumes.begin(), view.volumes.end(),
                                               [&](NuvSnapJobView::Volume const& v) {
                                                   return nuvpath::Holds(prefix, v.sourcePath);
                                               });
                if (!above) return;
                continue;
            }
            if (shown.empty()) at = prefix;  // above the volumes: the live system's
            struct stat st;
            if (::lstat(at.c_str(), &st) != 0 || !(S_ISLNK(st.st_mode) || S_ISDIR(st.st_mode))) {
                physical = Joined(parts, 0, parts.size());  // the rest as written: the copy names what is missing
                return;
            }
            if (!S_ISLNK(st.st_mode)) continue;
            std::string target(static_cast<size_t>(st.st_size > 0 ? st.st_size : 255) + 1, '\0');
            ssize_t const n = ::readlink(at.c_str(), &target[0], target.size());
            if (n < 0 || static_cast<size_t>(n) >= target.size()) return;
            target.resize(static_cast<size_t>(n));
            std::string const base = !target.empty() && target[0] == '/' ? target : Joined(parts, 0, i) + "/" + target;
            parts = Lexical(base + Joined(parts, i + 1, parts.size()));
            viaSnapshot = viaSnapshot || !shown.empty();
            restarted = true;
            break;
        }
        if (!restarted) {
            physical = Joined(parts, 0, parts.size());
            if (!dir.empty() && parts.size() >= 2) {
                view.lastDir = dir;
                view.lastDirPhysical = Joined(parts, 0, parts.size() - 1);
            }
            return;
        }
    }
    // A loop: the path as named (physical holds it still).
}

// The view of a snap job's copy, kept for the thread's journal batch.
bool SnapJobView(long long jobId, int brannoxId, std::shared_ptr<NuvSnapJobView>* view, std::string* error) {
    NuvSnapJobOpener const opener = SnapJobOpener();
    if (opener == nullptr) return true;
    std::string const key = "symlink.view." + std::to_string(jobId) + "." + std::to_string(brannoxId);
    std::shared_ptr<void>* kept = nuvsuite::JournalBatchKept(key);
    if (kept != nullptr && *kept) {
        *view = std::static_pointer_cast<NuvSnapJobView>(*kept);
        return true;
    }
    if (!opener(jobId, brannoxId, view, error)) return false;
    if (kept != nullptr) *kept = *view;
    return true;
}

}  // namespace

void NuvSymLink::setSnapJobOpener(NuvSnapJobOpener opener) { SnapJobOpener() = opener; }

bool UnixSymbolicLink::getPhysicalPath(std::string const& path, std::string& physical,
                                       std::map<std::string, std::string> const& transMap, long long jobId,
                                       int flag) {
    if (!EnterTranslatedCall(path, jobId, flag)) return false;
    std::string const translated = Translated(path, transMap);
    if (jobId > 0 && !translated.empty() && translated[0] == '/') {
        std::shared_ptr<NuvSnapJobView> view;
        std::string error;
        if (!SnapJobView(jobId, flag, &view, &error)) {
            g_ptrLogWriter->Write(-1, "UnixSymbolicLink::getPhysicalPath", static_cast<uint64_t>(jobId),
                                  "cannot read snap job %lld's snapshots for [%s]: %s", jobId, path.c_str(),
                                  error.c_str());
            return false;
        }
        if (view && !view->volumes.empty()) {
            ResolveOnSnapshots(*view, translated, physical);

            return true;
        }
    }
    return Resolve(translated, physical);
}

bool UnixSymbolicLink::getPhysicalPath(std::string const& path, std::string& physical,
                                       std::vector<std::string>& /*visited*/, bool, bool) {
    if (!nuvsuite::EnterCall("symlink", "UnixSymbolicLink::getPhysicalPath", path)) return false;
    return Resolve(path, physical);
}

namespace {

NuvSnapPathLookup& SnapPathLookup() {
    static NuvSnapPathLookup lookup = nullptr;
    return lookup;
}

char const kLayoutTag[] = "NuvSymLink::createDirAndSymLinks";

// The ancestors of an absolute path, outermost first ("/a", "/a/b" of "/a/b/f");
// false for a relative path or one holding "." or "..".
bool Ancestors(std::string const& path, std::vector<std::string>* names) {
    if (path.empty() || path[0] != '/') return false;
    for (nuvsuite::PathStep const step : nuvsuite::PathComponents(path)) {
        if (step.upTo.size() == path.size()) break;  // the last component is the file itself
        if (step.name == "." || step.name == "..") return false;
        names->emplace_back(step.name);
    }
    return true;
}

// The user's ids; false for an empty or unknown name.
bool LookUpUser(std::string const& name, uid_t* uid, gid_t* gid) {
    if (name.empty()) return false;
    struct passwd pw;
    struct passwd* found = nullptr;
    std::vector<char> buf(16384);
    if (getpwnam_r(name.c_str(), &pw, buf.data(), buf.size(), &found) != 0 || found == nullptr) return false;
    *uid = pw.pw_uid;
    *gid = pw.pw_gid;
    return true;
}

// Sets owner and mode of the entry `name` below `dir`, never through a link.
void OwnAndMode(int dir, std::string const& name, uid_t uid, gid_t gid, mode_t mode) {
    int fd = openat(dir, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return;
    (void)fchown(fd, uid, gid);
    (void)fchmod(fd, mode & 07777);
    close(fd);
}

}  // namespace

void NuvSymLink::setSnapPathLookup(NuvSnapPathLookup lookup) {
    SnapPathLookup() = lookup;
}

void NuvSymLink::createDirAndSymLinks(std::string const& path, long long snapJobId, int brannoxId,
                                      std::string const& userName) {
    std::string const args = path + " snapJob=" + std::to_string(snapJobId) + " brannox=" +
                             std::to_string(brannoxId) + " user=" + userName;
    if (!nuvsuite::EnterCall("symlink", kLayoutTag, args)) return;
    std::vector<std::string> names;
    if (!Ancestors(path, &names)) {
        g_ptrLogWriter->Write(-1, kLayoutTag, static_cast<uint64_t>(snapJobId), "[%s] is no plain absolute path",
                              path.c_str());
        return;
    }
    int dir = open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir < 0) return;
    // The existing ancestors, each entered without following a link.
    std::string walked;
    size_t i = 0;
    for (; i < names.size(); ++i) {
        struct stat st;
        if (fstatat(dir, names[i].c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
            if (errno == ENOENT) break;
            close(dir);
            return;
        }
        if (!S_ISDIR(st.st_mode)) {
            // An existing link or file is left as it is, and nothing is made below it.
            close(dir);
            return;
        }
        int next = openat(dir, names[i].c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        close(dir);
        if (next < 0) return;
        dir = next;
        walked += "/" + names[i];
    }
    if (i == names.size()) {
        close(dir);
        return;
    }
    // What the missing ancestors were in the snap job's copy.
    std::vector<std::string> missing;
    std::string prefix = walked;
    for (size_t k = i; k < names.size(); ++k) missing.push_back(prefix += "/" + names[k]);
    std::vector<NuvSnapPathInfo> was(missing.size());
    std::string error;
    NuvSnapPathLookup const lookup = SnapPathLookup();
    if (lookup == nullptr || !lookup(snapJobId, brannoxId, missing, &was, &error) || was.size() != missing.size()) {
        g_ptrLogWriter->Write(-1, kLayoutTag, static_cast<uint64_t>(snapJobId),
                              "cannot read snap job %lld's copy of [%s]: %s", snapJobId, path.c_str(),
                              lookup == nullptr ? "no snapshot service" : error.c_str());
        close(dir);
        return;
    }
    uid_t userUid = geteuid();
    gid_t userGid = getegid();
    bool const haveUser = LookUpUser(userName, &userUid, &userGid);
    for (size_t k = 0; k < missing.size(); ++k) {
        std::string const& name = names[i + k];
        NuvSnapPathInfo const& info = was[k];
        if (info.kind == NuvSnapPathInfo::kLink) {
            if (symlinkat(info.target.c_str(), dir, name.c_str()) != 0) {
                g_ptrLogWriter->Write(-1, kLayoutTag, static_cast<uint64_t>(snapJobId),
                                      "cannot make the link [%s] -> [%s]: %s", missing[k].c_str(),
                                      info.target.c_str(), std::strerror(errno));
            } else {
                (void)fchownat(dir, name.c_str(), info.uid, info.gid, AT_SYMLINK_NOFOLLOW);
                nuvbase::NoteLaidOutLink(dir, name);  // a restore may write through it
            }
            break;  // what lies below a link is not this path's to make
        }
        if (info.kind != NuvSnapPathInfo::kDirectory && info.kind != NuvSnapPathInfo::kMissing &&
            info.kind != NuvSnapPathInfo::kUnknown) {
            g_ptrLogWriter->Write(-1, kLayoutTag, static_cast<uint64_t>(snapJobId),
                                  "[%s] was no directory in the copy", missing[k].c_str());
            break;
        }
        bool const fromCopy = info.kind == NuvSnapPathInfo::kDirectory;
        if (mkdirat(dir, name.c_str(), 0700) != 0) {
            g_ptrLogWriter->Write(-1, kLayoutTag, static_cast<uint64_t>(snapJobId),
                                  "cannot make the directory [%s]: %s", missing[k].c_str(), std::strerror(errno));
            break;
        }
        if (fromCopy)
            OwnAndMode(dir, name, info.uid, info.gid, info.mode);
        else
            OwnAndMode(dir, name, haveUser ? userUid : geteuid(), haveUser ? userGid : getegid(), 0755);
        int next = openat(dir, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (next < 0) break;
        close(dir);
        dir = next;
    }
    close(dir);
}
