/*
 * Builds, starts and stops a throw-away PostgreSQL cluster, and rebuilds a running server from a
 * snapshot's copy of another server's data directory. PgConnection wraps one libpq connection over
 * the cluster's socket directory and turns each result into rows of text. PgCluster runs initdb
 * and pg_ctl through JzProcess::system, wrapped in runuser and with chown for the `postgres` user
 * when the caller is root. Init must run before Start on a new cluster. StartFromSnapshot copies
 * the data directory, removes its postmaster.pid first, relocates pg_wal and tablespace links,
 * writes the label and recovery settings, starts the server and polls until recovery is over.
 */
#include "pg_cluster.h"

#include "nuvdbsnap/platform/base/process.h"

#include <libpq-fe.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fstream>
#include <map>
#include <pwd.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace {

// The one role name used to connect, as initdb's superuser (-U), as the runuser target and as the
// chown owner.
constexpr char kServerUser[] = "postgres";

// Lets callers fail in one statement ("return Fail(...)"); with a null `error` the text is dropped
// and only false comes back.
bool Fail(std::string* error, std::string const& text) {
    if (error != nullptr) *error = text;
    return false;
}

// Makes every prefix of `path` that ends before a '/', then the whole path; an entry that already
// exists, of any kind, counts as made. On failure errno is left for the caller's strerror.
bool MakeDirs(std::string const& path, mode_t mode) {
    std::string partial;
    size_t pos = 0;
    while (pos != std::string::npos) {
        // Searching from pos + 1 skips a leading '/': for "/a/b" the prefixes are "/a" and then
        // "/a/b", the last because find gives npos and substr(0, npos) is the whole path.
        pos = path.find('/', pos + 1);
        partial = path.substr(0, pos);
        if (partial.empty()) continue;
        if (mkdir(partial.c_str(), mode) != 0 && errno != EEXIST) return false;
    }
    return true;
}

// `path` made absolute against `base` (when relative), with "." and ".."
// components and repeated '/' taken out by their text alone (no link is followed).
std::string Lexical(std::string const& base, std::string const& path) {
    // Example: base "/srv/data", path "../wal/./x" gives "/srv/data/../wal/./x", whose parts srv,
    // data, (data popped by ..), wal, x make "/srv/wal/x". A ".." at the root is dropped, so
    // "/../a" gives "/a".
    std::string const whole = !path.empty() && path[0] == '/' ? path : base + "/" + path;
    std::vector<std::string> parts;
    size_t pos = 0;
    // Running while pos <= size reads the last component after the final '/'; at pos == size the
    // part is empty and skipped.
    while (pos <= whole.size()) {
        // find's npos is clipped to the end so the last part is taken whole and pos then moves
        // past the end.
        size_t const slash = std::min(whole.find('/', pos), whole.size());
        std::string const part = whole.substr(pos, slash - pos);
        if (part == "..") {
            if (!parts.empty()) parts.pop_back();
        } else if (!part.empty() && part != ".") {
            parts.push_back(part);
        }
        pos = slash + 1;
    }
    std::string out;
    for (std::string const& part : parts) out += "/" + part;
    return out.empty() ? "/" : out;
}

// True when `path` is `dir` or lies below it (both lexical, absolute).
bool Holds(std::string const& dir, std::string const& path) {
    // The root holds every absolute path; without this the check below would demand a '/' after
    // "/".
    if (dir == "/") return true;
    // The '/' after the prefix keeps "/data2" from counting as below "/data".
    return path == dir || (path.size() > dir.size() && path.compare(0, dir.size(), dir) == 0 && path[dir.size()] == '/');
}

// readlink neither terminates nor reports truncation, so a result that fills the buffer may be cut
// short: the buffer doubles and the call repeats until the text is shorter than the buffer.
bool ReadLink(std::string const& path, std::string* target) {
    std::vector<char> buffer(4096);
    for (;;) {
        ssize_t const n = readlink(path.c_str(), buffer.data(), buffer.size());
        if (n < 0) return false;
        if (static_cast<size_t>(n) < buffer.size()) {
            target->assign(buffer.data(), static_cast<size_t>(n));
            return true;
        }
        buffer.resize(buffer.size() * 2);
    }
}

