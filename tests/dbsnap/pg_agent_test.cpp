// The sample PostgreSQL agent against a real server: a snapshot that a second
// server restores to the rows committed before the job, and the failure roads
// of quiesce, snapshot and resume.
#include "tests/dbsnap/pg_fixture.h"

#include "nuvdbsnap/foundation/app_types.h"
#include "nuvdbsnap/platform/indexing/index_store.h"
#include "nuvdbsnap/platform/snapmgr/failed_create.h"
#include "nuvdbsnap/platform/snapmgr/snap_client.h"
#include "nuvdbsnap/platform/suite/suite.h"
#include "support/crash_disk.h"
#include "support/files.h"

#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <sys/mount.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <map>
#include <tuple>

using namespace nuvdbsnaptest;

namespace {

// The whole job under each index generation, plain and replicated (engine 48:
// LREP replicates the snapshot through the replication-engine plug-in, whose
// metadata files go with the directory change): it succeeds, its index run
// holds the data directory, and the job's snapshot restores to the rows of
// before the job.
struct PgJobCase {
    char const* name;
    bool v2;
    int snapEngine;
};

void PrintTo(PgJobCase const& c, std::ostream* os) { *os << c.name; }

class PgRestoreTest : public PgAgentTest, public ::testing::WithParamInterface<PgJobCase> {
protected:
    int SnapEngine() const override { return GetParam().snapEngine; }
};

TEST_P(PgRestoreTest, SnapshotRestoresToTheRowsCommittedBeforeTheJob) {
    bool const v2 = GetParam().v2;
    bool const replicated = GetParam().snapEngine == kEngineVsa;
    ASSERT_FALSE(nuvindexing::SetGeneration(2, static_cast<uint32_t>(m_appId), v2).IsError());
    // The agent finds the plug-in through the library search path it inherits.
    if (replicated) setenv("LD_LIBRARY_PATH", PluginDir("replication").c_str(), 1);
    int64_t const before = time(nullptr);
    auto job = RunAgent();
    ASSERT_EQ(0, job.exitCode) << job.out << job.err;
    EXPECT_EQ("completed", JobStatus());
    EXPECT_TRUE(Causes().empty());
    EXPECT_TRUE(Exists(JobResultsDir() + "/backup_label"));
    // The snapshot was verified on temporary mounts, which are gone again.
    EXPECT_NE(std::string::npos, job.out.find("pgsnapagent: snapshot verification: every registered path"))
        << job.out;
    // One unmount after the verification, one after the content index, one after the check of the
    // job's files on the snapshot.
    EXPECT_EQ(3u, JournalArgs("snapmgr", "JZSnapClientAPI::unmount").size());
    EXPECT_EQ("0\n", OtherBackends());  // the backup connection is closed
    EXPECT_EQ(replicated ? 1u : 0u, JournalArgs("replication", "JzRepReplicateSources_C").size());
    EXPECT_EQ(replicated ? 1u : 0u, JournalArgs("replication", "GetMetadataFiles_C").size());
    // The engine's metadata file: the replica's record. Under the second
    // generation it goes with the directory change only, never to the store.
    std::string const metadata = JobResultsDir() + "/ReplicationMetadata_" + std::to_string(m_jobId) + ".xml";
    EXPECT_EQ(replicated, Exists(metadata));
    if (replicated) {
        EXPECT_NE(std::string::npos, ReadFile(metadata).find(m_volume)) << ReadFile(metadata);
    }

    // The agent found every file of the job's index on the mounted snapshot
    // and read every regular file there to its end.
    EXPECT_NE(std::string::npos, job.out.find(" 0 missing; ")) << job.out;
    EXPECT_NE(std::string::npos, job.out.find(" 0 unreadable; every indexed file was found on the mounted snapshot and "
                                              "every regular file read whole there"))
        << job.out;

    // The content index of the snapshot, then the run of the data directory's marker.
    auto runs = nuvindexing::ListRuns(m_jobId);
    ASSERT_EQ(2u, runs.size());
    for (auto const& run : runs) {
        EXPECT_EQ("good", run.status);
        EXPECT_EQ(v2 ? 2 : 1, run.generation);
    }
    std::vector<nuvindexing::IndexEntry> markers;
    ASSERT_FALSE(nuvindexing::ListEntries(runs[1].id, &markers).IsError());
    ASSERT_EQ(1u, markers.size());
    EXPECT_EQ("/+DBDIR+" + m_dataDir, markers[0].path);
    EXPECT_FALSE(markers[0].isDir);
    EXPECT_EQ(0u, markers[0].archFileId);
    std::vector<nuvindexing::IndexEntry> entries;
    ASSERT_FALSE(nuvindexing::ListEntries(runs[0].id, &entries).IsError());
    std::map<std::string, nuvindexing::IndexEntry> byPath;
    for (auto const& e : entries) byPath[e.path] = e;
    // PostgreSQL's files are not examined: a file's record is a file record
    // of the (unexamined) mount point's size 0, or a live-browse directory
    // record of size 10 under the second generation; a directory with
    // content is recorded again as the parent of its content (a directory
    // record of size 10); each record carries the start of the run.
    struct Expected {
        std::string path;
        bool isDir;
        uint64_t size;
    };
    for (Expected const& x : std::vector<Expected>{{m_dataDir, true, 10},
                                                   {m_dataDir + "/base", true, 10},
                                                   {m_dataDir + "/global", true, 10},
                                                   {m_dataDir + "/PG_VERSION", v2, v2 ? 10u : 0u},
                                                   {m_dataDir + "/global/pg_control", v2, v2 ? 10u : 0u},
                                                   {m_dataDir + "/postgresql.conf", v2, v2 ? 10u : 0u}}) {
        SCOPED_TRACE(x.path);
        ASSERT_EQ(1u, byPath.count(x.path));
        nuvindexing::IndexEntry const& e = byPath[x.path];
        EXPECT_EQ(x.isDir, e.isDir);
        EXPECT_EQ(x.size, e.size);
        EXPECT_LE(before, e.time);
        EXPECT_GE(runs[0].started, e.time);
    }
    for (auto const& e : entries) EXPECT_EQ(byPath[m_dataDir].time, e.time) << e.path;

    ASSERT_EQ("", Sql("INSERT INTO sample_rows SELECT g, 'later' FROM generate_series(1001, 1100) g"));
    ASSERT_NE(std::string::npos, Sql("SELECT pg_switch_wal()").find('/'));
    auto restored = Restore();
    ASSERT_EQ(0, restored.exitCode) << restored.err;
    EXPECT_NE(std::string::npos, restored.out.find("rows in sample_rows on the restored server: 500\n"))
        << restored.out;
}

INSTANTIATE_TEST_SUITE_P(Jobs, PgRestoreTest,
                         ::testing::Values(PgJobCase{"FirstGeneration", false, 2},
                                           PgJobCase{"SecondGeneration", true, 2},
                                           PgJobCase{"ReplicatedFirstGeneration", false, kEngineVsa},
                                           PgJobCase{"ReplicatedSecondGeneration", true, kEngineVsa}),
                         [](::testing::TestParamInfo<PgJobCase> const& info) {
                             return std::string(info.param.name);
                         });

// A tablespace on a second declared volume (its link in pg_tblspc on the
// first): the job snaps both volumes, its content index credits each entry to
// the volume that holds it, every indexed file is found on the mounted
// snapshots, and the job ends completed.
class PgTablespaceTest : public PgAgentTest {
protected:
    void SetUp() override {
        PgAgentTest::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        m_space = MakeDir(m_pg + "/volume2");
        chmod(m_space.c_str(), 0755);
        DeclareVolume(m_space, "/dev/pgsample2", "ext4", "rw");
        std::string const location = MakeDir(m_space + "/ts");
        if (geteuid() == 0) {
            ASSERT_EQ(0, std::system(("chown postgres: '" + location + "'").c_str()));
        }
        ASSERT_EQ("", Sql("CREATE TABLESPACE second LOCATION '" + location + "'"));
        ASSERT_EQ("", Sql("CREATE TABLE spaced_rows (id integer PRIMARY KEY) TABLESPACE second"));
        ASSERT_EQ("", Sql("INSERT INTO spaced_rows SELECT g FROM generate_series(1, 300) g"));
        ASSERT_EQ("", Sql("CHECKPOINT"));
    }
    std::string m_space;
};

TEST_F(PgTablespaceTest, AJobOverTwoVolumesEndsCompleted) {
    auto job = RunAgent();
    ASSERT_EQ(0, job.exitCode) << job.out << job.err;
    EXPECT_EQ("completed", JobStatus());
    EXPECT_TRUE(Causes().empty());
    EXPECT_NE(std::string::npos, job.out.find(" 0 missing; ")) << job.out;
    SMVolSnapInfo record;
    record.setJobId(static_cast<int>(m_jobId));
    JZSnapClientAPI client;
    ASSERT_TRUE(client.getVolumeSnaps(record));
    EXPECT_EQ(2u, record.getNumSnaps());
    // The content index credits the data volume's entries (the data
    // directory and what is above it on that volume) to that volume's archive
    // file, the tablespace's to the other.
    auto runs = nuvindexing::ListRuns(m_jobId);
    ASSERT_FALSE(runs.empty());
    std::vector<nuvindexing::IndexEntry> entries;
    ASSERT_FALSE(nuvindexing::ListEntries(runs[0].id, &entries).IsError());
    std::map<std::string, uint32_t> archFile;
    for (auto const& e : entries) archFile[e.path] = static_cast<uint32_t>(e.archFileId);
    uint32_t const data = archFile[m_dataDir + "/PG_VERSION"], space = archFile[m_space + "/ts"];
    EXPECT_NE(0u, data);
    EXPECT_NE(data, space);
    for (auto const& [path, id] : archFile) {
        bool const onData = path == m_volume || path.compare(0, m_volume.size() + 1, m_volume + "/") == 0;
        bool const onSpace = path == m_space || path.compare(0, m_space.size() + 1, m_space + "/") == 0;
        EXPECT_EQ(onData ? data : onSpace ? space : id, id) << path;
    }
}

// What a tree holds, entry by entry below its top (the top itself as "."):
// type, owner, group and mode, a file's size, a link's target. Links are not
// followed.
void DescribeInto(std::string const& dir, std::string const& rel, std::map<std::string, std::string>* out) {
    struct stat st;
    if (lstat(dir.c_str(), &st) != 0) return;
    std::string d = (S_ISDIR(st.st_mode) ? "d " : S_ISLNK(st.st_mode) ? "l " : S_ISREG(st.st_mode) ? "f " : "? ") +
                    std::to_string(st.st_uid) + ":" + std::to_string(st.st_gid);
    if (!S_ISLNK(st.st_mode)) d += " " + std::to_string(st.st_mode & 07777);
    if (S_ISREG(st.st_mode)) d += " " + std::to_string(st.st_size);
    if (S_ISLNK(st.st_mode)) {
        char target[4096];
        ssize_t const n = readlink(dir.c_str(), target, sizeof(target));
        d += " -> " + std::string(target, n > 0 ? static_cast<size_t>(n) : 0);
    }
    (*out)[rel.empty() ? "." : rel] = d;
    if (!S_ISDIR(st.st_mode)) return;
    DIR* h = opendir(dir.c_str());
    if (h == nullptr) return;
    while (dirent* e = readdir(h)) {
        std::string const name = e->d_name;
        if (name == "." || name == "..") continue;
        DescribeInto(dir + "/" + name, rel.empty() ? name : rel + "/" + name, out);
    }
    closedir(h);
}
std::map<std::string, std::string> Describe(std::string const& dir) {
    std::map<std::string, std::string> out;
    DescribeInto(dir, "", &out);
    return out;
}

// The mounts standing in the suite's state root (the snapshots' mounts).
std::vector<std::string> MountLines() {
    std::ifstream in("/proc/self/mountinfo");
    std::string const root = nuvsuite::StatePath("");
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);)
        if (line.find(" " + root) != std::string::npos) lines.push_back(line);
    return lines;
}

