// Named mutexes and lock files across processes.
#include "nuvdbsnap/platform/base/cnamed_mutex.h"
#include "nuvdbsnap/platform/base/jzfile.h"
#include "nuvdbsnap/platform/base/named_mutex.h"
#include "nuvdbsnap/platform/suite/suite.h"
#include "support/files.h"
#include "support/suite_root.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include <fstream>
#include <functional>
#include <grp.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

class LocksTest : public nuvtest::SuiteTest {
protected:
    void SetUp() override { nuvsuite::StatePath("locks"); }  // the state root exists before any fork
    bool Exists(std::string const& path) {
        struct stat st;
        return stat(path.c_str(), &st) == 0;
    }
};

// The child takes the mutex and holds it until told to die; the parent cannot
// have it meanwhile, and gets it once the child is gone (without an unlock).
TEST_F(LocksTest, NamedMutexWaitsForItsHolderAndIsFreedByItsDeath) {
    std::string marker = m_root.base() + "/child-ended";
    nuvtest::PipeSignal holding, die;
    int pid = nuvtest::StartChild([&] {
        JzNamedMutex mutex("idxq_2_1234");
        if (!mutex.lock(0)) return 1;
        holding.Send();
        if (!die.Wait()) return 2;
        std::ofstream(marker) << "x";
        _exit(0);  // dies holding the lock
    });
    ASSERT_TRUE(holding.Wait());

    JzNamedMutex mutex("idxq_2_1234");
    EXPECT_EQ(mutex.lock(0), 0);
    EXPECT_EQ(mutex.lock(150), 0);  // times out
    EXPECT_FALSE(mutex.isLocked());
    die.Send();
    EXPECT_NE(mutex.lock(JzNamedMutex::kWaitForever), 0);
    EXPECT_TRUE(Exists(marker));  // granted only after the holder ended
    EXPECT_EQ(nuvtest::WaitChild(pid), 0);
    EXPECT_EQ(mutex.unlock(), 0);
}

TEST_F(LocksTest, NamedMutexExcludesInOneProcessAndNamesStayApart) {
    JzNamedMutex a("DB_REDIRECT_77");
    JzNamedMutex b("DB_REDIRECT_77");
    ASSERT_NE(a.lock(0), 0);
    EXPECT_NE(a.lock(0), 0);  // already held by this object
    EXPECT_EQ(b.lock(0), 0);
    EXPECT_EQ(a.unlock(), 0);
    EXPECT_NE(b.lock(0), 0);
    b.unlock();

    struct Case {
        char const* one;
        char const* other;
    } const cases[] = {{"a/b", "a_b"}, {"x y", "x_y"}, {"..", "."}, {"", "%"}};
    for (auto const& c : cases) {
        EXPECT_NE(JzNamedMutex::LockFileFor(c.one), JzNamedMutex::LockFileFor(c.other)) << c.one;
        std::string file = JzNamedMutex::LockFileFor(c.one);
        EXPECT_EQ(file.rfind(nuvsuite::StatePath("locks") + "/", 0), 0u) << file;
        EXPECT_EQ(file.find('/', nuvsuite::StatePath("locks").size() + 1), std::string::npos) << file;
    }
    JzNamedMutex slash("a/b");
    EXPECT_NE(slash.lock(0), 0);
    JzNamedMutex underscore("a_b");
    EXPECT_NE(underscore.lock(0), 0);  // a different mutex
}

TEST_F(LocksTest, DestroyingTheHolderReleases) {
    {
        JzNamedMutex holder("scope");
        ASSERT_NE(holder.lock(0), 0);
    }
    JzNamedMutex next("scope");
    EXPECT_NE(next.lock(0), 0);
}

TEST_F(LocksTest, LockFileTimesOutAcrossProcesses) {
    std::string path = m_root.base() + "/dataAging_tape.lck";
    nuvtest::PipeSignal holding, release;
    int pid = nuvtest::StartChild([&] {
        JzFile f;
        if (f.open(path.c_str(), sfOpenReadWriteCreate, 0, 0) != 0 || f.lock(sfLockExclusive, 0) != 1) return 1;
        holding.Send();
        if (!release.Wait()) return 2;
        return f.unlock() == 0 ? 0 : 3;
    });
    ASSERT_TRUE(holding.Wait());
    JzFile f;
    ASSERT_EQ(f.open(path.c_str(), sfOpenReadWriteCreate, 0, 0), 0);
    EXPECT_EQ(f.lock(sfLockExclusive, 100), 0);
    EXPECT_EQ(f.getLastError(), EWOULDBLOCK);
    release.Send();
    EXPECT_EQ(f.lock(sfLockExclusive, 60000), 1);
    EXPECT_EQ(nuvtest::WaitChild(pid), 0);
}

