// JzNamedMutex.
#include "nuvdbsnap/platform/base/named_mutex.h"
#include "nuvdbsnap/platform/suite/suite.h"

#include "nuvdbsnap/platform/base/process.h"

#include "flock_wait.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

std::string JzNamedMutex::MachineLockDirectory() {
    // Another folder only where the environment names one: test runs give
    // each of their state roots its own, so that tests side by side on one
    // file system never wait for each other's freezes.
    char const* other = std::getenv("NUV_MACHINE_LOCK_DIR");
    return other != nullptr && other[0] == '/' ? std::string(other) : std::string("/run/lock/nuvsuite");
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

int JzNamedMutex::lock(unsigned long timeoutMs) {
    if (m_locked) return 1;
    if (m_fd < 0) {
        m_path = LockFileFor(m_name, m_scope);
        if (m_scope == Scope::Machine) {
            // Shared by every user of the machine, as /run/lock is.
            std::string const dir = MachineLockDirectory();
            if (mkdir(dir.c_str(), 01777) == 0) (void)chmod(dir.c_str(), 01777);
        }
        m_fd = open(m_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
        if (m_fd < 0) return 0;
        if (m_scope == Scope::Machine) (void)fchmod(m_fd, 0666);  // whatever the umask
    }
    if (!FlockWait(m_fd, true, timeoutMs)) return 0;
    m_locked = true;
    if (m_scope == Scope::Machine) {
        // Who holds it, for those that wait.
        int const pid = getpid();
        std::string const me = std::to_string(pid) + " " + std::to_string(JzProcess::StartTime(pid)) + " " +
                               nuvsuite::ResolvedStateRoot() + "\n";
        if (ftruncate(m_fd, 0) != 0 || pwrite(m_fd, me.data(), me.size(), 0) != static_cast<ssize_t>(me.size())) {
            // An unnamed holder is named "an unknown process": the lock still holds.
        }
    }
    return 1;
}

JzNamedMutex::Holder JzNamedMutex::holder() {
    Holder h;
    if (m_fd < 0) {
        m_path = LockFileFor(m_name, m_scope);
        m_fd = open(m_path.c_str(), O_RDWR | O_CLOEXEC);
        if (m_fd < 0) return h;
    }
    char text[4096];
    ssize_t const n = pread(m_fd, text, sizeof text - 1, 0);
    if (n <= 0) return h;
    text[n] = '\0';
    int pid = 0;
    unsigned long long start = 0;
    int used = 0;
    if (std::sscanf(text, "%d %llu %n", &pid, &start, &used) < 2 || pid <= 0) return h;
    h.pid = pid;
    h.start = start;
    h.stateRoot = text + used;
    while (!h.stateRoot.empty() && h.stateRoot.back() == '\n') h.stateRoot.pop_back();
    return h;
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