// A cluster made with data checksums and its WAL in a directory of its own
// on the job's volume (pg_wal an absolute link to it), with a tablespace on
// the job's second volume, snapped by the agent and restored by each road of
// the sample restore program into a fresh directory: the data directory and
// the tablespace come back entry by entry as the snapshot holds them (the
// pg_wal and tablespace links as the snapshot's links, owned by the server's
// user, the data directory 0700), and no mount is left behind. The sample
// tool `pgcluster restore` makes a server of each restore, and one of the
// snapshot itself: the WAL directory and the tablespace are copied into the
// new server's own places, never the live cluster's, and the server ends
// recovery with the rows committed before the job on both volumes and passes
// the server's own checksum check.
class PgRoadsTest : public PgTablespaceTest {
protected:
    void SetUp() override {
        if (geteuid() != 0) GTEST_SKIP() << "the restored clusters are started as the postgres user: run as root";
        PgTablespaceTest::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        m_checksums = PgBin() + "/pg_checksums";
        if (access(m_checksums.c_str(), X_OK) != 0) GTEST_SKIP() << m_checksums << " is not installed";
        passwd const* pw = getpwnam("postgres");
        ASSERT_NE(nullptr, pw);
        m_uid = pw->pw_uid;
        m_gid = pw->pw_gid;
        // The full road's file-restore program, started from the state root, finds the libraries by the path.
        nuvtest::InstallBaseHomeProgram("Brisvolk.exe");
        char const* path = std::getenv("LD_LIBRARY_PATH");
        m_libraryPath = path != nullptr ? path : "";
        m_pathSet = true;
        setenv("LD_LIBRARY_PATH", (std::string(NUV_OUT_DIR) + "/lib" + (path ? ":" + m_libraryPath : "")).c_str(), 1);
    }
    std::vector<std::string> InitWords() const override {
        return {"--waldir", m_volume + "/wal", "--checksums", "on"};
    }
    void TearDown() override {
        for (auto const& server : m_running) (void)nuvtest::RunProgram(Program("pgcluster"), server);
        PgTablespaceTest::TearDown();
        if (m_pathSet && m_libraryPath.empty()) unsetenv("LD_LIBRARY_PATH");
        if (m_pathSet && !m_libraryPath.empty()) setenv("LD_LIBRARY_PATH", m_libraryPath.c_str(), 1);
    }
    static std::string PgBin() {
        char const* bin = std::getenv("NUV_PG_BINDIR");
        return bin != nullptr ? bin : "/usr/lib/postgresql/15/bin";
    }
    // path, given to the server's user.
    std::string Mine(std::string const& path) const {
        EXPECT_EQ(0, lchown(path.c_str(), m_uid, m_gid)) << path;
        return path;
    }
    std::string SqlAt(std::string const& socket, int port, std::string const& sql) const {
        auto r = nuvtest::RunProgram(Program("pgcluster"),
                                     {"sql", "--socket", socket, "--port", std::to_string(port), sql});
        return r.exitCode == 0 ? r.out : "error: " + r.err;
    }

