// The local suite's shared ground: the state root, the fault table, the call
// journal and the program substitution table. All four live in the one SQLite
// catalogue under the state root, so tests, plug-ins and helper programs in
// other processes see the same rows.
#pragma once

#include "nuvdbsnap/foundation/error.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>
#include <sys/types.h>

namespace nuvsuite {

// The state root: $JZ_SUITE_ROOT, else $XDG_STATE_HOME/nuvsuite, else
// $HOME/.local/state/nuvsuite (a relative path is made absolute). A
// JZ_SUITE_ROOT set to the empty text names no root (a path below /dev/null,
// where nothing can be made; StateRootRefusal says why). Nothing is made here:
// a state root is made by MakeStateRoot (`jzsuite init`) only.
std::string StateRootPath();

// "" when the state root holds a state root (its catalogue), else the text
// that refuses it, naming the path and `jzsuite init` (or the empty
// JZ_SUITE_ROOT). The catalogue opens nowhere else, so a mistyped root gets no
// catalogue, no folders and no log made in it.
std::string StateRootRefusal();

// Makes the state root where StateRootPath says: the directory, the folders
// of every root and the catalogue (what `jzsuite init` makes). An existing
// root is kept as it is; a root whose catalogue was lost is refused as the
// catalogue refuses it. A root whose path is too long for SQLite to open
// its catalogue's journal is refused (ENAMETOOLONG, naming the most it may
// be) before anything is made. *made (may be null) gets the root's path.
[[nodiscard]] CFzError MakeStateRoot(std::string* made);

// A directory of the state root: a folder of StateEntries ("registry",
// "jobresults", "snapshots", ...), made when missing in a state root (never
// in a path that holds none).
std::string StatePath(char const* sub);

// One entry of the state root that the suite keeps.
struct StateEntry {
    enum Kind { kFolder, kFile, kCatalogue };  // kCatalogue: the SQLite file, its "-wal" and "-shm" beside it
    // What in a folder shows that the root was used before: any entry, or a
    // snapshot copy (named by its id, "12", a half-made one ".partial-12").
    enum Sign { kNoSign, kAnyEntry, kSnapshotCopy };
    char const* name;
    Kind kind;
    bool everyRoot;        // a folder of every state root: `jzsuite init` makes it, a snapshot create writes to it
    bool suiteOwn;         // the suite's own state, no place to restore to (volumes/ holds declared volumes)
    Sign sign;
    char const* signText;  // what the sign shows ("snapshot copies under snapshots/"); null without one
};

// Every entry of the state root, the one list of them: the signs of use in
// the order they are looked for, then the rest.
std::vector<StateEntry> const& StateEntries();

// The state root, or the entry of the suite's own state in it (each entry of
// StateEntries that is suiteOwn), that `path` (resolved as far as it exists)
// is or lies in; "" when none. The suite's own state is no place to restore
// files to; the loop volumes under volumes/ and other folders in the state
// root are not the suite's state. A path below an entry of the state root
// that does not exist yet (but volumes/) gives the state root: a restore
// would make it in the state root itself. A place is known by what it is:
// a directory along the path that is the state root or one of those entries
// under another name (a bind mount: the same device and inode) counts as
// it, however the path spells it.
std::string SuiteStateHolding(std::string const& path);
// The same for a path and a state root both resolved already (no look-up).
std::string SuiteStateIn(std::string const& resolvedPath, std::string const& resolvedRoot);
// The state root, resolved (realpath); "" when it does not resolve.
std::string ResolvedStateRoot();
// The state root and each folder of the suite's own state in it, by what they
// are (device and inode) with their paths: a directory that is one of them,
// by whatever name (a bind mount of it anywhere), is no place a restore
// enters. Empty when the root cannot be looked at.
struct StatePlace {
    dev_t dev = 0;
    ino_t ino = 0;
    std::string path;
};
std::vector<StatePlace> SuiteStatePlaces();

// The first place the local suite writes to during a snapshot create that lies
// on the file system of `path` (by device, links followed): the state root, each
// of its folders (the snapshot copies' destination among them), the catalogue
// and its journal files, the log file. "" when none does (or `path` cannot be
// looked at). Freezing such a file system would stop the suite itself in the
// middle of the create, with nothing left to thaw it.
std::string SuiteStateOn(std::string const& path);

// Path of the SQLite catalogue file.
std::string CataloguePath();

// Brannox id of the local suite.
constexpr int kLocalBrannoxId = 2;

struct FaultHit {
    int code = -1;
    std::string text;
};

// True when the fault table says this call must fail now; consumes one use of
// a counted fault (atomically across processes). `args` is matched against the
// fault's optional pattern (a substring; empty matches any); the oldest matching
// fault wins.
bool CheckFault(std::string const& service, std::string const& call,
                std::string const& args, FaultHit* hit);

// False only when no fault of `service` can fire now: a read of a shared
// counter while the fault table has not changed since this thread last asked,
// so a hot path (a file write) may ask on every call.
bool FaultsMayFire(std::string const& service);

// Appends one row to the call journal (time in milliseconds since the epoch).
void JournalCall(std::string const& service, std::string const& call, std::string const& args);
// The same with the call's own time, for a service that journals a batch of
// calls later in one transaction.
void JournalCallAt(int64_t timeMs, std::string const& service, std::string const& call, std::string const& args);
// Milliseconds since the epoch, as the journal records them.
int64_t JournalNow();

// While one lives on a thread, that thread's journal rows (each with its own
// time, in order) are kept and written together in one transaction when the
// outermost one ends (and every 4096 rows), for a caller that makes a service
// call per file: one row per call, with its own arguments, as without a
// batch. ReadJournal on the thread writes them first. The fault table is consulted at each call as ever; a
// process killed inside loses its rows. The process id is asked when the
// outermost batch opens and before its rows are written, not per row: a child
// forked by the batch's thread inside the batch journals nothing while it
// stays in its parent's batch (as the logger's batch scope); a batch the child
// opens is its own.
//
// How a batch writes its calls: a row per call, or (kPerName, for a caller
// that makes a call a file over many files: a row per call costs more than
// the file) one row per service and call name holding every call's arguments
// in order, each in brackets ("calls=N [args] [args] ..."), with the time of
// its first call and in the place of its first call among the batch's rows
// (4096 calls a row at most). While a batch by name is open on the thread,
// inner batches write as it does.
enum class JournalRows { kPerCall, kPerName };

class JournalBatch {
public:
    explicit JournalBatch(JournalRows rows = JournalRows::kPerCall);
    ~JournalBatch();
    JournalBatch(JournalBatch const&) = delete;
    JournalBatch& operator=(JournalBatch const&) = delete;

private:
    bool m_byName;
};

// For a batch that spans calls on one thread (a freeze's window, from the
// freeze to its thaw, in which nothing may wait for the catalogue):
// OpenJournalBatch does what a JournalBatch's start does, CloseJournalBatch
// what its end does. Each open is closed on the thread that opened it.
void OpenJournalBatch();
void CloseJournalBatch();

// A slot, by key, for what a service works with over the calls of the
// thread's batch (the snapshots a run of calls reads, say): kept until the
// outermost batch ends, then let go. Null when no batch lives on the thread:
// the call then does without. A child forked inside the batch sees its
// parent's slots until it opens a batch of its own, which lets them go: what
// a slot holds must not undo its process's work in another (a mount, say).
std::shared_ptr<void>* JournalBatchKept(std::string const& key);

// For a service that makes many calls a second: the calls of the service that
// have a fault with uses left (CheckFault is needed only for these), and a
// number that changes whenever this process changes the fault table. A fault
// added by another process is seen at the service's next look.
std::vector<std::string> FaultedCalls(std::string const& service);
uint64_t FaultTableEpoch();

// The program to run in place of `program` (an absolute path), or `program` itself.
std::string SubstituteProgram(std::string const& program);

// --- control, for tests and the admin command ---
void AddFault(std::string const& service, std::string const& call, int code,
              std::string const& text, int count /* -1: always */,
              std::string const& argsPattern = "");
void ClearFaults();
// Removes the one fault `id`; false when there is none (or the catalogue fails).
bool RemoveFault(int64_t id);

struct JournalEntry {
    int64_t id = 0;
    int64_t time = 0;
    int pid = 0;
    std::string service;
    std::string call;
    std::string args;
};
std::vector<JournalEntry> ReadJournal(std::string const& service = "", std::string const& call = "");
void ClearJournal();

void SetSubstitution(std::string const& program, std::string const& replacement);
void ClearSubstitutions();

}  // namespace nuvsuite