// A waiter that was queued on a lock file that its holder then removes must not
// end up holding the old file while a newcomer holds a new one.
TEST_F(LocksTest, ARemovedLockFileIsNeverShared) {
    std::string path = m_root.base() + "/dataAging_snap.lck";
    JzFile holder;
    ASSERT_EQ(holder.open(path.c_str(), sfOpenReadWriteCreate, 0, 0), 0);
    ASSERT_EQ(holder.lock(sfLockExclusive, 0), 1);

    nuvtest::PipeSignal opened, granted, done;
    int pid = nuvtest::StartChild([&] {
        JzFile waiter;
        if (waiter.open(path.c_str(), sfOpenReadWriteCreate, 0, 0) != 0) return 1;
        opened.Send();
        if (waiter.lock(sfLockExclusive, JzFile::kWaitForever) != 1) return 2;
        granted.Send();
        if (!done.Wait()) return 3;
        return 0;
    });
    ASSERT_TRUE(opened.Wait());
    usleep(50000);  // let the waiter queue on the old file (the outcome must not depend on it)
    ASSERT_EQ(holder.unlockAndRemove(), 0);
    ASSERT_TRUE(granted.Wait());

    JzFile newcomer;
    ASSERT_EQ(newcomer.open(path.c_str(), sfOpenReadWriteCreate, 0, 0), 0);
    EXPECT_EQ(newcomer.lock(sfLockExclusive, 0), 0);  // the waiter holds what the path names
    done.Send();
    EXPECT_EQ(nuvtest::WaitChild(pid), 0);
    EXPECT_EQ(newcomer.lock(sfLockExclusive, 60000), 1);
}

// A lock call is journalled with its path, kind and time-out, and a fault
// refuses it (the file stays open and can be locked later).
TEST_F(LocksTest, LockFileCallsAreJournalledAndFailOnDemand) {
    std::string path = m_root.base() + "/dataAging_snap.lck";
    nuvsuite::AddFault("lockfile", "JzFile::lock", 0, "lock refused", 1, "dataAging_snap.lck");
    JzFile f;
    ASSERT_EQ(f.open(path.c_str(), sfOpenReadWriteCreate, 0, 0), 0);
    EXPECT_EQ(f.lock(sfLockExclusive, 60000), 0);
    EXPECT_EQ(f.getLastError(), ENOLCK);
    EXPECT_FALSE(f.isLocked());
    EXPECT_EQ(f.lock(sfLockExclusive, JzFile::kWaitForever), 1);

    auto calls = nuvsuite::ReadJournal("lockfile", "JzFile::lock");
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0].args, path + " exclusive timeout=60000");
    EXPECT_EQ(calls[1].args, path + " exclusive timeout=forever");
}