    // The entries of source in the job's snapshot, read on its mount.
    std::map<std::string, std::string> SnapshotOf(std::string const& source) {
        SMVolSnapInfo record;
        record.setJobId(static_cast<int>(m_jobId));
        JZSnapClientAPI client;
        std::map<std::string, std::string> tree;
        if (!client.getVolumeSnaps(record)) return tree;
        EXPECT_TRUE(client.mountVolumes(record));
        for (auto v = record.volumeListBegin(); v != record.volumeListEnd(); ++v) {
            std::string const& from = v->getSourcePath();
            if (source.compare(0, from.size() + 1, from + "/") == 0 && !v->getMountPath().empty())
                tree = Describe(v->getMountPath() + source.substr(from.size()));
        }
        EXPECT_TRUE(client.unmount(record));
        return tree;
    }

    // A server that `pgcluster restore` made (and stopped) at `server`: its
    // pg_wal and tablespace links lead to its own WAL directory and
    // tablespace (server_wal, server_tablespaces/<oid>), owned by the
    // server's user, where it wrote its new timeline (the live WAL directory
    // has none); started again it holds the rows committed before the job
    // on both volumes, with its tablespace where the tool put it, and passes
    // the server's own checksum check.
    void ExpectServerOfItsOwn(std::string const& server, std::string const& run, int port, std::string const& link) {
        std::string const oid = link.substr(link.find('/') + 1);
        std::string const wal = server + "_wal", space = server + "_tablespaces/" + oid;
        std::string const owner = std::to_string(m_uid) + ":" + std::to_string(m_gid);
        auto at = [](std::map<std::string, std::string> const& tree, std::string const& entry) {
            return tree.count(entry) ? tree.at(entry) : "(missing)";
        };
        auto const tree = Describe(server), walTree = Describe(wal);
        EXPECT_EQ("l " + owner + " -> " + wal, at(tree, "pg_wal"));
        EXPECT_EQ("l " + owner + " -> " + space, at(tree, link));
        EXPECT_EQ("d " + owner + " 448", at(walTree, "."));
        EXPECT_EQ("d " + owner + " 448", at(walTree, "archive_status"));
        EXPECT_EQ("d " + owner + " 448", at(Describe(space), "."));
        EXPECT_TRUE(Exists(wal + "/00000002.history"));
        EXPECT_FALSE(Exists(m_volume + "/wal/00000002.history")) << "the restored server wrote into the live WAL";

        std::vector<std::string> const where{"--data", server, "--socket", run, "--port", std::to_string(port),
                                             "--log", run + "/server.log"};
        std::vector<std::string> start{"start"}, stop{"stop"};
        start.insert(start.end(), where.begin(), where.end());
        stop.insert(stop.end(), where.begin(), where.end());
        m_running.push_back(stop);
        auto started = nuvtest::RunProgram(Program("pgcluster"), start);
        ASSERT_EQ(0, started.exitCode) << started.err << ReadFile(run + "/server.log");
        EXPECT_EQ("f\n", SqlAt(run, port, "SELECT pg_is_in_recovery()"));
        EXPECT_EQ("500\n", SqlAt(run, port, "SELECT count(*) FROM sample_rows"));
        EXPECT_EQ("300\n", SqlAt(run, port, "SELECT count(*) FROM spaced_rows"));
        EXPECT_EQ(space + "\n", SqlAt(run, port, "SELECT pg_tablespace_location(" + oid + ")"));
        auto stopped = nuvtest::RunProgram(Program("pgcluster"), stop);
        ASSERT_EQ(0, stopped.exitCode) << stopped.err;
        m_running.pop_back();
        auto check =
            nuvtest::RunProgram("/usr/sbin/runuser", {"-u", "postgres", "--", m_checksums, "--check", "-D", server});
        EXPECT_EQ(0, check.exitCode) << check.out << check.err;
        EXPECT_NE(std::string::npos, check.out.find("Bad checksums:  0")) << check.out;
        EXPECT_NE(std::string::npos, check.out.find("Data checksum version: 1")) << check.out;
    }

    std::string m_checksums, m_libraryPath;
    bool m_pathSet = false;
    uid_t m_uid = 0;
    gid_t m_gid = 0;
    std::vector<std::vector<std::string>> m_running;  // "pgcluster stop" of each restored server still up
};

