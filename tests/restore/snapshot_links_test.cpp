// A PostgreSQL data directory as a database lays it out (0700 directories of
// the database user, absolute pg_wal and tablespace links owned by it, the
// tablespace on a second volume of the job, links at the top of the data
// directory), snapped, then changed the way an operator changes it: pg_wal
// and the tablespace link pointed elsewhere, a directory link re-pointed.
// Every road restores what the snapshot holds, entry by entry as `cp -a` of
// the snapshot gives it, never what the live tree's links lead to, and
// writes nothing it was not asked to write.
#include "restore_fixture.h"

#include "restorefiles/tree_compare.h"

#include "nuvdbsnap/platform/jobmgr/jobclient.h"
#include "nuvdbsnap/platform/suite/suite.h"

#include <chrono>
#include <sys/wait.h>
#include <thread>

using namespace nuvrestoretest;

namespace {

constexpr uid_t kPostgres = 26;
char const kWal[] = "pg_wal/000000010000000000000001";
char const kTablespaceFile[] = "pg_tblspc/16385/PG_15_202209061/5/16386";

std::string NameOf(Road road) { return road == Road::Partial ? "Partial" : road == Road::Streams ? "Streams" : "Full"; }

std::string Link(std::string const& path) {
    char buf[4096];
    ssize_t const n = readlink(path.c_str(), buf, sizeof buf);
    return n > 0 ? std::string(buf, static_cast<size_t>(n)) : "";
}

class SnapshotLinksTest : public RestoreTest {
protected:
    void SetUp() override {
        RestoreTest::SetUp();
        if (geteuid() != 0) GTEST_SKIP() << "owners of the database user need root";
        m_v1 = MakeDir(m_root.base() + "/v1");
        m_v2 = MakeDir(m_root.base() + "/v2");
        for (auto const& v : {m_v1, m_v2}) {
            MakeDir(v + "/base");
            MakeDir(v + "/base/1");
            WriteFile(v + "/base/1/1259", "volume\n");
        }
        std::string const fx = MakeDir(m_v1 + "/fx");
        m_data = MakeDir(fx + "/data");
        WriteFile(m_data + "/marker-data", "data\n");
        WriteFile(m_data + "/PG_VERSION", "15\n");
        MakeDir(m_data + "/base");
        MakeDir(m_data + "/base/5");
        WriteFile(m_data + "/base/5/16384", "SNAP table\n");
        MakeDir(m_data + "/global");
        WriteFile(m_data + "/global/pg_control", "control\n");
        MakeDir(m_data + "/pg_tblspc");
        for (char const* wal : {"walA", "walB"}) {
            MakeDir(fx + "/" + wal);
            WriteFile(fx + "/" + wal + "/000000010000000000000001", std::string(wal) + "\n");
        }
        for (char const* ts : {"tsA", "tsB"}) {
            std::string const dir = m_v2 + "/" + ts + "/16385/PG_15_202209061/5";
            ASSERT_EQ(0, std::system(("mkdir -p '" + dir + "'").c_str()));
            WriteFile(dir + "/16386", std::string(ts) + "\n");
        }
        MakeDir(fx + "/ts");
        WriteFile(fx + "/ts/inside", "climbed into\n");
        MakeDir(fx + "/extA");
        WriteFile(fx + "/extA/secret.txt", "SNAP secret\n");
        MakeDir(fx + "/other");
        WriteFile(fx + "/other/secret.txt", "other, nobody named it\n");
        struct {
            std::string name, target;
        } const links[] = {
            {"pg_wal", fx + "/walA"},
            {"pg_tblspc/16385", m_v2 + "/tsA/16385"},
            {"climb_in", "../ts"},
            {"datalink", "base/5/16384"},
            {"offlink", "/nonexistent-nuv-disk/wal"},
            {"loop1", "loop2"},
            {"loop2", "loop1"},
            {"ext", "../extA"},
        };
        for (auto const& l : links) ASSERT_EQ(0, symlink(l.target.c_str(), (m_data + "/" + l.name).c_str())) << l.name;
        for (auto const& v : {m_v1, m_v2})
            ASSERT_EQ(0, std::system(("chown -R -h 26:26 '" + v + "' && find '" + v + "' -type d -exec chmod 0700 {} +")
                                         .c_str()));
        // Times of the data directory that no restore could make by chance.
        struct timespec const old[2] = {{1000000000, 0}, {1000000000, 123}};
        ASSERT_EQ(0, utimensat(AT_FDCWD, m_data.c_str(), old, AT_SYMLINK_NOFOLLOW));
        DeclareVolume(m_v1, "/dev/fakev1", "ext4", "rw,relatime");
        DeclareVolume(m_v2, "/dev/fakev2", "ext4", "rw,relatime");
        m_job = Snapshot({m_v1, m_v2});
        m_snapData = CopyHolding("marker-data");
        ASSERT_FALSE(m_snapData.empty());
        // The operator moves WAL and the tablespace, and re-points a directory link.
        for (auto const& l : std::vector<std::pair<std::string, std::string>>{
                 {"pg_wal", fx + "/walB"}, {"pg_tblspc/16385", m_v2 + "/tsB/16385"}, {"ext", "../other"}}) {
            std::string const path = m_data + "/" + l.first;
            ASSERT_EQ(0, unlink(path.c_str()));
            ASSERT_EQ(0, symlink(l.second.c_str(), path.c_str()));
            ASSERT_EQ(0, lchown(path.c_str(), kPostgres, kPostgres));
        }
        WriteFile(fx + "/walA/000000010000000000000001", "walA written after the snapshot\n");
        WriteFile(fx + "/extA/secret.txt", "secret written after the snapshot\n");
        m_live = nuvcopytest::Describe(m_v1);
        m_liveV2 = nuvcopytest::Describe(m_v2);
    }