// The names in a directory ("." and ".." left out); false when it cannot be read.
bool Names(std::string const& dir, std::vector<std::string>* names) {
    // Names are appended in readdir's order to whatever `names` already holds.
    DIR* handle = opendir(dir.c_str());
    if (handle == nullptr) return false;
    while (dirent* entry = readdir(handle)) {
        std::string const name = entry->d_name;
        if (name != "." && name != "..") names->push_back(name);
    }
    closedir(handle);
    return true;
}

// Copies what `volumes` hold at `source` (a path as the snapped server saw
// it) to `to`, which must not exist yet: by descriptor from the top of the
// volume, so a tree of any depth is copied whole, as `cp -a` copies it.
bool CopyFromVolumes(std::vector<nuvrestorefiles::MountedVolume> const& volumes, std::string const& source,
                     std::string const& to, std::string* error) {
    nuvrestorefiles::CopyCounts counts;
    CFzError const e = nuvrestorefiles::CopyOut(volumes, source, to, &counts);
    // The library error is returned with both paths so the caller can tell which copy failed.
    return e.IsError() ? Fail(error, "cannot copy " + source + " to " + to + ": " + e.AsString()) : true;
}

// `link` (replaced when it exists) made a symbolic link to `target`.
bool PointLink(std::string const& link, std::string const& target, std::string* error) {
    // lstat, not stat, so an existing link is found even when it dangles, and the link itself is
    // removed, not what it leads to; a missing link is simply created.
    struct stat st;
    if (lstat(link.c_str(), &st) == 0 && unlink(link.c_str()) != 0)
        return Fail(error, "cannot replace " + link + ": " + std::strerror(errno));
    if (symlink(target.c_str(), link.c_str()) != 0)
        return Fail(error, "cannot link " + link + " to " + target + ": " + std::strerror(errno));
    return true;
}

}  // namespace

PgConnection::~PgConnection() { Close(); }

// Resetting m_conn lets Close run again, and lets the destructor run after an explicit Close,
// without a second PQfinish.
void PgConnection::Close() {
    if (m_conn != nullptr) PQfinish(static_cast<PGconn*>(m_conn));
    m_conn = nullptr;
}

bool PgConnection::Open(PgClusterConfig const& config, std::string* error) {
    // A connection already held is finished first, so Open can be called again.
    Close();
    std::string const port = std::to_string(config.port);
    char const* keys[] = {"host", "port", "user", "dbname", "connect_timeout", nullptr};
    // The host is the socket directory: a value that is a directory path makes libpq use the Unix
    // socket there, with `port` naming the socket file; the connect timeout is 30 seconds.
    char const* values[] = {config.socketDir.c_str(), port.c_str(), kServerUser, "postgres", "30", nullptr};
    PGconn* conn = PQconnectdbParams(keys, values, 0);
    // PQconnectdbParams returns null only when it cannot allocate; a failed connection object must
    // still be finished after its message is read.
    if (conn == nullptr || PQstatus(conn) != CONNECTION_OK) {
        std::string const text = conn != nullptr ? PQerrorMessage(conn) : "out of memory";
        if (conn != nullptr) PQfinish(conn);
        return Fail(error, "cannot connect to the server at " + config.socketDir + ":" + port + ": " + text);
    }
    // A no-op processor keeps server notices from being printed by libpq's default handler.
    PQsetNoticeProcessor(conn, [](void*, char const*) {}, nullptr);  // notices are not errors
    m_conn = conn;
    return true;
}

bool PgConnection::Query(std::string const& sql, std::vector<std::vector<std::string>>* rows, std::string* error) {
    // No parameters: QueryParams then passes a null value array.
    return QueryParams(sql, {}, rows, error);
}