TEST_F(PgRoadsTest, EveryRoadRestoresAClusterThatStartsAsRestoredAndPassesItsChecksums) {
    std::string const oid = Sql("SELECT oid FROM pg_tablespace WHERE spcname = 'second'");
    ASSERT_FALSE(oid.empty());
    std::string const link = "pg_tblspc/" + oid.substr(0, oid.find('\n'));
    std::vector<std::string> const mountsBefore = MountLines();
    auto job = RunAgent();
    ASSERT_EQ(0, job.exitCode) << job.out << job.err;
    ASSERT_EQ("completed", JobStatus());
    // Rows committed after the job are not restored.
    ASSERT_EQ("", Sql("INSERT INTO sample_rows SELECT g, 'later' FROM generate_series(1001, 1100) g"));
    ASSERT_EQ("", Sql("INSERT INTO spaced_rows SELECT g FROM generate_series(1001, 1100) g"));
    ASSERT_NE(std::string::npos, Sql("SELECT pg_switch_wal()").find('/'));

    std::string const tablespace = m_space + "/ts";
    auto const dataSnap = SnapshotOf(m_dataDir), spaceSnap = SnapshotOf(tablespace);
    std::string const owner = std::to_string(m_uid) + ":" + std::to_string(m_gid);
    ASSERT_EQ("l " + owner + " -> " + m_volume + "/wal", dataSnap.count("pg_wal") ? dataSnap.at("pg_wal") : "");
    ASSERT_EQ("l " + owner + " -> " + tablespace, dataSnap.count(link) ? dataSnap.at(link) : "");
    ASSERT_EQ("d " + owner + " 448", dataSnap.count(".") ? dataSnap.at(".") : "");
    ASSERT_NE(0u, spaceSnap.size());
    unsetenv("JZ_JOB_ID");  // the restore program is told its job on its command line only

    int port = m_port;
    for (char const* mode : {"full", "streams", "partial"}) {
        SCOPED_TRACE(mode);
        std::string const dest = Mine(MakeDir(m_pg + "/r-" + mode));
        std::string const data = dest + "/data", space = dest + "/ts";
        for (auto const& [source, to, snap] :
             {std::make_tuple(m_dataDir, data, &dataSnap), std::make_tuple(tablespace, space, &spaceSnap)}) {
            nuvjobmgr::JobInfo restoreJob;
            ASSERT_FALSE(nuvjobmgr::NewJob(static_cast<int64_t>(m_appId), 1, &restoreJob).IsError());
            std::vector<std::string> args{mode,   std::string("-j"), std::to_string(restoreJob.id), "-snapjob",
                                          std::to_string(m_jobId), "-data", source, "-to", to};
            if (std::string(mode) == "streams") args.insert(args.end(), {"-streams", "4"});
            if (std::string(mode) == "partial") {
                // Every entry but the directories that hold others (those come with their entries).
                for (auto const& [rel, what] : *snap) {
                    auto const next = snap->upper_bound(rel + "/");
                    bool const parent = next != snap->end() && next->first.compare(0, rel.size() + 1, rel + "/") == 0;
                    if (rel != "." && !(what[0] == 'd' && parent)) args.insert(args.end(), {"-file", rel});
                }
            }
            auto r = nuvtest::RunProgram(Program("pgsnaprestore"), args);
            ASSERT_EQ(0, r.exitCode) << source << "\n" << r.out << r.err;
            EXPECT_EQ(*snap, Describe(to)) << source;
        }
        EXPECT_EQ(mountsBefore, MountLines()) << "a restore left a mount behind";

        // The restored data directory and tablespace made a server by the
        // sample tool: it copies them, and a WAL directory, into places of
        // its own and points the restored links there; the restore's trees
        // stay as they came back.
        std::string const run = Mine(MakeDir(dest + "/run"));
        ++port;
        auto made = nuvtest::RunProgram(
            Program("pgcluster"),
            {"restore", "--from", data, "--source-data", m_dataDir, "--restored", tablespace + "=" + space, "--labels",
             JobResultsDir(), "--archive", m_pg + "/archive", "--data", dest + "/server", "--socket", run, "--port",
             std::to_string(port), "--log", run + "/server.log", "--count", "sample_rows"});
        ASSERT_EQ(0, made.exitCode) << made.out << made.err << ReadFile(run + "/server.log");
        EXPECT_NE(std::string::npos, made.out.find("rows in sample_rows on the restored server: 500\n")) << made.out;
        EXPECT_EQ(dataSnap, Describe(data));
        EXPECT_EQ(spaceSnap, Describe(space));
        ExpectServerOfItsOwn(dest + "/server", run, port, link);
    }

    // A restored data directory whose tablespace's restored place is not
    // given: the tool refuses it before any server starts, naming the
    // tablespace, rather than point the server at the live one.
    std::string const refusedRun = Mine(MakeDir(m_pg + "/r-refused"));
    auto refused = nuvtest::RunProgram(
        Program("pgcluster"),
        {"restore", "--from", m_pg + "/r-full/data", "--labels", JobResultsDir(), "--archive", m_pg + "/archive",
         "--data", refusedRun + "/server", "--socket", refusedRun, "--port", std::to_string(port + 1), "--log",
         refusedRun + "/server.log"});
    EXPECT_EQ(1, refused.exitCode) << refused.out << refused.err;
    EXPECT_NE(std::string::npos, refused.err.find("tablespace " + link.substr(link.find('/') + 1) + " (" + tablespace +
                                                  ") is neither in the snapshot nor among the restored places"))
        << refused.err;
    EXPECT_FALSE(Exists(refusedRun + "/server.log"));

    // The same tool on the job's snapshot itself: the WAL directory and the
    // tablespace are copied from the snapshot.
    SCOPED_TRACE("snapshot");
    std::string const dest = Mine(MakeDir(m_pg + "/r-snapshot"));
    std::string const run = Mine(MakeDir(dest + "/run"));
    ++port;
    auto made = nuvtest::RunProgram(
        Program("pgcluster"),
        {"restore", "--job", std::to_string(m_jobId), "--source-data", m_dataDir, "--labels", JobResultsDir(),
         "--archive", m_pg + "/archive", "--data", dest + "/server", "--socket", run, "--port", std::to_string(port),
         "--log", run + "/server.log", "--count", "sample_rows"});
    ASSERT_EQ(0, made.exitCode) << made.out << made.err << ReadFile(run + "/server.log");
    EXPECT_NE(std::string::npos, made.out.find("rows in sample_rows on the restored server: 500\n")) << made.out;
    EXPECT_EQ(mountsBefore, MountLines()) << "the tool left a mount behind";
    ExpectServerOfItsOwn(dest + "/server", run, port, link);
}

TEST_F(PgAgentTest, QuiesceFailureLeavesNothingOpenAndFailsTheJob) {
    // A server without WAL for online backups refuses pg_backup_start.
    ASSERT_EQ("", Sql("ALTER SYSTEM SET wal_level = minimal"));
    ASSERT_EQ("", Sql("ALTER SYSTEM SET archive_mode = off"));
    ASSERT_EQ("", Sql("ALTER SYSTEM SET max_wal_senders = 0"));
    ASSERT_EQ(0, Cluster({"stop"}));
    ASSERT_EQ(0, Cluster({"start"}));
    auto job = RunAgent();
    EXPECT_EQ(1, job.exitCode) << job.out << job.err;
    EXPECT_EQ("failed", JobStatus());
    EXPECT_FALSE(Exists(JobResultsDir() + "/backup_label"));
    EXPECT_EQ("0\n", OtherBackends());
    EXPECT_TRUE(JournalArgs("snapmgr", "JZSnapClientAPI::createVolumeSnaps").empty());
}

