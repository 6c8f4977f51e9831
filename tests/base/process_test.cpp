// The process runner: capture, status, no shell for values, substitution,
// journal and faults.
#include "nuvdbsnap/platform/base/process.h"
#include "nuvdbsnap/platform/suite/suite.h"
#include "support/files.h"
#include "support/suite_root.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <fcntl.h>
#include <pthread.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

class ProcessTest : public nuvtest::SuiteTest {
protected:
    std::string Dir() { return m_root.base(); }
    bool Exists(std::string const& path) {
        struct stat st;
        return stat(path.c_str(), &st) == 0;
    }
    // A script that records its arguments, one a line, in `record`.
    std::string RecorderScript(std::string const& record) {
        std::string path = Dir() + "/recorder.sh";
        std::ofstream(path) << "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done > '" << record
                            << "'\necho recorded\n";
        chmod(path.c_str(), 0755);
        return path;
    }
    static std::string Read(std::string const& path) { return nuvtest::ReadFile(path); }
};

TEST_F(ProcessTest, ExitStatusIsTheResult) {
    struct Case {
        std::vector<std::string> argv;
        int expected;
    } const cases[] = {{{"/bin/true"}, 0},
                       {{"/bin/false"}, 1},
                       {{"/bin/sh", "-c", "exit 3"}, 3},
                       {{"/bin/sh", "-c", "kill -TERM $$"}, 128 + 15},
                       {{"no-such-program-for-test"}, 127}};
    for (auto const& c : cases) {
        std::string out, err;
        EXPECT_EQ(JzProcess::system(c.argv, &out, &err), c.expected) << c.argv[0];
    }
    std::string out, err;
    errno = 0;
    EXPECT_EQ(JzProcess::system({Dir() + "/missing dir/prog"}, &out, &err), 127);  // one argument, blank kept
    EXPECT_EQ(errno, ENOENT);
    EXPECT_NE(err.find("cannot execute"), std::string::npos);
    EXPECT_EQ(nuvsuite::ReadJournal("process", "JzProcess::system").back().args, Dir() + "/missing dir/prog");
    EXPECT_EQ(JzProcess::system(std::vector<std::string>{}, &out, &err), -1);
}

TEST_F(ProcessTest, OutputAndErrorAreCapturedTogetherWithoutDeadlock) {
    std::string out, err;
    // Several MiB on both streams: a runner reading one stream at a time would block.
    int rc = JzProcess::systemShell(
        "i=0; while [ $i -lt 40 ]; do head -c 65536 /dev/zero | tr '\\0' o; head -c 65536 /dev/zero | tr '\\0' e >&2;"
        " i=$((i+1)); done",
        &out, &err);
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(out.size(), 40u * 65536u);
    EXPECT_EQ(err.size(), 40u * 65536u);
    EXPECT_EQ(out.find_first_not_of('o'), std::string::npos);
    EXPECT_EQ(err.find_first_not_of('e'), std::string::npos);

    EXPECT_EQ(JzProcess::system("id -u", &out, &err), 0);
    EXPECT_EQ(out, std::to_string(getuid()) + "\n");
}

TEST_F(ProcessTest, AValueWithShellCharactersIsOneArgumentAndRunsNothing) {
    std::string marker1 = Dir() + "/x1", marker2 = Dir() + "/x2";
    std::string value = "/mnt/my data; touch " + marker1 + " $(touch " + marker2 + ") `touch " + marker2 + "`";
    std::string out, err;
    ASSERT_EQ(JzProcess::system({"/usr/bin/printf", "[%s]\\n", value}, &out, &err), 0);
    EXPECT_EQ(out, "[" + value + "]\n");
    EXPECT_FALSE(Exists(marker1));
    EXPECT_FALSE(Exists(marker2));

    // The command-line form splits into words but never hands them to a shell.
    std::string line = "/usr/bin/printf [%s] a;touch " + marker1 + " '$(touch " + marker2 + ")'";
    ASSERT_EQ(JzProcess::system(line.c_str(), &out, &err), 0);
    EXPECT_EQ(out, "[a;touch][" + marker1 + "][$(touch " + marker2 + ")]");
    EXPECT_FALSE(Exists(marker1));
    EXPECT_FALSE(Exists(marker2));
}