    std::string CopyHolding(std::string const& marker) {
        std::string const snapshots = nuvsuite::StatePath("snapshots");
        for (auto const& e : Tree(snapshots))
            if (e.first.size() > marker.size() &&
                e.first.compare(e.first.size() - marker.size() - 1, std::string::npos, "/" + marker) == 0)
                return snapshots + "/" + e.first.substr(0, e.first.size() - marker.size() - 1);
        return "";
    }

    // Restores (source -> destination) on `road` as a restore job of its
    // own; the road's result, its failure text in *cause.
    int RestoreBy(Road road, std::vector<std::pair<std::string, std::string>> const& files,
                  std::string* cause = nullptr) {
        StartRestoreJob();
        ArchFileInfo af = WholeVolume(m_job, m_v1, "");
        af.dataFiles.clear();
        for (auto const& f : files) {
            DataFileInfo df;
            df.srcPath = f.first;
            df.destPath = f.second;
            af.dataFiles.push_back(df);
        }
        if (road == Road::Streams) {
            std::map<int, std::list<ArchFileInfo>> streams;
            size_t i = 0;
            for (DataFileInfo const& df : af.dataFiles) {
                auto& list = streams[static_cast<int>(i++ % 2)];
                if (list.empty()) {
                    list.push_back(af);
                    list.front().dataFiles.clear();
                }
                list.front().dataFiles.push_back(df);
            }
            JzRstInitParams shared;
            JZRstJobClient jobClient(static_cast<uint64_t>(m_restoreJob));
            MultiThreadedRestoreParams params(m_event.get(), streams, 0x8, shared, &jobClient, m_ctrl.get(), false,
                                              nullptr, nullptr);
            int const rc = NuvSnapRestore::multithreadedRestore(params);
            if (cause != nullptr) *cause = params.m_failureText;
            return rc;
        }
        std::list<ArchFileInfo> list{af};
        auto restore = MakeRestore(road == Road::Full);
        int const rc = restore->restoreData(m_job.jobId, true, list, nullptr, nullptr);
        (void)restore->Finalize(nullptr);
        if (cause != nullptr) *cause = restore->failureText();
        return rc;
    }

