// The settings registry over plain files (layout in registry.h).
#include "nuvdbsnap/platform/base/registry.h"
#include "nuvdbsnap/platform/base/files.h"
#include "nuvdbsnap/platform/base/log.h"
#include "nuvdbsnap/platform/base/setting_rules.h"
#include "nuvdbsnap/platform/suite/admin.h"
#include "nuvdbsnap/platform/suite/path_text.h"
#include "nuvdbsnap/platform/suite/suite.h"

#include "flock_wait.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string_view>
#include <sys/stat.h>
#include <unordered_map>
#include <sys/file.h>
#include <unistd.h>

namespace {

// Instances, sections and keys are plain names: a section is a file of its
// own under the instance's directory, and a key is the first word of a line.
bool NameOk(std::string const& name) { return nuvsuite::IsPlainName(name, nullptr); }
bool KeyOk(std::string const& key) { return nuvsuite::IsPlainName(key, nullptr); }

// Why a name given to a writer is refused.
CFzError NameRefusal(char const* what, std::string const& name) {
    std::string why;
    (void)nuvsuite::IsPlainName(name, &why);
    return FXErrorUtil::ErrorErrNo(FZ_LOC, EINVAL, "Unusable registry %s: %s", what, why.c_str());
}

using Values = std::vector<std::pair<std::string, std::string>>;

// The largest section file read: a section is a few dozen settings, and a
// file past this is no section the suite wrote.
constexpr off_t kMaxSectionBytes = 64 << 20;

// Whose files and folders of the registry a process takes: its own user's and
// root's. The registry's folder is writable by the database user's group: a
// folder or file another user put in place of an instance's or a section's
// is refused (a value of it is no setting root wrote, and root's write would
// land where that user chose).
bool TrustedOwner(uid_t uid) { return uid == ::geteuid() || uid == 0; }

std::string OwnerText(uid_t uid) { return "user " + std::to_string(uid); }

// The folder of `instance` in the registry, opened without following a link
// (the registry's own folder is the operator's path and is followed); made
// when `make` and missing. -1 with *e set when refused or failed; -1 with *e
// untouched when missing and not to be made.
int OpenInstanceFolder(std::string const& instance, bool make, CFzError* e) {
    std::string const root = JZRegistry::Root();
    std::string const dir = root + "/" + instance;
    if (make) {
        CFzError made = CFzDirectory::Create(root, true);
        if (made.IsError()) {
            *e = made.Push(FZ_LOC, "Cannot create registry directory");
            return -1;
        }
    }
    int const rootFd = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (rootFd < 0) {
        int const err = errno;
        if (err != ENOENT || make) *e = FXErrorUtil::ErrorErrNo(FZ_LOC, err, "Cannot open registry directory [%s]", root.c_str());
        return -1;
    }
    if (make && ::mkdirat(rootFd, instance.c_str(), 0755) != 0 && errno != EEXIST) {
        int const err = errno;
        ::close(rootFd);
        *e = FXErrorUtil::ErrorErrNo(FZ_LOC, err, "Cannot create registry directory [%s]", dir.c_str());
        return -1;
    }
    int const fd = ::openat(rootFd, instance.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    int const err = errno;
    ::close(rootFd);
    if (fd < 0) {
        if (err == ELOOP || err == ENOTDIR)
            *e = FXErrorUtil::ErrorErrNo(FZ_LOC, err,
                                         "Registry directory [%s] is refused: not a folder (a link or a file stands at its name)",
                                         dir.c_str());
        else if (err != ENOENT || make)
            *e = FXErrorUtil::ErrorErrNo(FZ_LOC, err, "Cannot open registry directory [%s]", dir.c_str());
        return -1;
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !TrustedOwner(st.st_uid)) {
        int const statErr = errno;
        ::close(fd);
        *e = st.st_uid != 0 && !TrustedOwner(st.st_uid)
                 ? FXErrorUtil::ErrorErrNo(FZ_LOC, EPERM, "Registry directory [%s] is refused: it belongs to %s",
                                           dir.c_str(), OwnerText(st.st_uid).c_str())
                 : FXErrorUtil::ErrorErrNo(FZ_LOC, statErr, "Cannot examine registry directory [%s]", dir.c_str());
        return -1;
    }
    return fd;
}

// Reads the whole section file `name` of the instance folder `dirFd` (shown
// as `path`) into *text. A missing file is an empty section. Only a regular
// file of this process's user or root is opened, never through a link (a
// FIFO would block the reader, a device would never end): anything else, or
// a file past the bound, is refused naming the file.
CFzError ReadSectionFile(int dirFd, std::string const& name, std::string const& path, std::string* text) {
    text->clear();
    struct stat st;
    int fd = ::openat(dirFd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) {
        int const err = errno;
        if (err == ENOENT) return CFzError::Success();
        if (err == ELOOP)
            return FXErrorUtil::ErrorErrNo(FZ_LOC, err, "Registry section file [%s] is refused: a symbolic link",
                                           path.c_str());
        return FXErrorUtil::ErrorErrNo(FZ_LOC, err, "Cannot read registry section file [%s]", path.c_str());
    }
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        return FXErrorUtil::ErrorErrNo(FZ_LOC, EINVAL, "Registry section file [%s] is refused: not a regular file",
                                       path.c_str());
    }
    if (!TrustedOwner(st.st_uid)) {
        ::close(fd);
        return FXErrorUtil::ErrorErrNo(FZ_LOC, EPERM, "Registry section file [%s] is refused: it belongs to %s",
                                       path.c_str(), OwnerText(st.st_uid).c_str());
    }
    if (st.st_size > kMaxSectionBytes) {
        ::close(fd);
        return FXErrorUtil::ErrorErrNo(FZ_LOC, EFBIG, "Registry section file [%s] is refused: %lld bytes (at most %lld)",
                                       path.c_str(), static_cast<long long>(st.st_size),
                                       static_cast<long long>(kMaxSectionBytes));
    }
    text->resize(static_cast<size_t>(st.st_size));
    size_t done = 0;
    for (;;) {
        if (done == text->size()) {
            if (text->size() > static_cast<size_t>(kMaxSectionBytes)) break;  // grown past the bound: refused below
            text->resize(text->size() + 4096);  // a file that grows while read
        }
        ssize_t n = ::read(fd, &(*text)[done], text->size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            int const err = errno;
            ::close(fd);
            return FXErrorUtil::ErrorErrNo(FZ_LOC, err, "Cannot read registry section file [%s]", path.c_str());
        }
        if (n == 0) break;
        done += static_cast<size_t>(n);
    }
    ::close(fd);
    if (done > static_cast<size_t>(kMaxSectionBytes))
        return FXErrorUtil::ErrorErrNo(FZ_LOC, EFBIG, "Registry section file [%s] is refused: more than %lld bytes",
                                       path.c_str(), static_cast<long long>(kMaxSectionBytes));
    text->resize(done);
    return CFzError::Success();
}

// Lines of a section file as (key, value) in file order; a repeated key keeps
// its first position and its last value. One pass, whatever the number of keys.
CFzError ParseSection(int dirFd, std::string const& name, std::string const& path, Values* out) {
    out->clear();
    std::string text;
    CFzError e = ReadSectionFile(dirFd, name, path, &text);
    if (e.IsError()) return e;
    std::unordered_map<std::string, size_t> at;  // key -> its place in *out
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        size_t length = end - start;
        if (length > 0 && text[start + length - 1] == '\r') --length;
        std::string_view const line(text.data() + start, length);
        start = end + 1;
        if (line.empty() || line[0] == '#') continue;
        size_t const blank = line.find_first_of(" \t");
        std::string key(line.substr(0, blank));
        if (key.empty()) continue;
        std::string value(blank == std::string_view::npos ? std::string_view() : line.substr(blank + 1));
        auto [place, added] = at.emplace(key, out->size());
        if (added)
            out->emplace_back(std::move(key), std::move(value));
        else
            (*out)[place->second].second = std::move(value);
    }
    return CFzError::Success();
}

