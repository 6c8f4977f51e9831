// pgcluster: the sample agent's throw-away PostgreSQL cluster and its restorability proof.
//
//   pgcluster init    --data D --socket S --port P --log L [--archive A]
//   pgcluster start   --data D --socket S --port P --log L
//   pgcluster stop    --data D --socket S --port P --log L
//   pgcluster sql     --socket S --port P SQL      prints the rows, one a line, fields by '|'
//   pgcluster wait-backup --socket S --port P [--timeout SECONDS]
//       waits until a session holds the server in backup mode; prints its pid
//   pgcluster restore --job J --source-data D --labels DIR --archive A
//                     --data NEW --socket S --port P --log L [--count TABLE]
//                     [--waldir W] [--tablespace-dir T]
//       starts a server on a copy of job J's snapshot of data directory D with the
//       saved backup label, recovering from the archive only until the backup is
//       consistent; prints the row count of TABLE and stops the server again.
//       What the snapped server kept outside D is copied from the snapshot into
//       the new server's own places, and its links point there: a WAL directory
//       that pg_wal leads to into W (default NEW_wal), each tablespace into
//       T/<oid> (default NEW_tablespaces). A tablespace the snapshot does not
//       hold fails the restore. A snap job that did not complete is refused
//       before anything is mounted or made, in pgsnaprestore's words. The
//       copies walk the snapshot by descriptor (a tree of any depth); the
//       copy's postmaster.pid (the snapped server's) goes before anything
//       else, and a failed restore stops only a server it started itself.
//   pgcluster restore --from RESTORED [--source-data D] [--restored OLD=DIR ...]
//                     --labels DIR --archive A --data NEW --socket S --port P
//                     --log L [--count TABLE] [--waldir W] [--tablespace-dir T]
//       the same on a data directory that a restore brought back (RESTORED)
//       instead of the snapshot itself; each --restored says where a restore
//       brought back what the snapshot held at OLD (a tablespace, the WAL
//       directory). D (default RESTORED) is where the snapped server's data
//       directory stood.
//   pgcluster drop-snapshots --job J
//       deletes job J's snapshots (unmounting them first), so their volume can go
#include "pg_cluster.h"
#include "snap_job.h"

