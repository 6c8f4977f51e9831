// JzNamedMutex.
#include "nuvdbsnap/platform/base/named_mutex.h"
#include "nuvdbsnap/platform/suite/suite.h"

#include "nuvdbsnap/platform/base/process.h"

#include "flock_wait.h"

#include "nuvdbsnap/foundation/unique_fd.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// A folder of root's under /run, where only root makes names: /run/lock is
// open to every user (1777), and a name another user made there first would
// stop every freeze.
char const kMachineLocks[] = "/run/nuvsuite";

// The folder the environment names in place of the machine's own, if any.
char const* OtherMachineLocks() {
    char const* other = std::getenv("NUV_MACHINE_LOCK_DIR");
    return other != nullptr && other[0] == '/' ? other : nullptr;
}

// Who owns the machine-wide locks: root, for the machine's folder; the running
// user, for a folder the environment names (a test's own).
uid_t MachineLockOwner() { return OtherMachineLocks() != nullptr ? geteuid() : 0; }

std::string UserText(uid_t uid) { return uid == 0 ? std::string("root") : "user " + std::to_string(uid); }

int Refuse(int code, std::string const& text, std::string* why) {
    *why = text;
    errno = code;
    return -1;
}

// The machine lock folder, opened without following a link: root's (or the
// running user's, as MachineLockOwner says) and writable by no one else. A
// folder of its owner found open to others (made by an older build) is
// closed to them; a link, a file or a folder of another owner at its name is
// refused. `make`: made when missing.
int OpenMachineLockFolder(bool make, std::string* why) {
    std::string const dir = JzNamedMutex::MachineLockDirectory();
    uid_t const owner = MachineLockOwner();
    if (geteuid() != owner)
        return Refuse(EACCES,
                      "the machine-wide locks in [" + dir + "] are root's: this process runs as " +
                          UserText(geteuid()) + " and cannot take them",
                      why);
    if (make && mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST) {
        int const err = errno;
        return Refuse(err, "cannot make the machine lock folder [" + dir + "]: " + std::strerror(err), why);
    }
    nuvfd::UniqueFd folder(open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!folder.valid()) {
        int const err = errno;
        if (err == ELOOP || err == ENOTDIR)
            return Refuse(err, "the machine lock folder [" + dir + "] is not a folder (a link or a file stands at its name): refused", why);
        return Refuse(err, "cannot open the machine lock folder [" + dir + "]: " + std::strerror(err), why);
    }
    struct stat st {};
    if (fstat(folder.get(), &st) != 0) {
        int const err = errno;
        return Refuse(err, "cannot examine the machine lock folder [" + dir + "]: " + std::strerror(err), why);
    }
    if (st.st_uid != owner)
        return Refuse(EPERM,
                      "the machine lock folder [" + dir + "] belongs to " + UserText(st.st_uid) + ", not to " +
                          UserText(owner) + ": refused (remove it, and it is made anew)",
                      why);
    if ((st.st_mode & 022) != 0 && fchmod(folder.get(), st.st_mode & 0755) != 0) {
        int const err = errno;
        return Refuse(err,
                      "the machine lock folder [" + dir + "] is writable by other users and cannot be closed to them: " +
                          std::strerror(err),
                      why);
    }
    return folder.release();
}

// The lock file `name` of the folder `folder` (the path `path`), opened
// without following a link and without waiting on what is not a regular file;
// made, when `make`, readable and writable by its owner alone. Anything but a
// regular file is refused, and so, when `owner` is not -1, is a file of
// another owner. A file of this process's user open to others (made by an
// older build) is closed to them.
int OpenLockFileAt(int folder, std::string const& path, std::string const& name, bool make, uid_t owner,
                   std::string* why) {
    int const flags = O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC | (make ? O_CREAT : 0);
    nuvfd::UniqueFd fd(openat(folder, name.c_str(), flags, 0600));
    if (!fd.valid()) {
        int const err = errno;
        if (err == ELOOP) return Refuse(err, "the lock file [" + path + "] is a symbolic link: refused", why);
        return Refuse(err, "cannot open the lock file [" + path + "]: " + std::strerror(err), why);
    }
    struct stat st {};
    if (fstat(fd.get(), &st) != 0) {
        int const err = errno;
        return Refuse(err, "cannot examine the lock file [" + path + "]: " + std::strerror(err), why);
    }
    if (!S_ISREG(st.st_mode)) return Refuse(EPERM, "the lock file [" + path + "] is not a regular file: refused", why);
    // A second name (a hard link at another lock's name) would make two locks one.
    if (st.st_nlink != 1)
        return Refuse(EPERM,
                      "the lock file [" + path + "] has " + std::to_string(st.st_nlink) +
                          " names (a hard link of another lock file): refused",
                      why);
    if (owner != static_cast<uid_t>(-1) && st.st_uid != owner)
        return Refuse(EPERM,
                      "the lock file [" + path + "] belongs to " + UserText(st.st_uid) + ", not to " + UserText(owner) +
                          ": refused",
                      why);
    if (st.st_uid == geteuid() && (st.st_mode & 077) != 0 && fchmod(fd.get(), st.st_mode & 0700) != 0) {
        int const err = errno;
        return Refuse(err, "the lock file [" + path + "] is open to other users and cannot be closed to them: " +
                               std::strerror(err), why);
    }
    return fd.release();
}

}  // namespace