// The values of a section for a reader, which takes a refused file as an empty
// section: the refusal goes to the log, naming the file.
Values ReadValues(std::string const& instance, std::string const& section) {
    Values values;
    CFzError e;
    int const dirFd = OpenInstanceFolder(instance, false, &e);
    if (dirFd >= 0) {
        e = ParseSection(dirFd, section, JZRegistry::SectionPath(instance, section), &values);
        ::close(dirFd);
    }
    if (e.IsError()) {
        g_ptrLogWriter->WriteText(-1, "JZRegistry", 0, e.AsString());
        values.clear();
    }
    return values;
}

// Rewrites a section file through fn (which edits the key list) under the
// section's lock; the new content replaces the old with one rename.
CFzError Rewrite(std::string const& instance, std::string const& section,
                 void (*fn)(std::vector<std::pair<std::string, std::string>>&, std::string const&,
                            std::string const&),
                 std::string const& key, std::string const& value) {
    if (!NameOk(instance)) return NameRefusal("instance", instance);
    if (!NameOk(section)) return NameRefusal("section", section);
    std::string path = JZRegistry::SectionPath(instance, section);
    // The suite's registry lies in its state root: nothing is made in a root
    // that holds none (a mistyped JZ_SUITE_ROOT).
    char const* suite = getenv("JZ_SUITE_ROOT");
    if (suite != nullptr && *suite != '\0' && nuvsuite::PathHolds(nuvsuite::StateRootPath(), JZRegistry::Root())) {
        std::string const refusal = nuvsuite::StateRootRefusal();
        if (!refusal.empty()) return FXErrorUtil::ErrorErrNo(FZ_LOC, ENOENT, "%s", refusal.c_str());
    }
    CFzError e;
    int const dirFd = OpenInstanceFolder(instance, true, &e);
    if (dirFd < 0) return e;
    std::string const dir = JZRegistry::Root() + "/" + instance;
    std::string const lockPath = dir + "/." + section + ".lock";
    int lockFd = ::openat(dirFd, ("." + section + ".lock").c_str(),
                          O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0644);
    if (lockFd < 0) {
        int err = errno;
        ::close(dirFd);
        return FXErrorUtil::ErrorErrNo(FZ_LOC, err, err == ELOOP ? "Registry lock [%s] is refused: a symbolic link"
                                                                  : "Cannot open registry lock [%s]",
                                       lockPath.c_str());
    }
    struct stat st {};
    if (::fstat(lockFd, &st) != 0 || !S_ISREG(st.st_mode) || !TrustedOwner(st.st_uid)) {
        ::close(lockFd);
        ::close(dirFd);
        return FXErrorUtil::ErrorErrNo(FZ_LOC, EPERM, "Registry lock [%s] is refused: not a regular file of %s or root",
                                       lockPath.c_str(), OwnerText(::geteuid()).c_str());
    }
    if (!FlockWait(lockFd, true, ~0UL)) {
        int err = errno;
        close(lockFd);
        ::close(dirFd);
        return FXErrorUtil::ErrorErrNo(FZ_LOC, err, "Cannot lock registry section [%s]", path.c_str());
    }

    Values values;
    e = ParseSection(dirFd, section, path, &values);
    if (e.IsError()) {
        close(lockFd);
        ::close(dirFd);
        return e.Push(FZ_LOC, "Registry section not rewritten");
    }
    fn(values, key, value);
    std::string content;
    for (auto const& kv : values) content += kv.first + " " + kv.second + "\n";

    // Written in the folder opened above, whatever stands at its name now:
    // the new file is made (O_EXCL) and renamed within it.
    e = FXFile::WriteWhole("/proc/self/fd/" + std::to_string(dirFd) + "/" + section, content, 0644);
    close(lockFd);  // releases the lock
    ::close(dirFd);
    return e.IsError() ? e.Push(FZ_LOC, "Registry write of [%s] failed", path.c_str()) : CFzError::Success();
}