TEST_F(ProcessTest, CommandLineWords) {
    struct Case {
        char const* line;
        bool ok;
        std::vector<std::string> words;
    } const cases[] = {
        {"/usr/sbin/xfs_freeze -f /data", true, {"/usr/sbin/xfs_freeze", "-f", "/data"}},
        {"  id   oracle ", true, {"id", "oracle"}},
        {"a 'b c' \"d \\\"e\\\"\" f\\ g", true, {"a", "b c", "d \"e\"", "f g"}},
        {"a '' b", true, {"a", "", "b"}},
        {"x;y|z>w $HOME", true, {"x;y|z>w", "$HOME"}},
        {"a 'open", false, {}},
        {"a \"open", false, {}},
        {"a \\", false, {}},
        {"", true, {}},
    };
    for (auto const& c : cases) {
        std::vector<std::string> words;
        EXPECT_EQ(JzProcess::SplitCommandLine(c.line, &words), c.ok) << c.line;
        if (c.ok) {
            EXPECT_EQ(words, c.words) << c.line;
        }
    }
    std::string out, err;
    EXPECT_EQ(JzProcess::system("echo 'unterminated", &out, &err), -1);
    EXPECT_EQ(errno, EINVAL);
}

TEST_F(ProcessTest, SubstitutedProgramRunsAndTheCallIsJournalled) {
    std::string record = Dir() + "/args";
    nuvsuite::SetSubstitution("/usr/sbin/xfs_freeze", RecorderScript(record));
    std::string out, err;
    ASSERT_EQ(JzProcess::system({"/usr/sbin/xfs_freeze", "-f", "/mnt/a b"}, &out, &err), 0);
    EXPECT_EQ(out, "recorded\n");
    EXPECT_EQ(Read(record), "-f\n/mnt/a b\n");

    auto journal = nuvsuite::ReadJournal("process", "JzProcess::system");
    ASSERT_FALSE(journal.empty());
    EXPECT_EQ(journal.back().args, std::string("/usr/sbin/xfs_freeze\x1f-f\x1f/mnt/a b"));
    EXPECT_EQ(journal.back().pid, getpid());

    // A program named without a path is looked up in PATH before substitution.
    nuvsuite::SetSubstitution("/usr/bin/id", RecorderScript(record));
    ASSERT_EQ(JzProcess::system("id oracle", &out, &err), 0);
    EXPECT_EQ(Read(record), "oracle\n");
}

TEST_F(ProcessTest, AFaultFailsTheCallWithoutRunningIt) {
    std::string record = Dir() + "/args";
    nuvsuite::SetSubstitution("/usr/sbin/xfs_freeze", RecorderScript(record));
    nuvsuite::AddFault("process", "JzProcess::system", 5, "freeze refused", 1, "/mnt/b");
    std::string out, err;
    EXPECT_EQ(JzProcess::system({"/usr/sbin/xfs_freeze", "-f", "/mnt/a"}, &out, &err), 0);  // pattern misses
    unlink(record.c_str());
    EXPECT_EQ(JzProcess::system({"/usr/sbin/xfs_freeze", "-f", "/mnt/b"}, &out, &err), 5);
    EXPECT_EQ(err, "freeze refused");
    EXPECT_FALSE(Exists(record));
    EXPECT_EQ(JzProcess::system({"/usr/sbin/xfs_freeze", "-f", "/mnt/b"}, &out, &err), 0);  // count used up
    EXPECT_TRUE(Exists(record));
    EXPECT_EQ(nuvsuite::ReadJournal("process", "JzProcess::system").size(), 3u);
}