    // The whole data directory to `dest`: the full road as one entry, the
    // others entry by entry as the snapshot holds them.
    int RestoreAll(Road road, std::string const& dest) {
        if (road == Road::Full) return RestoreBy(road, {{m_data, dest}});
        return RestoreBy(road, EntriesOf(m_snapData, m_data, dest));
    }

    std::map<std::string, std::string> Reference() {
        std::string const ref = m_root.base() + "/reference" + std::to_string(++m_refs);
        EXPECT_EQ(0, nuvcopytest::CopyAll(m_snapData, ref));
        return nuvcopytest::Describe(ref);
    }

    // What changed on the live volumes since the operator's changes.
    std::string LiveChanges() {
        return nuvcopytest::Differences(m_live, nuvcopytest::Describe(m_v1)) +
               nuvcopytest::Differences(m_liveV2, nuvcopytest::Describe(m_v2));
    }

    std::string m_v1, m_v2, m_data, m_snapData;
    SnapJob m_job;
    std::map<std::string, std::string> m_live, m_liveV2;
    int m_refs = 0;
};

class EveryRoad : public SnapshotLinksTest, public ::testing::WithParamInterface<Road> {};

// The whole data directory into a destination whose parents are missing:
// `cp -a` of the snapshot entry by entry, the data directory itself (owner,
// mode, times) included; the links at the top as the links they are (pg_wal
// and the tablespace as the snapshot points them, a relative climb, a data
// file's link, one off the job's volumes, a loop); the parents made as
// `mkdir -p` makes them; and again over it; nothing live touched.
TEST_P(EveryRoad, TheWholeDataDirectoryIsCpOfTheSnapshot) {
    auto const want = Reference();
    std::string const dest = m_root.base() + "/dest/a/b/c/restored";
    for (int run = 0; run < 2; ++run) {
        SCOPED_TRACE(run == 0 ? "fresh" : "again over it");
        std::string cause;
        ASSERT_EQ(0, RestoreAll(GetParam(), dest)) << cause;
        EXPECT_EQ("", nuvcopytest::Differences(want, nuvcopytest::Describe(dest)));
    }
    mode_t const mask = umask(0);
    umask(mask);
    for (std::string const dir : {"/dest", "/dest/a", "/dest/a/b", "/dest/a/b/c"}) {
        struct stat st;
        ASSERT_EQ(0, lstat((m_root.base() + dir).c_str(), &st)) << dir;
        EXPECT_EQ(geteuid(), st.st_uid) << dir << ": as mkdir -p makes it";
        EXPECT_EQ(0777u & ~mask, st.st_mode & 07777) << dir;
    }
    EXPECT_EQ("", LiveChanges());
}

// Files named through links that were re-pointed after the snapshot, out of
// place: the snapshot's WAL and tablespace file, the directories of the
// restored tree laid out as the snapshot's (the database user's, 0700; the
// data directory with its times), and the live files untouched.
TEST_P(EveryRoad, FilesThroughRepointedLinksComeFromTheSnapshot) {
    if (GetParam() == Road::Full) GTEST_SKIP() << "the full road restores whole directories";
    std::string const dest = m_root.base() + "/out/restored";
    std::string cause;
    ASSERT_EQ(0, RestoreBy(GetParam(),
                           {{m_data + "/" + kWal, dest + "/" + kWal},
                            {m_data + "/" + kTablespaceFile, dest + "/" + kTablespaceFile},
                            {m_data + "/ext/secret.txt", dest + "/ext/secret.txt"}},
                           &cause))
        << cause;
    EXPECT_EQ("walA\n", ReadFile(dest + "/" + kWal));
    EXPECT_EQ("tsA\n", ReadFile(dest + "/" + kTablespaceFile));
    EXPECT_EQ("SNAP secret\n", ReadFile(dest + "/ext/secret.txt"));
    for (std::string const dir : {"", "/pg_wal", "/pg_tblspc", "/pg_tblspc/16385", "/pg_tblspc/16385/PG_15_202209061",
                                  "/pg_tblspc/16385/PG_15_202209061/5", "/ext"}) {
        struct stat st;
        ASSERT_EQ(0, lstat((dest + dir).c_str(), &st)) << dir;
        EXPECT_TRUE(S_ISDIR(st.st_mode)) << dir;
        EXPECT_EQ(kPostgres, st.st_uid) << dir;
        EXPECT_EQ(0700u, st.st_mode & 07777) << dir;
    }
    struct stat data, restored;
    ASSERT_EQ(0, lstat(m_snapData.c_str(), &data));
    ASSERT_EQ(0, lstat(dest.c_str(), &restored));
    EXPECT_EQ(data.st_mtim.tv_sec, restored.st_mtim.tv_sec);
    EXPECT_EQ(data.st_mtim.tv_nsec, restored.st_mtim.tv_nsec);
    EXPECT_EQ("", LiveChanges());
    // Each file's physical path is its own call of the symbolic-link service, with the snap job.
    bool withJob = false;
    for (auto const& args : nuvtest::JournalArgs("symlink", "UnixSymbolicLink::getPhysicalPath"))
        withJob = withJob || args.find("job=" + std::to_string(m_job.jobId)) != std::string::npos;
    EXPECT_TRUE(withJob);
}

// In place, through links re-pointed after the snapshot: what the snapshot
// names is restored where the snapshot has it (WAL into walA, the
// tablespace file into tsA, the secret into extA); what the live links lead
// to now (walB, tsB, other/secret.txt) is never written.
TEST_P(EveryRoad, InPlaceNothingTheLiveLinksLeadToIsWritten) {
    if (GetParam() == Road::Full) GTEST_SKIP() << "the full road restores whole directories";
    std::string const fx = m_v1 + "/fx";
    std::vector<std::pair<std::string, std::string>> files;
    for (std::string const& f : {std::string(kWal), std::string(kTablespaceFile), std::string("ext/secret.txt")})
        files.push_back({m_data + "/" + f, m_data + "/" + f});
    std::string cause;
    ASSERT_EQ(0, RestoreBy(GetParam(), files, &cause)) << cause;
    EXPECT_EQ("walA\n", ReadFile(fx + "/walA/000000010000000000000001"));
    EXPECT_EQ("SNAP secret\n", ReadFile(fx + "/extA/secret.txt"));
    EXPECT_EQ("walB\n", ReadFile(fx + "/walB/000000010000000000000001"));
    EXPECT_EQ("tsB\n", ReadFile(m_v2 + "/tsB/16385/PG_15_202209061/5/16386"));
    EXPECT_EQ("other, nobody named it\n", ReadFile(fx + "/other/secret.txt"));
    EXPECT_EQ(m_v2 + "/tsB/16385", Link(m_data + "/pg_tblspc/16385")) << "the live links stay";
    EXPECT_EQ("../other", Link(m_data + "/ext"));
}

// A link on the way that the snapshots cannot resolve (a loop, a disk off
// the job's volumes) fails that entry alone, named; the rest is restored.
TEST_P(EveryRoad, AnUnresolvableLinkFailsItsEntryAlone) {
    if (GetParam() == Road::Full) GTEST_SKIP() << "the full road restores whole directories";
    std::string const dest = m_root.base() + "/restored";
    for (std::string const bad : {"loop1/x", "offlink/000000010000000000000001"}) {
        SCOPED_TRACE(bad);
        std::string cause;
        EXPECT_NE(0, RestoreBy(GetParam(),
                               {{m_data + "/" + bad, dest + "/" + bad},
                                {m_data + "/base/5/16384", dest + "/base/5/16384"},
                                {m_data + "/PG_VERSION", dest + "/PG_VERSION"}},
                               &cause));
        EXPECT_NE(std::string::npos, cause.find(m_data + "/" + bad.substr(0, bad.find('/')))) << cause;
        EXPECT_EQ("SNAP table\n", ReadFile(dest + "/base/5/16384"));
        EXPECT_EQ("15\n", ReadFile(dest + "/PG_VERSION"));
    }
}

// A destination that resolves to the root directory (a link root owns) is
// refused, and nothing lands in "/"; an existing destination directory
// reached through such a link keeps its owner and mode (it takes the
// snapshot's times and entries).
TEST_P(EveryRoad, TheDestinationsOwnDirectoryIsKeptAndTheRootRefused) {
    // A directory of one file that only the snapshot holds, so that nothing
    // else could land in "/" if the refusal failed.
    std::string const probe = "nuvrst-probe-" + std::to_string(getpid());
    MakeDir(m_snapData + "/probe");
    WriteFile(m_snapData + "/probe/" + probe, "probe\n");
    std::string const toRoot = m_root.base() + "/toroot";
    ASSERT_EQ(0, symlink("/", toRoot.c_str()));
    int const rc = GetParam() == Road::Full
                       ? RestoreBy(Road::Full, {{m_data + "/probe", toRoot}})
                       : RestoreBy(GetParam(), {{m_data + "/probe/" + probe, toRoot + "/" + probe},
                                                {m_data + "/probe/" + probe, toRoot + "/" + probe + ".2"}});
    bool const leaked = Exists("/" + probe) || Exists("/" + probe + ".2");
    (void)unlink(("/" + probe).c_str());
    (void)unlink(("/" + probe + ".2").c_str());
    ASSERT_EQ(0, std::system(("rm -r '" + m_snapData + "/probe'").c_str()));
    EXPECT_NE(0, rc);
    EXPECT_FALSE(leaked) << "written into /";

    std::string const existing = MakeDir(m_root.base() + "/existing");
    ASSERT_EQ(0, chmod(existing.c_str(), 0751));
    std::string const via = m_root.base() + "/via";
    ASSERT_EQ(0, symlink(existing.c_str(), via.c_str()));
    ASSERT_EQ(0, RestoreAll(GetParam(), via));
    struct stat st;
    ASSERT_EQ(0, lstat(existing.c_str(), &st));
    EXPECT_EQ(0u, st.st_uid);
    EXPECT_EQ(0751u, st.st_mode & 07777);
    auto want = Reference();
    auto got = nuvcopytest::Describe(existing);
    want.erase(".");
    got.erase(".");
    EXPECT_EQ("", nuvcopytest::Differences(want, got));
}

// A restore killed right after it made the data directory (its first file
// written, not yet in place), then run again: the tree is `cp -a` of the
// snapshot, the data directory's owner, mode and times included.
TEST_P(EveryRoad, ARerunAfterAKillGivesTheSnapshotsTree) {
    std::string const dest = m_root.base() + "/restored";
    std::string const hold = MakeDir(m_root.base() + "/hold");
    nuvsuite::AddFault("restorefiles", "hold", 0, hold, 1, "written " + dest + "/");
    pid_t const child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) _exit(RestoreAll(GetParam(), dest) == 0 ? 0 : 1);
    for (int i = 0; i < 6000 && !Exists(hold + "/held"); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    bool const reached = Exists(hold + "/held");
    kill(child, SIGKILL);
    int status = 0;
    ASSERT_EQ(child, waitpid(child, &status, 0));
    ASSERT_TRUE(reached) << "the restore never wrote a file";
    nuvsuite::ClearFaults();
    nuvtest::ProgramResult r = nuvtest::RunProgram(NUV_OUT_DIR "/bin/jzsuite", {"list", "job"});  // sweeps the kill
    ASSERT_EQ(0, r.exitCode) << r.err;
    std::string cause;
    ASSERT_EQ(0, RestoreAll(GetParam(), dest)) << cause;
    EXPECT_EQ("", nuvcopytest::Differences(Reference(), nuvcopytest::Describe(dest)));
}

INSTANTIATE_TEST_SUITE_P(Roads, EveryRoad, ::testing::Values(Road::Partial, Road::Streams, Road::Full),
                         [](::testing::TestParamInfo<Road> const& info) { return NameOf(info.param); });

}  // namespace