bool PgConnection::QueryParams(std::string const& sql, std::vector<std::string> const& params,
                               std::vector<std::vector<std::string>>* rows, std::string* error) {
    if (m_conn == nullptr) return Fail(error, "no connection");
    std::vector<char const*> values;
    for (auto const& p : params) values.push_back(p.c_str());
    // Null parameter types let the server infer each $n; all values and the result are in text
    // format.
    PGresult* result = PQexecParams(static_cast<PGconn*>(m_conn), sql.c_str(), static_cast<int>(values.size()),
                                    nullptr, values.empty() ? nullptr : values.data(), nullptr, nullptr, 0);
    ExecStatusType const status = PQresultStatus(result);
    // Both row-returning and command results count as success; any other status, including the
    // fatal status a null result reports, is an error.
    if (status != PGRES_TUPLES_OK && status != PGRES_COMMAND_OK) {
        std::string text = PQresultErrorMessage(result);
        // Some failures leave the result's message empty and put the text on the connection
        // instead.
        if (text.empty()) text = PQerrorMessage(static_cast<PGconn*>(m_conn));
        PQclear(result);
        while (!text.empty() && text.back() == '\n') text.pop_back();
        return Fail(error, text);
    }
    // `rows` is replaced only on success; on failure the caller's previous rows are left as they
    // were.
    if (rows != nullptr) {
        rows->clear();
        for (int r = 0; r < PQntuples(result); ++r) {
            std::vector<std::string> row;
            // PQgetvalue gives "" for a NULL field, so NULL and an empty text look the same.
            for (int c = 0; c < PQnfields(result); ++c) row.emplace_back(PQgetvalue(result, r, c));
            rows->push_back(std::move(row));
        }
    }
    PQclear(result);
    return true;
}

std::string PgCluster::BinDir() {
    char const* dir = std::getenv("NUV_PG_BINDIR");
    // An empty NUV_PG_BINDIR counts as unset.
    return dir != nullptr && *dir != '\0' ? dir : "/usr/lib/postgresql/15/bin";
}

std::vector<std::string> PgCluster::AsServerUser(std::vector<std::string> argv) {
    if (geteuid() != 0) return argv;
    // runuser runs the command as `postgres` only when the caller is root; otherwise the command
    // runs as the caller.
    std::vector<std::string> wrapped{"runuser", "-u", kServerUser, "--"};
    wrapped.insert(wrapped.end(), argv.begin(), argv.end());
    return wrapped;
}

bool PgCluster::GiveToServerUser(std::string const& path, bool recursive, std::string* error) {
    if (geteuid() != 0) return true;
    std::vector<std::string> argv{"chown"};
    if (recursive) argv.push_back("-R");
    // "postgres:" with a trailing colon makes chown also set the group to that user's login group.
    argv.push_back(std::string(kServerUser) + ":");
    argv.push_back(path);
    std::string out, err;
    int const rc = JzProcess::system(argv, &out, &err);
    return rc == 0 ? true : Fail(error, "chown of " + path + " failed: " + err);
}

bool PgCluster::Run(std::vector<std::string> const& argv, std::string* error) const {
    std::string out, err;
    // The runner is given 300 as its limit; the wrapped vector runs, but the message below names
    // the program itself rather than runuser.
    int const rc = JzProcess::system(AsServerUser(argv), &out, &err, 300);
    if (rc == 0) return true;
    // The exit code, then stderr and stdout, go into the text so a failed initdb or pg_ctl
    // explains itself.
    return Fail(error, argv[0] + " failed (" + std::to_string(rc) + "): " + err + out);
}

// The rejected characters could end the quotes, start an escape, or be read as a restore_command
// placeholder ('%'), so an accepted value needs no escaping: "/srv/arch" becomes "'/srv/arch'".
bool PgQuoteSetting(std::string const& value, std::string* quoted) {
    for (unsigned char c : value)
        if (c == '\'' || c == '"' || c == '%' || c == '\\' || c < 0x20) return false;
    *quoted = "'" + value + "'";
    return true;
}

