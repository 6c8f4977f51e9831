// The directory-tree listing, the mount-point list of a job and the database
// snapshot utility's numbered mount points.
#include "tests/dbsnap/driver_fixture.h"

#include "nuvdbsnap/platform/appmgr/application.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <set>

#include <dirent.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

using namespace nuvdbsnaptest;

namespace {

class ListingTest : public nuvtest::SuiteTest {
protected:
    void SetUp() override {
        m_tree = MakeDir(m_root.base() + "/tree");
        MakeDir(m_tree + "/sub");
        MakeDir(m_tree + "/sub/deeper");
        MakeDir(m_tree + "/empty");
        WriteFile(m_tree + "/sub/deeper/f.dat", "x");
        MakeDir(m_tree + "/linked");
        WriteFile(m_tree + "/linked/inside", "y");
        ASSERT_EQ(0, symlink((m_tree + "/linked").c_str(), (m_tree + "/sub/link").c_str()));
    }
    std::string m_tree;
};

// The listing's order within one directory is the directory's: compare as sets
// of paths, and check that each directory comes before its content.
void ExpectPreOrder(std::list<std::string> const& listed) {
    std::vector<std::string> seen;
    for (auto const& path : listed) {
        std::string const parent = path.substr(0, path.rfind('/'));
        if (!seen.empty()) {
            EXPECT_NE(seen.end(), std::find(seen.begin(), seen.end(), parent)) << path << " before its directory";
        }
        seen.push_back(path);
    }
}

TEST_F(ListingTest, ListsTheTreeInPreOrderWithoutEnteringLinks) {
    std::list<std::string> out;
    ASSERT_EQ(0, DBSnapBackup::ReadFilesFromDir(m_tree + "/", out, ""));
    std::set<std::string> const got(out.begin(), out.end());
    std::set<std::string> const want{m_tree, m_tree + "/sub", m_tree + "/sub/deeper", m_tree + "/sub/deeper/f.dat",
                                     m_tree + "/sub/link", m_tree + "/empty", m_tree + "/linked",
                                     m_tree + "/linked/inside"};
    EXPECT_EQ(want, got);
    EXPECT_EQ(want.size(), out.size());
    EXPECT_EQ(m_tree, out.front());
    ExpectPreOrder(out);
}

// Directories larger than one read of their entries, at several depths, each
// with directories of its own after many files: every entry is listed once.
TEST_F(ListingTest, ListsLargeDirectoriesAtEveryDepth) {
    std::string const big = MakeDir(m_root.base() + "/big");
    std::set<std::string> want{big};
    std::string dir = big;
    for (int depth = 0; depth < 3; ++depth) {
        for (int i = 0; i < 1500; ++i) {
            std::string const file = dir + "/a-file-with-a-long-name-" + std::to_string(i);
            WriteFile(file, "");
            want.insert(file);
        }
        for (char const* sub : {"one", "two"}) {
            want.insert(MakeDir(dir + "/" + sub));
            WriteFile(dir + "/" + sub + "/f", "");
            want.insert(dir + "/" + sub + "/f");
        }
        dir += "/two";
    }
    std::list<std::string> out;
    ASSERT_EQ(0, DBSnapBackup::ReadFilesFromDir(big, out, ""));
    EXPECT_EQ(want.size(), out.size()) << "each entry once";
    EXPECT_EQ(want, std::set<std::string>(out.begin(), out.end()));
    ExpectPreOrder(out);
}

TEST_F(ListingTest, APrefixReplacesTheDirectoryPart) {
    std::list<std::string> out;
    ASSERT_EQ(0, DBSnapBackup::ReadFilesFromDir(m_tree + "/sub", out, "/src/"));
    std::set<std::string> const got(out.begin(), out.end());
    EXPECT_EQ((std::set<std::string>{"/src", "/src/deeper", "/src/deeper/f.dat", "/src/link"}), got);
    EXPECT_EQ("/src", out.front());
}

TEST_F(ListingTest, EdgesOfTheListing) {
    std::list<std::string> out{"kept"};
    EXPECT_EQ(0, DBSnapBackup::ReadFilesFromDir("", out, ""));
    EXPECT_EQ(-1, DBSnapBackup::ReadFilesFromDir("/", out, ""));
    EXPECT_EQ(std::list<std::string>{"kept"}, out);
    out.clear();
    EXPECT_EQ(0, DBSnapBackup::ReadFilesFromDir(m_tree + "/empty/", out, ""));
    EXPECT_EQ(std::list<std::string>{m_tree + "/empty"}, out);
    out.clear();
    // A directory that cannot be opened: its own entry stays.
    EXPECT_EQ(-1, DBSnapBackup::ReadFilesFromDir(m_tree + "/absent", out, ""));
    EXPECT_EQ(std::list<std::string>{m_tree + "/absent"}, out);
}

// The listing's directory opens and entry examinations go through the base
// library's path wrappers: a "file" fault on either fails the listing (it was
// listed whole, as if nothing failed, while the fault table did not reach it).
// f.dat is the only entry of its directory: the listing examines it.
TEST_F(ListingTest, AFileFaultFailsTheListing) {
    struct Case {
        char const* call;
        std::string path;
        int result;
    } const cases[] = {
        {"lstat", m_tree + "/sub/deeper/f.dat", -1},
        {"opendir", m_tree + "/sub/deeper", -1},
        {"opendir", m_tree, -1},
        {"lstat", m_tree + "/elsewhere", 0},  // a fault for another path changes nothing
    };
    for (Case const& c : cases) {
        nuvsuite::ClearFaults();
        nuvsuite::AddFault("file", c.call, EIO, "disk gone", -1, c.path);
        std::list<std::string> out;
        EXPECT_EQ(c.result, DBSnapBackup::ReadFilesFromDir(m_tree, out, "")) << c.call << " " << c.path;
        if (c.result == 0) {
            EXPECT_EQ(8u, out.size());
        }
    }
    nuvsuite::ClearFaults();
}

// The listing's rules as plainly as they read: every entry examined with
// lstat of its full path, or by its name in its directory when the full path
// is too long for a path call (a directory opened the same way), a directory
// listed and entered, anything else listed; an entry that vanished is left
// out; a failed examination or directory fails the listing where it happens.
int PlainListingIn(DIR* dir, std::string const& directory, std::list<std::string>& out, std::string const& prefix);

int PlainListing(std::string const& directory, std::list<std::string>& out, std::string const& prefix,
                 DIR* parent = nullptr, std::string const& name = "") {
    if (directory.empty()) return 0;
    if (directory == "/") return -1;
    std::string self = prefix.empty() ? directory : prefix;
    if (!self.empty() && self.back() == '/') self.pop_back();
    out.push_back(self);
    DIR* dir = nullptr;
    if (directory.size() < PATH_MAX) {
        dir = opendir(directory.c_str());
    } else {
        int const fd = openat(dirfd(parent), name.c_str(), O_RDONLY | O_DIRECTORY);
        dir = fd < 0 ? nullptr : fdopendir(fd);
    }
    if (dir == nullptr) return -1;
    int const rc = PlainListingIn(dir, directory, out, prefix);
    closedir(dir);
    return rc;
}

int PlainListingIn(DIR* dir, std::string const& directory, std::list<std::string>& out, std::string const& prefix) {
    auto under = [](std::string const& base, std::string const& name) {
        return !base.empty() && base.back() == '/' ? base + name : base + "/" + name;
    };
    while (struct dirent* entry = readdir(dir)) {
        std::string const name = entry->d_name;
        if (name == "." || name == "..") continue;
        std::string const full = under(directory, name);
        struct stat st;
        int const examined = full.size() < PATH_MAX ? lstat(full.c_str(), &st)
                                                    : fstatat(dirfd(dir), name.c_str(), &st, AT_SYMLINK_NOFOLLOW);
        if (examined != 0) {
            if (errno == ENOENT) continue;
            return -1;
        }
        std::string const listed = prefix.empty() ? full : under(prefix, name);
        if (!S_ISDIR(st.st_mode)) {
            out.push_back(listed);
        } else if (PlainListing(full, out, prefix.empty() ? "" : listed, dir, name) != 0) {
            return -1;
        }
    }
    return 0;
}

// A data directory as a database lays it out: 0700 directories, a WAL
// directory and a tablespace behind links, a FIFO, a socket, hard links, a
// dangling link, an empty directory and a wide one.
void MakeDatabaseTree(std::string const& top) {
    std::string const data = MakeDir(top + "/data");
    std::string const wal = MakeDir(top + "/wal");
    std::string const space = MakeDir(top + "/space");
    WriteFile(wal + "/000000010000000000000001", "wal");
    WriteFile(space + "/PG_15/16384/16390", "table in a tablespace");
    for (char const* dir : {"base", "base/1", "base/16384", "global", "pg_tblspc", "pg_stat", "empty"})
        ASSERT_EQ(0, mkdir((data + "/" + dir).c_str(), 0700)) << dir;
    for (int i = 0; i < 300; ++i) WriteFile(data + "/base/16384/" + std::to_string(16400 + i), "rows");
    WriteFile(data + "/base/1/1259", "catalog");
    WriteFile(data + "/global/pg_control", "control");
    WriteFile(data + "/PG_VERSION", "15");
    ASSERT_EQ(0, link((data + "/global/pg_control").c_str(), (data + "/pg_control.hardlink").c_str()));
    ASSERT_EQ(0, symlink(wal.c_str(), (data + "/pg_wal").c_str()));
    ASSERT_EQ(0, symlink(space.c_str(), (data + "/pg_tblspc/16385").c_str()));
    ASSERT_EQ(0, symlink("/nonexistent/target", (data + "/dangling").c_str()));
    ASSERT_EQ(0, mkfifo((data + "/pg_stat/pipe").c_str(), 0600));
    int const sock = socket(AF_UNIX, SOCK_STREAM, 0);
    ASSERT_LE(0, sock);
    struct sockaddr_un address {};
    address.sun_family = AF_UNIX;
    std::string const socketPath = data + "/.s.PGSQL.5432";
    ASSERT_LT(socketPath.size(), sizeof address.sun_path);
    std::strcpy(address.sun_path, socketPath.c_str());
    ASSERT_EQ(0, bind(sock, reinterpret_cast<sockaddr*>(&address), sizeof address));
    close(sock);
}

// A temporary directory every user may enter, removed with everything in it
// (names deeper than a path can name included).
class OpenTemporaryDir {
public:
    OpenTemporaryDir() {
        char pattern[] = "/tmp/nuv-listing-XXXXXX";
        if (mkdtemp(pattern) != nullptr) m_path = pattern;
        if (!m_path.empty()) chmod(m_path.c_str(), 0755);
    }
    ~OpenTemporaryDir() {
        if (!m_path.empty()) (void)std::system(("chmod -R u+rwx '" + m_path + "' 2>/dev/null; rm -rf '" + m_path + "'").c_str());
    }
    std::string const& path() const { return m_path; }

private:
    std::string m_path;
};

// The listing against its plain rules, on every kind of entry a data
// directory holds and on the two ways an examination fails inside a directory
// that was read (a directory that can be read but not searched), and on
// entries whose full path is longer than a path may be, a directory among
// them. Same result, same list, in the same order, whatever entries the
// listing does or does not examine itself.
TEST_F(ListingTest, ListsAsThePlainRulesDo) {
    OpenTemporaryDir top;
    ASSERT_FALSE(top.path().empty());
    MakeDatabaseTree(top.path());
    // The database's user owns its files (links included).
    if (geteuid() == 0) {
        ASSERT_EQ(0, std::system(("chown -hR 65534:65534 '" + top.path() + "/data' '" + top.path() + "/wal' '" +
                                  top.path() + "/space'").c_str()));
    }
    // Read but not searched: any examination of its entries is refused.
    std::string const unsearchable = MakeDir(top.path() + "/unsearchable");
    for (int i = 0; i < 5; ++i) WriteFile(unsearchable + "/file" + std::to_string(i), "x");
    ASSERT_EQ(0, chmod(unsearchable.c_str(), 0644));
    // A chain of directories whose last one is just short of a path's limit,
    // holding short names (fine) and a long one (too long a path).
    std::string const deep = MakeDir(top.path() + "/deep");
    std::string chain = deep;
    {
        int fd = open(deep.c_str(), O_DIRECTORY | O_RDONLY);
        ASSERT_LE(0, fd);
        std::string const part(200, 'd');
        while (chain.size() + 1 + part.size() < PATH_MAX - 20) {
            ASSERT_EQ(0, mkdirat(fd, part.c_str(), 0755));
            int const next = openat(fd, part.c_str(), O_DIRECTORY | O_RDONLY);
            close(fd);
            ASSERT_LE(0, fd = next);
            chain += "/" + part;
        }
        std::vector<std::string> names{std::string(PATH_MAX - chain.size() + 5, 'f')};
        for (int i = 0; i < 10; ++i) names.push_back("short" + std::to_string(i));
        for (std::string const& name : names) {
            int const file = openat(fd, name.c_str(), O_CREAT | O_WRONLY, 0644);
            ASSERT_LE(0, file) << name.size();
            close(file);
        }
        // A directory whose path passes the limit, with entries of its own.
        std::string const over(PATH_MAX - chain.size() + 5, 'o');
        ASSERT_EQ(0, mkdirat(fd, over.c_str(), 0755));
        int const below = openat(fd, over.c_str(), O_DIRECTORY | O_RDONLY);
        ASSERT_LE(0, below);
        for (char const* name : {"a", "b", "c"}) {
            int const file = openat(below, name, O_CREAT | O_WRONLY, 0644);
            ASSERT_LE(0, file);
            close(file);
        }
        ASSERT_EQ(0, mkdirat(below, "sub", 0755));
        close(below);
        close(fd);
    }

    struct Case {
        char const* what;
        std::string directory, prefix;
        int result;
        bool unprivileged;   // run as a user the permission bits hold back
    } const cases[] = {
        {"data directory", top.path() + "/data", "", 0, false},
        {"data directory with a prefix", top.path() + "/data/", "/restore/to/", 0, false},
        {"data directory as a user", top.path() + "/data", "", 0, true},
        {"a directory read but not searched", unsearchable, "", -1, true},
        {"its parent", top.path(), "/p", -1, true},
        {"paths too long", chain, "", 0, false},
        {"paths too long, below", deep, "", 0, false},
    };
    for (Case const& c : cases) {
        int const child = nuvtest::StartChild([&]() -> int {
            if (c.unprivileged && geteuid() == 0) {
                setenv("JZ_LOG_FILE", "/dev/null", 1);   // the state root's log is not the user's to write
                if (setgid(65534) != 0 || setuid(65534) != 0) return 90;
            }
            std::list<std::string> listed, plain;
            int const got = DBSnapBackup::ReadFilesFromDir(c.directory, listed, c.prefix);
            int const want = PlainListing(c.directory, plain, c.prefix);
            if (want != c.result) return 91;   // the tree is not what the case needs
            if (got != want) return 92;
            if (listed != plain) return 93;
            return plain.size() > 1 || c.result != 0 ? 0 : 94;
        });
        EXPECT_EQ(0, nuvtest::WaitChild(child)) << c.what << " (92: other result, 93: other list)";
    }
}

// At the level users run every directory the listing enters has its line,
// the subdirectories' as the top one's.
TEST_F(ListingTest, EachDirectoryHasItsLineAtTheDefaultLevel) {
    std::string const log = m_root.path() + "/logs/nuvdbsnap.log";
    struct Case {
        std::string directory, prefix;
        std::vector<std::string> lines;   // after "[DBSnapBackup::ReadFilesFromDir] "
    } const cases[] = {
        {m_tree + "/sub", "",
         {"dirname = [" + m_tree + "/sub], srcPath = []", "dirname = [" + m_tree + "/sub/deeper], srcPath = []"}},
        {m_tree + "/sub/", "/src",
         {"dirname = [" + m_tree + "/sub/], srcPath = [/src]",
          "dirname = [" + m_tree + "/sub/deeper], srcPath = [/src/deeper]"}},
    };
    g_ptrLogWriter->setLevel(1);
    for (Case const& c : cases) {
        size_t const before = ReadFile(log).size();
        std::list<std::string> out;
        ASSERT_EQ(0, DBSnapBackup::ReadFilesFromDir(c.directory, out, c.prefix));
        std::string const text = ReadFile(log).substr(before);
        for (std::string const& line : c.lines)
            EXPECT_NE(std::string::npos, text.find(" 0 [DBSnapBackup::ReadFilesFromDir] " + line + "\n"))
                << line << "\n" << text;
        EXPECT_EQ(std::string::npos, text.find("/sub/link],")) << "a link is not entered\n" << text;
    }
}

// The lines of a tree of many directories are in the log when the listing
// returns, written together: not a write(2) per directory.
TEST_F(ListingTest, ManyDirectoriesLogTheirLinesInAFewWrites) {
    std::string const log = m_root.path() + "/logs/nuvdbsnap.log";
    std::string const wide = MakeDir(m_root.base() + "/wide");
    constexpr int kDirectories = 400;
    for (int i = 0; i < kDirectories; ++i) WriteFile(MakeDir(wide + "/d" + std::to_string(i)) + "/f", "");
    g_ptrLogWriter->setLevel(1);
    size_t const before = ReadFile(log).size();
    long long const writesBefore = nuvtest::WriteCalls();
    std::list<std::string> out;
    ASSERT_EQ(0, DBSnapBackup::ReadFilesFromDir(wide, out, ""));
    long long const writes = nuvtest::WriteCalls() - writesBefore;
    std::string const text = ReadFile(log).substr(before);
    for (int i = 0; i < kDirectories; ++i) {
        std::string const line = "dirname = [" + wide + "/d" + std::to_string(i) + "], srcPath = []\n";
        ASSERT_NE(std::string::npos, text.find(line)) << line;
    }
    EXPECT_EQ(size_t(2 * kDirectories + 1), out.size());
    EXPECT_LE(writes, 10) << kDirectories << " directories' lines";
}

TEST_F(DriverTest, MountPointListHoldsEachVolumeOnceAndBecomesTheContent) {
    DeclarePostgres();
    MakeDir(m_data + "/base");
    TestDriver driver;
    driver.dataPaths = {m_data + "/base", m_data};  // two paths on one volume
    ASSERT_EQ(0, driver.Init(CommandLine()));
    ASSERT_EQ(0, driver.FindDataPaths());
    ASSERT_EQ(0, driver.PrepareSnap());
    EXPECT_EQ(0, driver.WriteMountPoints());
    std::string const file = JobResultsDir() + "//DBSNAPCONTENT_" + std::to_string(m_jobId);
    EXPECT_EQ(m_data + "\n", ReadFile(file));
    ApplicationId app(2, m_appId);
    BackupContent content;
    ASSERT_EQ(0, app.getSubclient(nullptr)->getFiles(content, nullptr, false));
    EXPECT_EQ(std::vector<std::string>{m_data}, content.paths());
}

TEST_F(DriverTest, NumberedMountPointsKeepTheLastNumberEvenWhenRefused) {
    DeclarePostgres();
    NuvSnapUtilDb util(2, JZBkpLevel(1), nullptr, 1, false, nullptr, nullptr, SPAWN_IN_PROCESS);
    EXPECT_TRUE(util.addMountPoint(m_data.c_str(), nullptr, 3));
    EXPECT_TRUE(util.addMountPoint(m_data.c_str(), nullptr, 5));
    EXPECT_FALSE(util.addMountPoint("relative/path", nullptr, 9));
    EXPECT_EQ(5, util.getPathToVolumeId().at(m_data));
    EXPECT_EQ(9, util.getPathToVolumeId().at("relative/path"));
    std::vector<std::string> optional{"a"};
    {
        NuvSnapUtilDb borrowed(2, JZBkpLevel(1), nullptr, 1, false, nullptr, nullptr, SPAWN_IN_PROCESS);
        borrowed.setIndexOptionalFileList(&optional);
    }
    EXPECT_EQ(std::vector<std::string>{"a"}, optional);
    EXPECT_FALSE(util.getCustomizedIndexMap());
    util.allocateCustomizedIndexMap();
    EXPECT_TRUE(util.getCustomizedIndexMap() && util.getCustomizedIndexMap()->empty());
}

}  // namespace