// The program of a run with a start hook runs only on the caller's word, in a
// process group of its own, and never once the caller is gone.
TEST_F(ProcessTest, AProgramStartsOnlyOnItsCallersWord) {
    std::string const record = Dir() + "/args";
    nuvsuite::SetSubstitution("/usr/sbin/xfs_freeze", RecorderScript(record));
    std::string out, err;
    // Yes: the hook sees the child before the program replaced it.
    int seen = 0;
    std::string seenProgram;
    ASSERT_EQ(0, JzProcess::system({"/bin/sh", "-c", "cut -d' ' -f5 /proc/$$/stat"}, &out, &err, [&](int pid) {
        seen = pid;
        char exe[4096] = {};
        ssize_t n = readlink(("/proc/" + std::to_string(pid) + "/exe").c_str(), exe, sizeof exe - 1);
        seenProgram = n > 0 ? std::string(exe, static_cast<size_t>(n)) : "";
        return true;
    }));
    ASSERT_GT(seen, 0);
    EXPECT_EQ(std::to_string(seen) + "\n", out);  // its process group is its own
    char self[4096] = {};
    ASSERT_GT(readlink("/proc/self/exe", self, sizeof self - 1), 0);
    EXPECT_EQ(std::string(self), seenProgram);
    // No: nothing runs, and the call is journalled like any other.
    size_t const journalled = nuvsuite::ReadJournal("process", "JzProcess::system").size();
    EXPECT_EQ(-1, JzProcess::system({"/usr/sbin/xfs_freeze", "-f", "/mnt/a"}, &out, &err, [](int) { return false; }));
    EXPECT_EQ(ECANCELED, errno);
    EXPECT_FALSE(Exists(record));
    EXPECT_EQ(journalled + 1, nuvsuite::ReadJournal("process", "JzProcess::system").size());
    // The caller dies before its word: the program never runs.
    nuvtest::PipeSignal started;
    int const caller = nuvtest::StartChild([&]() -> int {
        std::string o, e;
        return JzProcess::system({"/usr/sbin/xfs_freeze", "-f", "/mnt/a"}, &o, &e, [&](int pid) {
            std::ofstream(Dir() + "/group") << pid;
            started.Send();
            kill(getpid(), SIGKILL);
            return true;
        });
    });
    started.CloseWrite();
    ASSERT_TRUE(started.Wait());
    EXPECT_EQ(128 + SIGKILL, nuvtest::WaitChild(caller));
    int const group = std::stoi(Read(Dir() + "/group"));
    for (int i = 0; i < 500 && JzProcess::GroupAlive(group); ++i) usleep(10000);
    EXPECT_FALSE(JzProcess::GroupAlive(group));
    EXPECT_FALSE(Exists(record));
}

// A group is alive while a member runs; members that ended unreaped do not count.
TEST_F(ProcessTest, GroupAliveCountsRunningMembersOnly) {
    struct Case {
        char const* name;
        bool exits;
    } const cases[] = {{"running", false}, {"ended, not reaped", true}};
    for (auto const& c : cases) {
        nuvtest::PipeSignal grouped;
        int const pid = nuvtest::StartChild([&]() -> int {
            setpgid(0, 0);
            grouped.Send();
            if (!c.exits) pause();
            return 0;
        });
        grouped.CloseWrite();
        ASSERT_TRUE(grouped.Wait()) << c.name;
        if (c.exits) {
            for (int i = 0; i < 500 && JzProcess::IsAlive(pid); ++i) usleep(10000);
            ASSERT_EQ(0, kill(pid, 0)) << c.name;  // still there, a zombie
        }
        EXPECT_EQ(!c.exits, JzProcess::GroupAlive(pid)) << c.name;
        if (!c.exits) kill(pid, SIGKILL);
        nuvtest::WaitChild(pid);
        EXPECT_FALSE(JzProcess::GroupAlive(pid)) << c.name;
    }
    EXPECT_FALSE(JzProcess::GroupAlive(0));
}

// A group recorded with its leader's start time is not the group that a later
// process given the same number leads.
TEST_F(ProcessTest, GroupAliveTellsTheRecordedLeaderFromALaterOne) {
    nuvtest::PipeSignal grouped;
    int const pid = nuvtest::StartChild([&]() -> int {
        setpgid(0, 0);
        grouped.Send();
        pause();
        return 0;
    });
    grouped.CloseWrite();
    ASSERT_TRUE(grouped.Wait());
    unsigned long long const start = JzProcess::StartTime(pid);
    ASSERT_GT(start, 0u);
    EXPECT_EQ(start, JzProcess::StartTime(pid));
    EXPECT_TRUE(JzProcess::GroupAlive(pid, start));
    EXPECT_FALSE(JzProcess::GroupAlive(pid, start - 1));  // recorded of an earlier process of that number
    EXPECT_TRUE(JzProcess::GroupAlive(pid));
    kill(pid, SIGKILL);
    nuvtest::WaitChild(pid);
    EXPECT_EQ(0u, JzProcess::StartTime(pid));
    EXPECT_FALSE(JzProcess::GroupAlive(pid, start));
}

