// The symbolic-link service.
#include "nuvdbsnap/platform/base/symlink.h"
#include "nuvdbsnap/platform/suite/suite.h"
#include "snapmgr/snap_env.h"
#include "support/suite_root.h"

#include <gtest/gtest.h>

#include <pwd.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <sys/stat.h>
#include <unistd.h>

namespace {

class SymlinkTest : public nuvtest::SuiteTest {
protected:
    // Runs before each test. Every expected path is built from m_base, so m_base must hold the
    // base with the links in its own prefix already resolved; otherwise every comparison would
    // differ by that prefix.
    void SetUp() override {
        // realpath given a null buffer returns a string allocated with malloc, so it is copied
        // into m_base and then freed.
        char* real = realpath(m_root.base().c_str(), nullptr);
        m_base = real;
        free(real);
        ASSERT_EQ(0, mkdir((m_base + "/real").c_str(), 0755));
        // The target is absolute, so resolving "link" gives m_base + "/real" whatever the current
        // directory is.
        ASSERT_EQ(0, symlink((m_base + "/real").c_str(), (m_base + "/link").c_str()));
    }
    std::string m_base;
};

// Once the path passes the last directory that exists, the remaining names are appended unchanged,
// and "." is dropped. A relative path or an empty one fails.
TEST_F(SymlinkTest, ResolvesLinksOfExistingAncestorsAndKeepsTheRest) {
    std::vector<std::string> visited;
    struct Case {
        std::string path;
        bool ok;
        std::string physical;
    };
    // For example, m_base/link/missing/f: link resolves to m_base/real, and since "missing" does
    // not exist, "missing/f" is appended as written, giving m_base/real/missing/f.
    Case const cases[] = {
        {m_base + "/link", true, m_base + "/real"},
        {m_base + "/link/missing/f", true, m_base + "/real/missing/f"},
        {m_base + "/link/./f", true, m_base + "/real/f"},
        {"relative/f", false, ""},
        {"", false, ""},
    };
    for (Case const& c : cases) {
        std::string physical;
        EXPECT_EQ(c.ok, UnixSymbolicLink::getPhysicalPath(c.path, physical, visited, true, true)) << c.path;
        // The output is compared only on success; the failing cases are checked for their result
        // alone.
        if (c.ok) {
            EXPECT_EQ(c.physical, physical);
        }
    }
    // A link that names itself never leads to a directory, so the call must give up and return
    // false rather than follow it forever.
    ASSERT_EQ(0, symlink((m_base + "/loop").c_str(), (m_base + "/loop").c_str()));
    std::string physical;
    EXPECT_FALSE(UnixSymbolicLink::getPhysicalPath(m_base + "/loop/f", physical, visited, true, true));
}

// The map's keys are prefixes. The longest key matching whole components wins, and a trailing
// slash in a key takes part in the match.
TEST_F(SymlinkTest, TranslatesByTheLongestComponentPrefixFirst) {
    std::map<std::string, std::string> map{{"/src", "/elsewhere"}, {"/src/db/", m_base + "/link/"}};
    std::string physical;
    // "/src/db/f" matches both "/src" and "/src/db/". The longer key wins, giving m_base/link/f,
    // and the link is then followed to m_base/real/f.
    ASSERT_TRUE(UnixSymbolicLink::getPhysicalPath("/src/db/f", physical, map, 5, 2));
    EXPECT_EQ(m_base + "/real/f", physical);
    // "/src/dbx/f" does not start with "/src/db/", so only "/src" applies, giving
    // "/elsewhere/dbx/f". That directory does not exist, so the path is kept as translated.
    ASSERT_TRUE(UnixSymbolicLink::getPhysicalPath("/src/dbx/f", physical, map, 5, 2));
    EXPECT_EQ("/elsewhere/dbx/f", physical);
}

TEST_F(SymlinkTest, ObeysTheFaultTable) {
    // A fault registered for this service and call makes the next call fail even though the path
    // resolves.
    nuvsuite::AddFault("symlink", "UnixSymbolicLink::getPhysicalPath", 5, "no links today", -1);
    std::vector<std::string> visited;
    std::string physical;
    EXPECT_FALSE(UnixSymbolicLink::getPhysicalPath(m_base + "/link", physical, visited, true, true));
}

// Paths of a list in its order (a directory's files after each other, and
// not), each resolved and journalled as its own call.
TEST_F(SymlinkTest, EachPathOfAListIsResolvedAsItsOwnCall) {
    ASSERT_EQ(0, mkdir((m_base + "/real/sub").c_str(), 0755));
    for (char const* f : {"/real/f1", "/real/f2", "/real/f3", "/real/sub/f"}) {
        FILE* out = std::fopen((m_base + f).c_str(), "w");
        ASSERT_NE(nullptr, out);
        std::fclose(out);
    }
    // Relative targets are resolved against the link's own directory: flink becomes real/f1 and
    // dlink becomes real/sub.
    ASSERT_EQ(0, symlink("f1", (m_base + "/real/flink").c_str()));
    ASSERT_EQ(0, symlink("sub", (m_base + "/real/dlink").c_str()));
    // This target names m_base/elsewhere, which is never created, so the link dangles.
    ASSERT_EQ(0, symlink("../elsewhere", (m_base + "/real/dangling").c_str()));
    struct Case {
        std::string path;
        std::string physical;  // "" when it fails
    };
    std::string const b = m_base;
    Case const cases[] = {
        {b + "/link/f1", b + "/real/f1"},
        {b + "/link/f2", b + "/real/f2"},
        {b + "/real/f3", b + "/real/f3"},
        {b + "/link/f3", b + "/real/f3"},
        {b + "/link/flink", b + "/real/f1"},
        {b + "/link/dlink", b + "/real/sub"},
        {b + "/link/dlink/f", b + "/real/sub/f"},
        {b + "/link/sub/f", b + "/real/sub/f"},
        {b + "/link/f2", b + "/real/f2"},
        {b + "/link/missing", b + "/real/missing"},
        {b + "/link/dangling", b + "/real/dangling"},  // a dangling link is kept as written
        {b + "/link/.", b + "/real"},
        {b + "/link/..", b},
        {b + "/link/sub/../f1", b + "/real/f1"},
        {b + "/link//f2", b + "/real/f2"},
        {b + "/link/f1/", ""},
        {b + "/link", b + "/real"},
        {"/", "/"},
        {"relative/f", ""},
        {"", ""},
    };
    // The journal is counted before the loop so that the check after it measures only this loop's
    // calls.
    size_t const before = nuvsuite::ReadJournal("symlink", "UnixSymbolicLink::getPhysicalPath").size();
    std::vector<std::string> visited;
    for (Case const& c : cases) {
        std::string physical;
        bool const ok = UnixSymbolicLink::getPhysicalPath(c.path, physical, visited, true, true);
        // Cases whose expected value is empty are not checked for failure or output; they still
        // count toward the journal total.
        if (!c.physical.empty()) {
            EXPECT_TRUE(ok) << c.path;
            EXPECT_EQ(c.physical, physical) << c.path;
        }
    }
    // Each call adds exactly one journal entry, failing ones included, so these 20 cases must add
    // 20 entries.
    EXPECT_EQ(before + (sizeof cases / sizeof cases[0]),
              nuvsuite::ReadJournal("symlink", "UnixSymbolicLink::getPhysicalPath").size());
    // With translations, and a job that has no snapshots: the live system's.
    std::map<std::string, std::string> map{{"/src", "/elsewhere"}, {"/src/db/", b + "/link/"}};
    // path.substr(8) strips the 8-character "/src/db/". For example, "/src/db/flink" becomes
    // "flink", so the translated call and the direct call on m_base/link/flink must give the same
    // result.
    for (std::string const path : {"/src/db/f1", "/src/db/f2", "/src/db/flink"}) {
        std::string physical, direct;
        ASSERT_TRUE(UnixSymbolicLink::getPhysicalPath(path, physical, map, 5, 2)) << path;
        ASSERT_TRUE(UnixSymbolicLink::getPhysicalPath(b + "/link/" + path.substr(8), direct, visited, true, true));
        EXPECT_EQ(direct, physical) << path;
    }
    // The fault is added last so that it cannot affect the journal count or the translation checks
    // above.
    nuvsuite::AddFault("symlink", "UnixSymbolicLink::getPhysicalPath", 5, "no links today", -1);
    std::string physical;
    EXPECT_FALSE(UnixSymbolicLink::getPhysicalPath(b + "/link/f1", physical, visited, true, true))
        << "the call obeys the fault table";
}

// The layout of a file restored to its place, against a real snapshot of a
// volume: what is missing is made as the snap job's copy held it.
class LayoutTest : public ::testing::Test {
protected:
    // The snapshot job's id, used both to take the snapshot and to ask for its copy. Job 78 has no
    // snapshot.
    static constexpr int kSnapJob = 77;

