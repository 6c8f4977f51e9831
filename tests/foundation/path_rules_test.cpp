// The shared path rules: trimming, collapsing and containment, as tables.
#include "nuvdbsnap/foundation/path_rules.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// Trailing slashes go, but a path made only of slashes keeps one, and inner runs such as "a//b"
// stay as they are.
TEST(PathRulesTest, TrimTrailingSlashesKeepsOneCharacter) {
    struct Case {
        char const* in;
        char const* out;
    } const cases[] = {
        {"", ""},     {"/", "/"},   {"//", "/"},       {"///", "/"},         {"a", "a"},
        {"a/", "a"},  {"a//", "a"}, {"/a/b", "/a/b"},  {"/a/b/", "/a/b"},    {"/a/b///", "/a/b"},
        {"a//b", "a//b"}, {"/a//", "/a"}, {".", "."},   {"./", "."},
    };
    for (Case const& c : cases) {
        EXPECT_EQ(c.out, nuvpath::TrimTrailingSlashes(c.in)) << "[" << c.in << "]";
        // TrimmedLength must agree with the size of the trimmed string for every input; for
        // example, "/a/b///" gives "/a/b", which is 4.
        EXPECT_EQ(std::string(c.out).size(), nuvpath::TrimmedLength(c.in)) << "[" << c.in << "]";
    }
}

// Collapsing does not trim: "/a//" becomes "/a/", and the trailing slash survives as one.
TEST(PathRulesTest, CollapseSlashesMakesEveryRunOne) {
    struct Case {
        char const* in;
        char const* out;
    } const cases[] = {
        {"", ""}, {"/", "/"}, {"//", "/"}, {"///a", "/a"}, {"a//b///c", "a/b/c"}, {"/a/b/", "/a/b/"}, {"/a//", "/a/"},
    };
    for (Case const& c : cases) EXPECT_EQ(c.out, nuvpath::CollapseSlashes(c.in)) << "[" << c.in << "]";
}

// Containment is decided by whole components after runs of slashes count as one, so "/a" holds
// "/a/b" but not "/ab". An empty root or path never holds, a relative path never matches an
// absolute one, and "." is taken literally.
TEST(PathRulesTest, HoldsByWholeComponents) {
    struct Case {
        char const* root;
        char const* path;
        bool holds;
        char const* rest;  // what RestBelow gives when it holds
    } const cases[] = {
        {"/a", "/a", true, ""},
        {"/a", "/a/b", true, "b"},
        {"/a", "/a//b/", true, "b/"},
        {"/a/", "/a/b", true, "b"},
        {"/a//", "/a", true, ""},
        {"/a", "/ab", false, ""},
        {"/ab", "/a", false, ""},
        {"/a/b", "/a", false, ""},
        {"/a//b", "/a/b/c", true, "c"},
        {"/a/b", "//a///b", true, ""},
        {"/", "/", true, ""},
        {"/", "/x/y", true, "x/y"},
        {"//", "/x", true, "x"},
        {"/", "x", false, ""},
        {"x", "/x", false, ""},
        {"a", "a/b", true, "b"},
        {"a", "ab", false, ""},
        {"", "/a", false, ""},
        {"/a", "", false, ""},
        {"", "", false, ""},
        {"/a/./b", "/a/b", false, ""},
    };
    for (Case const& c : cases) {
        EXPECT_EQ(c.holds, nuvpath::Holds(c.root, c.path)) << "[" << c.root << "] holds [" << c.path << "]";
        // The sentinel shows that RestBelow leaves its output alone whenever the root does not
        // hold.
        std::string rest = "untouched";
        EXPECT_EQ(c.holds, nuvpath::RestBelow(c.root, c.path, rest)) << "[" << c.root << "] [" << c.path << "]";
        // The rest drops the slashes that separate it from the root but keeps the path's own
        // trailing slash: "/a//b/" under "/a" gives "b/".
        EXPECT_EQ(c.holds ? c.rest : "untouched", rest) << "[" << c.root << "] [" << c.path << "]";
    }
}

// The index counts in the path as written, not collapsed. "/data/" in "/data//db/f1" ends at 5, so
// the rest still starts with "//". The root "/" gives 0, and an equal path gives its full length.
TEST(PathRulesTest, RestStartsWhereTheRootEnds) {
    // 99 is a sentinel that each successful call must overwrite.
    size_t at = 99;
    ASSERT_TRUE(nuvpath::Holds("/data/", "/data//db/f1", &at));
    EXPECT_EQ("//db/f1", std::string("/data//db/f1").substr(at));
    ASSERT_TRUE(nuvpath::Holds("/", "/data", &at));
    EXPECT_EQ(0u, at);
    ASSERT_TRUE(nuvpath::Holds("/data", "/data", &at));
    EXPECT_EQ(5u, at);
}

}  // namespace
