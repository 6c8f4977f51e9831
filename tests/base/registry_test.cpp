// The settings registry: writer, reader and the platform-information values.
#include "nuvdbsnap/platform/base/log.h"
#include "nuvdbsnap/platform/base/platform_info.h"
#include "nuvdbsnap/platform/base/registry.h"
#include "nuvdbsnap/platform/suite/suite.h"
#include "support/files.h"
#include "support/suite_root.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <dirent.h>
#include <fstream>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Fixture on the suite test base; its m_root gives the per-test folder that holds the registry, as
// the first Root expectation shows.
class RegistryTest : public nuvtest::SuiteTest {
protected:
    // Writes one value through the writer under the given instance (the default one unless named).
    // The failure message prints the key. A failing ASSERT returns only from this helper, so the
    // calling test goes on running after a failed Set.
    void Set(char const* section, char const* key, std::string const& value,
             char const* instance = JZRegistry::kDefaultInstance) {
        ASSERT_FALSE(JZRegistry::setValue(instance, section, key, value).IsError()) << key;
    }
};

// Root is checked three times, with one variable taken away before each later check. First the
// registry lies under the suite root. Once JZREG is gone it is the state path "registry" under
// JZ_SUITE_ROOT. Once that is gone too, it is the fixed path.
TEST_F(RegistryTest, RootFollowsJZREGThenTheStateRoot) {
    EXPECT_EQ(JZRegistry::Root(), m_root.path() + "/registry");
    unsetenv("JZREG");
    EXPECT_EQ(JZRegistry::Root(), nuvsuite::StatePath("registry"));
    unsetenv("JZ_SUITE_ROOT");
    EXPECT_EQ(JZRegistry::Root(), "/etc/OrvantisRegistry");
}

// Each case tests one way a value could be damaged. The commas and the leading, inner and doubled
// spaces must come back byte for byte. The empty value must be read as found. The value that
// starts with '#' must be returned as data, not skipped as a comment.
TEST_F(RegistryTest, ValuesRoundTripThroughTheReader) {
    struct Case {
        char const* section;
        char const* key;
        std::string value;
    } const cases[] = {{"FileSystemAgent", "sEnableRootSnap", "true"},
                       {"PostGres", "sPGDirIgnoreList", "/pg/a, /pg b,  lead"},
                       {"Base", "sDrevoxGroup", ""},
                       {"SybaseAgent", "RESTORESTREAMS", "4"},
                       {"OracleAgent", "sSNAP_BACKUP_DISABLE_BLOCK_TRACKING", "#not a comment"}};
    for (auto const& c : cases) Set(c.section, c.key, c.value);
    // The second write of RESTORESTREAMS must replace "4" rather than add a line. The loop below
    // expects "6", and listValues must count exactly one key in SybaseAgent.
    Set("SybaseAgent", "RESTORESTREAMS", "6");  // rewriting keeps one line
    JZPlatformInfo info;
    for (auto const& c : cases) {
        // The preset "?" differs from every expected value, so an empty result for sDrevoxGroup
        // proves the reader wrote "".
        std::string value = "?";
        ASSERT_NE(info.getString(c.section, c.key, &value), 0) << c.key;
        EXPECT_EQ(value, std::string(c.key) == "RESTORESTREAMS" ? "6" : c.value);
    }
    EXPECT_EQ(JZRegistry::listValues(JZRegistry::kDefaultInstance, "SybaseAgent").size(), 1u);

    // After the key is removed, getString returns 0 and leaves the caller's "kept" alone. Removing
    // the key a second time is not an error.
    ASSERT_FALSE(JZRegistry::removeValue(JZRegistry::kDefaultInstance, "Base", "sDrevoxGroup").IsError());
    std::string value = "kept";
    EXPECT_EQ(info.getString("Base", "sDrevoxGroup", &value), 0);
    EXPECT_EQ(value, "kept");
    EXPECT_FALSE(JZRegistry::removeValue(JZRegistry::kDefaultInstance, "Base", "sDrevoxGroup").IsError());
}

// The same section and key hold 1 in the default instance and 2 in Instance002. The reader sees
// the default until setFocus, which returns 0 on success, switches it. A name that climbs out with
// ".." is refused, and the focus stays on Instance002.
TEST_F(RegistryTest, FocusSelectsTheInstance) {
    Set("OracleAgent", "nKey", "1");
    Set("OracleAgent", "nKey", "2", "Instance002");
    JZPlatformInfo info;
    unsigned long n = 0;
    ASSERT_NE(info.getNumber("OracleAgent", "nKey", &n), 0);
    EXPECT_EQ(n, 1u);
    EXPECT_EQ(info.setFocus("Instance002"), 0);
    ASSERT_NE(info.getNumber("OracleAgent", "nKey", &n), 0);
    EXPECT_EQ(n, 2u);
    EXPECT_NE(info.setFocus("../etc"), 0);
    EXPECT_STREQ(info.getFocus(), "Instance002");
}