    // Parents are listed before children, with "" making the volume itself first. d1 gets its own
    // mode and owner so that a recreated d1 shows it came from the copy and not from defaults.
    void SetUp() override {
        if (!snaptest::IsRoot()) GTEST_SKIP() << "mounting a snapshot needs root";
        m_env.reset(new snaptest::SnapEnv());
        m_vol = m_env->dir() + "/vol";
        for (char const* dir : {"", "/d1", "/d1/sub", "/d2", "/d2/sub", "/d3", "/d3/sub", "/real"})
            ASSERT_EQ(0, mkdir((m_vol + dir).c_str(), 0755)) << dir;
        ASSERT_EQ(0, chmod((m_vol + "/d1").c_str(), 0750));
        ASSERT_EQ(0, chown((m_vol + "/d1").c_str(), 123, 456));
        ASSERT_EQ(0, chmod((m_vol + "/d1/sub").c_str(), 0700));
        ASSERT_EQ(0, symlink("real", (m_vol + "/l1").c_str()));
        // The snapshot is taken before "elsewhere" exists, so the copy does not hold it.
        snaptest::SnapEnv::Snap(kSnapJob, {m_vol});
        ASSERT_EQ(0, mkdir((m_env->dir() + "/elsewhere").c_str(), 0755));
        // Clearing the journal here leaves only the entries made by the test body.
        nuvsuite::ClearJournal();
    }

