// Writing a state file whole, and the file operations' fault points.
#include "nuvdbsnap/platform/base/files.h"
#include "nuvdbsnap/platform/base/jzfile.h"
#include "nuvdbsnap/platform/suite/suite.h"
#include "support/files.h"
#include "support/suite_root.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

// Fixture whose Dir is the test's base folder. Names lists that folder in readdir order and skips
// every name that starts with a dot.
class StateFileTest : public nuvtest::SuiteTest {
protected:
    std::string Dir() { return m_root.base(); }
    static std::string Read(std::string const& path) { return nuvtest::ReadFile(path); }
    std::vector<std::string> Names() {
        std::vector<std::string> names;
        if (DIR* d = opendir(Dir().c_str())) {
            while (dirent* e = readdir(d))
                if (e->d_name[0] != '.') names.push_back(e->d_name);
            closedir(d);
        }
        return names;
    }
};

TEST_F(StateFileTest, WriteWholeReplacesTheContentWithTheGivenMode) {
    std::string const path = Dir() + "/state";
    // Under umask 077 a mode like 0644 would shrink to 0600 if the umask applied. The exact-mode
    // check proves WriteWhole sets the requested mode itself.
    mode_t old = umask(077);
    // The three contents are text, an empty string and 100000 bytes. Each one must replace the
    // whole earlier content.
    for (auto const& c : {std::make_pair(std::string("first"), 0644), std::make_pair(std::string(), 0600),
                          std::make_pair(std::string(100000, 'x'), 0640)}) {
        ASSERT_FALSE(FXFile::WriteWhole(path, c.first, c.second).IsError());
        EXPECT_EQ(c.first, Read(path));
        struct stat st {};
        ASSERT_EQ(0, stat(path.c_str(), &st));
        EXPECT_EQ(static_cast<mode_t>(c.second), st.st_mode & 0777);
    }
    umask(old);
    // Only "state" remains, so no visible temporary file is left behind.
    EXPECT_EQ(std::vector<std::string>{"state"}, Names());
    // A path whose parent folder does not exist is an error, and so is an empty path.
    EXPECT_TRUE(FXFile::WriteWhole(Dir() + "/missing/state", "x", 0644).IsError());
    EXPECT_TRUE(FXFile::WriteWhole("", "x", 0644).IsError());
}

// A write made to fail by name through the fault table: the old content stays
// and no temporary file is left, whichever step fails.
TEST_F(StateFileTest, AFaultedStepLeavesTheOldContentAndNoTemporaryFile) {
    std::string const path = Dir() + "/state";
    ASSERT_FALSE(FXFile::WriteWhole(path, "old", 0644).IsError());
    // For each step, one single-use ENOSPC fault is tied to this path. The error must carry that
    // errno and the text "volume full". The old content and the folder listing must stay
    // unchanged.
    for (char const* call : {"open", "write", "fsync", "close", "rename"}) {
        SCOPED_TRACE(call);
        nuvsuite::AddFault("file", call, ENOSPC, "volume full", 1, path);
        CFzError e = FXFile::WriteWhole(path, "new", 0644);
        ASSERT_TRUE(e.IsError());
        EXPECT_TRUE(FXErrorUtil::IsErrNo(e, ENOSPC)) << e.AsString();
        EXPECT_NE(std::string::npos, e.AsString().find("volume full")) << e.AsString();
        EXPECT_EQ("old", Read(path));
        EXPECT_EQ(std::vector<std::string>{"state"}, Names());
    }
    // A fault for another path leaves this one alone; the used-up faults are gone.
    nuvsuite::AddFault("file", "write", EIO, "elsewhere", -1, Dir() + "/other");
    ASSERT_FALSE(FXFile::WriteWhole(path, "new", 0644).IsError());
    EXPECT_EQ("new", Read(path));
}