bool PgCluster::AppendSettings(std::string const& file, std::string const& text, std::string* error) const {
    // Appending keeps what initdb wrote; for a setting given twice the server uses the later line,
    // so these values win.
    std::ofstream out(file, std::ios::app);
    out << text;
    out.close();
    // The stream state is read after close, so a failed open, write or flush all report an error.
    return out ? true : Fail(error, "cannot write " + file);
}

bool PgCluster::Init(std::string* error) {
    std::string socketDir, archiveDir;
    // Paths are checked before any directory is made, so a bad path leaves nothing behind.
    if (!PgQuoteSetting(m_config.socketDir, &socketDir) ||
        (!m_config.archiveDir.empty() && !PgQuoteSetting(m_config.archiveDir, &archiveDir)))
        return Fail(error, "a path of the cluster holds a character that a setting cannot hold");
    for (std::string const* dir :
         {&m_config.dataDir, &m_config.socketDir, &m_config.archiveDir, &m_config.walDir}) {
        if (dir->empty()) continue;
        if (!MakeDirs(*dir, 0755)) return Fail(error, "cannot make " + *dir + ": " + std::strerror(errno));
        // Only each top directory is handed over; initdb, running as that user, makes the rest.
        if (!GiveToServerUser(*dir, false, error)) return false;
    }
    chmod(m_config.dataDir.c_str(), 0700);
    // The text before the last '/': "/var/log/pg/server.log" gives "/var/log/pg".
    std::string const logDir = m_config.logFile.substr(0, m_config.logFile.rfind('/'));
    if (!logDir.empty() && (!MakeDirs(logDir, 0755) || !GiveToServerUser(logDir, false, error)))
        return Fail(error, "cannot make " + logDir);
    if (!m_config.walDir.empty()) chmod(m_config.walDir.c_str(), 0700);
    // Trust authentication and --no-sync suit a cluster reached only through its own socket and
    // thrown away afterwards.
    std::vector<std::string> initdb{BinDir() + "/initdb", "-D", m_config.dataDir, "-U", kServerUser, "--auth=trust",
                                    "-E", "UTF8", "--no-instructions", "--no-sync"};
    // With -X initdb puts the WAL in walDir and makes pg_wal a link to it, the case
    // RelocateOutsideParts handles on restore.
    if (!m_config.walDir.empty()) initdb.insert(initdb.end(), {"-X", m_config.walDir});
    if (m_config.checksums) initdb.push_back("--data-checksums");
    if (!Run(initdb, error)) return false;
    // An empty listen_addresses makes the server open no TCP port.
    std::string settings = "\n# sample agent cluster\nlisten_addresses = ''\n";
    settings += "port = " + std::to_string(m_config.port) + "\n";
    settings += "unix_socket_directories = " + socketDir + "\n";
    settings += "wal_level = replica\n";
    if (!archiveDir.empty()) {
        // The basic_archive module copies each finished WAL segment into the archive directory.
        settings += "archive_mode = on\narchive_library = 'basic_archive'\n";
        settings += "basic_archive.archive_directory = " + archiveDir + "\n";
    }
    return AppendSettings(m_config.dataDir + "/postgresql.conf", settings, error);
}

bool PgCluster::Start(std::string* error) {
    // -w waits up to 120 seconds for the server to accept connections; its output goes to logFile.
    return Run({BinDir() + "/pg_ctl", "-D", m_config.dataDir, "-l", m_config.logFile, "-w", "-t", "120", "start"},
               error);
}

bool PgCluster::Stop(std::string* error) {
    // Fast mode rolls back open transactions and disconnects clients instead of waiting for them.
    return Run({BinDir() + "/pg_ctl", "-D", m_config.dataDir, "-m", "fast", "-w", "-t", "120", "stop"}, error);
}

bool PgCluster::IsRunning() const {
    std::string out, err;
    // pg_ctl status exits 0 only while a server runs on this data directory.
    return JzProcess::system(AsServerUser({BinDir() + "/pg_ctl", "-D", m_config.dataDir, "status"}), &out, &err,
                             60, true) == 0;
}