    // What lstat reports for one path. A default Entry, with exists false, stands for an absent
    // path.
    struct Entry {
        bool exists = false;
        mode_t type = 0, mode = 0;
        uid_t uid = 0;
        gid_t gid = 0;
        std::string target;
    };
    // lstat reports a link itself rather than its target. The mode is masked to the permission and
    // special bits, and the type is kept separately.
    static Entry At(std::string const& path) {
        Entry e;
        struct stat st;
        if (lstat(path.c_str(), &st) != 0) return e;
        e.exists = true;
        e.type = st.st_mode & S_IFMT;
        e.mode = st.st_mode & 07777;
        e.uid = st.st_uid;
        e.gid = st.st_gid;
        if (S_ISLNK(st.st_mode)) {
            char buf[PATH_MAX];
            // readlink does not add a terminator, so n gives the length. On failure n is -1 and
            // the target stays empty.
            ssize_t n = readlink(path.c_str(), buf, sizeof buf);
            e.target.assign(buf, n > 0 ? static_cast<size_t>(n) : 0);
        }
        return e;
    }

    std::unique_ptr<snaptest::SnapEnv> m_env;
    std::string m_vol;
};

TEST_F(LayoutTest, MakesWhatIsMissingAsTheCopyHeldItAndLeavesWhatExists) {
    // The last argument of createDirAndSymLinks names the owner given to ancestors that no volume
    // held; its uid and gid come from the password database.
    struct passwd* nobody = getpwnam("nobody");
    ASSERT_NE(nullptr, nobody);
    std::string const v = m_vol;
    std::string const out = m_env->dir() + "/outside";
    struct Case {
        char const* name;
        std::function<void()> change;  // what the live tree lost since the snapshot
        std::string path;              // the file going back to its place
        std::vector<std::pair<std::string, Entry>> expect;
    };
    // Builds an expected directory from its mode, owner and group.
    auto dir = [](mode_t mode, uid_t uid, gid_t gid) { return Entry{true, S_IFDIR, mode, uid, gid, ""}; };
    Entry const gone{};
    Case const cases[] = {
        {"missing directories", [&] { std::filesystem::remove_all(v + "/d1"); }, v + "/d1/sub/f",
         {{v + "/d1", dir(0750, 123, 456)}, {v + "/d1/sub", dir(0700, 0, 0)}}},
        {"missing symlinked directory", [&] { ASSERT_EQ(0, unlink((v + "/l1").c_str())); }, v + "/l1/f",
         {{v + "/l1", Entry{true, S_IFLNK, 0777, 0, 0, "real"}}}},
        {"existing component left alone",
         [&] {
             ASSERT_EQ(0, chmod((v + "/d2").c_str(), 0711));
             ASSERT_EQ(0, rmdir((v + "/d2/sub").c_str()));
         },
         v + "/d2/sub/f", {{v + "/d2", dir(0711, 0, 0)}, {v + "/d2/sub", dir(0755, 0, 0)}}},
        {"planted link not followed",
         [&] {
             std::filesystem::remove_all(v + "/d3");
             ASSERT_EQ(0, symlink((m_env->dir() + "/elsewhere").c_str(), (v + "/d3").c_str()));
         },
         v + "/d3/sub/f",
         {{v + "/d3", Entry{true, S_IFLNK, 0777, 0, 0, m_env->dir() + "/elsewhere"}},
          {m_env->dir() + "/elsewhere/sub", gone}}},
        {"ancestors no volume of the job held", [] {}, out + "/x/f",
         {{out, dir(0755, nobody->pw_uid, nobody->pw_gid)}, {out + "/x", dir(0755, nobody->pw_uid, nobody->pw_gid)}}},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.name);
        // The cases run in order on one tree, and each changes only its own directory, so one
        // case's outcome does not disturb the next.
        c.change();
        // For example, in the first case d1 is removed, and d1 and d1/sub come back as 0750 owned
        // 123:456 and 0700 owned 0:0, as the copy held them.
        NuvSymLink::createDirAndSymLinks(c.path, kSnapJob, 2, "nobody");
        for (auto const& want : c.expect) {
            Entry const got = At(want.first);
            EXPECT_EQ(want.second.exists, got.exists) << want.first;
            // If either side is absent, the exists check above has already reported it, and the
            // remaining fields mean nothing.
            if (!want.second.exists || !got.exists) continue;
            EXPECT_EQ(want.second.type, got.type) << want.first;
            EXPECT_EQ(want.second.target, got.target) << want.first;
            // Mode is compared only for directories; a link is checked by type, target and owner.
            if (want.second.type == S_IFDIR) {
                EXPECT_EQ(want.second.mode, got.mode) << want.first;
            }
            EXPECT_EQ(want.second.uid, got.uid) << want.first;
            EXPECT_EQ(want.second.gid, got.gid) << want.first;
        }
        // The copy was mounted for the look only.
        for (auto const& m : snaptest::MountPoints()) EXPECT_NE(0u, m.rfind(m_env->state() + "/", 0)) << m;
    }
}

