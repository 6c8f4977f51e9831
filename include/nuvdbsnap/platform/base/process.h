// JzProcess: runs a program and collects its standard output and error.
//
// No form ever hands a caller's text to a shell:
// - the argument-vector form executes argv[0] with exactly the given arguments;
// - the command-line form splits the line into words (blanks separate words;
//   '...' and "..." quote, a backslash escapes the next character; nothing is
//   expanded and ; | & $ ( ) > < are ordinary characters), then runs those words;
// - only systemShell runs /bin/sh -c, and is meant for fixed, literal pipelines
//   written in the source, never for texts that hold values.
//
// Every run: argv[0] is resolved through PATH when it holds no '/', then replaced
// by nuvsuite::SubstituteProgram (tried on the name as given, as found in PATH and
// with links resolved; the first with a substitution wins); the call is journalled as
// JournalCall("process", "system", <the caller's argv joined by '\x1f'>) and a
// fault ("process", "system", pattern on that text) makes it fail without running
// (error text = the fault's text, result = the fault's code, or -1 when it is 0).
// Standard input is /dev/null; stdout and stderr are read together (poll), so a
// child that fills both never blocks. `environment` ("NAME=value" entries) is
// set over the inherited environment in the program's own (the caller's is
// left as it is): {"LC_ALL=C"} gives its messages in the C locale.
//
// Result: 0 when the program exited with status 0; its exit status when it
// exited otherwise; 128 + signal when a signal ended it (or the time-out killed
// it); 127 when it could not be executed; -1 when it could not be started. errno
// is that of the failure for 127 and -1, and the caller's own value otherwise.
#pragma once

#include <functional>
#include <string>
#include <vector>

class JzProcess {
public:
    // timeoutSeconds: 0 waits without limit; otherwise the program is killed
    // (SIGKILL) when it runs longer. quiet: true leaves the command out of the log.
    static int system(std::vector<std::string> const& argv, std::string* output, std::string* error,
                      int timeoutSeconds = 0, bool quiet = false,
                      std::vector<std::string> const& environment = {});
    // The argument-vector form, without time-out, with the program's start in
    // the caller's hands: the child (in a process group of its own, whose id is
    // its pid and which the programs it starts share) waits, and `started` gets
    // its pid; the program is executed only when `started` returns true, and
    // never once this process is gone by then (the child ends without the
    // word). false from `started`: nothing runs, -1 with errno ECANCELED.
    // timeoutSeconds (0: none) counts from the word: past it the whole group
    // is killed (SIGKILL, which ends a stopped program too) and the result is
    // 128 + SIGKILL. Journalled and faulted as system.
    static int system(std::vector<std::string> const& argv, std::string* output, std::string* error,
                      std::function<bool(int pid)> const& started,
                      std::vector<std::string> const& environment = {}, int timeoutSeconds = 0);
    // The command-line form takes a C text only: a one-element braced list such as
    // {mountPoint} then always means the argument-vector form.
    static int system(char const* commandLine, std::string* output, std::string* error, int timeoutSeconds = 0,
                      bool quiet = false);
    // /bin/sh -c <pipeline>: only for fixed pipelines written in the source.
    static int systemShell(char const* fixedPipeline, std::string* output, std::string* error,
                           int timeoutSeconds = 0);