void SetIn(std::vector<std::pair<std::string, std::string>>& values, std::string const& key,
           std::string const& value) {
    for (auto& kv : values) {
        if (kv.first == key) {
            kv.second = value;
            return;
        }
    }
    values.emplace_back(key, value);
}

void RemoveFrom(std::vector<std::pair<std::string, std::string>>& values, std::string const& key,
                std::string const&) {
    for (auto it = values.begin(); it != values.end(); ++it) {
        if (it->first == key) {
            values.erase(it);
            return;
        }
    }
}

}  // namespace

std::string JZRegistry::Root() {
    char const* env = getenv("JZREG");
    if (env != nullptr && *env != '\0') return env;
    char const* suite = getenv("JZ_SUITE_ROOT");
    if (suite != nullptr && *suite != '\0') return nuvsuite::StatePath("registry");
    return "/etc/OrvantisRegistry";
}

std::string JZRegistry::SectionPath(std::string const& instance, std::string const& section) {
    if (!NameOk(instance) || !NameOk(section)) return std::string();
    return Root() + "/" + instance + "/" + section;
}

bool JZRegistry::getValue(std::string const& instance, std::string const& section, std::string const& key,
                          std::string* value) {
    std::string path = SectionPath(instance, section);
    if (path.empty() || !KeyOk(key)) return false;
    for (auto const& kv : ReadValues(instance, section)) {
        if (kv.first == key) {
            if (value) *value = kv.second;
            return true;
        }
    }
    return false;
}

std::vector<std::pair<std::string, std::string>> JZRegistry::listValues(std::string const& instance,
                                                                        std::string const& section) {
    std::string path = SectionPath(instance, section);
    if (path.empty()) return {};
    return ReadValues(instance, section);
}

CFzError JZRegistry::setValue(std::string const& instance, std::string const& section, std::string const& key,
                              std::string const& value) {
    if (!KeyOk(key)) return NameRefusal("key", key);
    std::string why;
    nuvsuite::CatValue text;
    // One line of the section file: UTF-8 without control characters, bounded.
    if (!nuvsuite::ParseAdminValue(nuvsuite::AdminValue::kText, value, &text, &why))
        return FXErrorUtil::ErrorErrNo(FZ_LOC, EINVAL, "Unusable registry value for key [%s]: %s", key.c_str(),
                                       why.c_str());
    if (nuvbase::NamedSetting(section, key) && !nuvbase::CheckSettingValue(section, key, value, &why))
        return FXErrorUtil::ErrorErrNo(FZ_LOC, EINVAL, "Unusable value [%s] for %s", value.c_str(), why.c_str());
    return Rewrite(instance, section, &SetIn, key, value);
}

CFzError JZRegistry::removeValue(std::string const& instance, std::string const& section,
                                 std::string const& key) {
    if (!KeyOk(key)) return NameRefusal("key", key);
    if (!getValue(instance, section, key, nullptr)) return CFzError::Success();
    return Rewrite(instance, section, &RemoveFrom, key, std::string());
}