TEST_F(PgAgentTest, SnapshotFailureResumesTheServerAndFailsTheJob) {
    nuvsuite::AddFault("snapmgr", "JZSnapClientAPI::createVolumeSnaps", 28, "no space for the copy", -1);
    auto job = RunAgent();
    EXPECT_EQ(1, job.exitCode) << job.out << job.err;
    EXPECT_EQ("failed", JobStatus());
    auto causes = Causes();
    EXPECT_NE(causes.end(), std::find(causes.begin(), causes.end(), "0x070000cb  snap shot creation failed"));
    EXPECT_EQ("0\n", OtherBackends());
    EXPECT_EQ("", Sql("INSERT INTO sample_rows VALUES (9999, 'after a failed job')"));
}

// Waits until the agent holds the server in backup mode; the backend's pid ("" when it never did).
std::string WaitForBackupWindow(std::string const& socketDir, int port) {
    auto r = nuvtest::RunProgram(Program("pgcluster"), {"wait-backup", "--socket", socketDir, "--port",
                                                        std::to_string(port), "--timeout", "120"});
    return r.exitCode == 0 ? r.out.substr(0, r.out.find('\n')) : std::string();
}

// The agent held in the backup window: it stops before pg_backup_stop until the
// test releases it.
class PgWindowTest : public PgAgentTest {
protected:
    void SetUp() override {
        PgAgentTest::SetUp();
        if (IsSkipped()) return;
        nuvsuite::AddFault("pgagent", "hold", 0, m_hold, 1);
    }
};