// Each 32-bit read is traced here. 4294967297 is 2^32 + 1 and keeps only its low word, 1. "0x10"
// is read as hex, 16. "sixteen" is not found and leaves the default 77. "-1" is accepted and wraps
// to 0xFFFFFFFF. A missing key leaves 77.
TEST_F(RegistryTest, NumbersAndTheir32BitRead) {
    Set("FileSystemAgent", "nBig", "4294967297");   // 2^32 + 1
    Set("FileSystemAgent", "nHex", "0x10");
    Set("FileSystemAgent", "nWord", "sixteen");
    Set("FileSystemAgent", "nMinus", "-1");
    JZPlatformInfo info;
    struct Case {
        char const* key;
        int found;
        unsigned expected;
    } const cases[] = {{"nBig", 1, 1u}, {"nHex", 1, 16u}, {"nWord", 0, 77u}, {"nMinus", 1, 0xFFFFFFFFu},
                       {"nMissing", 0, 77u}};
    for (auto const& c : cases) {
        unsigned value = 77;  // the caller's default
        EXPECT_EQ(info.getNumber("FileSystemAgent", c.key, &value) != 0, c.found != 0) << c.key;
        EXPECT_EQ(value, c.expected) << c.key;
    }
    // The unsigned long overload keeps the full 4294967297 that the 32-bit read cut to 1.
    unsigned long wide = 0;
    ASSERT_NE(info.getNumber("FileSystemAgent", "nBig", &wide), 0);
    EXPECT_EQ(wide, 4294967297ul);
    // A presence test without an out-value.
    EXPECT_NE(info.getNumber("FileSystemAgent", "nBig", static_cast<unsigned*>(nullptr)), 0);
    // With a null out pointer, the result only reports whether the key exists.
    EXPECT_EQ(info.getNumber("FileSystemAgent", "nMissing", static_cast<unsigned*>(nullptr)), 0);
}

// "Yes" reads as true and "off" as false. "maybe" counts as not found, like a missing key, and the
// caller's preset true is left as it was.
TEST_F(RegistryTest, BooleansAndBufferReads) {
    Set("Nuvantry", "bYes", "Yes");
    Set("Nuvantry", "bOff", "off");
    Set("Nuvantry", "bOdd", "maybe");
    JZPlatformInfo info;
    struct Case {
        char const* key;
        int found;
        bool value;
    } const cases[] = {{"bYes", 1, true}, {"bOff", 1, false}, {"bOdd", 0, true}, {"bNone", 0, true}};
    for (auto const& c : cases) {
        bool value = true;  // preset
        EXPECT_EQ(info.getBoolean("Nuvantry", c.key, &value) != 0, c.found != 0) << c.key;
        EXPECT_EQ(value, c.value) << c.key;
    }

    Set("Base", "sDrevoxGroup", "dbadmins");
    // Nine bytes fit the eight characters of "dbadmins" plus the terminating NUL, so this read
    // succeeds.
    char buffer[9];
    unsigned long length = sizeof buffer;
    ASSERT_NE(info.getString("Base", "sDrevoxGroup", buffer, &length), 0);
    EXPECT_STREQ(buffer, "dbadmins");
    // Eight bytes are one too few. The call fails instead of truncating, empties the buffer, and
    // sets length to the 9 bytes needed.
    char small[8] = "xxxxxxx";
    length = sizeof small;
    EXPECT_EQ(info.getString("Base", "sDrevoxGroup", small, &length), 0);  // refused, never cut
    EXPECT_STREQ(small, "");
    EXPECT_EQ(length, 9u);
}

// Each case breaks one field: a section that climbs with "..", an instance of "..", a key with a
// space, an empty key, a value with a newline, and an empty section.
TEST_F(RegistryTest, UnusableNamesAndValuesAreRefused) {
    struct Case {
        char const* instance;
        char const* section;
        char const* key;
        char const* value;
    } const cases[] = {{"Instance001", "../escape", "k", "v"}, {"..", "Base", "k", "v"},
                       {"Instance001", "Base", "two words", "v"}, {"Instance001", "Base", "", "v"},
                       {"Instance001", "Base", "k", "line\nbreak"}, {"Instance001", "", "k", "v"}};
    for (auto const& c : cases) {
        EXPECT_TRUE(JZRegistry::setValue(c.instance, c.section, c.key, c.value).IsError())
            << c.instance << "/" << c.section << "/" << c.key;
    }
    // "../escape" under Instance001 would resolve to Root + "/escape". No file may appear there.
    EXPECT_FALSE(std::ifstream(JZRegistry::Root() + "/escape").good());
}