// A group whose leader has exited (a double-forking daemon leaves one) is
// known by the mark its programs carry in their environment: without it, the
// group of that number is not the recorded one, whatever the start times say;
// KillGroup ends only processes that carry it, a stopped one too.
TEST_F(ProcessTest, LeaderlessGroupIsTheRecordedOneOnlyWithItsMark) {
    std::string const mark = "JZ_TEST_GROUP_MARK=" + std::to_string(getpid());
    for (bool const carries : {true, false}) {
        SCOPED_TRACE(carries ? "the member carries the mark" : "the member lacks it");
        nuvtest::PipeSignal forked, go;
        int const leader = nuvtest::StartChild([&]() -> int {
            setpgid(0, 0);
            // The member's program, executed with the mark in its environment or without.
            std::string const entry = carries ? mark : "JZ_TEST_GROUP_MARK=other";
            char* const argv[] = {const_cast<char*>("sleep"), const_cast<char*>("60"), nullptr};
            char* const envp[] = {const_cast<char*>(entry.c_str()), nullptr};
            pid_t const child = fork();
            if (child == 0) {
                execve("/bin/sleep", argv, envp);
                _exit(127);
            }
            forked.Send();
            return child > 0 && go.Wait() ? 0 : 1;
        });
        forked.CloseWrite();
        ASSERT_TRUE(forked.Wait());
        unsigned long long const start = JzProcess::StartTime(leader);
        ASSERT_GT(start, 0u);
        go.Send();
        ASSERT_EQ(0, nuvtest::WaitChild(leader));  // the leader is gone; its member runs on
        // The member has executed once its environment is the program's.
        bool executed = false;
        for (int i = 0; i < 500 && !executed; ++i) {
            executed = JzProcess::GroupAlive(leader, start, carries ? mark : "JZ_TEST_GROUP_MARK=other");
            if (!executed) usleep(10000);
        }
        ASSERT_TRUE(executed);
        EXPECT_TRUE(JzProcess::GroupAlive(leader));
        EXPECT_EQ(carries, JzProcess::GroupAlive(leader, start, mark));
        EXPECT_EQ(0, JzProcess::KillGroup(leader, start, carries ? "JZ_TEST_GROUP_MARK=none" : mark));
        EXPECT_TRUE(JzProcess::GroupAlive(leader));
        ASSERT_EQ(0, kill(-leader, SIGSTOP));
        EXPECT_EQ(1, JzProcess::KillGroup(leader, start, carries ? mark : "JZ_TEST_GROUP_MARK=other"));
        bool gone = false;
        for (int i = 0; i < 500 && !gone; ++i) {
            gone = !JzProcess::GroupAlive(leader);
            if (!gone) usleep(10000);
        }
        EXPECT_TRUE(gone);
        kill(-leader, SIGKILL);
    }
}

// A program run with the word to go and a time-out is killed with its group
// once it runs longer, a stopped one too.
TEST_F(ProcessTest, TimeOutEndsAStoppedProgramRunWithTheWord) {
    std::string out, err;
    int group = 0;
    auto const start = std::chrono::steady_clock::now();
    int const rc = JzProcess::system({"/bin/sh", "-c", "sleep 60 & kill -STOP $$; wait"}, &out, &err,
                                     [&group](int pid) {
                                         group = pid;
                                         return true;
                                     },
                                     {}, 1);
    EXPECT_EQ(128 + SIGKILL, rc);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
    ASSERT_GT(group, 0);
    for (int i = 0; i < 500 && JzProcess::GroupAlive(group); ++i) usleep(10000);
    EXPECT_FALSE(JzProcess::GroupAlive(group));  // the sleep of the group was killed too
}