// A staged file is invisible at its path until Commit; one not committed is
// removed, whether discarded or dropped.
TEST_F(StateFileTest, StagedFileAppearsOnlyOnCommit) {
    std::string const path = Dir() + "/staged";
    {
        FXStagedFile staged;
        ASSERT_FALSE(staged.Write(path, "first", 0600).IsError());
        EXPECT_FALSE(FXFile::DoesFileExist(path));
        EXPECT_EQ("first", Read(staged.TemporaryPath()));
    }
    EXPECT_EQ(std::vector<std::string>{}, Names());
    FXStagedFile staged;
    ASSERT_FALSE(staged.Write(path, "second", 0600).IsError());
    // Discard removes the staged file. After that, Commit has nothing to rename and fails, until a
    // new Write stages "third".
    staged.Discard();
    EXPECT_EQ(std::vector<std::string>{}, Names());
    EXPECT_TRUE(staged.Commit().IsError());  // nothing staged
    ASSERT_FALSE(staged.Write(path, "third", 0600).IsError());
    ASSERT_FALSE(staged.Commit().IsError());
    EXPECT_EQ("third", Read(path));
    EXPECT_EQ(std::vector<std::string>{"staged"}, Names());
}

TEST_F(StateFileTest, PlainFileOperationsObeyTheFileFaults) {
    std::string const path = Dir() + "/plain";
    // The mkdir fault on Dir() + "/made" fires once. The recursive Create fails with EACCES, and
    // the second call succeeds because the fault is used up.
    nuvsuite::AddFault("file", "mkdir", EACCES, "", 1, Dir() + "/made");
    EXPECT_TRUE(FXErrorUtil::IsErrNo(CFzDirectory::Create(Dir() + "/made/deeper", true), EACCES));
    EXPECT_FALSE(CFzDirectory::Create(Dir() + "/made/deeper", true).IsError());

    nuvsuite::AddFault("file", "open", 0, "", 1, path);  // code 0: EIO
    CFzFile file;
    CFzError e = file.Open(path, O_WRONLY | O_CREAT, 0644);
    EXPECT_TRUE(FXErrorUtil::IsErrNo(e, EIO)) << e.AsString();
    EXPECT_FALSE(file.IsOpen());
    ASSERT_FALSE(file.Open(path, O_WRONLY | O_CREAT, 0644).IsError());
    nuvsuite::AddFault("file", "write", EFBIG, "too big", 1, path);
    // The preset 7 shows the failed write sets written to 0. The retry then succeeds because the
    // fault fired only once.
    uint32_t written = 7;
    EXPECT_TRUE(FXErrorUtil::IsErrNo(file.Write("abc", 3, &written), EFBIG));
    EXPECT_EQ(0u, written);
    EXPECT_FALSE(file.Write("abc", 3, &written).IsError());
    EXPECT_FALSE(file.Close().IsError());
    EXPECT_EQ("abc", Read(path));

    // A lock file's creating open passes the same seam: nothing is made.
    std::string const lockPath = Dir() + "/work.lck";
    // The lock file's creating open fails with ENOSPC, returns -1 and reports the errno through
    // getLastError. lstat confirms no file was made. The second open succeeds once the fault is
    // spent.
    nuvsuite::AddFault("file", "open", ENOSPC, "", 1, lockPath);
    JzFile lockFile;
    EXPECT_EQ(-1, lockFile.open(lockPath.c_str(), sfOpenReadWriteCreate, 0600, 0));
    EXPECT_EQ(ENOSPC, lockFile.getLastError());
    struct stat st {};
    EXPECT_NE(0, ::lstat(lockPath.c_str(), &st));
    EXPECT_EQ(0, lockFile.open(lockPath.c_str(), sfOpenReadWriteCreate, 0600, 0));
}

// The cheap check sees a fault declared by another process, and its removal.
TEST_F(StateFileTest, FaultsDeclaredElsewhereAreSeen) {
    // Faults are seen across processes. A child adds one and the parent sees it, but only for
    // "file". A second child clears all faults, and the parent sees none.
    EXPECT_FALSE(nuvsuite::FaultsMayFire("file"));
    int pid = nuvtest::StartChild([] {
        nuvsuite::AddFault("file", "write", EIO, "from a child", -1);
        return 0;
    });
    ASSERT_EQ(0, nuvtest::WaitChild(pid));
    EXPECT_TRUE(nuvsuite::FaultsMayFire("file"));
    EXPECT_FALSE(nuvsuite::FaultsMayFire("other"));
    pid = nuvtest::StartChild([] {
        nuvsuite::ClearFaults();
        return 0;
    });
    ASSERT_EQ(0, nuvtest::WaitChild(pid));
    EXPECT_FALSE(nuvsuite::FaultsMayFire("file"));
}