// A missing section file only makes keys absent, and the preset stays. Focusing on an instance
// that does not exist still returns 0, and its reads find nothing.
TEST_F(RegistryTest, MissingFilesReadAsAbsentKeys) {
    JZPlatformInfo info;
    std::string value = "preset";
    EXPECT_EQ(info.getString("NoSuchSection", "sKey", &value), 0);
    EXPECT_EQ(value, "preset");
    JZPlatformInfo other;
    EXPECT_EQ(other.setFocus("NoSuchInstance"), 0);
    EXPECT_EQ(other.getString("Base", "sKey", &value), 0);
}

// Two child processes each write 40 keys, prefixed "a" and "b", into one section at the same time.
// All 80 must survive, so each writer's read-modify-write of the file must not overwrite the
// other's.
TEST_F(RegistryTest, ConcurrentWritersFromTwoProcessesLoseNothing) {
    constexpr int kKeys = 40;
    auto writer = [](char const* prefix) {
        return [prefix]() {
            for (int i = 0; i < kKeys; ++i) {
                std::string key = std::string(prefix) + std::to_string(i);
                if (JZRegistry::setValue("Instance001", "Shared", key, std::to_string(i)).IsError()) return 1;
            }
            return 0;
        };
    };
    int a = nuvtest::StartChild(writer("a"));
    int b = nuvtest::StartChild(writer("b"));
    EXPECT_EQ(nuvtest::WaitChild(a), 0);
    EXPECT_EQ(nuvtest::WaitChild(b), 0);
    auto values = JZRegistry::listValues("Instance001", "Shared");
    EXPECT_EQ(values.size(), 2u * kKeys);
    // Nothing but the section file and its lock file is left behind.
    DIR* d = opendir((JZRegistry::Root() + "/Instance001").c_str());
    ASSERT_NE(d, nullptr);
    int entries = 0;
    // Only "." and ".." are skipped. Any other entry, such as a leftover temporary file, is
    // counted and must be one of the two expected names.
    while (struct dirent* e = readdir(d)) {
        std::string name = e->d_name;
        if (name == "." || name == "..") continue;
        ++entries;
        EXPECT_TRUE(name == "Shared" || name == ".Shared.lock") << name;
    }
    closedir(d);
    EXPECT_EQ(entries, 2);
}

// The job results, temp and base home folders derive from the state root. The base version reads
// "11" before any Base value is written.
TEST_F(RegistryTest, PlatformValuesComeFromTheStateRootAndTheBaseSection) {
    JZPI_CommClient comm;
    EXPECT_STREQ(comm.getJobResultsDirectory(JZPI_Focus::getFocusClientName(true)),
                 nuvsuite::StatePath("jobresults").c_str());
    EXPECT_STREQ(comm.getDrevoxTempDirectory(), nuvsuite::StatePath("temp").c_str());
    EXPECT_STREQ(comm.getBaseHomeDirectory(), nuvsuite::StatePath("basehome").c_str());
    EXPECT_FALSE(comm.invalidJZPlatform());
    EXPECT_STREQ(comm.getBaseVersion(), "11");

    JZPI_Base base;
    EXPECT_STREQ(base.getDrevoxTempDirectory(), nuvsuite::StatePath("temp").c_str());
    EXPECT_STREQ(JZPI_Focus::getFocus(), "Instance001");

    // These values are written after comm and base were built. The checks below pass only if those
    // objects read the registry again instead of keeping values from construction.
    Set("Base", "sClientName", "c1");
    Set("Base", "sBaseVersion", "10");
    Set("Base", "nPlatformType", "2");
    Set("Session", "nAttachTimeOut", "120");
    EXPECT_STREQ(JZPI_Focus::getFocusClientName(true), "c1");
    EXPECT_EQ(EvDebug::getClientName(), "c1");
    EXPECT_STREQ(comm.getBaseVersion(), "10");
    EXPECT_EQ(base.getPlatformType(), 2u);
    // Setting the session's focus to the current focus returns 0. Its attach timeout then reads
    // the 120 written above.
    JZPI_Session session(0, 1);
    EXPECT_EQ(session.setFocus(JZPI_Focus::getFocus()), 0);
    EXPECT_EQ(session.getAttachTimeOut(true), 120);

    JZPlatformInfo info;
    char name[256];
    ASSERT_NE(info.getKelvanerClientName(name, sizeof name), 0);
    EXPECT_STREQ(name, "c1");  // the local suite is its own central server
    // Two bytes cannot hold "c1" plus its NUL. The call returns 0 and leaves an empty string.
    char tiny[2];
    EXPECT_EQ(info.getKelvanerClientName(tiny, sizeof tiny), 0);
    EXPECT_STREQ(tiny, "");
}