// Entries of the program's environment are set over the inherited ones, in
// both forms; the caller's environment stays as it was.
TEST_F(ProcessTest, EnvironmentIsSetForTheProgramOnly) {
    setenv("LC_ALL", "de_DE.UTF-8", 1);
    setenv("NUV_KEPT", "kept", 1);
    struct Case {
        char const* name;
        std::vector<std::string> environment;
        std::string expected;
    } const cases[] = {
        {"inherited", {}, "de_DE.UTF-8 kept -\n"},
        {"replaced", {"LC_ALL=C"}, "C kept -\n"},
        {"added", {"NUV_ADDED=a b", "LC_ALL=C"}, "C kept a b\n"},
    };
    std::vector<std::string> const argv{"/bin/sh", "-c", "echo \"$LC_ALL $NUV_KEPT ${NUV_ADDED:--}\""};
    for (auto const& c : cases) {
        std::string out, err;
        EXPECT_EQ(0, JzProcess::system(argv, &out, &err, 0, false, c.environment)) << c.name << ": " << err;
        EXPECT_EQ(c.expected, out) << c.name;
        EXPECT_EQ(0, JzProcess::system(argv, &out, &err, [](int) { return true; }, c.environment)) << c.name;
        EXPECT_EQ(c.expected, out) << c.name;
    }
    EXPECT_STREQ("de_DE.UTF-8", std::getenv("LC_ALL"));
    EXPECT_EQ(nullptr, std::getenv("NUV_ADDED"));
    unsetenv("LC_ALL");
    unsetenv("NUV_KEPT");
}

TEST_F(ProcessTest, TimeOutKillsTheProgramAndTheCallersErrnoIsKept) {
    std::string out, err;
    EXPECT_EQ(JzProcess::system({"/bin/sh", "-c", "echo started; sleep 30; echo never"}, &out, &err, 1),
              128 + 9);
    EXPECT_EQ(out, "started\n");

    errno = 4321;
    EXPECT_EQ(JzProcess::system({"/bin/false"}, &out, &err), 1);
    EXPECT_EQ(errno, 4321);
}