// The base home filled from a package's base-home folder: links to the real
// files (through the folder's own links), replacing what was there.
class BaseHomeFillTest : public StateFileTest {
protected:
    // The package holds a regular Helper and a libPlugin.so link that points into elsewhere. The
    // base home starts with a regular "stale" Helper that the fill must replace.
    void SetUp() override {
        StateFileTest::SetUp();
        m_package = Dir() + "/package";
        m_elsewhere = Dir() + "/elsewhere";
        m_home = nuvsuite::StatePath("basehome");
        ASSERT_FALSE(CFzDirectory::Create(m_package, true).IsError());
        ASSERT_FALSE(CFzDirectory::Create(m_elsewhere, true).IsError());
        ASSERT_FALSE(FXFile::WriteWhole(m_package + "/Helper", "helper", 0755).IsError());
        ASSERT_FALSE(FXFile::WriteWhole(m_elsewhere + "/libPlugin.so", "plugin", 0644).IsError());
        ASSERT_EQ(0, symlink((m_elsewhere + "/libPlugin.so").c_str(), (m_package + "/libPlugin.so").c_str()));
        ASSERT_FALSE(FXFile::WriteWhole(m_home + "/Helper", "stale", 0755).IsError());
    }
    std::string LinkOf(std::string const& name) {
        char target[4096];
        // readlink adds no NUL, so the string is built from the returned length. Any failure, such
        // as the entry not being a link, yields "(not a link)".
        ssize_t n = readlink((m_home + "/" + name).c_str(), target, sizeof target - 1);
        return n < 0 ? std::string("(not a link)") : std::string(target, static_cast<size_t>(n));
    }
    std::vector<std::string> HomeNames() {
        std::vector<std::string> names;
        if (DIR* d = opendir(m_home.c_str())) {
            while (dirent* e = readdir(d))
                if (std::string(e->d_name) != "." && std::string(e->d_name) != "..") names.push_back(e->d_name);
            closedir(d);
        }
        std::sort(names.begin(), names.end());
        return names;
    }
    std::string m_package, m_elsewhere, m_home;
};

TEST_F(BaseHomeFillTest, LinksEveryEntryToItsRealFileReplacingWhatWasThere) {
    // Helper links to the package file itself. libPlugin.so links to the target of the package's
    // own link. A second round must give the same links and list the same names.
    for (int round = 0; round < 2; ++round) {  // a second fill changes nothing
        std::vector<std::string> linked;
        CFzError e = FillBaseHome(m_package, &linked);
        ASSERT_FALSE(e.IsError()) << e.AsString();
        std::sort(linked.begin(), linked.end());
        EXPECT_EQ((std::vector<std::string>{"Helper", "libPlugin.so"}), linked);
        EXPECT_EQ(m_package + "/Helper", LinkOf("Helper"));
        EXPECT_EQ(m_elsewhere + "/libPlugin.so", LinkOf("libPlugin.so"));
        EXPECT_EQ("helper", Read(m_home + "/Helper"));
        EXPECT_EQ((std::vector<std::string>{"Helper", "libPlugin.so"}), HomeNames());
    }
}

TEST_F(BaseHomeFillTest, AFailedLinkLeavesTheOldEntryAndNoTemporaryLink) {
    for (char const* call : {"symlink", "rename"}) {
        SCOPED_TRACE(call);
        // A symlink or rename fault on home/Helper must leave the stale regular file in place. No
        // leftover name containing ".link." may remain.
        nuvsuite::AddFault("file", call, EACCES, "home locked", 1, m_home + "/Helper");
        CFzError e = FillBaseHome(m_package, nullptr);
        ASSERT_TRUE(e.IsError());
        EXPECT_TRUE(FXErrorUtil::IsErrNo(e, EACCES)) << e.AsString();
        EXPECT_NE(std::string::npos, e.AsString().find("home locked")) << e.AsString();
        EXPECT_EQ("stale", Read(m_home + "/Helper"));
        EXPECT_EQ("(not a link)", LinkOf("Helper"));
        for (auto const& name : HomeNames()) EXPECT_EQ(std::string::npos, name.find(".link.")) << name;
    }
    // A missing package folder, or one whose link leads nowhere, is an error.
    EXPECT_TRUE(FillBaseHome(Dir() + "/no-package", nullptr).IsError());
    // A package entry whose link target does not exist makes the fill fail.
    ASSERT_EQ(0, symlink((m_elsewhere + "/gone.so").c_str(), (m_package + "/libGone.so").c_str()));
    EXPECT_TRUE(FillBaseHome(m_package, nullptr).IsError());
}

}  // namespace
