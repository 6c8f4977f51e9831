// The sample agent's restore program (pgsnaprestore) as an operator runs it,
// on each road: the restore job it runs ends, with its end time and the files
// and bytes restored; a failure ends the job as failed and prints the cause
// the log names; unusable arguments are refused before the job is touched;
// one process at a time runs a restore job.
#include "restore_fixture.h"

#include "restorefiles/tree_compare.h"

#include "nuvdbsnap/platform/jobmgr/jobctrl.h"
#include "nuvdbsnap/platform/restorefiles/snapshot_copy.h"
#include "nuvdbsnap/platform/suite/suite.h"

#include <sys/mount.h>

#include <dirent.h>

#include <cctype>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <set>
#include <thread>

using namespace nuvrestoretest;

namespace {

std::string RestoreProgram() { return std::string(NUV_OUT_DIR) + "/bin/pgsnaprestore"; }

class RestoreProgramTest : public RestoreTest {
protected:
    void TearDown() override {
        for (auto const& m : m_mounts) umount2(m.c_str(), MNT_DETACH);
        RestoreTest::TearDown();
    }

    // A new restore job of the application, not registered: the program registers.
    int64_t NewRestoreJob() {
        nuvjobmgr::JobInfo info;
        EXPECT_FALSE(nuvjobmgr::NewJob(static_cast<int64_t>(m_app), 1, &info).IsError());
        unsetenv("JZ_JOB_ID");  // the program is told its job on its command line only
        return info.id;
    }

    nuvjobmgr::JobInfo Job(int64_t id) {
        nuvjobmgr::JobInfo info;
        EXPECT_TRUE(nuvjobmgr::GetJob(id, &info));
        return info;
    }

    nuvtest::ProgramResult Run(std::vector<std::string> args) {
        return nuvtest::RunProgram(RestoreProgram(), std::move(args));
    }

    std::vector<std::string> m_mounts;
};

// The files (links too) and bytes of a tree as the counts of a restore count them.
void CountsOf(std::map<std::string, std::string> const& tree, std::string const& prefix, int64_t* files,
              int64_t* bytes) {
    for (auto const& e : tree) {
        if (e.first.compare(0, prefix.size(), prefix) != 0 || e.second == "d") continue;
        *files += 1;
        if (e.second.compare(0, 2, "f:") == 0) *bytes += static_cast<int64_t>(e.second.size() - 2);
    }
}

struct RoadCase {
    char const* mode;
    std::vector<std::string> extra;  // further arguments
    std::vector<std::string> files;  // files restored ("" the whole data directory)
};

void PrintTo(RoadCase const& c, std::ostream* os) { *os << c.mode; }

class RestoreProgramRoadTest : public RestoreProgramTest, public ::testing::WithParamInterface<RoadCase> {};

TEST_P(RestoreProgramRoadTest, TheJobEndsWithItsCounts) {
    RoadCase const& c = GetParam();
    std::string const a = MakeVolume("a");
    // No link among the data directory's entries: streams restore entry by
    // entry, and each entry's source is taken by its physical path, so a
    // linked entry comes back as what it leads to. What is judged here is the
    // job's end and counts.
    ASSERT_EQ(0, unlink((a + "/current").c_str()));
    SnapJob snap = Snapshot({a});
    int64_t const job = NewRestoreJob();
    std::string const out = m_root.base() + "/restored";
    std::vector<std::string> args{c.mode, "-j", std::to_string(job), "-snapjob", std::to_string(snap.jobId),
                                  "-data", a, "-to", out};
    args.insert(args.end(), c.extra.begin(), c.extra.end());
    time_t const before = time(nullptr);
    auto r = Run(args);
    ASSERT_EQ(0, r.exitCode) << r.err;

    auto const& snapTree = SnapTree(a, snap);
    int64_t files = 0, bytes = 0;
    for (std::string const& f : c.files) CountsOf(snapTree, f, &files, &bytes);
    if (c.files.front().empty()) {
        EXPECT_TRUE(snapTree == Tree(out));
    } else {
        for (std::string const& f : c.files) EXPECT_EQ(snapTree.at(f), Tree(out)[f]) << f;
    }
    nuvjobmgr::JobInfo const info = Job(job);
    EXPECT_EQ("completed", info.status);
    EXPECT_EQ(nuvjobmgr::kJobStatusSuccess, info.statusCode);
    EXPECT_GE(info.ended, static_cast<int64_t>(before));
    EXPECT_GE(info.ended, info.started);
    EXPECT_GT(files, 1);
    EXPECT_EQ(files, info.successfulFiles);
    EXPECT_EQ(bytes, info.uncompressedBytes);
}

INSTANTIATE_TEST_SUITE_P(Roads, RestoreProgramRoadTest,
                         ::testing::Values(RoadCase{"partial", {"-file", "PG_VERSION", "-file", "base/1/2608"},
                                                    {"PG_VERSION", "base/1/2608"}},
                                           RoadCase{"streams", {"-streams", "3"}, {""}},
                                           RoadCase{"full", {}, {""}}));

// A directory named by -file in any spelling ("base/", "base//", "./base/")
// is the directory "base": it is restored whole, as cp -a of the snapshot's
// directory holds it, and its hard links named again on their own stay the
// one file of three names.
TEST_F(RestoreProgramTest, EverySpellingOfADirectoryNamesIt) {
    std::string const a = MakeVolume("a");
    ASSERT_EQ(0, unlink((a + "/current").c_str()));
    MakeDir(a + "/base/b");
    MakeDir(a + "/base/c");
    WriteFile(a + "/base/one", "one file of three names\n");
    ASSERT_EQ(0, link((a + "/base/one").c_str(), (a + "/base/b/two").c_str()));
    ASSERT_EQ(0, link((a + "/base/one").c_str(), (a + "/base/c/three").c_str()));
    SnapJob snap = Snapshot({a});
    std::map<std::string, std::string> expected;
    for (auto const& e : SnapTree(a, snap))
        if (e.first.compare(0, 5, "base/") == 0 || e.first == "base") expected.insert(e);
    int run = 0;
    for (std::string const spelling : {"base", "base/", "base//", "./base/"}) {
        SCOPED_TRACE("-file " + spelling);
        std::string const out = m_root.base() + "/restored" + std::to_string(run++);
        auto const r = Run({"partial", "-j", std::to_string(NewRestoreJob()), "-snapjob", std::to_string(snap.jobId),
                            "-data", a, "-to", out, "-file", spelling, "-file", "base/b/two", "-file", "base/c/three"});
        ASSERT_EQ(0, r.exitCode) << r.err;
        EXPECT_TRUE(expected == Tree(out));
        struct stat one, two, three;
        ASSERT_EQ(0, lstat((out + "/base/one").c_str(), &one));
        ASSERT_EQ(0, lstat((out + "/base/b/two").c_str(), &two));
        ASSERT_EQ(0, lstat((out + "/base/c/three").c_str(), &three));
        EXPECT_EQ(3u, one.st_nlink);
        EXPECT_TRUE(one.st_ino == two.st_ino && one.st_ino == three.st_ino);
    }
    // A spelling that names no entry inside the data directory is refused before the job is touched.
    for (std::string const spelling : {".", "./", "//"}) {
        auto const r = Run({"partial", "-j", std::to_string(NewRestoreJob()), "-snapjob", std::to_string(snap.jobId),
                            "-data", a, "-to", m_root.base() + "/none", "-file", spelling});
        EXPECT_EQ(2, r.exitCode) << spelling << ": " << r.err;
    }
}

// Restores run by several operators at once. Each run waits behind one gate
// and all start together; their exit codes and what they printed.
class RestoresAtOnceTest : public RestoreProgramTest {
protected:
    std::vector<nuvtest::ProgramResult> RunAtOnce(std::vector<std::vector<std::string>> const& runs) {
        nuvtest::PipeSignal start;
        std::vector<int> pids;
        std::vector<std::string> outputs;
        for (size_t i = 0; i < runs.size(); ++i) {
            outputs.push_back(m_root.base() + "/run-" + std::to_string(m_runs++) + ".err");
            std::string const& output = outputs.back();
            std::vector<std::string> const& args = runs[i];
            pids.push_back(nuvtest::StartChild([&] {
                if (!start.Wait()) return 97;
                nuvtest::ProgramResult r = nuvtest::RunProgram(RestoreProgram(), args);
                WriteFile(output, r.err);
                return r.exitCode;
            }));
        }
        for (size_t i = 0; i < runs.size(); ++i) start.Send();
        std::vector<nuvtest::ProgramResult> results(runs.size());
        for (size_t i = 0; i < runs.size(); ++i) {
            results[i].exitCode = nuvtest::WaitChild(pids[i]);
            results[i].err = ReadFile(outputs[i]);
        }
        return results;
    }