    // Starts argv without waiting: the child's standard input and output are
    // /dev/null, its standard error is this process's, and `channelFd` (when not
    // -1) becomes its descriptor 3; nothing else is inherited. Journalled as
    // ("process", "spawn", argv joined by '\x1f') and failed by a fault of that
    // call. 0 and *pid on success; 127 when the program cannot be executed (no
    // child is left), -1 when it cannot be started; *error then says why.
    // `environment` ("NAME=value" each) is set over the inherited environment.
    static int spawn(std::vector<std::string> const& argv, int channelFd, int* pid, std::string* error,
                     std::vector<std::string> const& environment = {});
    // Waits up to timeoutMs (negative: without limit) for a child that spawn
    // started to end. kill sends SIGKILL to the child first. The exit status as
    // system gives it once the child is reaped; -2 while it still runs.
    static int wait(int pid, int timeoutMs, bool kill);
    // What /proc/<pid>/stat tells of a process, as ReadStat gives it.
    struct Stat {
        char state = 0;                   // field 3: 'R', 'S', 'T', 'Z', ...
        int group = 0;                    // field 5: its process group
        unsigned long long startTime = 0; // field 22: clock ticks since boot
    };
    // Splits the text of a /proc/<pid>/stat file. The command name (field 2)
    // stands in parentheses and may itself hold spaces and ')': the fields are
    // read from after the text's last ')'. False when that is not possible.
    static bool ParseStat(std::string const& text, Stat* out);
    // Reads and splits /proc/<pid>/stat: the one reader of that file. False
    // when it cannot be read or split, with errno saying why (ENOENT: the
    // process is gone; EIO: a text that does not split); errno may change.
    static bool ReadStat(long pid, Stat* out);
    // True while the process runs: it exists (kill(pid, 0) succeeds or is
    // refused with EPERM) and its state in /proc/<pid>/stat is not zombie ('Z')
    // or dead ('X'). False for pid <= 0. The one liveness test of the suite.
    static bool IsAlive(int pid);
    // Who owns a record that a process keeps (a job's registration, a create,
    // a delete, a mount, a freeze, a claim): its pid, its start time
    // (StartTime) and its pid namespace (PidNamespace). 0 stands for a start
    // or a namespace that was not recorded.
    struct Owner {
        long long pid = 0;
        unsigned long long start = 0;
        unsigned long long pidns = 0;
    };
    // The calling process as an Owner.
    static Owner Self();
    enum class OwnerState {
        Runs,      // the owner still runs (even stopped), or cannot be told gone
        Gone,      // it does not run, its number names another process now (another
                   // start), or the record names no process at all (pid <= 0)
        Unjudged,  // recorded in another pid namespace: the number means nothing
                   // here, and only a sweep of that namespace may judge it
    };
    // The one rule of liveness for every record a process owns: judged by pid,
    // start time and pid namespace, never by the number alone.
    static OwnerState Judge(Owner const& owner);
    // True while the process exists and is stopped (state 'T', or 't' traced),
    // or a SIGSTOP was sent to it that it has not acted on yet (it stops as
    // soon as it runs): it does nothing until someone continues it. The same
    // answer however long a busy machine takes to schedule it.
    static bool IsStopped(int pid);
    // When the process started, in clock ticks since boot (field 22 of
    // /proc/<pid>/stat); 0 when it cannot be read. With the pid it names one
    // process for good: a pid taken again later has another start.
    static unsigned long long StartTime(int pid);
    // The pid namespace of the calling process: the inode number of
    // /proc/self/ns/pid, 0 when it cannot be read. A pid names a process only
    // within its namespace: two processes of two namespaces may share a number.
    static unsigned long long PidNamespace();
    // True while a process of the process group `pgid` runs (one that has
    // ended and is not reaped does not count). False for pgid <= 0. With
    // `leaderStart` (StartTime of the group's leader when it was recorded):
    // false too when the process `pgid` is another process than that leader,
    // that is, the number now leads a group that is not the recorded one.
    // With `mark` (an environment entry "NAME=value" the group's first program
    // was given, which the programs it starts inherit): only processes whose
    // environment holds that entry count, so that a later group given the same
    // number (its leader gone, or not) is never taken for the recorded one.
    static bool GroupAlive(int pgid, unsigned long long leaderStart = 0, std::string const& mark = "");
    // True when the group has processes that GroupAlive counts and every one
    // of them is stopped: none of them ends by itself.
    static bool GroupStopped(int pgid, unsigned long long leaderStart = 0, std::string const& mark = "");
    // Sends SIGKILL to every process of the group that GroupAlive counts (each
    // one through a process descriptor taken before it is looked at, so that a
    // number given out again in between is never signalled); the number of
    // processes signalled.
    static int KillGroup(int pgid, unsigned long long leaderStart = 0, std::string const& mark = "");

    // The words of a command line (rules above); false (errno EINVAL) for an
    // unterminated quote or a trailing backslash.
    static bool SplitCommandLine(char const* commandLine, std::vector<std::string>* words);
    // The journal text of an argument vector: the arguments joined by '\x1f'.
    static std::string JournalText(std::vector<std::string> const& argv);
};