// A machine-wide mutex excludes the holders of every state root: one held in
// root A cannot be had from root B (a root-wide one of the same name can), and
// the one that waits can name its holder.
TEST_F(LocksTest, AMachineWideMutexIsSharedByEveryRootAndNamesItsHolder) {
    std::string const name = "machine-test-" + std::to_string(getpid());
    std::string const rootA = m_root.path();
    nuvtest::PipeSignal holding, die;
    int const pid = nuvtest::StartChild([&] {
        JzNamedMutex mutex(name, JzNamedMutex::Scope::Machine);
        if (!mutex.lock(0)) return 1;
        holding.Send();
        return die.Wait() ? 0 : 2;
    });
    holding.CloseWrite();
    ASSERT_TRUE(holding.Wait());
    std::string const file = JzNamedMutex::LockFileFor(name, JzNamedMutex::Scope::Machine);
    EXPECT_EQ(JzNamedMutex::MachineLockDirectory() + "/" + name + ".lck", file);
    {
        nuvtest::ScopedSuiteRoot rootB;
        JzNamedMutex machine(name, JzNamedMutex::Scope::Machine);
        EXPECT_EQ(0, machine.lock(0));
        JzNamedMutex::Holder const holder = machine.holder();
        EXPECT_EQ(pid, holder.pid);
        char* resolvedA = realpath(rootA.c_str(), nullptr);
        ASSERT_NE(nullptr, resolvedA);
        EXPECT_EQ(std::string(resolvedA), holder.stateRoot);
        std::free(resolvedA);
        EXPECT_NE(std::string::npos, machine.holderText().find("process " + std::to_string(pid) + " (state root "))
            << machine.holderText();
        JzNamedMutex rootWide(name);
        EXPECT_NE(0, rootWide.lock(0));  // root B's own mutex of that name is another
    }
    die.Send();
    EXPECT_EQ(0, nuvtest::WaitChild(pid));
    JzNamedMutex machine(name, JzNamedMutex::Scope::Machine);
    EXPECT_NE(0, machine.lock(0));
    EXPECT_EQ(getpid(), machine.holder().pid);
    (void)std::remove(file.c_str());
}

// A lock file of the state root's is its owner's alone, whatever the umask,
// and so becomes one an older build made open to others; a link or a FIFO
// planted at a lock file's name is refused, and what a link names is left as it was.
TEST_F(LocksTest, StateRootLockFilesAreTheirOwnersAloneAndNothingElseIsOpened) {
    mode_t const oldMask = umask(0);
    JzNamedMutex plain("plain");
    EXPECT_NE(0, plain.lock(0));
    umask(oldMask);
    struct stat st {};
    ASSERT_EQ(0, stat(plain.lockFilePath().c_str(), &st));
    EXPECT_EQ(0600u, st.st_mode & 07777);

    std::string const old = JzNamedMutex::LockFileFor("old");
    nuvtest::WriteFile(old, "");
    ASSERT_EQ(0, chmod(old.c_str(), 0644));
    JzNamedMutex older("old");
    EXPECT_NE(0, older.lock(0));
    ASSERT_EQ(0, stat(old.c_str(), &st));
    EXPECT_EQ(0600u, st.st_mode & 07777);

    std::string const target = m_root.base() + "/target";
    nuvtest::WriteFile(target, "target\n");
    ASSERT_EQ(0, chmod(target.c_str(), 0640));
    struct Planted {
        char const* name;
        std::function<int(std::string const&)> plant;
        char const* said;
    } const cases[] = {
        {"linked", [&](std::string const& at) { return symlink(target.c_str(), at.c_str()); }, "symbolic link"},
        {"dangling", [&](std::string const& at) { return symlink((target + ".none").c_str(), at.c_str()); },
         "symbolic link"},
        {"fifo", [](std::string const& at) { return mkfifo(at.c_str(), 0600); }, "not a regular file"},
    };
    for (Planted const& c : cases) {
        std::string const file = JzNamedMutex::LockFileFor(c.name);
        ASSERT_EQ(0, c.plant(file)) << c.name;
        JzNamedMutex mutex(c.name);
        errno = 0;
        EXPECT_EQ(0, mutex.lock(0)) << c.name;
        EXPECT_NE(EWOULDBLOCK, errno) << c.name;
        EXPECT_NE(std::string::npos, mutex.failure().find("[" + file + "]")) << mutex.failure();
        EXPECT_NE(std::string::npos, mutex.failure().find(c.said)) << mutex.failure();
        CNamedMutex other(c.name, nullptr, false);
        EXPECT_EQ(CNamedMutex::kErrFailed, other.getErrorCode()) << c.name;
        EXPECT_NE(std::string::npos, std::string(other.getErrorText()).find(c.said)) << other.getErrorText();
    }
    EXPECT_EQ("target\n", nuvtest::ReadFile(target));
    ASSERT_EQ(0, stat(target.c_str(), &st));
    EXPECT_EQ(0640u, st.st_mode & 07777);
    EXPECT_FALSE(nuvtest::Exists(target + ".none"));
}