TEST_F(RegistryTest, NoInstallationWithoutARegistryRoot) {
    // JZREG points at a folder that does not exist. The platform is then invalid, and it reports
    // both an error code and a message.
    setenv("JZREG", (m_root.base() + "/absent").c_str(), 1);
    JZPI_CommClient comm;
    EXPECT_TRUE(comm.invalidJZPlatform());
    EXPECT_NE(comm.getLastError(), 0u);
    EXPECT_FALSE(comm.getLastErrorMsg().empty());
}

}  // namespace

namespace {

using nuvtest::RunAsNobody;

}  // namespace

// The registry's folder given to the database user's group (README's install
// road): what that user puts at an instance's name - a link to a folder of
// its own, or a folder of its own with a section in it - is refused by
// root's writer, naming it, and none of its values is read; nothing is made
// through the link.
TEST_F(RegistryTest, WhatTheDatabaseUserPutsAtAnInstancesNameIsRefused) {
    // The base, the root and the root's parent are opened to 0755 so that the other user can reach
    // the registry folder.
    ASSERT_EQ(0, chmod(m_root.base().c_str(), 0755));
    ASSERT_EQ(0, chmod(m_root.path().c_str(), 0755));
    std::string const rootParent = m_root.path().substr(0, m_root.path().rfind('/'));
    ASSERT_EQ(0, chmod(rootParent.c_str(), 0755));  // the root may lie in a folder of its own
    std::string const registry = JZRegistry::Root();
    // The registry is owned by uid 0 with group 65534, and mode 0775 lets that group create
    // entries in it.
    ASSERT_EQ(0, chown(registry.c_str(), 0, 65534));
    ASSERT_EQ(0, chmod(registry.c_str(), 0775));
    std::string const elsewhere = nuvtest::MakeDir(m_root.base() + "/elsewhere");  // the user's own folder
    ASSERT_EQ(0, chown(elsewhere.c_str(), 65534, 65534));
    struct Case {
        char const* instance;
        // Each shell snippet runs as the other user, with $1 as the instance path and $2 as that
        // user's own folder.
        char const* plant;  // run as nobody: $1 the instance's path, $2 a folder of nobody's outside
        char const* said;
    } const cases[] = {
        {"Linked", "ln -s \"$2\" \"$1\"", "not a folder"},
        {"Owned", "mkdir \"$1\" && echo 'sKey planted' > \"$1/Sec\"", "belongs to user 65534"},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.instance);
        std::string const dir = registry + "/" + c.instance;
        nuvtest::ProgramResult const planted = RunAsNobody(c.plant, {dir, elsewhere});
        ASSERT_EQ(0, planted.exitCode) << planted.err;
        CFzError const e = JZRegistry::setValue(c.instance, "Sec", "sKey", "roots");
        ASSERT_TRUE(e.IsError());
        // The error must name the instance folder in brackets and give the reason stated in the
        // case.
        EXPECT_NE(std::string::npos, e.AsString().find("[" + dir + "]")) << e.AsString();
        EXPECT_NE(std::string::npos, e.AsString().find(c.said)) << e.AsString();
        std::string value = "none";
        // The planted section is never read. getValue returns false and leaves "none", and
        // listValues finds no keys.
        EXPECT_FALSE(JZRegistry::getValue(c.instance, "Sec", "sKey", &value));
        EXPECT_EQ("none", value);
        EXPECT_TRUE(JZRegistry::listValues(c.instance, "Sec").empty());
    }
    DIR* d = opendir(elsewhere.c_str());
    ASSERT_NE(nullptr, d);
    int entries = 0;
    while (dirent* entry = readdir(d)) entries += entry->d_name[0] != '.' || std::string(entry->d_name).size() > 2;
    closedir(d);
    EXPECT_EQ(0, entries) << "nothing is made through the link";
    // Root's own instance is written and read as before beside them.
    ASSERT_FALSE(JZRegistry::setValue("Roots", "Sec", "sKey", "roots").IsError());
    std::string value;
    EXPECT_TRUE(JZRegistry::getValue("Roots", "Sec", "sKey", &value));
    EXPECT_EQ("roots", value);
}