// Here the test mounts the copy itself before the restore. The mount must still stand afterwards,
// and the journal must show no mount call made by the restore.
TEST_F(LayoutTest, ReadsTheCopyThroughTheSnapshotServiceAndKeepsAMountThatStood) {
    SMVolSnapInfo record;
    record.setSnapJobId(kSnapJob);
    JZSnapClientAPI client;
    ASSERT_TRUE(client.getVolumeSnaps(record));
    ASSERT_TRUE(client.mountVolumes(record));
    std::string const mounted = record.volumes().front().getMountPath();
    std::filesystem::remove_all(m_vol + "/d1");
    // The journal is cleared after the test's own client calls, so only the calls made by
    // createDirAndSymLinks remain.
    nuvsuite::ClearJournal();
    // The owner name is empty here.
    NuvSymLink::createDirAndSymLinks(m_vol + "/d1/sub/f", kSnapJob, 2, "");
    EXPECT_EQ(S_IFDIR, At(m_vol + "/d1/sub").type);
    EXPECT_TRUE(snaptest::IsMounted(mounted));
    std::vector<std::string> calls;
    for (auto const& e : nuvsuite::ReadJournal()) calls.push_back(e.service + " " + e.call);
    EXPECT_EQ((std::vector<std::string>{"symlink NuvSymLink::createDirAndSymLinks",
                                        "snapmgr JZSnapClientAPI::getVolumeSnaps"}),
              calls);
    // The test unmounts the copy it mounted.
    EXPECT_TRUE(client.unmount(record));
}

// In each case reading the copy fails, either by a fault or because the job has no snapshot, and
// d1 must not be created at all.
TEST_F(LayoutTest, AFaultOrAnUnreadableCopyMakesNothing) {
    std::filesystem::remove_all(m_vol + "/d1");
    struct Case {
        char const* service;
        char const* call;
        long long snapJob;
    };
    Case const cases[] = {
        {"symlink", "NuvSymLink::createDirAndSymLinks", kSnapJob},
        {"snapmgr", "JZSnapClientAPI::getVolumeSnaps", kSnapJob},
        {"snapmgr", "JZSnapClientAPI::mountVolumes", kSnapJob},
        {"", "", kSnapJob + 1},  // a snap job without snapshots
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(std::string(c.service) + " " + c.call);
        // Faults are cleared on each pass so that only this case's fault is active.
        nuvsuite::ClearFaults();
        // An empty service name adds no fault; that case fails only through the snap job that has
        // no snapshot.
        if (c.service[0] != '\0') nuvsuite::AddFault(c.service, c.call, 5, "no copies today", -1);
        NuvSymLink::createDirAndSymLinks(m_vol + "/d1/sub/f", c.snapJob, 2, "");
        EXPECT_FALSE(At(m_vol + "/d1").exists);
    }
    nuvsuite::ClearFaults();
    // m.rfind(prefix, 0) is 0 only when a mount point starts with the state directory, so this
    // checks that no failed case left a mount there.
    for (auto const& m : snaptest::MountPoints()) EXPECT_NE(0u, m.rfind(m_env->state() + "/", 0)) << m;
}

}  // namespace