bool PgCluster::RelocateOutsideParts(std::string const& labelDir, PgRestorePlaces const& places,
                                     std::string* error) {
    std::string const data = m_config.dataDir;
    // The snapped server's data directory in lexical form, the base for every comparison and
    // substr below.
    std::string const source = Lexical("/", places.sourceDataDir);
    auto contentOf = [&](std::string const& original) {
        // Where the content the snapped server had at `original` can be read; empty when no volume
        // holds it.
        return nuvrestorefiles::PathInSnapshot(places.volumes, original);
    };

    // The WAL directory: a link out of the data directory (initdb -X) leads
    // to the snapped server's WAL. The new server gets a directory of its
    // own with the subdirectories of the snapshot's (archive_status), made
    // afresh when no copy of it can be read.
    std::string const walLink = data + "/pg_wal";
    struct stat st;
    std::string target;
    // A plain pg_wal directory came with the copy; only a link needs handling.
    if (lstat(walLink.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
        if (!ReadLink(walLink, &target)) return Fail(error, "cannot read the link " + walLink);
        // A relative link is resolved against the directory that held it, the source data
        // directory.
        std::string const original = Lexical(source, target);
        if (Holds(source, original)) {
            // Inside the data directory: the copy holds it; an absolute link is pointed into the copy.
            if (target[0] == '/' && !PointLink(walLink, data + original.substr(source.size()), error)) return false;
        } else {
            std::string const& wal = places.walDir;
            std::string quoted;
            // The WAL directory must be absolute and quotable before anything is made for it.
            if (wal.empty() || wal[0] != '/' || !PgQuoteSetting(wal, &quoted))
                return Fail(error, "pg_wal leads out of the data directory (to " + original +
                                       "): give the restored server an absolute WAL directory of its own");
            if (lstat(wal.c_str(), &st) == 0)
                return Fail(error, wal + " exists already: give the restored server a new WAL directory");
            // The parent is made open (0755); the WAL directory itself stays private to its owner
            // (0700).
            if (!MakeDirs(wal.substr(0, wal.rfind('/')), 0755) || mkdir(wal.c_str(), 0700) != 0)
                return Fail(error, "cannot make " + wal + ": " + std::strerror(errno));
            std::string const from = contentOf(original);
            std::vector<std::string> names;
            if (!from.empty() && lstat(from.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && Names(from, &names)) {
                for (std::string const& name : names) {
                    struct stat entry;
                    // Only subdirectories are copied; segment files are skipped because recovery
                    // reads WAL from the archive.
                    if (lstat((from + "/" + name).c_str(), &entry) != 0 || !S_ISDIR(entry.st_mode)) continue;
                    if (!CopyFromVolumes(places.volumes, original + "/" + name, wal + "/" + name, error))
                        return false;
                }
            }
            // Made here when the snapshot gave no archive_status to copy.
            if (mkdir((wal + "/archive_status").c_str(), 0700) != 0 && errno != EEXIST)
                return Fail(error, "cannot make " + wal + "/archive_status: " + std::strerror(errno));
            // Ownership is handed over before pg_wal is pointed at the new directory.
            if (!GiveToServerUser(wal, true, error) || !PointLink(walLink, wal, error)) return false;
        }
    }

    // The tablespaces: each link of pg_tblspc and each line of the job's
    // tablespace map ("<oid> <location>"; the map names the location where
    // they differ: recovery makes the links from it).
    std::map<std::string, std::string> originals;  // oid -> where the snapped server had the tablespace
    // A missing map file yields no lines, leaving only the pg_tblspc links to consider.
    std::ifstream map(labelDir + "/tablespace_map", std::ios::binary);
    for (std::string line; std::getline(map, line);) {
        if (line.empty()) continue;
        size_t const space = line.find(' ');
        if (space == std::string::npos || line.find('\\') != std::string::npos)
            return Fail(error, "cannot read the tablespace map line [" + line + "] of " + labelDir);
        // Map entries go in first; the emplace below never overwrites, so where the map and a link
        // disagree, the map's location wins.
        originals[line.substr(0, space)] = Lexical("/", line.substr(space + 1));
    }
    std::vector<std::string> names;
    (void)Names(data + "/pg_tblspc", &names);
    for (std::string const& name : names) {
        std::string const link = data + "/pg_tblspc/" + name;
        // A directory in place of a link is an in-place tablespace, copied with the data
        // directory.
        if (lstat(link.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) continue;  // an in-place tablespace is copied
        if (!ReadLink(link, &target)) return Fail(error, "cannot read the link " + link);
        // Relative link targets are resolved against pg_tblspc of the source, where the link was.
        originals.emplace(name, Lexical(source + "/pg_tblspc", target));
    }
    std::string mapText;
    for (auto const& [oid, original] : originals) {
        // The oid names a link file under pg_tblspc, so only a nonempty run of digits is accepted.
        if (oid.empty() || oid.find_first_not_of("0123456789") != std::string::npos)
            return Fail(error, "tablespace [" + oid + "] is no tablespace oid");
        std::string place;
        if (Holds(source, original)) {
            // Example: source "/srv/old", original "/srv/old/ts" gives data + "/ts".
            place = data + original.substr(source.size());  // copied with the data directory
        } else {
            std::string const from = contentOf(original);
            if (from.empty() || lstat(from.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
                return Fail(error, "tablespace " + oid + " (" + original +
                                       ") is neither in the snapshot nor among the restored places: it cannot be "
                                       "restored");
            std::string const& dir = places.tablespaceDir;
            std::string quoted;
            if (dir.empty() || dir[0] != '/' || !PgQuoteSetting(dir, &quoted))
                return Fail(error, "give the restored server an absolute tablespace directory of its own");
            // Each outside tablespace gets <tablespaceDir>/<oid>, which must not exist yet.
            place = dir + "/" + oid;
            if (lstat(place.c_str(), &st) == 0)
                return Fail(error, place + " exists already: give the restored server a new tablespace directory");
            if (!MakeDirs(dir, 0755)) return Fail(error, "cannot make " + dir + ": " + std::strerror(errno));
            if (!CopyFromVolumes(places.volumes, original, place, error)) return false;
            if (!GiveToServerUser(place, true, error)) return false;
        }
        // PointLink creates the link when only the map named this oid.
        if (!PointLink(data + "/pg_tblspc/" + oid, place, error)) return false;
        mapText += oid + " " + place + "\n";
    }
    (void)unlink((data + "/tablespace_map").c_str());
    if (!mapText.empty()) {
        std::ofstream written(data + "/tablespace_map", std::ios::binary | std::ios::trunc);
        written << mapText;
        written.close();
        if (!written) return Fail(error, "cannot write " + data + "/tablespace_map");
    }
    return true;
}

bool PgCluster::StartFromSnapshot(std::string const& labelDir, std::string const& archiveDir,
                                  PgRestorePlaces const& places, std::string* error) {
    std::string socketDir, archive;
    // Both paths are checked first because they are written into settings below.
    if (!PgQuoteSetting(m_config.socketDir, &socketDir) || !PgQuoteSetting(archiveDir, &archive))
        return Fail(error, "a path of the restored server holds a character that a setting cannot hold");
    // "/srv/.." reduces to "/", so a path that lexically means the root is refused too.
    if (m_config.dataDir.empty() || m_config.dataDir[0] != '/' || Lexical("/", m_config.dataDir) == "/")
        return Fail(error, "give the restored server an absolute data directory of its own");
    std::string const data = Lexical("/", m_config.dataDir);
    std::string out, err;
    struct stat st;
    // A data directory that exists is refused, so nothing already there is overwritten.
    if (lstat(data.c_str(), &st) == 0)
        return Fail(error, data + " exists already: give the restored server a new data directory");
    std::string const parent = Lexical("/", data + "/..");
    if (!MakeDirs(parent, 0755)) return Fail(error, "cannot make " + parent + ": " + std::strerror(errno));
    // The copy's result is kept; postmaster.pid is removed next whether the copy worked or not.
    bool const copied = CopyFromVolumes(places.volumes, places.sourceDataDir, data, error);
    // The copy's postmaster.pid names the snapped server, which may still
    // run: it goes before anything else, whatever the copy did. Until it is
    // gone nothing here may stop or signal a server of this data directory.
    if (unlink((data + "/postmaster.pid").c_str()) != 0 && errno != ENOENT) {
        std::string const text = "cannot remove " + data + "/postmaster.pid: " + std::strerror(errno);
        // When the copy also failed, its message comes first, joined with this one.
        return Fail(error, copied || error == nullptr ? text : *error + "; " + text);
    }
    // Set once a directory stands at `data` after the pid file is gone, even if the copy failed
    // part way.
    m_ownsDataDir = lstat(data.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
    if (!copied) return false;
    if (chmod(data.c_str(), 0700) != 0) return Fail(error, "cannot make " + data + " private: " + std::strerror(errno));
    // What belonged to the running server and the WAL of the snapshot: recovery takes WAL from the archive.
    for (char const* stale : {"/postmaster.opts", "/backup_label", "/tablespace_map"})
        (void)unlink((data + stale).c_str());
    // The backup label is what makes the copy a base backup: without it recovery cannot be trusted.
    std::ifstream label(labelDir + "/backup_label", std::ios::binary);
    // The label is opened before anything is relocated, so a snapshot without one fails here.
    if (!label) return Fail(error, "no backup label in " + labelDir + ": the snapshot cannot be restored");
    if (!RelocateOutsideParts(labelDir, places, error)) return false;
    (void)JzProcess::system({"find", m_config.dataDir + "/pg_wal", "-maxdepth", "1", "-type", "f", "-delete"}, &out,
                            &err);
    // The label's whole content is streamed into the copy.
    std::ofstream(m_config.dataDir + "/backup_label", std::ios::binary) << label.rdbuf();

    std::string settings = "\n# restored from a snapshot\nlisten_addresses = ''\n";
    settings += "port = " + std::to_string(m_config.port) + "\n";
    settings += "unix_socket_directories = " + socketDir + "\n";
    // Archiving stays off so the restored server writes nothing into the archive it recovers from.
    settings += "archive_mode = off\n";
    // %f and %p are the server's own placeholders; the archive path was checked above.
    settings += "restore_command = 'cp \"" + archiveDir + "/%f\" \"%p\"'\n";
    // Recovery stops as soon as the backup is consistent and the server then promotes to normal
    // operation.
    settings += "recovery_target = 'immediate'\nrecovery_target_action = 'promote'\n";
    // postgresql.auto.conf is read after postgresql.conf, so these settings override the copied
    // ones.
    if (!AppendSettings(m_config.dataDir + "/postgresql.auto.conf", settings, error)) return false;
    // An empty recovery.signal makes the next start a targeted recovery.
    std::ofstream(m_config.dataDir + "/recovery.signal").close();
    chmod(m_config.dataDir.c_str(), 0700);
    // Ownership is handed over recursively only after every file above is written.
    if (!GiveToServerUser(m_config.dataDir, true, error)) return false;
    if (!MakeDirs(m_config.socketDir, 0755) || !GiveToServerUser(m_config.socketDir, false, error))
        return Fail(error, "cannot make " + m_config.socketDir);
    if (!Start(error)) return false;

    PgConnection conn;
    // 600 tries 100 ms apart give about 60 seconds; a connection once opened is reused, and "f"
    // from pg_is_in_recovery means promotion is done.
    for (int i = 0; i < 600; ++i) {
        std::vector<std::vector<std::string>> rows;
        if (conn.IsOpen() || conn.Open(m_config, nullptr)) {
            if (conn.Query("SELECT pg_is_in_recovery()", &rows, nullptr) && !rows.empty() && rows[0][0] == "f")
                return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return Fail(error, "the restored server did not leave recovery within 60 seconds (see " + m_config.logFile + ")");
}