// What a started program is given: the channel as descriptor 3, /dev/null as
// input and output, no other descriptor of this process (one left open
// across exec here included), every signal at its default and none blocked.
// A program that cannot be executed leaves no child.
TEST_F(ProcessTest, SpawnGivesTheChannelAndNothingElse) {
    int pair[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
    int const leaked = open("/dev/null", O_RDONLY);   // no close-on-exec
    ASSERT_GE(leaked, 0);
    sigset_t block, old;
    sigemptyset(&block);
    sigaddset(&block, SIGUSR1);
    ASSERT_EQ(pthread_sigmask(SIG_BLOCK, &block, &old), 0);
    struct sigaction ignore = {}, oldPipe = {};
    ignore.sa_handler = SIG_IGN;
    ASSERT_EQ(sigaction(SIGPIPE, &ignore, &oldPipe), 0);

    std::string const script =
        // The shell's descriptors, looked at by the shell itself with no pipe
        // or redirection of its own open meanwhile.
        "l=; fd=0; while [ $fd -lt 256 ]; do [ -e /proc/$$/fd/$fd ] && l=\"$l$fd \"; fd=$((fd + 1)); done;"
        "echo \"$l\" >&3;"
        // Read by the shell itself: while it starts a program it blocks every
        // signal for a moment, which a program reading its status may see.
        "while read -r l; do case \"$l\" in SigBlk*|SigIgn*) echo \"$l\";; esac; done </proc/$$/status >&3;"
        "in=$(readlink /proc/$$/fd/0); out=$(readlink /proc/$$/fd/1); echo \"$in $out\" >&3";
    int pid = 0;
    std::string why;
    int const rc = JzProcess::spawn({"/bin/sh", "-c", script}, pair[1], &pid, &why);
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    sigaction(SIGPIPE, &oldPipe, nullptr);
    close(leaked);
    close(pair[1]);
    ASSERT_EQ(rc, 0) << why;
    std::string got;
    char buffer[512];
    for (ssize_t n; (n = read(pair[0], buffer, sizeof buffer)) > 0;) got.append(buffer, static_cast<size_t>(n));
    close(pair[0]);
    EXPECT_EQ(JzProcess::wait(pid, 10000, false), 0);
    // The C library's own two signals (32 and 33) may be left ignored: it
    // sets them up again in the program it starts.
    std::string const ignoredAt = "SigIgn:\t";
    size_t const at = got.find(ignoredAt);
    ASSERT_NE(at, std::string::npos) << got;
    unsigned long long const ignored = std::strtoull(got.c_str() + at + ignoredAt.size(), nullptr, 16);
    EXPECT_EQ(ignored & ~0x180000000ull, 0u) << got;
    got.replace(at + ignoredAt.size(), 16, "(checked)");
    EXPECT_EQ(got,
              "0 1 2 3 \n"
              "SigBlk:\t0000000000000000\n"
              "SigIgn:\t(checked)\n"
              "/dev/null /dev/null\n");

    pid = 0;
    EXPECT_EQ(JzProcess::spawn({Dir() + "/no such program"}, -1, &pid, &why), 127);
    EXPECT_NE(why.find("cannot execute"), std::string::npos) << why;
    EXPECT_EQ(waitpid(-1, nullptr, WNOHANG), -1);   // no child left behind
    EXPECT_EQ(errno, ECHILD);
}

// A process counts as alive while it runs: a child that exited and is not
// reaped yet (a zombie still answers kill(pid, 0)) is gone, and so is a reaped one.
TEST(ProcessAlive, ZombiesAndReapedChildrenAreGone) {
    nuvtest::PipeSignal release;
    int const running = nuvtest::StartChild([&release] { return release.Wait() ? 0 : 1; });
    ASSERT_GT(running, 0);
    int const zombie = nuvtest::StartZombie();
    ASSERT_GT(zombie, 0);
    ASSERT_EQ(0, ::kill(zombie, 0)) << "the zombie still answers a signal of 0";

    errno = 77;
    EXPECT_TRUE(JzProcess::IsAlive(running));
    EXPECT_TRUE(JzProcess::IsAlive(getpid()));
    EXPECT_FALSE(JzProcess::IsAlive(zombie));
    EXPECT_FALSE(JzProcess::IsAlive(0));
    EXPECT_FALSE(JzProcess::IsAlive(-1));
    EXPECT_EQ(77, errno) << "the caller's errno is kept";

    release.Send();
    EXPECT_EQ(0, nuvtest::WaitChild(running));
    EXPECT_EQ(0, nuvtest::WaitChild(zombie));
    EXPECT_FALSE(JzProcess::IsAlive(running));
    EXPECT_FALSE(JzProcess::IsAlive(zombie));
}

// One rule judges every record's owner: its number, its start and its pid
// namespace. A number that now names another process (another start) is gone;
// a record of another namespace is left to that namespace.
TEST(ProcessOwner, JudgedByPidStartAndNamespace) {
    using State = JzProcess::OwnerState;
    JzProcess::Owner const self = JzProcess::Self();
    ASSERT_EQ(self.pid, getpid());
    ASSERT_NE(self.start, 0u);
    ASSERT_NE(self.pidns, 0u);
    nuvtest::PipeSignal release;
    int const running = nuvtest::StartChild([&release] { return release.Wait() ? 0 : 1; });
    ASSERT_GT(running, 0);
    JzProcess::Owner const child{running, JzProcess::StartTime(running), self.pidns};
    struct Case {
        char const* what;
        JzProcess::Owner owner;
        State expected;
    } const cases[] = {
        {"this process", self, State::Runs},
        {"a running child", child, State::Runs},
        {"its number with another start", {running, child.start + 1, self.pidns}, State::Gone},
        {"its number, start not recorded", {running, 0, 0}, State::Runs},
        {"its number in another namespace", {running, child.start, self.pidns + 1}, State::Unjudged},
        {"no process's number", {0, 0, 0}, State::Gone},
        {"a negative number", {-1, 0, 0}, State::Gone},
        {"a number past any pid", {1LL << 40, 0, 0}, State::Gone},
    };
    for (Case const& c : cases) EXPECT_EQ(c.expected, JzProcess::Judge(c.owner)) << c.what;
    release.Send();
    EXPECT_EQ(0, nuvtest::WaitChild(running));
    EXPECT_EQ(State::Gone, JzProcess::Judge(child)) << "a reaped child";
}

// The stat text splits from the last ')': a command name may hold spaces, ')'
// and what looks like the fields after it.
TEST(ProcessStat, FieldsAreReadFromAfterTheLastParenthesis) {
    std::string const rest = " 1 4242 4242 0 -1 4194560 100 0 0 0 1 2 0 0 20 0 1 0 987654 9000000 300";
    struct Case {
        std::string text;
        bool splits;
        char state;
    } const cases[] = {
        {"4242 (sh) S" + rest, true, 'S'},
        {"4242 (a b) R" + rest, true, 'R'},
        {"4242 (x) Z 7 7 (y) T" + rest, true, 'T'},
        {"4242 ()) (() t" + rest, true, 't'},
        {"4242 ()) S" + rest + "\n", true, 'S'},
        {"4242 (sh S" + rest, false, 0},
        {"4242 (sh) S 1 4242", false, 0},  // cut before the start time
        {"", false, 0},
    };
    for (Case const& c : cases) {
        JzProcess::Stat stat;
        stat.state = '?';
        ASSERT_EQ(c.splits, JzProcess::ParseStat(c.text, &stat)) << c.text;
        if (!c.splits) {
            EXPECT_EQ('?', stat.state) << "untouched: " << c.text;
            continue;
        }
        EXPECT_EQ(c.state, stat.state) << c.text;
        EXPECT_EQ(4242, stat.group) << c.text;
        EXPECT_EQ(987654u, stat.startTime) << c.text;
    }
}

// A process named so that a split at its first ')' reads a zombie of group 7:
// every question about it reads its own fields.
TEST(ProcessStat, ANameHoldingParenthesesDoesNotMisleadTheReaders) {
    int ready[2];
    ASSERT_EQ(0, ::pipe(ready));
    pid_t const child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::setpgid(0, 0);
        ::prctl(PR_SET_NAME, "x) Z 7 7 (y", 0, 0, 0);
        char const c = 'r';
        (void)!::write(ready[1], &c, 1);
        for (;;) ::pause();
    }
    ::close(ready[1]);
    char c = 0;
    ASSERT_EQ(1, ::read(ready[0], &c, 1));
    ::close(ready[0]);
    ::setpgid(child, child);  // either side may set it first

    JzProcess::Stat stat;
    ASSERT_TRUE(JzProcess::ReadStat(child, &stat));
    EXPECT_EQ(child, stat.group);
    EXPECT_NE('Z', stat.state);
    EXPECT_NE(0u, stat.startTime);
    EXPECT_GE(stat.startTime, JzProcess::StartTime(getpid()));
    EXPECT_EQ(stat.startTime, JzProcess::StartTime(child));
    EXPECT_TRUE(JzProcess::IsAlive(child));
    EXPECT_FALSE(JzProcess::IsStopped(child));
    EXPECT_TRUE(JzProcess::GroupAlive(child, stat.startTime));
    EXPECT_FALSE(JzProcess::GroupAlive(7));

    ASSERT_EQ(0, ::kill(child, SIGSTOP));
    for (int i = 0; i < 500 && !JzProcess::IsStopped(child); ++i) ::usleep(10000);
    EXPECT_TRUE(JzProcess::IsStopped(child));
    EXPECT_TRUE(JzProcess::GroupStopped(child, stat.startTime));

    ASSERT_EQ(0, ::kill(child, SIGKILL));
    for (int i = 0; i < 500 && JzProcess::IsAlive(child); ++i) ::usleep(10000);
    EXPECT_FALSE(JzProcess::IsAlive(child)) << "a zombie is gone";
    ASSERT_EQ(child, ::waitpid(child, nullptr, 0));
    errno = 0;
    EXPECT_FALSE(JzProcess::ReadStat(child, &stat));
    EXPECT_EQ(ENOENT, errno);
    EXPECT_EQ(0u, JzProcess::StartTime(child));
}

}  // namespace
