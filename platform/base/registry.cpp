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

// Reads the whole section file into *text. A missing file (or directory) is an
// empty section. Only a regular file is opened (a FIFO would block the reader,
// a device would never end): anything else, or a file past the bound, is
// refused naming the file.
CFzError ReadSectionFile(std::string const& path, std::string* text) {
    text->clear();
    struct stat st;
    if (::stat(path.c_str(), &st) != 0) {
        int const err = errno;
        if (err == ENOENT || err == ENOTDIR) return CFzError::Success();
        return FXErrorUtil::ErrorErrNo(FZ_LOC, err, "Cannot read registry section file [%s]", path.c_str());
    }
    if (!S_ISREG(st.st_mode))
        return FXErrorUtil::ErrorErrNo(FZ_LOC, EINVAL, "Registry section file [%s] is refused: not a regular file",
                                       path.c_str());
    int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) {
        int const err = errno;
        if (err == ENOENT) return CFzError::Success();
        return FXErrorUtil::ErrorErrNo(FZ_LOC, err, "Cannot read registry section file [%s]", path.c_str());
    }
    // The file opened may be another than the one looked at (replaced in between).
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        return FXErrorUtil::ErrorErrNo(FZ_LOC, EINVAL, "Registry section file [%s] is refused: not a regular file",
                                       path.c_str());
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
CFzError ParseSection(std::string const& path, Values* out) {
    out->clear();
    std::string text;
    CFzError e = ReadSectionFile(path, &text);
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
Values ReadValues(std::string const& path) {
    Values values;
    CFzError e = ParseSection(path, &values);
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
    std::string dir = JZRegistry::Root() + "/" + instance;
    CFzError e = CFzDirectory::Create(dir, true);
    if (e.IsError()) return e.Push(FZ_LOC, "Cannot create registry directory");

    std::string lockPath = dir + "/." + section + ".lock";
    int lockFd = open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (lockFd < 0) {
        int err = errno;
        return FXErrorUtil::ErrorErrNo(FZ_LOC, err, "Cannot open registry lock [%s]", lockPath.c_str());
    }
    if (!FlockWait(lockFd, true, ~0UL)) {
        int err = errno;
        close(lockFd);
        return FXErrorUtil::ErrorErrNo(FZ_LOC, err, "Cannot lock registry section [%s]", path.c_str());
    }

    Values values;
    e = ParseSection(path, &values);
    if (e.IsError()) {
        close(lockFd);
        return e.Push(FZ_LOC, "Registry section not rewritten");
    }
    fn(values, key, value);
    std::string content;
    for (auto const& kv : values) content += kv.first + " " + kv.second + "\n";

    e = FXFile::WriteWhole(path, content, 0644);
    close(lockFd);  // releases the lock
    return e.IsError() ? e.Push(FZ_LOC, "Registry write failed") : CFzError::Success();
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
    for (auto const& kv : ReadValues(path)) {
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
    return ReadValues(path);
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