    std::vector<std::string> Args(std::string const& mode, int64_t job, int64_t snapJob, std::string const& data,
                                  std::string const& to, std::vector<std::string> const& extra) {
        std::vector<std::string> args{mode, "-j", std::to_string(job), "-snapjob", std::to_string(snapJob),
                                      "-data", data, "-to", to};
        args.insert(args.end(), extra.begin(), extra.end());
        return args;
    }

    int64_t Count(char const* table) {
        std::vector<nuvsuite::CatRow> rows;
        EXPECT_FALSE(
            nuvsuite::Catalogue::Instance().Query(std::string("SELECT count(*) FROM ") + table, {}, &rows).IsError());
        return rows.empty() ? -1 : nuvsuite::AsInt(rows[0][0]);
    }

    int m_runs = 0;
};

// Three operators restore one snapshot at once, each its own way (full,
// streams, partial), into destinations of their own: the restores share the
// snapshot's mount, none takes it from another, every one restores what the
// snapshot holds, and the mount goes with the last. Many rounds, so that a
// fault of one in forty shows.
TEST_F(RestoresAtOnceTest, RestoresOfOneSnapshotIntoTheirOwnDestinationsAllSucceed) {
    std::string const a = MakeVolume("a");
    ASSERT_EQ(0, unlink((a + "/current").c_str()));  // streams take each entry's physical path
    SnapJob snap = Snapshot({a});
    auto const& snapTree = SnapTree(a, snap);
    std::vector<std::string> const files{"PG_VERSION", "base/1/2608"};
    for (int round = 0; round < 20; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        std::string const dir = MakeDir(m_root.base() + "/round" + std::to_string(round));
        std::vector<std::string> const modes{"full", "streams", "partial"};
        std::vector<std::vector<std::string>> runs;
        for (std::string const& mode : modes) {
            std::vector<std::string> extra;
            if (mode == "streams") extra = {"-streams", "3"};
            if (mode == "partial")
                for (auto const& f : files) extra.insert(extra.end(), {"-file", f});
            runs.push_back(Args(mode, NewRestoreJob(), snap.jobId, a, dir + "/" + mode, extra));
        }
        std::vector<nuvtest::ProgramResult> const results = RunAtOnce(runs);
        for (size_t i = 0; i < modes.size(); ++i)
            EXPECT_EQ(0, results[i].exitCode) << modes[i] << ": " << results[i].err;
        EXPECT_TRUE(snapTree == Tree(dir + "/full"));
        EXPECT_TRUE(snapTree == Tree(dir + "/streams"));
        for (auto const& f : files) EXPECT_EQ(snapTree.at(f), Tree(dir + "/partial")[f]) << f;
        EXPECT_EQ(0, Count("sm_mounts")) << "the last restore left the mount";
        EXPECT_EQ(0, Count("sm_mount_holders"));
        if (HasFailure()) break;
    }
}

// Two operators restore into one destination at once, one of them in
// streams: both end with the destination whole, or the later is refused as
// a whole, naming the destination and the restore that holds it, before it
// writes anything. Never both fail, never a destination left half restored.
struct SameDestinationCase {
    char const* name;
    char const* second;  // "streams" or "partial" (of every entry of the data directory)
};

void PrintTo(SameDestinationCase const& c, std::ostream* os) { *os << c.name; }

class SameDestinationTest : public RestoresAtOnceTest, public ::testing::WithParamInterface<SameDestinationCase> {};

TEST_P(SameDestinationTest, BothEndWholeOrTheLaterIsRefusedWhole) {
    std::string const a = MakeVolume("a");
    ASSERT_EQ(0, unlink((a + "/current").c_str()));  // streams take each entry's physical path
    SnapJob snap = Snapshot({a});
    auto const& snapTree = SnapTree(a, snap);
    std::vector<std::string> every;
    for (auto const& e : snapTree)
        if (!e.first.empty() && e.first.find('/') == std::string::npos) every.insert(every.end(), {"-file", e.first});
    std::string const second = GetParam().second;
    int refusals = 0;
    for (int round = 0; round < 20; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        std::string const dir = MakeDir(m_root.base() + "/round" + std::to_string(round));
        std::string const dest = dir + "/restored";
        char* resolved = realpath(dir.c_str(), nullptr);
        std::string const named = std::string(resolved != nullptr ? resolved : "?") + "/restored";  // as claims name it
        std::free(resolved);
        int64_t const jobs[2] = {NewRestoreJob(), NewRestoreJob()};
        std::vector<std::vector<std::string>> const runs{
            Args("streams", jobs[0], snap.jobId, a, dest, {"-streams", "3"}),
            Args(second, jobs[1], snap.jobId, a, dest,
                 second == "streams" ? std::vector<std::string>{"-streams", "2"} : every)};
        std::vector<nuvtest::ProgramResult> const results = RunAtOnce(runs);
        int failed = 0;
        for (int i = 0; i < 2; ++i) {
            if (results[i].exitCode == 0) continue;
            ++failed;
            // Refused as a whole: it names the destination and the other restore, and restored nothing.
            std::string const other = "restore job " + std::to_string(jobs[1 - i]);
            EXPECT_NE(std::string::npos, results[i].err.find("[" + named)) << results[i].err;
            EXPECT_NE(std::string::npos, results[i].err.find("is being restored by " + other)) << results[i].err;
            EXPECT_EQ(0, Job(jobs[i]).successfulFiles) << "a refused restore wrote";
        }
        refusals += failed;
        EXPECT_LE(failed, 1) << results[0].err << "\n" << results[1].err;
        EXPECT_TRUE(snapTree == Tree(dest)) << "the destination is not whole";
        EXPECT_EQ(0, Count("sm_mounts"));
        if (HasFailure()) break;
    }
    std::printf("%s: %d of 20 rounds refused the later restore\n", second.c_str(), refusals);
}

INSTANTIATE_TEST_SUITE_P(Pairs, SameDestinationTest,
                         ::testing::Values(SameDestinationCase{"streams and streams", "streams"},
                                           SameDestinationCase{"streams and partial of every entry", "partial"}),
                         [](auto const& info) { return std::string(info.param.second); });

// A failed restore: the job ends as failed, with its end time, and the
// program prints the cause that the log names, not only a number.
struct FailureCase {
    char const* name;
    char const* mode;
    char const* trouble;  // "read-only", "link" or "fault"
    char const* cause;    // what the printed cause holds ("<dest>" the destination)
};

void PrintTo(FailureCase const& c, std::ostream* os) { *os << c.name; }

class RestoreProgramFailureTest : public RestoreProgramTest, public ::testing::WithParamInterface<FailureCase> {};

TEST_P(RestoreProgramFailureTest, TheJobFailsAndTheCauseIsPrinted) {
    FailureCase const& c = GetParam();
    std::string const a = MakeVolume("a");
    std::string const trouble = c.trouble;
    if (trouble == "full") {
        // A few hundred entries of the snapshot, most of which will find no room.
        std::string const many = MakeDir(a + "/base/many");
        for (int i = 0; i < 600; ++i) WriteFile(many + "/" + std::to_string(16400 + i), std::string(8192, 'r'));
    }
    SnapJob snap = Snapshot({a});
    int64_t const job = NewRestoreJob();
    std::string dest;
    if (trouble == "read-only") {
        std::string const ro = MakeDir(m_root.base() + "/ro");
        if (mount("tmpfs", ro.c_str(), "tmpfs", MS_RDONLY, "size=1m") != 0)
            GTEST_SKIP() << "no read-only tmpfs here: " << std::strerror(errno);
        m_mounts.push_back(ro);
        dest = ro + "/restored";
    } else if (trouble == "full") {
        std::string const small = MakeDir(m_root.base() + "/small");
        ASSERT_EQ(0, mount("tmpfs", small.c_str(), "tmpfs", 0, "size=128k")) << std::strerror(errno);
        m_mounts.push_back(small);
        dest = small + "/restored";
    } else if (trouble == "link") {
        // A link another user planted in the destination's path is not followed.
        std::string const outside = MakeDir(m_root.base() + "/outside");
        std::string const parent = MakeDir(m_root.base() + "/dest");
        ASSERT_EQ(0, symlink(outside.c_str(), (parent + "/planted").c_str()));
        ASSERT_EQ(0, lchown((parent + "/planted").c_str(), 65534, 65534));
        dest = parent + "/planted/restored";
    } else {
        dest = m_root.base() + "/restored";
        nuvsuite::AddFault("restorefiles", "waitForCompletion", 5, "the data mover went away", -1, "");
    }
    std::vector<std::string> args{c.mode, "-j", std::to_string(job), "-snapjob", std::to_string(snap.jobId),
                                  "-data", a, "-to", dest};
    if (std::string(c.mode) == "partial")
        args.insert(args.end(), {"-file", trouble == "full" ? "base/many" : "base/1/1259"});
    time_t const before = time(nullptr);
    auto r = Run(args);
    EXPECT_EQ(1, r.exitCode) << r.err;
    std::string expected = c.cause;
    size_t const at = expected.find("<dest>");
    if (at != std::string::npos) expected.replace(at, 6, dest);
    EXPECT_NE(std::string::npos, r.err.find(expected)) << r.err;
    if (trouble == "full") {
        // Some entries are named, not every one of the hundreds.
        EXPECT_NE(std::string::npos, r.err.find("base/many/")) << r.err;
        EXPECT_NE(std::string::npos, r.err.find(" more")) << r.err;
        EXPECT_LT(r.err.size(), 16384u) << r.err;
    }
    nuvjobmgr::JobInfo const info = Job(job);
    EXPECT_EQ("failed", info.status);
    EXPECT_EQ(nuvjobmgr::kJobStatusFailure, info.statusCode);
    EXPECT_GE(info.ended, static_cast<int64_t>(before));
}

INSTANTIATE_TEST_SUITE_P(
    Failures, RestoreProgramFailureTest,
    ::testing::Values(FailureCase{"partial to a read-only file system", "partial", "read-only", "Read-only file system"},
                      FailureCase{"full to a read-only file system", "full", "read-only", "Read-only file system"},
                      FailureCase{"full with hundreds of entries that find no room", "full", "full",
                                  "No space left on device"},
                      FailureCase{"partial with hundreds of entries that find no room", "partial", "full",
                                  "No space left on device"},
                      FailureCase{"streams through another user's link", "streams", "link", "planted"},
                      FailureCase{"full through another user's link", "full", "link", "planted"},
                      FailureCase{"streams whose copy fails", "streams", "fault", "the data mover went away"}));

// A full restore held inside its run, after it claimed its destination: a
// partial restore into the same tree reached through a bind mount of the
// directory above it is refused, naming the first, and writes nothing; the
// first ends whole.
TEST_F(RestoreProgramTest, ARestoreIntoAHeldTreeThroughABindMountIsRefusedNamingTheFirst) {
    if (geteuid() != 0) GTEST_SKIP() << "bind mounts need root";
    std::string const a = MakeVolume("a");
    ASSERT_EQ(0, unlink((a + "/current").c_str()));
    SnapJob snap = Snapshot({a});
    std::string const parent = MakeDir(m_root.base() + "/restores");
    std::string const again = MakeDir(m_root.base() + "/restores-again");
    ASSERT_EQ(0, mount(parent.c_str(), again.c_str(), nullptr, MS_BIND, nullptr)) << std::strerror(errno);
    m_mounts.push_back(again);
    std::string const hold = MakeDir(m_root.base() + "/hold");
    nuvsuite::AddFault("Brisvolk.exe", "hold", 0, hold, 1);
    int64_t const first = NewRestoreJob(), second = NewRestoreJob();
    std::string const output = m_root.base() + "/first.err";
    std::vector<std::string> const args{"full", "-j", std::to_string(first), "-snapjob", std::to_string(snap.jobId),
                                        "-data", a, "-to", parent + "/dest"};
    pid_t const child = nuvtest::StartChild([&] {
        nuvtest::ProgramResult r = nuvtest::RunProgram(RestoreProgram(), args);
        WriteFile(output, r.err);
        return r.exitCode;
    });
    ASSERT_GT(child, 0);
    for (int i = 0; i < 6000 && !Exists(hold + "/held"); ++i) usleep(10000);
    bool const reached = Exists(hold + "/held");
    auto const before = Tree(parent + "/dest");
    auto r = Run({"partial", "-j", std::to_string(second), "-snapjob", std::to_string(snap.jobId), "-data", a, "-to",
                  again + "/dest", "-file", "PG_VERSION", "-file", "base/1/2608"});
    bool const untouched = before == Tree(parent + "/dest");
    WriteFile(hold + "/release", "");
    int const firstExit = nuvtest::WaitChild(child);
    ASSERT_TRUE(reached) << "the full restore never reached its hold";
    EXPECT_TRUE(untouched) << "the refused restore wrote into the held tree";
    EXPECT_NE(0, r.exitCode) << r.err;
    EXPECT_NE(std::string::npos, r.err.find("is being restored by restore job " + std::to_string(first))) << r.err;
    EXPECT_EQ(0, Job(second).successfulFiles) << "the refused restore wrote";
    EXPECT_EQ(0, firstExit) << ReadFile(output);
    EXPECT_TRUE(SnapTree(a, snap) == Tree(parent + "/dest")) << "the first restore's tree is not whole";
}

// Two operators run one restore job, the second started while the first is
// held at a chosen moment: exactly one registers with the job and restores;
// the other exits 1 before it writes anything (its destination untouched)
// and does not end the job; the one that restores prints and records its
// own counts, never the other's.
struct OneJobCase {
    char const* name;
    char const* service;  // the first run's hold
    char const* moment;   // what it matches ("<job>" the restore job)
    bool secondHeld;      // the second held right after its registration
    int winner;           // 0 the first (full), 1 the second (partial)
};

void PrintTo(OneJobCase const& c, std::ostream* os) { *os << c.name; }

// Runs of one restore job, each started in a process of its own.
class OneJobRuns : public RestoresAtOnceTest {
protected:
    // The run in a child process; its exit code, what it printed in "<name>.out" and "<name>.err".
    int Start(std::vector<std::string> const& args, std::string const& name) {
        std::string const at = m_root.base() + "/" + name;
        return nuvtest::StartChild([=] {
            nuvtest::ProgramResult r = nuvtest::RunProgram(RestoreProgram(), args);
            WriteFile(at + ".out", r.out);
            WriteFile(at + ".err.part", r.err);
            return std::rename((at + ".err.part").c_str(), (at + ".err").c_str()) == 0 ? r.exitCode : 98;
        });
    }