TEST_F(PgWindowTest, AgentKilledInTheBackupWindowLeavesTheServerWritable) {
    int const pid = StartAgent();
    std::string const backend = WaitForBackupWindow(m_pg + "/run", m_port);
    bool const held = WaitUntilHeld();
    kill(pid, SIGKILL);
    EXPECT_EQ(128 + SIGKILL, nuvtest::WaitChild(pid));
    ASSERT_FALSE(backend.empty()) << "the agent never reached the backup window";
    ASSERT_TRUE(held) << "the agent never stood before pg_backup_stop";
    // The server ends the backup with the agent's connection.
    std::string left = "?";
    for (int i = 0; i < 500 && left != "0\n"; ++i) {
        left = OtherBackends();
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_EQ("0\n", left);
    EXPECT_EQ("", Sql("INSERT INTO sample_rows VALUES (9999, 'after a killed job')"));

    // The suite stays usable: a new job of the same application snaps the same volume.
    ASSERT_NO_FATAL_FAILURE(NextJob());
    auto job = RunAgent();
    EXPECT_EQ(0, job.exitCode) << job.out << job.err;
    EXPECT_EQ(1u, [&] {
        SMVolSnapInfo record;
        record.setJobId(static_cast<int>(m_jobId));
        JZSnapClientAPI client;
        return client.getVolumeSnaps(record) ? record.getNumSnaps() : 0u;
    }());
}

TEST_F(PgWindowTest, LostBackupLabelFailsTheJob) {
    int const pid = StartAgent();
    std::string const backend = WaitForBackupWindow(m_pg + "/run", m_port);
    bool const held = WaitUntilHeld();
    if (backend.empty() || !held) kill(pid, SIGKILL);
    ASSERT_FALSE(backend.empty()) << "the agent never reached the backup window";
    ASSERT_TRUE(held) << "the agent never stood before pg_backup_stop";
    // pg_backup_stop then fails: the snapshot has no label and cannot be restored.
    EXPECT_EQ("t\n", Sql("SELECT pg_terminate_backend(" + backend + ")"));
    Release();
    EXPECT_EQ(1, nuvtest::WaitChild(pid));
    EXPECT_EQ("failed", JobStatus());
    EXPECT_FALSE(Exists(JobResultsDir() + "/backup_label"));
}

// The agent killed (SIGKILL) where the fault table holds it: a job that did
// not complete made no backup, whatever it left in the catalogue.
class PgKilledJobTest : public PgAgentTest {
protected:
    void SetUp() override {
        PgAgentTest::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        // The full restore's file-restore program, started from the state root, finds the libraries by the path.
        nuvtest::InstallBaseHomeProgram("Brisvolk.exe");
        char const* path = std::getenv("LD_LIBRARY_PATH");
        m_libraryPath = path != nullptr ? path : "";
        m_pathSet = true;
        setenv("LD_LIBRARY_PATH", (std::string(NUV_OUT_DIR) + "/lib" + (path ? ":" + m_libraryPath : "")).c_str(), 1);
        m_mountsBefore = MountLines();
    }
    void TearDown() override {
        PgAgentTest::TearDown();
        if (m_pathSet && m_libraryPath.empty()) unsetenv("LD_LIBRARY_PATH");
        if (m_pathSet && !m_libraryPath.empty()) setenv("LD_LIBRARY_PATH", m_libraryPath.c_str(), 1);
    }

    // The agent of the fixture's job, held where the hold point's words hold `where`, killed there.
    void KillAgentAt(std::string const& where) {
        nuvsuite::AddFault("pgagent", "hold", 0, m_hold, 1, where);
        int const pid = StartAgent();
        bool const held = WaitUntilHeld();
        ::kill(pid, SIGKILL);
        EXPECT_EQ(128 + SIGKILL, nuvtest::WaitChild(pid));
        ASSERT_TRUE(held) << "the agent never stood at " << where;
        ::unlink((m_hold + "/held").c_str());
    }
    // A sweep, as every suite command starts with.
    void Sweep() {
        auto r = nuvtest::RunProgram(Program("jzsuite"), {"list", "job"});
        EXPECT_EQ(0, r.exitCode) << r.err;
    }
    // The whole data directory of the fixture's snap job restored to `to`
    // by a new restore job, whose status comes back in *status.
    nuvtest::ProgramResult RestoreFull(std::string const& to, std::string* status) {
        nuvjobmgr::JobInfo restoreJob;
        EXPECT_FALSE(nuvjobmgr::NewJob(static_cast<int64_t>(m_appId), 1, &restoreJob).IsError());
        auto r = nuvtest::RunProgram(Program("pgsnaprestore"), {"full", "-j", std::to_string(restoreJob.id), "-snapjob",
                                                               std::to_string(m_jobId), "-data", m_dataDir, "-to", to});
        nuvjobmgr::JobInfo after;
        *status = nuvjobmgr::GetJob(restoreJob.id, &after) ? after.status : "?";
        return r;
    }
    // The extended flags of the job's snapshots.
    std::vector<uint64_t> SnapshotFlags() const {
        SMVolSnapInfo record;
        record.setJobId(static_cast<int>(m_jobId));
        JZSnapClientAPI client;
        std::vector<uint64_t> flags;
        if (!client.getVolumeSnaps(record)) return flags;
        for (auto s = record.snapListBegin(); s != record.snapListEnd(); ++s) flags.push_back(s->getSnapFlagsEx());
        return flags;
    }

    std::string m_libraryPath;
    bool m_pathSet = false;
    std::vector<std::string> m_mountsBefore;
};

// Killed after its snapshot was taken and before the backup label was kept:
// a restore of the job is refused before anything is written, naming the job
// and its status, both before and after a sweep ended the job, by every road
// that restores a snap job in the same words (the restore program, and the
// server made from the snapshot, which mounts and makes nothing); the sweep
// marks the job's snapshots as a failed create's. The next job of the
// application completes, keeps its snapshot unmarked and restores.
TEST_F(PgKilledJobTest, ASnapJobKilledAfterItsSnapshotIsRefusedAsABackup) {
    ASSERT_NO_FATAL_FAILURE(KillAgentAt("pg_backup_stop"));
    unsetenv("JZ_JOB_ID");  // the restore program is told its job on its command line only
    ASSERT_FALSE(SnapshotFlags().empty()) << "the agent was killed before its snapshot";
    for (std::string const status : {"running", "failed"}) {
        SCOPED_TRACE(status);
        if (status == "failed") Sweep();
        ASSERT_EQ(status, JobStatus());
        std::string const to = MakeDir(m_pg + "/r-" + status) + "/data";
        std::string restoreStatus;
        auto r = RestoreFull(to, &restoreStatus);
        EXPECT_EQ(1, r.exitCode) << r.out << r.err;
        std::string const refusal = "snap job " + std::to_string(m_jobId) + " did not complete (it is " + status +
                                    "): it made no backup to restore";
        EXPECT_NE(std::string::npos, r.err.find(refusal)) << r.err;
        EXPECT_FALSE(Exists(to)) << "the refused restore wrote its destination";
        EXPECT_EQ("failed", restoreStatus);

        auto server = Restore();
        EXPECT_EQ(1, server.exitCode) << server.out << server.err;
        EXPECT_EQ("pgcluster restore: " + refusal + "\n", server.err);
        EXPECT_EQ("", server.out);
        for (char const* made : {"/restored", "/restored_wal", "/restored_tablespaces", "/restored-run"})
            EXPECT_FALSE(Exists(m_pg + made)) << made << ": the refused restore made it";
        EXPECT_EQ(m_mountsBefore, MountLines()) << "the refused restore mounted the snapshot";
    }
    for (uint64_t flags : SnapshotFlags()) EXPECT_NE(0u, flags & nuvsnapmgr::kSnapFlagExFailedCreate);
    EXPECT_FALSE(Exists(JobResultsDir() + "/backup_label"));

    ASSERT_NO_FATAL_FAILURE(NextJob());
    auto job = RunAgent();
    ASSERT_EQ(0, job.exitCode) << job.out << job.err;
    Sweep();
    ASSERT_EQ("completed", JobStatus());
    ASSERT_FALSE(SnapshotFlags().empty());
    for (uint64_t flags : SnapshotFlags()) EXPECT_EQ(0u, flags & nuvsnapmgr::kSnapFlagExFailedCreate);
    std::string const to = MakeDir(m_pg + "/r-completed") + "/data";
    std::string restoreStatus;
    auto r = RestoreFull(to, &restoreStatus);
    EXPECT_EQ(0, r.exitCode) << r.out << r.err;
    EXPECT_EQ("completed", restoreStatus);
    EXPECT_TRUE(Exists(to + "/PG_VERSION"));
    EXPECT_EQ(m_mountsBefore, MountLines()) << "a mount was left behind";
}

// A completed job whose snapshots were marked as a failed create's since (a
// freeze that did not hold for its copy, say) is refused by every road that
// restores a snap job (the server made from the snapshot names why), and
// nothing is mounted or written.
TEST_F(PgKilledJobTest, ASnapshotMarkedAsAFailedCreatesIsRefusedByEveryRestoreRoad) {
    auto job = RunAgent();
    ASSERT_EQ(0, job.exitCode) << job.out << job.err;
    ASSERT_FALSE(SnapshotFlags().empty());
    ASSERT_FALSE(nuvsuite::Catalogue::Instance()
                     .Exec("UPDATE sm_snapshots SET failed_create = 'the freeze did not hold (110)' WHERE job_id = ?",
                           {m_jobId})
                     .IsError());
    std::string const why = "belongs to a failed create (the freeze did not hold (110))";
    std::string const to = MakeDir(m_pg + "/r-marked") + "/data";
    std::string restoreStatus;
    auto r = RestoreFull(to, &restoreStatus);
    EXPECT_NE(0, r.exitCode) << r.out << r.err;
    EXPECT_FALSE(Exists(to + "/PG_VERSION")) << "the refused restore wrote its destination";
    auto server = Restore();
    EXPECT_EQ(1, server.exitCode) << server.out << server.err;
    EXPECT_NE(std::string::npos, server.err.find(why)) << server.err;
    EXPECT_FALSE(Exists(m_pg + "/restored")) << "the refused restore made it";
    EXPECT_EQ(m_mountsBefore, MountLines()) << "the refused restore mounted the snapshot";
}

// Killed after both its index runs were good and before it ended its job:
// a reader of the application's latest backup gets the job before it, and
// the killed job's own index serves nothing, both before and after a sweep
// ended the job.
TEST_F(PgKilledJobTest, TheIndexOfAJobKilledBeforeItEndedIsNotServedAsABackup) {
    auto first = RunAgent();
    ASSERT_EQ(0, first.exitCode) << first.out << first.err;
    int64_t const completed = m_jobId;
    ASSERT_NO_FATAL_FAILURE(NextJob());
    ASSERT_NO_FATAL_FAILURE(KillAgentAt("job end 0"));
    auto runs = nuvindexing::ListRuns(m_jobId);
    ASSERT_EQ(2u, runs.size());
    for (auto const& run : runs) EXPECT_EQ("good", run.status);
    for (std::string const status : {"running", "failed"}) {
        SCOPED_TRACE(status);
        if (status == "failed") Sweep();
        ASSERT_EQ(status, JobStatus());
        std::vector<nuvindexing::IndexEntry> latest, ofKilled;
        ASSERT_FALSE(nuvindexing::BrowseIndex(static_cast<uint32_t>(m_appId), 0, m_dataDir, &latest).IsError());
        ASSERT_FALSE(latest.empty());
        for (auto const& e : latest) EXPECT_EQ(completed, e.jobId) << e.path;
        ASSERT_FALSE(nuvindexing::BrowseIndex(static_cast<uint32_t>(m_appId), m_jobId, m_dataDir, &ofKilled).IsError());
        EXPECT_TRUE(ofKilled.empty());
    }
    EXPECT_EQ(m_mountsBefore, MountLines()) << "a mount was left behind";
}

// The job-results root on a crash disk (bound over the state root's
// "jobresults"): images of the disk taken as soon as the agent returned with
// the job completed, and after the disk's journal committed, hold every file
// of the job's results folder as the agent left it - the backup label and
// tablespace map a restore of the job needs among them (see
// support/crash_disk.h for how an image shows only what reached the disk).
class PgResultsPowerLossTest : public PgAgentTest {
protected:
    void SetUp() override {
        if (!m_disk.ready()) GTEST_SKIP() << m_disk.why();
        PgAgentTest::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        m_results = m_root.path() + "/jobresults";
        std::string const onDisk = MakeDir(m_disk.mountPoint() + "/jobresults");
        ASSERT_EQ(0, mount(onDisk.c_str(), m_results.c_str(), nullptr, MS_BIND, nullptr)) << std::strerror(errno);
        m_bound = true;
        ASSERT_TRUE(m_disk.Sync()) << m_disk.why();
    }
    void TearDown() override {
        PgAgentTest::TearDown();
        if (m_bound) (void)umount2(m_results.c_str(), MNT_DETACH);
        m_bound = false;
    }

    // The regular files of a folder by name, with their contents.
    static std::map<std::string, std::string> FilesIn(std::string const& dir) {
        std::map<std::string, std::string> files;
        DIR* d = opendir(dir.c_str());
        if (d == nullptr) return files;
        while (dirent* e = readdir(d)) {
            struct stat st;
            std::string const path = dir + "/" + e->d_name;
            if (lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) files[e->d_name] = ReadFile(path);
        }
        closedir(d);
        return files;
    }

    nuvtest::CrashDisk m_disk;
    std::string m_results;
    bool m_bound = false;
};

TEST_F(PgResultsPowerLossTest, TheFilesOfACompletedJobAreOnTheDiskWhenTheAgentReturns) {
    auto job = RunAgent();
    ASSERT_EQ(0, job.exitCode) << job.out << job.err;
    ASSERT_EQ("completed", JobStatus());
    std::vector<int> images;
    images.push_back(m_disk.TakeImage());
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));  // the journal's commit interval passes
    images.push_back(m_disk.TakeImage());
    std::string const folder = JobResultsDir();
    std::map<std::string, std::string> const left = FilesIn(folder);
    ASSERT_EQ(1u, left.count("backup_label"));
    ASSERT_EQ(1u, left.count("tablespace_map"));
    EXPECT_NE(std::string::npos, left.at("backup_label").find("START WAL LOCATION")) << left.at("backup_label");
    ASSERT_EQ(0, umount2(m_results.c_str(), 0)) << std::strerror(errno);
    m_bound = false;
    ASSERT_TRUE(m_disk.Unmount()) << m_disk.why();
    std::string const inImage = m_disk.mountPoint() + "/jobresults" + folder.substr(m_results.size());
    for (int image : images) {
        ASSERT_GE(image, 0) << m_disk.why();
        ASSERT_TRUE(m_disk.MountImage(image)) << m_disk.why();
        std::map<std::string, std::string> const found = FilesIn(inImage);
        for (auto const& [name, content] : left) {
            SCOPED_TRACE("image " + std::to_string(image) + ": " + name);
            auto const there = found.find(name);
            if (there == found.end()) {
                ADD_FAILURE() << "not in the image";
                continue;
            }
            EXPECT_EQ(content.size(), there->second.size());
            EXPECT_EQ(content, there->second);
        }
        m_disk.UnmountImage();
    }
}

