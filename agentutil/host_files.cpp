// Native reads of the oratab and the process table (contract in host_files.h).
#include "host_files.h"

#include "nuvdbsnap/platform/base/strings.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fstream>
#include <iterator>
#include <memory>

namespace nuvagentutil {

namespace {

bool ReadText(std::string const& path, std::string* text) {
    std::ifstream in(path, std::ios::binary);
    if (!in.is_open()) return false;
    text->assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    return !in.bad();
}

bool AllDigits(char const* s) {
    if (*s == '\0') return false;
    for (; *s; ++s)
        if (*s < '0' || *s > '9') return false;
    return true;
}

// argv[0] of every process (the names background processes give themselves).
bool ProcessNames(std::vector<std::string>* names, std::string* error) {
    std::string const proc = HostPath("/proc");
    // The unique_ptr deleter closes the directory handle on every return path, including the error
    // return below.
    std::unique_ptr<DIR, int (*)(DIR*)> dir(opendir(proc.c_str()), closedir);
    if (!dir) {
        *error = "cannot open " + proc + ": " + strerror(errno);
        return false;
    }
    while (dirent* entry = readdir(dir.get())) {
        // Only all-digit names are process directories; entries such as "self", "." or "sys" are
        // skipped.
        if (!AllDigits(entry->d_name)) continue;
        std::string cmdline;
        if (!ReadText(proc + "/" + entry->d_name + "/cmdline", &cmdline)) continue;  // ended meanwhile
        // cmdline holds the arguments separated by NUL bytes, so the text up to the first NUL is
        // argv[0]. For example, "ora_pmon_ORCL\0" gives "ora_pmon_ORCL". A kernel thread has an
        // empty cmdline, gives "" and is dropped below.
        std::string name = cmdline.substr(0, cmdline.find('\0'));
        // A process may set its whole command line as one text: its first word.
        name = name.substr(0, name.find(' '));
        if (!name.empty()) names->push_back(name);
    }
    return true;
}

}  // namespace

// The path is appended as given, so it carries its own leading '/'. For example, root "/host/"
// gives "/host/etc/oratab". When JZ_PROBE_ROOT is unset or empty, the path comes back unchanged.
std::string HostPath(std::string const& path) {
    char const* root = std::getenv("JZ_PROBE_ROOT");
    if (root == nullptr || *root == '\0') return path;
    std::string prefixed = root;  // every '/' goes: a root of "/" adds nothing before the path
    while (!prefixed.empty() && prefixed.back() == '/') prefixed.pop_back();
    return prefixed + path;
}

// Both sources are read before any line is examined, so a failure of either returns false with
// `error` set and `names` empty. A SID is kept only when its home field equals `home` exactly and
// a pmon process carries its name.
bool RunningOracleInstances(std::string const& home, std::vector<std::string>* names, std::string* error) {
    names->clear();
    std::string const oratab = HostPath("/etc/oratab");
    std::string text;
    if (!ReadText(oratab, &text)) {
        *error = "cannot read " + oratab + ": " + strerror(errno);
        return false;
    }
    std::vector<std::string> processes;
    if (!ProcessNames(&processes, error)) return false;
    for (std::string const& line : FXString::Split(text, "\n")) {
        if (line.empty() || line[0] == '#') continue;
        // A line "ORCL:/u01/app/oracle:Y" gives the fields ORCL, /u01/app/oracle and Y. Only the
        // first two are consulted.
        std::vector<std::string> fields = FXString::Split(line, ":", true);
        if (fields.size() < 2 || fields[0].empty() || fields[1] != home) continue;
        std::string const& sid = fields[0];
        bool const runs = std::any_of(processes.begin(), processes.end(), [&sid](std::string const& p) {
            return p == "ora_pmon_" + sid || p == "xe_pmon_" + sid;
        });
        // When a SID appears on several lines it is added once, keeping oratab order.
        if (runs && std::find(names->begin(), names->end(), sid) == names->end()) names->push_back(sid);
    }
    return true;
}

// The pid sits between the first '(' and the next ',' of the first line. For example, "systemd
// (4321, #threads: 1)" gives "4321". `source` is set before any read, so a caller can report which
// file failed.
bool HostPidOfInit(std::string* pid, std::string* source, std::string* error) {
    *source = HostPath("/proc/1/sched");
    std::ifstream in(*source);
    std::string line;
    if (!in.is_open() || !std::getline(in, line)) {
        *error = "cannot read the first line";
        return false;
    }
    std::string::size_type open = line.find('(');
    // A missing '(' carries npos into comma, so one test covers both a missing '(' and a missing
    // ','.
    std::string::size_type comma = open == std::string::npos ? open : line.find(',', open + 1);
    if (comma == std::string::npos) {
        *error = "no process id in [" + line + "]";
        return false;
    }
    *pid = line.substr(open + 1, comma - open - 1);
    FXString::Trim(*pid, " \t\r\n");
    // A line such as "x ( , ...)" trims to an empty pid and is refused like a missing one.
    if (pid->empty()) {
        *error = "no process id in [" + line + "]";
        return false;
    }
    return true;
}

}  // namespace nuvagentutil
