// Files, directory walks and the path wrappers.
#include "nuvdbsnap/platform/base/files.h"
#include "nuvdbsnap/platform/base/paths.h"
#include "nuvdbsnap/platform/suite/suite.h"
#include "support/files.h"
#include "support/suite_root.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <functional>
#include <set>
#include <unistd.h>

namespace {

// Fixture on the suite's test base: m_root is inherited from nuvtest::SuiteTest, and Dir() gives
// its base folder, under which these tests build their paths.
class FilesTest : public nuvtest::SuiteTest {
protected:
    std::string Dir() { return m_root.base(); }
    // Writes content to path through nuvtest::WriteFile. The content defaults to empty, and the
    // tests use it to plant plain files.
    void Touch(std::string const& path, std::string const& content = "") { nuvtest::WriteFile(path, content); }
};

// The three contents are empty, ones holding NUL and newline bytes, and 200000 bytes. Each one is
// written through CFzFile and then read back whole.
TEST_F(FilesTest, WrittenContentReadsBackWhole) {
    // The explicit length 5 keeps the embedded NUL. Built from the literal alone, the string would
    // stop after 'a'.
    std::string binary("a\0b\nc", 5);
    std::string big(200000, 'z');
    for (std::string const& content : {std::string(), binary, big}) {
        std::string path = Dir() + "/info";
        CFzFile file;
        ASSERT_FALSE(file.Open(path, 0x241, 0777).IsError());  // write only, create, truncate
        uint32_t written = 0;
        ASSERT_FALSE(file.Write(content.data(), static_cast<uint32_t>(content.size()), &written).IsError());
        EXPECT_EQ(written, content.size());
        ASSERT_FALSE(file.Close().IsError());

        char* buffer = nullptr;
        // size starts at 99 so the check below shows that ReadWholeFile overwrote it, including
        // for the empty file, where it must become 0.
        unsigned long size = 99;
        ASSERT_FALSE(CFzFile::ReadWholeFile(path, &buffer, size).IsError());
        ASSERT_NE(buffer, nullptr);
        EXPECT_EQ(size, content.size());
        EXPECT_EQ(std::string(buffer, size), content);
        // ReadWholeFile puts a terminator one byte past size, so the buffer also works as a C
        // string. The caller frees it with delete[].
        EXPECT_EQ(buffer[size], '\0');
        delete[] buffer;
    }
}

TEST_F(FilesTest, FailuresCarryErrnoAndPath) {
    std::string missing = Dir() + "/no/such/file";
    CFzFile file;
    CFzError e = file.Open(missing, O_RDONLY);
    ASSERT_TRUE(e.IsError());
    EXPECT_TRUE(FXErrorUtil::IsErrNo(e, ENOENT));
    EXPECT_NE(e.AsString().find(missing), std::string::npos);

    // buffer and size start non-null and nonzero, so the checks show that a failed read resets
    // both.
    char* buffer = reinterpret_cast<char*>(1);
    unsigned long size = 5;
    e = CFzFile::ReadWholeFile(missing, &buffer, size);
    EXPECT_TRUE(FXErrorUtil::IsErrNo(e, ENOENT));
    EXPECT_EQ(buffer, nullptr);
    EXPECT_EQ(size, 0u);

    CFzDirectory dir;
    e = dir.Open(missing, "*", true);
    EXPECT_TRUE(FXErrorUtil::IsErrNo(e, ENOENT));
    EXPECT_NE(e.AsString().find(missing), std::string::npos);

    Touch(Dir() + "/plain");
    // A recursive Create over a path that names a plain file reports ENOTDIR rather than
    // succeeding.
    e = CFzDirectory::Create(Dir() + "/plain", true);
    EXPECT_TRUE(FXErrorUtil::IsErrNo(e, ENOTDIR));
}

TEST_F(FilesTest, DirectoryWalkMatchesThePattern) {
    std::string walk = Dir() + "/walk";
    ASSERT_FALSE(CFzDirectory::Create(walk, false).IsError());
    Touch(walk + "/sda.bmp");
    Touch(walk + "/sdb.bmp");
    Touch(walk + "/notes.txt");
    Touch(walk + "/.hidden.bmp");
    ASSERT_FALSE(CFzDirectory::Create(walk + "/sub", false).IsError());
    struct Case {
        char const* pattern;
        std::set<std::string> names;
    } const cases[] = {{"*.bmp", {"sda.bmp", "sdb.bmp"}},
                       {"", {"sda.bmp", "sdb.bmp", "notes.txt", ".hidden.bmp", "sub"}},
                       {"*.none", {}}};
    for (auto const& c : cases) {
        CFzDirectory dir;
        ASSERT_FALSE(dir.Open(walk, c.pattern, true).IsError());
        std::set<std::string> names;
        bool done = false;
        // GetEntry reports the end through done, not through an error, so the loop stops on the
        // first call that sets it.
        while (true) {
            SFzDirEntry entry;
            ASSERT_FALSE(dir.GetEntry(&entry, done).IsError());
            if (done) break;
            names.insert(entry.name.str());
        }
        EXPECT_EQ(names, c.names) << c.pattern;
        EXPECT_FALSE(dir.Close().IsError());
    }
}

TEST_F(FilesTest, CreateMakesMissingParentsAndAcceptsAnExistingDirectory) {
    // The trailing slash checks that Create accepts one. The second Create below shows that an
    // existing folder is no error.
    std::string deep = Dir() + "/a/b/c/";
    ASSERT_FALSE(CFzDirectory::Create(deep, true).IsError());
    bool isDir = false;
    ASSERT_FALSE(CFzPath::IsDirectory(deep.c_str(), isDir).IsError());
    EXPECT_TRUE(isDir);
    EXPECT_FALSE(CFzDirectory::Create(deep, true).IsError());
    EXPECT_TRUE(CFzDirectory::Create(Dir() + "/x/y", false).IsError());  // parent missing, not recursive
}

TEST_F(FilesTest, ExistenceAndThePathWrappers) {
    std::string file = Dir() + "/f";
    Touch(file);
    EXPECT_TRUE(FXFile::DoesFileExist(file));
    // DoesFileExist is false for a folder, not only for a missing name.
    EXPECT_FALSE(FXFile::DoesFileExist(Dir()));
    EXPECT_FALSE(FXFile::DoesFileExist(Dir() + "/missing"));

    DIR* d = opendir_utf(Dir().c_str());
    ASSERT_NE(d, nullptr);
    std::set<std::string> names;
    struct dirent entry;
    struct dirent* result = nullptr;
    while (readdir_r_utf(d, &entry, &result) == 0 && result != nullptr) names.insert(result->d_name);
    EXPECT_EQ(closedir_utf(d), 0);
    EXPECT_TRUE(names.count("f"));
    struct stat st;
    EXPECT_EQ(lstat_utf(file.c_str(), &st), 0);
    EXPECT_EQ(unlink_utf(file.c_str()), 0);
    // The second unlink fails because the first one already removed the file.
    EXPECT_NE(unlink_utf(file.c_str()), 0);
}

// The path wrappers obey "file" faults on their path, as the other file calls
// do: a faulted call fails with the fault's code and touches nothing.
TEST_F(FilesTest, ThePathWrappersObeyFileFaults) {
    std::string const file = Dir() + "/kept";
    Touch(file, "x");
    struct Case {
        char const* call;
        std::function<bool()> failed;
    } const cases[] = {
        {"lstat", [&] { struct stat st; return lstat_utf(file.c_str(), &st) == -1; }},
        {"opendir", [&] { return opendir_utf(Dir().c_str()) == nullptr; }},
        {"unlink", [&] { return unlink_utf(file.c_str()) == -1; }},
    };
    for (Case const& c : cases) {
        // Faults are cleared before each case so that the previous case's fault cannot fail this
        // call. Each case adds one fault with one use, limited to Dir(). errno is zeroed so ENOSPC
        // can only come from the faulted call.
        nuvsuite::ClearFaults();
        nuvsuite::AddFault("file", c.call, ENOSPC, "volume full", 1, Dir());
        errno = 0;
        EXPECT_TRUE(c.failed()) << c.call;
        EXPECT_EQ(ENOSPC, errno) << c.call;
    }
    nuvsuite::ClearFaults();
    EXPECT_TRUE(FXFile::DoesFileExist(file)) << "the faulted unlink removed nothing";
    EXPECT_EQ(0, unlink_utf(file.c_str()));
}

TEST_F(FilesTest, SubclientDirectoryLiesUnderTheJobResultsRoot) {
    char dir[1024];
    ASSERT_EQ(GetSubclientDir(2, 61, dir), 0);
    // The folder is the state root's jobresults path followed by Subclients, then the two
    // arguments, here 2 and 61.
    EXPECT_EQ(std::string(dir), nuvsuite::StatePath("jobresults") + "/Subclients/2/61");
    bool isDir = true;
    EXPECT_TRUE(CFzPath::IsDirectory(dir, isDir).IsError());  // named, not made
    EXPECT_EQ(CreateSubclientDir(dir), 0);
    EXPECT_EQ(CreateSubclientDir(dir), 0);  // an existing directory is no error
    ASSERT_FALSE(CFzPath::IsDirectory(dir, isDir).IsError());
    EXPECT_TRUE(isDir);
    EXPECT_NE(GetSubclientDir(2, 61, nullptr), 0);
    EXPECT_NE(CreateSubclientDir(""), 0);

    auto got = nuvsuite::ReadJournal("subclient", "GetSubclientDir");
    ASSERT_FALSE(got.empty());
    EXPECT_EQ(got.front().args, "brannox=2 app=61");
    auto made = nuvsuite::ReadJournal("subclient", "CreateSubclientDir");
    ASSERT_EQ(made.size(), 2u);
    EXPECT_EQ(made.front().args, std::string(dir));
}

// A faulted call fails with the fault's code and makes or names nothing; a
// directory that cannot be made gives errno.
TEST_F(FilesTest, SubclientDirectoryCallsFailOnDemand) {
    char dir[1024];
    std::strcpy(dir, "untouched");
    // The fault fires once and only for application 135, so the call for application 22 passes and
    // the repeat for 135 succeeds.
    nuvsuite::AddFault("subclient", "GetSubclientDir", 2, "no such subclient", 1, "app=135");
    EXPECT_EQ(GetSubclientDir(2, 135, dir), 2);
    // A faulted GetSubclientDir empties the output buffer instead of leaving "untouched" in it.
    EXPECT_STREQ(dir, "");
    EXPECT_EQ(GetSubclientDir(2, 22, dir), 0);  // another application is not faulted
    ASSERT_EQ(GetSubclientDir(2, 135, dir), 0);  // the fault had one use

    // The fault's code 13 becomes CreateSubclientDir's return value, and the check below shows no
    // folder was made.
    nuvsuite::AddFault("subclient", "CreateSubclientDir", 13, "", 1);
    EXPECT_EQ(CreateSubclientDir(dir), 13);
    bool isDir = false;
    EXPECT_TRUE(CFzPath::IsDirectory(dir, isDir).IsError());

    Touch(Dir() + "/plain");
    // With no fault, a folder that cannot be made gives errno: ENOTDIR here, because plain is a
    // file.
    EXPECT_EQ(CreateSubclientDir((Dir() + "/plain/sub").c_str()), ENOTDIR);
}

}  // namespace