    bool Ended(std::string const& name) { return Exists(m_root.base() + "/" + name + ".err"); }

    // Waits (at most a minute) until `path` exists or the run `name` ended.
    bool WaitFor(std::string const& path, std::string const& name) {
        for (int i = 0; i < 6000 && !Exists(path) && !Ended(name); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        return Exists(path);
    }
};

class OneRestoreJobTest : public OneJobRuns, public ::testing::WithParamInterface<OneJobCase> {};

TEST_P(OneRestoreJobTest, OneRunRegistersAndRestoresTheOtherIsRefusedBeforeItWrites) {
    OneJobCase const& c = GetParam();
    std::string const a = MakeVolume("a");
    SnapJob snap = Snapshot({a});
    auto const& snapTree = SnapTree(a, snap);
    int64_t const job = NewRestoreJob();
    std::string const dests[2] = {m_root.base() + "/by-full", m_root.base() + "/by-partial"};
    std::vector<std::string> const files{"PG_VERSION", "base/1/2608"};
    std::vector<std::string> partial;
    for (auto const& f : files) partial.insert(partial.end(), {"-file", f});
    std::vector<std::string> const runs[2] = {Args("full", job, snap.jobId, a, dests[0], {}),
                                              Args("partial", job, snap.jobId, a, dests[1], partial)};
    std::string const jobText = "job " + std::to_string(job);
    std::string moment = c.moment;
    if (moment.find("<job>") != std::string::npos) moment.replace(moment.find("<job>"), 5, jobText);
    std::string const holds[2] = {MakeDir(m_root.base() + "/hold-first"), MakeDir(m_root.base() + "/hold-second")};
    nuvsuite::AddFault(c.service, "hold", 0, holds[0], 1, moment);
    if (c.secondHeld) nuvsuite::AddFault("jobmgr", "hold", 0, holds[1], 1, jobText + ": registered");

    int const first = Start(runs[0], "first");
    bool const firstHeld = WaitFor(holds[0] + "/held", "first");
    int const second = Start(runs[1], "second");
    bool secondHeld = false;
    if (c.secondHeld) secondHeld = WaitFor(holds[1] + "/held", "second");
    // The loser ends while the winner is still held.
    int const loser = 1 - c.winner;
    int const loserPid = loser == 0 ? first : second;
    if (loser == 0) WriteFile(holds[0] + "/release", "");
    int const loserExit = nuvtest::WaitChild(loserPid);
    bool const loserWrote = Exists(dests[loser]);
    nuvjobmgr::JobInfo const meanwhile = Job(job);
    for (std::string const& hold : holds) WriteFile(hold + "/release", "");
    int const winnerExit = nuvtest::WaitChild(loser == 0 ? second : first);
    std::string const names[2] = {"first", "second"};
    std::string const loserErr = ReadFile(m_root.base() + "/" + names[loser] + ".err");
    std::string const winnerOut = ReadFile(m_root.base() + "/" + names[c.winner] + ".out");
    std::string const winnerErr = ReadFile(m_root.base() + "/" + names[c.winner] + ".err");

    EXPECT_TRUE(firstHeld) << "the first run was not held " << c.name;
    EXPECT_EQ(c.secondHeld, secondHeld) << "the second run held after its registration";
    nuvjobmgr::JobInfo const info = Job(job);
    EXPECT_EQ(1, loserExit) << loserErr;
    EXPECT_NE(std::string::npos,
              loserErr.find("pgsnaprestore: cannot register with " + jobText + ": " + jobText +
                            " is registered with process " + std::to_string(info.registeredPid) + ", which still runs"))
        << loserErr;
    EXPECT_FALSE(loserWrote) << "the refused run wrote its destination";
    EXPECT_EQ(0, meanwhile.ended) << "the refused run ended the job";
    EXPECT_EQ(0, meanwhile.successfulFiles) << "the refused run counted";

    EXPECT_EQ(0, winnerExit) << winnerErr;
    int64_t count = 0, bytes = 0;
    if (c.winner == 0) {
        CountsOf(snapTree, "", &count, &bytes);
        EXPECT_TRUE(snapTree == Tree(dests[0]));
    } else {
        for (auto const& f : files) {
            CountsOf(snapTree, f, &count, &bytes);
            EXPECT_EQ(snapTree.at(f), Tree(dests[1])[f]) << f;
        }
    }
    EXPECT_NE(std::string::npos, winnerOut.find(std::string(c.winner == 0 ? "full" : "partial") + ": " +
                                                std::to_string(count) + " file(s), " + std::to_string(bytes) +
                                                " bytes"))
        << winnerOut;
    EXPECT_EQ("completed", info.status);
    EXPECT_EQ(count, info.successfulFiles);
    EXPECT_EQ(bytes, info.uncompressedBytes);
}

INSTANTIATE_TEST_SUITE_P(
    Moments, OneRestoreJobTest,
    ::testing::Values(
        OneJobCase{"right after its registration", "jobmgr", "<job>: registered", false, 0},
        OneJobCase{"in its copy", "Brisvolk.exe", "", false, 0},
        // The second registers between the first's read of the job and its
        // write: the first, let go, is refused by the second's registration.
        OneJobCase{"between reading the job's registration and writing its own", "jobmgr", "<job>: registering", true,
                   1}),
    [](auto const& info) {
        std::string name;
        for (char ch : std::string(info.param.name)) name += std::isalnum(static_cast<unsigned char>(ch)) ? ch : '_';
        return name;
    });

// A run of a restore job whose process was killed leaves the job registered
// with a process that is gone: the next run takes the job over, restores, and
// prints and records its own counts. What the killed run counted is not
// printed as the next run's; counts it wrote that its end never took are not
// added as the next run's.
struct TakeOverCase {
    char const* name;
    // A full run killed once its copy was counted, else a partial run killed
    // before its end took its counts.
    bool fullKilledCounted;
};

void PrintTo(TakeOverCase const& c, std::ostream* os) { *os << c.name; }

class TakeOverTest : public OneJobRuns, public ::testing::WithParamInterface<TakeOverCase> {};

TEST_P(TakeOverTest, TheNextRunPrintsAndRecordsItsOwnCounts) {
    std::string const a = MakeVolume("a");
    SnapJob snap = Snapshot({a});
    auto const& snapTree = SnapTree(a, snap);
    int64_t const job = NewRestoreJob();
    int64_t killedFiles = 0, killedBytes = 0;
    std::string const hold = MakeDir(m_root.base() + "/hold");
    if (GetParam().fullKilledCounted) {
        nuvsuite::AddFault("Brisvolk.exe", "hold", 0, hold, 1, "answered");
        int const killed = Start(Args("full", job, snap.jobId, a, m_root.base() + "/by-killed", {}), "killed");
        ASSERT_TRUE(WaitFor(hold + "/held", "killed"));
        ASSERT_EQ(0, ::kill(static_cast<pid_t>(Job(job).registeredPid), SIGKILL));
        EXPECT_EQ(128 + SIGKILL, nuvtest::WaitChild(killed));
        for (int i = 0; i < 500 && !RestorePrograms(m_root.path()).empty(); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        ASSERT_TRUE(RestorePrograms(m_root.path()).empty()) << "the killed run's file-restore program runs on";
        CountsOf(snapTree, "", &killedFiles, &killedBytes);
    } else {
        // What a partial run killed between its copy's end and its own leaves:
        // its registration, and the counts its copy wrote for the job's end.
        nuvjobmgr::JobInfo const info = Job(job);
        int const killed = nuvtest::StartChild([&] {
            JZJobCtrlClient ctrl;
            if (!ctrl.Init2(job, nullptr, 0, 0, info.token.c_str(), nullptr)) return 90;
            return nuvrestorefiles::AddToCountsFile(static_cast<uint64_t>(job), 2, 999, 999, 7) == 0 ? 0 : 91;
        });
        ASSERT_EQ(0, nuvtest::WaitChild(killed));
        ASSERT_TRUE(Exists(nuvrestorefiles::CountsFilePath(static_cast<uint64_t>(job), 2)));
    }
    ASSERT_EQ(killedFiles, Job(job).successfulFiles);

    std::string const dest = m_root.base() + "/by-next";
    auto const r = Run(Args("partial", job, snap.jobId, a, dest, {"-file", "PG_VERSION", "-file", "base/1/2608"}));
    ASSERT_EQ(0, r.exitCode) << r.err;
    int64_t files = 0, bytes = 0;
    for (char const* f : {"PG_VERSION", "base/1/2608"}) {
        CountsOf(snapTree, f, &files, &bytes);
        EXPECT_EQ(snapTree.at(f), Tree(dest)[f]) << f;
    }
    EXPECT_NE(std::string::npos,
              r.out.find("partial: " + std::to_string(files) + " file(s), " + std::to_string(bytes) + " bytes"))
        << r.out;
    nuvjobmgr::JobInfo const info = Job(job);
    EXPECT_EQ("completed", info.status);
    EXPECT_EQ(killedFiles + files, info.successfulFiles);
    EXPECT_EQ(killedBytes + bytes, info.uncompressedBytes);
    EXPECT_FALSE(Exists(nuvrestorefiles::CountsFilePath(static_cast<uint64_t>(job), 2)));
    WriteFile(hold + "/release", "");
}

INSTANTIATE_TEST_SUITE_P(Runs, TakeOverTest,
                         ::testing::Values(TakeOverCase{"full killed once its copy was counted", true},
                                           TakeOverCase{"partial killed before its end took its counts", false}),
                         [](auto const& info) {
                             return std::string(info.param.fullKilledCounted ? "full" : "partial");
                         });

// The entries of a directory by name.
std::set<std::string> Names(std::string const& dir) {
    std::set<std::string> names;
    if (DIR* d = opendir(dir.c_str())) {
        while (dirent* e = readdir(d)) names.insert(e->d_name);
        closedir(d);
    }
    return names;
}

// A file named twice, in any spelling of its path, is restored and counted
// once: the job's counts and the program's line are those of the files.
TEST_F(RestoreProgramTest, AFileNamedTwiceIsRestoredAndCountedOnce) {
    std::string const a = MakeVolume("a");
    SnapJob snap = Snapshot({a});
    int64_t const job = NewRestoreJob();
    std::string const out = m_root.base() + "/restored";
    std::vector<std::string> args{"partial", "-j", std::to_string(job), "-snapjob", std::to_string(snap.jobId),
                                  "-data", a, "-to", out};
    for (int i = 0; i < 500; ++i) args.insert(args.end(), {"-file", "base/1/2608"});
    for (char const* f : {"./base/1/2608", "base//1/2608", "base/1/./2608", "PG_VERSION", "PG_VERSION"})
        args.insert(args.end(), {"-file", f});
    auto r = Run(args);
    ASSERT_EQ(0, r.exitCode) << r.err;
    auto const& snapTree = SnapTree(a, snap);
    int64_t files = 0, bytes = 0;
    for (char const* f : {"base/1/2608", "PG_VERSION"}) {
        CountsOf(snapTree, f, &files, &bytes);
        EXPECT_EQ(snapTree.at(f), Tree(out)[f]) << f;
    }
    ASSERT_EQ(2, files);
    nuvjobmgr::JobInfo const info = Job(job);
    EXPECT_EQ("completed", info.status);
    EXPECT_EQ(files, info.successfulFiles);
    EXPECT_EQ(bytes, info.uncompressedBytes);
    EXPECT_NE(std::string::npos, r.out.find(": 2 file(s), " + std::to_string(bytes) + " bytes")) << r.out;
}

// Every entry below `root` with its link count ("" for a directory).
void LinkCounts(std::string const& root, std::string const& rel, std::map<std::string, std::string>& out) {
    std::string const dir = rel.empty() ? root : root + "/" + rel;
    for (std::string const& name : Names(dir)) {
        if (name == "." || name == "..") continue;
        std::string const r = rel.empty() ? name : rel + "/" + name;
        struct stat st;
        if (lstat((root + "/" + r).c_str(), &st) != 0) continue;
        out[r] = S_ISDIR(st.st_mode) ? "" : std::to_string(st.st_nlink);
        if (S_ISDIR(st.st_mode)) LinkCounts(root, r, out);
    }
}

// A file with other names in the snapshot, named together with a directory
// that holds it and its other names, in either order and any spelling: the
// destination is `cp -a` of the snapshot's directory, entry by entry, each
// name once, the file with the link count the snapshot gives it, no
// temporary name beside it (placing a name over a name of its own inode was
// a rename that did nothing, and left the temporary name as a fourth name).
TEST_F(RestoreProgramTest, AHardLinkedFileNamedWithItsDirectoryKeepsItsNames) {
    std::string const a = MakeVolume("a");
    MakeDir(a + "/hl");
    MakeDir(a + "/hl/a");
    MakeDir(a + "/hl/b");
    WriteFile(a + "/hl/a/one", "one inode, three names\n");
    ASSERT_EQ(0, link((a + "/hl/a/one").c_str(), (a + "/hl/b/two").c_str()));
    ASSERT_EQ(0, link((a + "/hl/a/one").c_str(), (a + "/hl/three").c_str()));
    WriteFile(a + "/hl/alone", "one name\n");
    SnapJob snap = Snapshot({a});
    // `cp -a` of the snapshot's hl: the copy of the volume that holds it.
    std::string copy;
    std::string const snapshots = nuvsuite::StatePath("snapshots");
    for (auto const& e : Tree(snapshots)) {
        std::string const tail = "/hl/b/two";
        if (e.first.size() > tail.size() && e.first.compare(e.first.size() - tail.size(), tail.size(), tail) == 0)
            copy = snapshots + "/" + e.first.substr(0, e.first.size() - tail.size());
    }
    ASSERT_FALSE(copy.empty()) << "no copy of the volume in " << snapshots;
    std::string const reference = m_root.base() + "/reference";
    ASSERT_EQ(0, nuvcopytest::CopyAll(copy + "/hl", reference));
    std::map<std::string, std::string> const want = nuvcopytest::Describe(reference);
    std::map<std::string, std::string> wantCounts;
    LinkCounts(reference, "", wantCounts);
    ASSERT_EQ("3", wantCounts.at("three")) << "the snapshot keeps the names one inode";

    struct Case {
        char const* file;
        char const* directory;
        bool fileFirst;
    } const cases[] = {
        {"hl/a/one", "hl", true},
        {"hl/a/one", "hl", false},
        {"./hl//a/one", "./hl", true},
        {"hl/./a/one", "./hl", false},
    };
    int n = 0;
    for (Case const& c : cases) {
        SCOPED_TRACE(std::string(c.file) + " and " + c.directory + (c.fileFirst ? ", the file first" : ""));
        int64_t const job = NewRestoreJob();
        std::string const out = m_root.base() + "/restored" + std::to_string(++n);
        std::vector<std::string> args{"partial", "-j", std::to_string(job), "-snapjob", std::to_string(snap.jobId),
                                      "-data", a, "-to", out};
        if (c.fileFirst) args.insert(args.end(), {"-file", c.file, "-file", c.directory});
        else args.insert(args.end(), {"-file", c.directory, "-file", c.file});
        auto r = Run(args);
        ASSERT_EQ(0, r.exitCode) << r.err;
        EXPECT_EQ("", nuvcopytest::Differences(want, nuvcopytest::Describe(out + "/hl")));
        std::map<std::string, std::string> got;
        LinkCounts(out + "/hl", "", got);
        EXPECT_EQ(wantCounts, got);
        EXPECT_EQ("completed", Job(job).status);
    }
}

// Unusable arguments: refused with a usage error that names the argument,
// before the job is registered or anything is restored.
struct ArgumentCase {
    char const* name;
    char const* mode;
    char const* option;  // the argument replaced
    char const* value;   // its text ("<job>" the restore job, "<snap>" the snap job)
    char const* error;   // what the usage error holds
};

void PrintTo(ArgumentCase const& c, std::ostream* os) { *os << c.name; }

class RestoreProgramArgumentTest : public RestoreProgramTest, public ::testing::WithParamInterface<ArgumentCase> {};

TEST_P(RestoreProgramArgumentTest, IsRefusedBeforeTheJobIsTouched) {
    ArgumentCase const& c = GetParam();
    std::string const a = MakeVolume("a");
    // A file of its own name: whatever a wrong run wrote under "/" is found and removed.
    std::string const probe = "nuv-arg-probe-" + std::to_string(getpid());
    WriteFile(a + "/" + probe, "probe\n");
    SnapJob snap = Snapshot({a});
    int64_t const job = NewRestoreJob();
    std::string const out = m_root.base() + "/restored";
    std::map<std::string, std::string> values{{"-j", std::to_string(job)},
                                              {"-snapjob", std::to_string(snap.jobId)},
                                              {"-data", a},
                                              {"-to", out},
                                              {"-file", probe}};
    std::string value = c.value;
    std::string bind;  // the state root mounted a second time, by a bind mount
    if (value.find("<bind>") != std::string::npos) {
        if (geteuid() != 0) GTEST_SKIP() << "bind mounts need root";
        bind = MakeDir(m_root.base() + "/root-again");
        ASSERT_EQ(0, mount(nuvsuite::StateRootPath().c_str(), bind.c_str(), nullptr, MS_BIND, nullptr))
            << std::strerror(errno);
        m_mounts.push_back(bind);
    }
    for (auto const& [from, to] : {std::make_pair("<job>", std::to_string(job)),
                                   std::make_pair("<snap>", std::to_string(snap.jobId)),
                                   std::make_pair("<root>", nuvsuite::StateRootPath()),
                                   std::make_pair("<bind>", bind)}) {
        size_t const at = value.find(from);
        if (at != std::string::npos) value.replace(at, std::strlen(from), to);
    }
    values[c.option] = value;
    nuvjobmgr::JobInfo const snapBefore = Job(snap.jobId);
    std::vector<std::string> args{c.mode};
    for (auto const& [option, text] : values) {
        if (option == "-file" && std::string(c.mode) != "partial") continue;
        args.push_back(option);
        if (!text.empty() || option != c.option) args.push_back(text);
    }
    std::set<std::string> const rootBefore = Names(nuvsuite::StateRootPath());
    std::set<std::string> const resultsBefore = Names(nuvsuite::StatePath("jobresults"));
    std::set<std::string> const snapshotsBefore = Names(nuvsuite::StatePath("snapshots"));
    auto r = Run(args);
    bool const wroteRoot = Exists("/" + probe);
    std::remove(("/" + probe).c_str());
    EXPECT_TRUE(rootBefore == Names(nuvsuite::StateRootPath())) << "nothing is made in the state root";
    EXPECT_TRUE(resultsBefore == Names(nuvsuite::StatePath("jobresults"))) << "nothing is made in jobresults/";
    EXPECT_TRUE(snapshotsBefore == Names(nuvsuite::StatePath("snapshots"))) << "nothing is made in snapshots/";
    EXPECT_EQ(2, r.exitCode) << r.err;
    EXPECT_NE(std::string::npos, r.err.find(c.error)) << r.err;
    EXPECT_EQ("new", Job(job).status) << "the job was not registered";
    nuvjobmgr::JobInfo const snapAfter = Job(snap.jobId);
    EXPECT_EQ(snapBefore.status, snapAfter.status) << "the snap job's record is left alone";
    EXPECT_EQ(snapBefore.ended, snapAfter.ended);
    EXPECT_EQ(snapBefore.registeredPid, snapAfter.registeredPid);
    EXPECT_EQ(snapBefore.successfulFiles, snapAfter.successfulFiles);
    EXPECT_FALSE(Exists(out));
    EXPECT_FALSE(wroteRoot);
}

INSTANTIATE_TEST_SUITE_P(
    Arguments, RestoreProgramArgumentTest,
    ::testing::Values(
        ArgumentCase{"job with trailing text", "full", "-j", "<job>abc", "-j: '"},
        ArgumentCase{"job with a blank", "full", "-j", "<job> ", "-j: '"},
        ArgumentCase{"job in hex", "full", "-j", "0x1", "-j: '0x1' is no whole decimal number"},
        ArgumentCase{"snap job with trailing text", "partial", "-snapjob", "<snap>x", "-snapjob: '"},
        ArgumentCase{"negative snap job", "full", "-snapjob", "-3", "-snapjob: '-3' is negative"},
        ArgumentCase{"streams with trailing text", "streams", "-streams", "2x", "-streams: '2x'"},
        ArgumentCase{"no stream", "streams", "-streams", "0", "-streams: '0' is out of range"},
        ArgumentCase{"partial to the root directory", "partial", "-to", "/", "-to: the root directory"},
        ArgumentCase{"full to the root directory", "full", "-to", "/", "-to: the root directory"},
        ArgumentCase{"streams to the root directory", "streams", "-to", "//", "-to: the root directory"},
        ArgumentCase{"full to the root directory, dotted", "full", "-to", "/tmp/..", "-to: the root directory"},
        ArgumentCase{"relative destination", "full", "-to", "restored", "-to: 'restored' is not an absolute path"},
        ArgumentCase{"partial to the state root", "partial", "-to", "<root>", "lies in the suite's own state"},
        ArgumentCase{"streams to the state root, dotted", "streams", "-to", "<root>/.", "lies in the suite's own state"},
        ArgumentCase{"full to a new folder of the state root", "full", "-to", "<root>/restored",
                     "lies in the suite's own state"},
        ArgumentCase{"partial to the snapshots of the state root", "partial", "-to", "<root>/snapshots/x",
                     "lies in the suite's own state"},
        ArgumentCase{"partial to a new entry of the state root mounted again", "partial", "-to", "<bind>/newentry",
                     "lies in the suite's own state"},
        ArgumentCase{"partial to the job results of the state root mounted again", "partial", "-to",
                     "<bind>/jobresults/x", "lies in the suite's own state"},
        ArgumentCase{"partial to the snapshots of the state root mounted again", "partial", "-to",
                     "<bind>/snapshots/y", "lies in the suite's own state"},
        ArgumentCase{"file above the data directory", "partial", "-file", "../a/PG_VERSION", "-file: '../a"},
        ArgumentCase{"unknown argument", "full", "-jobid", "<job>", "unknown argument '-jobid'"},
        ArgumentCase{"job without its value", "full", "-j", "", "-j: a value is needed"},
        ArgumentCase{"full restore job that is the snap job", "full", "-j", "<snap>", "-j: the snap job"},
        ArgumentCase{"partial restore job that is the snap job", "partial", "-snapjob", "<job>",
                     "-j: the snap job"}));

}  // namespace