// A data directory holding a tree deeper than a path may name (24 levels of
// 200-byte names, a file at the bottom: about 4.9 KB of path), as a database
// user may make it.
class PgDeepTreeTest : public PgAgentTest {
protected:
    static constexpr int kLevels = 24;

    void SetUp() override {
        PgAgentTest::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        int fd = open(m_dataDir.c_str(), O_DIRECTORY | O_RDONLY | O_CLOEXEC);
        ASSERT_LE(0, fd);
        for (int level = 0; level < kLevels; ++level) {
            ASSERT_EQ(0, mkdirat(fd, Name(level).c_str(), 0700)) << level;
            int const next = openat(fd, Name(level).c_str(), O_DIRECTORY | O_RDONLY | O_CLOEXEC);
            close(fd);
            ASSERT_LE(0, fd = next);
        }
        int const file = openat(fd, "bottom", O_CREAT | O_WRONLY | O_CLOEXEC, 0600);
        close(fd);
        ASSERT_LE(0, file);
        ASSERT_EQ(7, write(file, "deepest", 7));
        close(file);
    }

    static std::string Name(int level) { return std::string(199, static_cast<char>('a' + level % 26)) + "d"; }

    // The path of the directory at `level` (0 the first below the data directory).
    std::string Level(int level) const {
        std::string path = m_dataDir;
        for (int i = 0; i <= level; ++i) path += "/" + Name(i);
        return path;
    }

    // The bottom file's content below `top`, walked one name at a time ("" when it is not there).
    static std::string Bottom(std::string const& top) {
        int fd = open(top.c_str(), O_DIRECTORY | O_RDONLY | O_CLOEXEC);
        for (int level = 0; fd >= 0 && level < kLevels; ++level) {
            int const next = openat(fd, Name(level).c_str(), O_DIRECTORY | O_RDONLY | O_CLOEXEC);
            close(fd);
            fd = next;
        }
        if (fd < 0) return "";
        int const file = openat(fd, "bottom", O_RDONLY | O_CLOEXEC);
        close(fd);
        if (file < 0) return "";
        char text[64];
        ssize_t const n = read(file, text, sizeof text);
        close(file);
        return n > 0 ? std::string(text, static_cast<size_t>(n)) : "";
    }
};