#include "nuvdbsnap/platform/restorefiles/snapshot_copy.h"
#include "nuvdbsnap/platform/snapmgr/failed_create.h"
#include "nuvdbsnap/platform/snapmgr/snap_client.h"
#include "nuvdbsnap/platform/suite/admin.h"

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <map>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace {

int Usage() {
    std::fprintf(stderr,
                 "usage: pgcluster init|start|stop --data D --socket S --port P --log L [--archive A] [--waldir W] "
                 "[--checksums on|off]\n"
                 "       pgcluster sql --socket S --port P SQL\n"
                 "       pgcluster wait-backup --socket S --port P [--timeout SECONDS]\n"
                 "       pgcluster restore --job J --source-data D --labels DIR --archive A --data NEW --socket S "
                 "--port P --log L [--count TABLE] [--waldir W] [--tablespace-dir T]\n"
                 "       pgcluster restore --from RESTORED [--source-data D] [--restored OLD=DIR ...] --labels DIR "
                 "--archive A --data NEW --socket S --port P --log L [--count TABLE] [--waldir W] "
                 "[--tablespace-dir T]\n"
                 "       pgcluster drop-snapshots --job J\n");
    return 2;
}

// Job's snapshots in the record, mounted when they can be (a copy that cannot
// be mounted is read where it lies). A snapshot of a failed create is never
// restored: the mount's refusal, which says why, is the error.
bool LoadSnapshots(long long job, SMVolSnapInfo* record, std::string* error) {
    JZSnapClientAPI client;
    record->setJobId(static_cast<int>(job));
    if (!client.getVolumeSnaps(*record)) {
        *error = "job " + std::to_string(job) + " has no snapshot";
        return false;
    }
    if (client.mountVolumes(*record)) return true;
    for (auto snap = record->snapListBegin(); snap != record->snapListEnd(); ++snap) {
        if ((snap->getSnapFlagsEx() & nuvsnapmgr::kSnapFlagExFailedCreate) == 0) continue;
        client.getErrCodeAndStr(*error);
        return false;
    }
    return true;
}

// Where the snapshots of the record hold what the snapped server had below
// each source path: the snapshot's mount, or the copy itself where it could
// not be mounted.
std::vector<nuvrestorefiles::MountedVolume> SnapshotVolumes(SMVolSnapInfo const& record) {
    std::vector<nuvrestorefiles::MountedVolume> volumes;
    for (auto volume = record.volumeListBegin(); volume != record.volumeListEnd(); ++volume) {
        std::string const& source = volume->getSourcePath();
        if (source.empty()) continue;
        std::string base = volume->getMountPath();
        if (base.empty()) {
            for (auto map = record.volSnapMapListBegin(); map != record.volSnapMapListEnd(); ++map) {
                if (map->getSMVolumeId() != volume->getSMVolumeId()) continue;
                for (auto snap = record.snapListBegin(); snap != record.snapListEnd(); ++snap)
                    if (snap->getSMSnapId() == map->getSMSnapId()) base = snap->getSnapDevice();
            }
        }
        if (!base.empty()) volumes.push_back({source, base});
    }
    return volumes;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) return Usage();
    std::string const command = argv[1];
    std::map<std::string, std::string> options;
    std::vector<std::pair<std::string, std::string>> restored;  // --restored OLD=DIR, in order
    std::string sql;
    for (int i = 2; i < argc; ++i) {
        std::string const word = argv[i];
        if (word == "--restored" && i + 1 < argc) {
            std::string const pair = argv[++i];
            size_t const equals = pair.find('=');
            if (equals == std::string::npos || equals == 0 || pair[0] != '/' || equals + 1 >= pair.size() ||
                pair[equals + 1] != '/')
                return Usage();
            std::string old = pair.substr(0, equals);
            while (old.size() > 1 && old.back() == '/') old.pop_back();
            restored.emplace_back(old, pair.substr(equals + 1));
        } else if (word.rfind("--", 0) == 0 && i + 1 < argc) {
            options[word.substr(2)] = argv[++i];
        } else if (command == "sql" && sql.empty()) {
            sql = word;
        } else {
            return Usage();
        }
    }
    // Numbers are whole numbers: "--job 12abc" is refused, never read as 12.
    int64_t port = 5432, timeout = 60, job = 0;
    std::string numberError;
    if ((options.count("port") && !nuvsuite::ParseNumberArgument("--port", options["port"], 1, 65535, &port,
                                                                 &numberError)) ||
        (options.count("timeout") && !nuvsuite::ParseNumberArgument("--timeout", options["timeout"], 1, 86400,
                                                                    &timeout, &numberError)) ||
        (options.count("job") && !nuvsuite::ParseNumberArgument("--job", options["job"], 1, INT32_MAX, &job,
                                                                &numberError))) {
        std::fprintf(stderr, "pgcluster: %s\n", numberError.c_str());
        return Usage();
    }
    PgClusterConfig config;
    config.dataDir = options["data"];
    config.socketDir = options["socket"];
    config.port = static_cast<int>(port);
    config.logFile = options["log"];
    config.archiveDir = options["archive"];
    config.walDir = options["waldir"];
    if (options.count("checksums") && options["checksums"] != "on" && options["checksums"] != "off") return Usage();
    config.checksums = options["checksums"] == "on";
    PgCluster cluster(config);
    std::string error;

    if (command == "init" || command == "start" || command == "stop") {
        if (config.dataDir.empty() || config.socketDir.empty() || config.logFile.empty()) return Usage();
        bool const ok = command == "init" ? cluster.Init(&error)
                        : command == "start" ? cluster.Start(&error)
                                             : cluster.Stop(&error);
        if (!ok) {
            std::fprintf(stderr, "pgcluster %s: %s\n", command.c_str(), error.c_str());
            return 1;
        }
        return 0;
    }
    if (command == "sql") {
        if (config.socketDir.empty() || sql.empty()) return Usage();
        PgConnection conn;
        std::vector<std::vector<std::string>> rows;
        if (!conn.Open(config, &error) || !conn.Query(sql, &rows, &error)) {
            std::fprintf(stderr, "pgcluster sql: %s\n", error.c_str());
            return 1;
        }
        for (auto const& row : rows) {
            for (size_t c = 0; c < row.size(); ++c) std::printf("%s%s", c ? "|" : "", row[c].c_str());
            std::printf("\n");
        }
        return 0;
    }
    if (command == "wait-backup") {
        if (config.socketDir.empty()) return Usage();
        PgConnection conn;
        if (!conn.Open(config, &error)) {
            std::fprintf(stderr, "pgcluster wait-backup: %s\n", error.c_str());
            return 1;
        }
        auto const deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeout);
        while (std::chrono::steady_clock::now() < deadline) {
            std::vector<std::vector<std::string>> rows;
            if (conn.Query("SELECT pid FROM pg_stat_activity WHERE query LIKE 'SELECT pg_backup_start%'", &rows,
                           &error) &&
                !rows.empty()) {
                std::printf("%s\n", rows[0][0].c_str());
                return 0;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        std::fprintf(stderr, "pgcluster wait-backup: no backup started within %lld seconds\n",
                     static_cast<long long>(timeout));
        return 1;
    }
    if (command == "drop-snapshots") {
        if (!options.count("job")) return Usage();
        JZSnapClientAPI client;
        SMVolSnapInfo record;
        record.setJobId(static_cast<int>(job));
        if (!client.getVolumeSnaps(record)) return 0;  // nothing left to drop
        (void)client.unmount(record);
        if (!client.deleteVolumeSnaps(record)) {
            std::string text;
            (void)client.getErrCodeAndStr(text);
            std::fprintf(stderr, "pgcluster drop-snapshots: %s\n", text.c_str());
            return 1;
        }
        return 0;
    }
    if (command == "restore") {
        bool const fromRestore = !options["from"].empty();
        // The places the copy is read from are absolute paths (as the snapped server saw them).
        for (char const* place : {"from", "source-data"})
            if (!options[place].empty() && options[place][0] != '/') return Usage();
        if ((!fromRestore && (!options.count("job") || options["source-data"].empty())) || options["labels"].empty() ||
            config.archiveDir.empty() || config.dataDir.empty() || config.socketDir.empty() || config.logFile.empty())
            return Usage();
        // A snap job that did not complete made no backup: refused before anything is mounted or made.
        if (!fromRestore && !SnapJobRestorable(job, &error)) {
            std::fprintf(stderr, "pgcluster restore: %s\n", error.c_str());
            return 1;
        }
        SMVolSnapInfo record;
        std::string snapshot = options["from"];
        std::string const sourceData = !options["source-data"].empty() ? options["source-data"] : snapshot;
        PgRestorePlaces places;
        places.sourceDataDir = sourceData;
        if (fromRestore) {
            // What the snapshot held at the data directory lies in RESTORED,
            // and what it held at each OLD in its DIR.
            places.volumes.push_back({sourceData, snapshot});
            for (auto const& [old, dir] : restored) places.volumes.push_back({old, dir});
        } else if (LoadSnapshots(job, &record, &error)) {
            places.volumes = SnapshotVolumes(record);
            snapshot = nuvrestorefiles::PathInSnapshot(places.volumes, sourceData);
            if (snapshot.empty()) error = "no snapshot of job " + std::to_string(job) + " holds " + sourceData;
        }
        if (snapshot.empty()) {
            std::fprintf(stderr, "pgcluster restore: %s\n", error.c_str());
            if (!fromRestore) (void)JZSnapClientAPI().unmount(record);
            return 1;
        }
        std::string beside = config.dataDir;  // the default places lie beside the new data directory
        while (beside.size() > 1 && beside.back() == '/') beside.pop_back();
        places.walDir = !config.walDir.empty() ? config.walDir : beside + "_wal";
        places.tablespaceDir =
            !options["tablespace-dir"].empty() ? options["tablespace-dir"] : beside + "_tablespaces";
        std::printf("restoring from %s %s\n", fromRestore ? "the restored data directory" : "the snapshot copy",
                    snapshot.c_str());
        bool const started = cluster.StartFromSnapshot(options["labels"], config.archiveDir, places, &error);
        JZSnapClientAPI client;
        if (!fromRestore) (void)client.unmount(record);
        if (!started) {
            std::fprintf(stderr, "pgcluster restore: %s\n", error.c_str());
            // Only a server this run started is stopped: until the copy's
            // postmaster.pid (the snapped server's) is gone, none is.
            if (cluster.OwnsDataDir() && cluster.IsRunning()) (void)cluster.Stop(nullptr);
            return 1;
        }
        int rc = 0;
        if (!options["count"].empty()) {
            PgConnection conn;
            std::vector<std::vector<std::string>> rows;
            if (!conn.Open(config, &error) ||
                !conn.Query("SELECT count(*) FROM " + options["count"], &rows, &error) || rows.empty()) {
                std::fprintf(stderr, "pgcluster restore: %s\n", error.c_str());
                rc = 1;
            } else {
                std::printf("rows in %s on the restored server: %s\n", options["count"].c_str(), rows[0][0].c_str());
            }
        }
        if (!cluster.Stop(&error)) {
            std::fprintf(stderr, "pgcluster restore: %s\n", error.c_str());
            rc = 1;
        }
        return rc;
    }
    return Usage();
}