// The machine's lock folder attacked by another user: user nobody, as an
// unprivileged local user would.
class MachineLockFolderTest : public LocksTest {
protected:
    void SetUp() override {
        LocksTest::SetUp();
        if (geteuid() != 0) GTEST_SKIP() << "the attacks run as user nobody, which only root can become";
        // The folder lies where it does on the machine: in a folder of root's
        // that every user may write, sticky, as /run/lock is.
        ASSERT_EQ(0, chmod(m_root.base().c_str(), 0711));
        std::string const runLock = nuvtest::MakeDir(m_root.base() + "/run-lock");
        ASSERT_EQ(0, chmod(runLock.c_str(), 01777));
        m_dir = runLock + "/nuvsuite";
        setenv("NUV_MACHINE_LOCK_DIR", m_dir.c_str(), 1);  // the state root's scope puts back what was set before
        ASSERT_EQ(m_dir, JzNamedMutex::MachineLockDirectory());
    }
    // Runs the shell script as user nobody (its words $1...); what it printed.
    std::string AsNobody(std::string const& script, std::vector<std::string> const& words = {}) {
        nuvtest::ProgramResult const r = nuvtest::RunAsNobody(script, words);
        EXPECT_EQ(0, r.exitCode) << r.err;
        return r.out;
    }
    static std::string Lock(std::string const& name) {
        return JzNamedMutex::LockFileFor(name, JzNamedMutex::Scope::Machine);
    }
    static mode_t Mode(std::string const& path, uid_t* owner = nullptr) {
        struct stat st {};
        if (lstat(path.c_str(), &st) != 0) return 0;
        if (owner) *owner = st.st_uid;
        return st.st_mode & 07777;
    }
    std::string m_dir;
};

// The folder made on first use is root's and closed to others, its lock files
// root's alone: another user cannot hold a device's freeze lock (open its
// file, for flock or anything else) nor put anything in the folder, while the
// lock is held or after.
TEST_F(MachineLockFolderTest, AnotherUserCanNeitherTakeALockNorPlantAnything) {
    JzNamedMutex held("freeze-7:1", JzNamedMutex::Scope::Machine);
    ASSERT_NE(0, held.lock(0)) << held.failure();
    std::string const file = held.lockFilePath();
    uid_t owner = 1;
    EXPECT_EQ(0755u, Mode(m_dir, &owner));
    EXPECT_EQ(0u, owner);
    EXPECT_EQ(0600u, Mode(file, &owner));
    EXPECT_EQ(0u, owner);
    std::string const attack =
        "flock -n \"$1\" true 2>/dev/null && echo took;"
        "cat \"$1\" >/dev/null 2>&1 && echo read;"
        "touch \"$2\" 2>/dev/null && echo planted;"
        "ln -s /etc/shadow \"$3\" 2>/dev/null && echo linked; exit 0";
    std::vector<std::string> const words = {file, Lock("freeze-7:2"), Lock("freeze-7:3")};
    EXPECT_EQ("", AsNobody(attack, words));
    ASSERT_EQ(0, held.unlock());
    EXPECT_EQ("", AsNobody(attack, words));
    JzNamedMutex again("freeze-7:1", JzNamedMutex::Scope::Machine);
    EXPECT_NE(0, again.lock(0)) << again.failure();
}

