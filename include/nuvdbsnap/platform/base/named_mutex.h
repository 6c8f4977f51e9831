// JzNamedMutex: a mutex shared by every process (and thread) that uses the same
// name. It is an flock(2) lock on StatePath("locks")/<name>.lck (characters of the
// name other than letters, digits, '.', '_' and '-' are written as %XX), so it is
// released when its holder unlocks, is destroyed or dies. Lock files are never
// removed. Two objects of the same name exclude each other, in one process too.
// A lock file is made readable and writable by its owner alone, and opened
// without following a link: a link, anything but a regular file, or a file
// with a second name (a hard link), at its name is refused.
//
// A machine-wide mutex (Scope::Machine) keeps its lock file in the folder every
// state root of the machine shares, MachineLockDirectory(): root's, made on
// first use (mode 0755) and writable by no one else, its lock files root's. It
// excludes the holders of every state root. A process of another user is
// refused; so is a folder or a lock file of another owner, and a link at the
// folder's name; a folder or lock file of root's found open to others (made by
// an older build) is closed to them. The holder of any mutex writes who it is
// into the lock file once it holds it (holder()), so that a process that
// waits can name it.
#pragma once

#include <string>
#include <vector>

class JzNamedMutex {
public:
    static constexpr unsigned long kWaitForever = ~0UL;
    enum class Scope { StateRoot, Machine };

    explicit JzNamedMutex(char const* name, Scope scope = Scope::StateRoot);
    explicit JzNamedMutex(std::string const& name, Scope scope = Scope::StateRoot)
        : JzNamedMutex(name.c_str(), scope) {}
    JzNamedMutex(JzNamedMutex const&) = delete;
    JzNamedMutex& operator=(JzNamedMutex const&) = delete;
    ~JzNamedMutex();  // releases a lock it holds

    // Non-zero when the lock is held on return (at once when this object already
    // holds it); 0 when it was not obtained within timeoutMs (0: try once;
    // kWaitForever: no limit) or the lock file cannot be opened (errno and
    // failure() tell).
    int lock(unsigned long timeoutMs = kWaitForever);
    // Opens the lock file (made when `make` and missing) without locking it:
    // non-zero when it is open; 0 when it cannot be (errno and failure() tell).
    int openLockFile(bool make = true);
    // Why the lock file could not be opened, its path included; empty when it was.
    std::string const& failure() const { return m_failure; }
    int unlock();  // 0 on success (also when not held)
    bool isLocked() const { return m_locked; }
    std::string const& name() const { return m_name; }
    std::string const& lockFilePath() const { return m_path; }

    // The lock file of a name.
    static std::string LockFileFor(std::string const& name, Scope scope = Scope::StateRoot);
    // "/run/nuvsuite" (or $NUV_MACHINE_LOCK_DIR, an absolute path, where
    // set): the machine-wide mutexes' folder. A folder the environment names
    // is kept by the same rules, with the running user as its owner.
    static std::string MachineLockDirectory();

    // The last holder as it wrote itself into the lock file (its process id,
    // its start time and pid namespace as JzProcess::Self gives them, and its
    // state root), read when this object does not hold the lock; pid 0 when
    // nothing is written (or the file cannot be read). Judged by
    // JzProcess::Judge as an Owner.
    struct Holder {
        int pid = 0;
        unsigned long long start = 0;
        unsigned long long pidns = 0;
        std::string stateRoot;
    };
    Holder holder();
    // Of a machine-wide mutex this object took: the holder its lock file named
    // just before (the last one to hold it before this object).
    Holder const& heldBefore() const { return m_before; }
    // The names of the machine-wide mutexes whose lock files are in
    // MachineLockDirectory() (none when it cannot be opened by its rules).
    static std::vector<std::string> MachineLockNames();
    // "process P (state root R)" of holder(), or "an unknown process".
    std::string holderText();

private:
    static Holder ReadHolder(int fd);

    Scope m_scope;
    Holder m_before;
    std::string m_name;
    std::string m_path;
    std::string m_failure;
    int m_fd = -1;
    bool m_locked = false;
};