// The job over such a tree completes (its listing examines what a path
// cannot name relative to its directory), and a full restore of the job
// brings the tree back.
TEST_F(PgDeepTreeTest, AJobOverATreeDeeperThanAPathCompletesAndRestores) {
    ASSERT_GT(Level(kLevels - 1).size() + 7, 4800u);
    auto job = RunAgent();
    ASSERT_EQ(0, job.exitCode) << job.out << job.err;
    EXPECT_EQ("completed", JobStatus());
    EXPECT_TRUE(Causes().empty());
    unsetenv("JZ_JOB_ID");  // the restore program is told its job on its command line only
    nuvtest::InstallBaseHomeProgram("Brisvolk.exe");
    nuvjobmgr::JobInfo restoreJob;
    ASSERT_FALSE(nuvjobmgr::NewJob(static_cast<int64_t>(m_appId), 1, &restoreJob).IsError());
    std::string const to = m_pg + "/restored-deep";
    auto r = nuvtest::RunProgram(Program("pgsnaprestore"),
                                 {"full", "-j", std::to_string(restoreJob.id), "-snapjob", std::to_string(m_jobId),
                                  "-data", m_dataDir, "-to", to});
    ASSERT_EQ(0, r.exitCode) << r.out << r.err;
    EXPECT_EQ("deepest", Bottom(to));
    EXPECT_TRUE(Exists(to + "/PG_VERSION"));
}

// The sample's server road over such a tree, the snapped server running:
// from the job's snapshot (--job) and from a data directory that
// pgsnaprestore brought back (--from), the copy takes the whole tree and the
// restored server starts on it; a copy that fails (a file of the tree refused
// by the file seam) fails the restore. On no road is the live server stopped
// or signalled: the copy's postmaster.pid, which names it, goes before
// anything else, and only a server the road started is stopped.
struct PgServerRoadCase {
    char const* name;
    bool fromRestore;
    bool copyFails;
};

void PrintTo(PgServerRoadCase const& c, std::ostream* os) { *os << c.name; }

class PgDeepServerRoadTest : public PgDeepTreeTest, public ::testing::WithParamInterface<PgServerRoadCase> {
protected:
    // The pid the data directory's postmaster.pid names; 0 when none.
    static pid_t PostmasterPid(std::string const& dataDir) {
        std::ifstream in(dataDir + "/postmaster.pid");
        long pid = 0;
        return in >> pid ? static_cast<pid_t>(pid) : 0;
    }
};

TEST_P(PgDeepServerRoadTest, TheCopyTakesTheTreeAndTheLiveServerRunsOn) {
    PgServerRoadCase const c = GetParam();
    pid_t const live = PostmasterPid(m_dataDir);
    ASSERT_LT(0, live);
    auto job = RunAgent();
    ASSERT_EQ(0, job.exitCode) << job.out << job.err;
    ASSERT_EQ("completed", JobStatus());
    std::string source = "--job";
    if (c.fromRestore) {
        unsetenv("JZ_JOB_ID");
        nuvtest::InstallBaseHomeProgram("Brisvolk.exe");
        nuvjobmgr::JobInfo restoreJob;
        ASSERT_FALSE(nuvjobmgr::NewJob(static_cast<int64_t>(m_appId), 1, &restoreJob).IsError());
        auto brought = nuvtest::RunProgram(Program("pgsnaprestore"),
                                           {"full", "-j", std::to_string(restoreJob.id), "-snapjob",
                                            std::to_string(m_jobId), "-data", m_dataDir, "-to", m_pg + "/brought"});
        ASSERT_EQ(0, brought.exitCode) << brought.out << brought.err;
        ASSERT_EQ(live, PostmasterPid(m_pg + "/brought"));  // the snapshot's, naming the live server
    }
    std::string const data = m_pg + "/restored";
    if (c.copyFails) nuvsuite::AddFault("file", "open", EIO, "disk gone", -1, data + "/" + Name(0));
    std::vector<std::string> words{"restore"};
    if (c.fromRestore) {
        for (std::string const& w : {std::string("--from"), m_pg + "/brought", std::string("--source-data"), m_dataDir})
            words.push_back(w);
    } else {
        for (std::string const& w : {std::string("--job"), std::to_string(m_jobId), std::string("--source-data"),
                                     m_dataDir})
            words.push_back(w);
    }
    for (std::string const& w : {std::string("--labels"), JobResultsDir(), std::string("--archive"),
                                 m_pg + "/archive", std::string("--count"), std::string("sample_rows")})
        words.push_back(w);
    m_restored = true;
    auto r = nuvtest::RunProgram(Program("pgcluster"), RestoredServer(words));
    nuvsuite::ClearFaults();
    // A server left on the copy is stopped by the fixture, but never through a file naming the live one.
    pid_t const left = PostmasterPid(data);
    m_restored = left != 0 && left != live;
    EXPECT_NE(live, left);
    if (c.copyFails) {
        EXPECT_EQ(1, r.exitCode) << r.out << r.err;
        EXPECT_NE(std::string::npos, r.err.find("cannot copy " + m_dataDir + " to " + data)) << r.err;
        EXPECT_EQ(0, left);
    } else {
        EXPECT_EQ(0, r.exitCode) << r.out << r.err;
        EXPECT_NE(std::string::npos, r.out.find("rows in sample_rows on the restored server: 500\n")) << r.out;
        EXPECT_EQ("deepest", Bottom(data));
    }
    // The snapped server was neither stopped nor restarted.
    EXPECT_EQ(live, PostmasterPid(m_dataDir));
    EXPECT_EQ(0, kill(live, 0));
    EXPECT_EQ(std::to_string(kRows) + "\n", Sql("SELECT count(*) FROM sample_rows"));
}

INSTANTIATE_TEST_SUITE_P(Roads, PgDeepServerRoadTest,
                         ::testing::Values(PgServerRoadCase{"FromTheSnapshot", false, false},
                                           PgServerRoadCase{"FromARestoredDirectory", true, false},
                                           PgServerRoadCase{"CopyFailsFromTheSnapshot", false, true},
                                           PgServerRoadCase{"CopyFailsFromARestoredDirectory", true, true}),
                         [](::testing::TestParamInfo<PgServerRoadCase> const& info) {
                             return std::string(info.param.name);
                         });

// An entry the listing cannot examine (a fault of the file seam on a
// directory whose path passes the limit) fails the job, and an event of the
// job names the entry.
TEST_F(PgDeepTreeTest, AnEntryThatCannotBeExaminedFailsTheJobNamingIt) {
    std::string const entry = Level(21);
    ASSERT_GT(entry.size(), size_t(PATH_MAX));
    nuvsuite::AddFault("file", "lstat", EIO, "disk gone", -1, entry);
    auto job = RunAgent();
    EXPECT_EQ(1, job.exitCode) << job.out << job.err;
    EXPECT_EQ("failed", JobStatus());
    std::string named;
    for (auto const& e : nuvjobmgr::ListEvents(m_jobId))
        for (std::string const& arg : e.args)
            if (arg.find("[" + entry + "]") != std::string::npos) named = e.kind + ": " + arg;
    EXPECT_EQ("critical: Cannot examine [" + entry + "]: " + std::strerror(EIO), named);
}

}  // namespace