// A folder of root's left open to all by an older build is closed to others at
// the next lock: what another user planted in it meanwhile (a link to a file
// of root's, a file of its own under a lock's name) is refused with its path,
// and the link's target is left as it was; a lock file the older build made
// open to all becomes root's alone.
TEST_F(MachineLockFolderTest, AnOpenFolderOfRootsIsRepairedAndWhatOthersPlantedIsRefused) {
    ASSERT_EQ(0, mkdir(m_dir.c_str(), 0755));
    ASSERT_EQ(0, chmod(m_dir.c_str(), 01777));
    std::string const older = Lock("freeze-7:1");
    nuvtest::WriteFile(older, "");
    ASSERT_EQ(0, chmod(older.c_str(), 0666));
    std::string const secret = m_root.base() + "/secret";
    nuvtest::WriteFile(secret, "root's own\n");
    ASSERT_EQ(0, chmod(secret.c_str(), 0600));
    EXPECT_EQ("", AsNobody("ln -s \"$1\" \"$2\" && echo x > \"$3\" || echo refused",
                           {secret, Lock("freeze-7:2"), Lock("freeze-7:3")}));

    struct Case {
        char const* name;
        char const* said;
    } const cases[] = {{"freeze-7:2", "is a symbolic link"}, {"freeze-7:3", "belongs to user 65534, not to root"}};
    for (Case const& c : cases) {
        JzNamedMutex mutex(c.name, JzNamedMutex::Scope::Machine);
        errno = 0;
        EXPECT_EQ(0, mutex.lock(0)) << c.name;
        EXPECT_NE(EWOULDBLOCK, errno) << c.name;
        EXPECT_NE(std::string::npos, mutex.failure().find("[" + Lock(c.name) + "]")) << mutex.failure();
        EXPECT_NE(std::string::npos, mutex.failure().find(c.said)) << mutex.failure();
        EXPECT_EQ(0, mutex.holder().pid) << c.name;
    }
    uid_t owner = 1;
    EXPECT_EQ(0600u, Mode(secret, &owner));
    EXPECT_EQ(0u, owner);
    EXPECT_EQ("root's own\n", nuvtest::ReadFile(secret));
    EXPECT_EQ(0755u, Mode(m_dir, &owner));
    EXPECT_EQ(0u, owner);

    JzNamedMutex mutex("freeze-7:1", JzNamedMutex::Scope::Machine);
    ASSERT_NE(0, mutex.lock(0)) << mutex.failure();
    EXPECT_EQ(0600u, Mode(older));
    EXPECT_EQ("", AsNobody("flock -n \"$1\" true 2>/dev/null && echo took; touch \"$2\" 2>/dev/null && echo planted; "
                           "exit 0",
                           {older, Lock("freeze-7:4")}));
}

// What stands at the folder's name and is not a folder of root's (another
// user's folder, made before root made it; a link to a folder of root's) is
// refused, naming the folder, and left as it is.
TEST_F(MachineLockFolderTest, AFolderOfAnotherOwnerOrALinkIsRefusedWithItsPath) {
    std::string const elsewhere = nuvtest::MakeDir(m_root.base() + "/elsewhere");
    struct Case {
        char const* what;
        std::function<void()> make;
        char const* said;
        mode_t mode;
    } const cases[] = {
        {"a folder of another user", [&] { EXPECT_EQ("", AsNobody("mkdir -m 1777 \"$1\"", {m_dir})); },
         "belongs to user 65534, not to root", 01777},
        {"a link to a folder of root's", [&] { ASSERT_EQ(0, symlink(elsewhere.c_str(), m_dir.c_str())); },
         "is not a folder", 0777},
    };
    for (Case const& c : cases) {
        c.make();
        JzNamedMutex mutex("freeze-7:1", JzNamedMutex::Scope::Machine);
        errno = 0;
        EXPECT_EQ(0, mutex.lock(0)) << c.what;
        EXPECT_NE(EWOULDBLOCK, errno) << c.what;
        EXPECT_NE(std::string::npos, mutex.failure().find("[" + m_dir + "]")) << mutex.failure();
        EXPECT_NE(std::string::npos, mutex.failure().find(c.said)) << mutex.failure();
        EXPECT_EQ(c.mode, Mode(m_dir)) << c.what;
        EXPECT_FALSE(nuvtest::Exists(Lock("freeze-7:1"))) << c.what;
        EXPECT_FALSE(nuvtest::Exists(elsewhere + Lock("freeze-7:1").substr(m_dir.size()))) << c.what;
        ASSERT_TRUE(rmdir(m_dir.c_str()) == 0 || unlink(m_dir.c_str()) == 0) << c.what;
    }
}

