// The suite's logger: the process-wide writer g_ptrLogWriter, the job event
// context EvEvent and the EvDebug helpers. One line per call, written whole.
//
// A line is "<yyyy-mm-dd hh:mm:ss.mmm> <pid> <thread id> <job id> <level> [<tag>] <text>",
// appended with a single write(2) to $JZ_LOG_FILE, else to StatePath("logs") +
// "/nuvdbsnap.log" (opened with O_APPEND): it is in the file when the call
// that logs it returns. The logger starts no thread and installs no signal or
// fork handler; a child of fork() opens the file afresh at its first line.
// The level of a writer is setLevel's, else the settings registry's
// EventManager / nDebugLevel (read at the first question), else 1.
#pragma once

#include <cstdarg>
#include <cstdint>
#include <string>
#include <vector>

#include "nuvdbsnap/platform/base/job_context.h"

// Process-wide log writer. A line is written when its level is at most the
// writer's level; level -1 (errors) is always written. The level comes from
// the settings registry (EventManager / nDebugLevel) unless set explicitly.
class JzLogWriter {
public:
    JzLogWriter();
    ~JzLogWriter();
    int getLevel() const;
    void setLevel(int level);
    bool enabled(int level) const { return level < 0 || level <= getLevel(); }

    // One whole line: time, pid, thread, job id, level, tag, text (verbatim).
    void Write(int level, char const* tag, uint64_t jobId, char const* format, ...)
        __attribute__((format(printf, 5, 6)));
    void WriteV(int level, char const* tag, uint64_t jobId, char const* format, va_list ap);
    void WriteText(int level, char const* tag, uint64_t jobId, std::string const& text);

    std::string const& path() const;  // the log file this writer appends to

private:
    friend class JzLogBatch;
    struct Impl;   // the level and the file (log.cpp)
    Impl* m_impl;
};

// For a road that logs a line per file: while one lives on a thread, the
// lines that thread logs below the error level are gathered and written at
// its end, in as few write(2) calls as whole lines of up to 64 KiB allow
// (sooner when that much is gathered). An error line writes what is gathered
// first and goes out at once. The lines go to the file their writer appends
// to when they are written; a process killed inside loses them. A gathered
// line carries the process id the scope took when it opened (no system call
// per line): a child that the scope's own thread forks inside the scope writes
// none of the scope's lines, neither its parent's nor those it logs there
// itself (its error lines go out at once, under its own id). Scopes nest: the
// outermost on a thread gathers and writes, so lines keep the order they were
// logged in.
// Not copyable.
class JzLogBatch {
public:
    JzLogBatch();
    ~JzLogBatch();
    JzLogBatch(JzLogBatch const&) = delete;
    JzLogBatch& operator=(JzLogBatch const&) = delete;

private:
    friend struct JzLogWriter::Impl;
    void WriteOut();

    JzLogBatch* m_outer;
    int m_pid;
    JzLogWriter::Impl* m_writer = nullptr;   // whose lines m_lines holds
    std::string m_lines;
};

extern JzLogWriter* g_ptrLogWriter;


// The job event: job id, log context and the queued arguments of the next
// event raised to the job manager.
class EvEvent {
public:
    EvEvent();                          // job id from the process's job context (nuvbase::ProcessJobId)
    explicit EvEvent(uint64_t jobId);
    EvEvent(EvEvent const&) = default;
    EvEvent& operator=(EvEvent const&) = default;
    virtual ~EvEvent();

    uint64_t getJobId() const { return m_jobId; }
    void setJobId(uint64_t jobId) { m_jobId = jobId; }

    // Queues a text argument (type 11 = C string) for the next event.
    EvEvent& operator<<(char const* text) { return addArgument(text, 11); }
    EvEvent& addArgument(char const* text, int type);
    std::vector<std::string> const& getArguments() const { return m_arguments; }
    std::vector<std::string> takeArguments();

    // Raise a critical / major event on this event's job with the queued
    // arguments (taken); the job manager records it. False when it could not.
    bool CriticalEvent(int code, long long value, int flags);
    bool MajorEvent(int code, long long value, int flags);

private:
    uint64_t m_jobId = 0;
    std::vector<std::string> m_arguments;
};

class EvDebug {
public:
    static void Debug(EvEvent* ev, char const* tag, char const* format, ...)
        __attribute__((format(printf, 3, 4)));                       // level 0
    static void DebugLvl(EvEvent* ev, int level, char const* tag, char const* format, ...)
        __attribute__((format(printf, 4, 5)));
    static void Error(EvEvent* ev, char const* tag, char const* format, ...)
        __attribute__((format(printf, 3, 4)));                       // level -1
    static int getDebugLevel();
    int GetDebugLevel() { return getDebugLevel(); }
    static std::string getClientName();
};