std::string JzNamedMutex::MachineLockDirectory() {
    // Another folder only where the environment names one: test runs give
    // each of their state roots its own, so that tests side by side on one
    // file system never wait for each other's freezes.
    char const* other = OtherMachineLocks();
    return other != nullptr ? std::string(other) : std::string(kMachineLocks);
}

std::string JzNamedMutex::LockFileFor(std::string const& name, Scope scope) {
    std::string file;
    for (unsigned char c : name) {
        if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
            c == '-') {
            file += static_cast<char>(c);
        } else {
            char hex[4];
            snprintf(hex, sizeof hex, "%%%02X", c);
            file += hex;
        }
    }
    if (file.empty() || file == "." || file == "..") file = "%" + file;  // never a directory name
    std::string const dir = scope == Scope::Machine ? MachineLockDirectory() : nuvsuite::StatePath("locks");
    return dir + "/" + file + ".lck";
}

JzNamedMutex::JzNamedMutex(char const* name, Scope scope) : m_scope(scope), m_name(name ? name : "") {}

JzNamedMutex::~JzNamedMutex() {
    if (m_fd >= 0) close(m_fd);  // closing drops the lock
}

int JzNamedMutex::openLockFile(bool make) {
    if (m_fd >= 0) return 1;
    m_path = LockFileFor(m_name, m_scope);
    m_failure.clear();
    std::string const name = m_path.substr(m_path.rfind('/') + 1);
    if (m_scope == Scope::Machine) {
        nuvfd::UniqueFd const folder(OpenMachineLockFolder(make, &m_failure));
        if (folder.valid()) m_fd = OpenLockFileAt(folder.get(), m_path, name, make, MachineLockOwner(), &m_failure);
    } else {
        // The state root's own folder, its user's: its files need no other owner.
        m_fd = OpenLockFileAt(AT_FDCWD, m_path, m_path, make, static_cast<uid_t>(-1), &m_failure);
    }
    return m_fd >= 0 ? 1 : 0;
}

int JzNamedMutex::lock(unsigned long timeoutMs) {
    if (m_locked) return 1;
    if (!openLockFile(true)) return 0;
    if (!FlockWait(m_fd, true, timeoutMs)) return 0;
    m_locked = true;
    if (m_scope == Scope::Machine) m_before = ReadHolder(m_fd);
    // Who holds it, for those that wait.
    int const pid = getpid();
    JzProcess::Owner const self = JzProcess::Self();
    std::string const me = std::to_string(pid) + " " + std::to_string(self.start) + " " +
                           std::to_string(self.pidns) + " " + nuvsuite::ResolvedStateRoot() + "\n";
    if (ftruncate(m_fd, 0) != 0 || pwrite(m_fd, me.data(), me.size(), 0) != static_cast<ssize_t>(me.size())) {
        // An unnamed holder is named "an unknown process": the lock still holds.
    }
    return 1;
}

JzNamedMutex::Holder JzNamedMutex::holder() {
    if (!openLockFile(false)) return Holder();
    return ReadHolder(m_fd);
}

JzNamedMutex::Holder JzNamedMutex::ReadHolder(int fd) {
    Holder h;
    char text[4096];
    ssize_t const n = pread(fd, text, sizeof text - 1, 0);
    if (n <= 0) return h;
    text[n] = '\0';
    int pid = 0;
    unsigned long long start = 0, pidns = 0;
    int used = 0;
    if (std::sscanf(text, "%d %llu %llu %n", &pid, &start, &pidns, &used) < 3 || pid <= 0) return h;
    h.pid = pid;
    h.start = start;
    h.pidns = pidns;
    h.stateRoot = text + used;
    while (!h.stateRoot.empty() && h.stateRoot.back() == '\n') h.stateRoot.pop_back();
    return h;
}

std::vector<std::string> JzNamedMutex::MachineLockNames() {
    std::vector<std::string> names;
    std::string why;
    nuvfd::UniqueFd folder(OpenMachineLockFolder(false, &why));
    if (!folder.valid()) return names;
    DIR* dir = fdopendir(folder.release());
    if (dir == nullptr) return names;
    while (struct dirent const* entry = readdir(dir)) {
        std::string const file = entry->d_name;
        if (file.size() <= 4 || file.compare(file.size() - 4, 4, ".lck") != 0) continue;
        std::string const stem = file.substr(0, file.size() - 4);
        std::string name;
        for (size_t i = 0; i < stem.size(); ++i) {
            unsigned value = 0;
            if (stem[i] == '%' && i + 2 < stem.size() &&
                std::sscanf(stem.substr(i + 1, 2).c_str(), "%2x", &value) == 1) {
                name += static_cast<char>(value);
                i += 2;
            } else {
                name += stem[i];
            }
        }
        // Only a name whose own file this is (LockFileFor spells it back).
        if (LockFileFor(name, Scope::Machine) == MachineLockDirectory() + "/" + file) names.push_back(name);
    }
    closedir(dir);
    return names;
}

std::string JzNamedMutex::holderText() {
    Holder const h = holder();
    if (h.pid <= 0) return "an unknown process";
    return "process " + std::to_string(h.pid) + (h.stateRoot.empty() ? "" : " (state root " + h.stateRoot + ")");
}

int JzNamedMutex::unlock() {
    if (!m_locked) return 0;
    if (flock(m_fd, LOCK_UN) != 0) return -1;
    m_locked = false;
    return 0;
}