// A process of another user (an agent running as the database user) that asks
// for a machine-wide lock of the machine's own folder is told that these locks
// are root's, and makes nothing there: neither when the folder is missing nor
// when root made it. The folder lies under /run, where only root makes names:
// what another user made first in /run/lock (open to all, emptied at boot) at
// the name older builds used (a folder of its own, or a file) stops no lock of
// root's. Run in a mount namespace of its own, /run a fresh tmpfs there
// (root's, 0755) with /run/lock in it as the system makes it (1777).
TEST_F(MachineLockFolderTest, AnotherUserIsToldTheMachineLocksAreRoots) {
    struct Squat {
        char const* name;
        char const* script;  // run as user nobody, before root takes a lock
    } const squats[] = {
        {"nothing", "true"},
        {"a folder of its own in /run/lock", "mkdir -m 0777 /run/lock/nuvsuite"},
        {"a file in /run/lock", "echo mine > /run/lock/nuvsuite"},
    };
    for (Squat const& squat : squats) {
        int const pid = nuvtest::StartChild([&squat] {
            if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
                mount("tmpfs", "/run", "tmpfs", 0, "mode=0755") != 0 || mkdir("/run/lock", 01777) != 0 ||
                chmod("/run/lock", 01777) != 0)
                return 10;
            unsetenv("NUV_MACHINE_LOCK_DIR");
            if (JzNamedMutex::MachineLockDirectory() != "/run/nuvsuite") return 11;
            auto asNobody = [](char const* script) {
                int const child = nuvtest::StartChild([script] {
                    if (setgroups(0, nullptr) != 0 || setresgid(65534, 65534, 65534) != 0 ||
                        setresuid(65534, 65534, 65534) != 0)
                        return 1;
                    execl("/bin/sh", "sh", "-c", script, static_cast<char*>(nullptr));
                    return 2;
                });
                return nuvtest::WaitChild(child);
            };
            if (asNobody(squat.script) != 0) return 12;
            // Nor can another user make the folder under /run.
            if (asNobody("mkdir /run/nuvsuite 2>/dev/null") == 0) return 13;
            auto refusedToNobody = [](int code) {
                if (setresuid(65534, 65534, 0) != 0) return code;
                JzNamedMutex mutex("freeze-7:1", JzNamedMutex::Scope::Machine);
                errno = 0;
                int const got = mutex.lock(0);
                int const err = errno;
                std::string const said = mutex.failure();
                if (setresuid(0, 0, 0) != 0) return code + 1;
                if (got != 0 || err != EACCES) return code + 2;
                if (said.find("[/run/nuvsuite] are root's: this process runs as user 65534") == std::string::npos) {
                    std::fprintf(stderr, "said: %s\n", said.c_str());
                    return code + 3;
                }
                return 0;
            };
            if (int const r = refusedToNobody(20)) return r;
            struct stat st {};
            if (lstat("/run/nuvsuite", &st) == 0 || errno != ENOENT) return 30;
            {
                JzNamedMutex root("freeze-7:1", JzNamedMutex::Scope::Machine);
                if (!root.lock(0)) {
                    std::fprintf(stderr, "refused: %s\n", root.failure().c_str());
                    return 31;
                }
            }
            if (int const r = refusedToNobody(40)) return r;
            if (lstat("/run/nuvsuite", &st) != 0 || st.st_uid != 0 || (st.st_mode & 07777) != 0755) return 50;
            return 0;
        });
        EXPECT_EQ(0, nuvtest::WaitChild(pid)) << squat.name;
    }
}

// A lock file with a second name (a hard link of one lock file at another
// lock's name, as a folder left open by an older build allowed) is refused at
// either name, naming its path: two devices never share one freeze lock.
// Removed, the link leaves the first lock as it was.
TEST_F(MachineLockFolderTest, ALockFileWithASecondNameIsRefused) {
    {
        JzNamedMutex first("freeze-7:1", JzNamedMutex::Scope::Machine);
        ASSERT_NE(0, first.lock(0)) << first.failure();
    }
    ASSERT_EQ(0, link(Lock("freeze-7:1").c_str(), Lock("freeze-7:2").c_str()));
    for (char const* name : {"freeze-7:1", "freeze-7:2"}) {
        JzNamedMutex mutex(name, JzNamedMutex::Scope::Machine);
        errno = 0;
        EXPECT_EQ(0, mutex.lock(0)) << name;
        EXPECT_EQ(EPERM, errno) << name;
        EXPECT_NE(std::string::npos, mutex.failure().find("[" + Lock(name) + "] has 2 names")) << mutex.failure();
    }
    ASSERT_EQ(0, unlink(Lock("freeze-7:2").c_str()));
    JzNamedMutex first("freeze-7:1", JzNamedMutex::Scope::Machine);
    EXPECT_NE(0, first.lock(0)) << first.failure();
    JzNamedMutex second("freeze-7:2", JzNamedMutex::Scope::Machine);
    EXPECT_NE(0, second.lock(0)) << second.failure();
}

}  // namespace
