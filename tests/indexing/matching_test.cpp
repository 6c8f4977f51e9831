// What a read keeps of its patterns: the wildcard rules against a plain
// backtracking model, on paths short and long, and the table of entries
// already answered against a set, over the ids a catalogue can hand out.
#include "platform/indexing/store.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstdint>
#include <random>
#include <set>
#include <string>
#include <vector>

namespace {

// "*" any text without '/', "**" any text; the plain model backtracks.
bool Model(char const* pattern, char const* path) {
    if (*pattern == '\0') return *path == '\0';
    if (pattern[0] == '*' && pattern[1] == '*') {
        while (*pattern == '*') ++pattern;
        for (char const* p = path;; ++p) {
            if (Model(pattern, p)) return true;
            if (*p == '\0') return false;
        }
    }
    if (*pattern == '*') {
        for (char const* p = path;; ++p) {
            if (Model(pattern + 1, p)) return true;
            if (*p == '\0' || *p == '/') return false;
        }
    }
    return *path == *pattern && Model(pattern + 1, path + 1);
}

std::string Random(std::mt19937& rng, char const* alphabet, size_t most) {
    std::string const letters = alphabet;
    std::string text;
    for (size_t n = rng() % (most + 1); n > 0; --n) text += letters[rng() % letters.size()];
    return text;
}

}  // namespace

TEST(PatternRules, WildcardsMatchAsThePlainModelDoes) {
    std::mt19937 rng(4711);
    for (int round = 0; round < 4000; ++round) {
        std::string const pattern = "/" + Random(rng, "ab/**", 7) + (round % 3 == 0 ? "*" : "");
        nuvindexing::PathPattern const parsed = nuvindexing::ParsePattern(pattern);
        if (parsed.directory) continue;
        // Short paths, paths around 64 characters, and paths far longer than
        // any the index holds in practice.
        std::string path = "/" + Random(rng, "ab/", 12);
        if (round % 4 == 1) path = "/" + Random(rng, "ab/", 40) + Random(rng, "ab/", 40);
        if (round % 40 == 0) path += std::string(1020 + rng() % 200, 'a') + Random(rng, "ab/", 6);
        SCOPED_TRACE(pattern + " against " + (path.size() > 80 ? path.substr(0, 40) + "..." : path));
        EXPECT_EQ(Model(pattern.c_str(), path.c_str()), parsed.Matches(path));
    }
}

// Two overlapping patterns make the read remember every id it answered.
TEST(FirstSightTable, AnswersEachIdOnceWhateverItsValue) {
    std::vector<nuvindexing::PathPattern> const overlapping{nuvindexing::ParsePattern("/*/**"),
                                                            nuvindexing::ParsePattern("/*/")};
    struct Case {
        char const* name;
        std::vector<int64_t> ids;
    };
    std::vector<Case> cases;
    {
        Case ascending{"ascending runs, each read twice", {}};
        for (int64_t run = 0; run < 3; ++run)
            for (int64_t id = 1; id <= 50000; ++id) ascending.ids.push_back(run == 2 ? 50001 - id : id + run * 20000);
        cases.push_back(ascending);
    }
    {
        // Ids one table size apart all start at one slot.
        Case strided{"ids that share their low bits", {}};
        for (int64_t k = 0; k < 3000; ++k) strided.ids.push_back(k << 20);
        for (int64_t k = 2999; k >= 0; --k) strided.ids.push_back(k << 20);
        cases.push_back(strided);
    }
    cases.push_back({"the extremes, zero and negatives",
                     {INT64_MIN, 0, -1, INT64_MAX, INT64_MIN, -1, 0, INT64_MIN + 1, INT64_MAX, -64, 64, -64}});
    {
        std::mt19937_64 rng(99);
        Case random{"random ids with repeats", {}};
        for (int i = 0; i < 100000; ++i) random.ids.push_back(static_cast<int64_t>(rng() % 40000) - 20000);
        cases.push_back(random);
    }
    for (Case const& k : cases) {
        SCOPED_TRACE(k.name);
        nuvindexing::detail::FirstSight firstSight(overlapping);
        std::set<int64_t> model;
        size_t wrong = 0;
        for (int64_t id : k.ids) wrong += firstSight(id) != model.insert(id).second;
        EXPECT_EQ(0u, wrong);
    }
}

TEST(FirstSightTable, PatternsThatCannotShareAnEntryRememberNothing) {
    nuvindexing::detail::FirstSight firstSight({nuvindexing::ParsePattern("/a/**"), nuvindexing::ParsePattern("/b/**")});
    EXPECT_TRUE(firstSight(7));
    EXPECT_TRUE(firstSight(7)) << "no entry can come twice";
}

// A read of several patterns, in order: each entry is answered by the first
// pattern that selects it and by no later one, whichever later pattern it is
// (a wildcard prefix, a directory's children or its own file entry, the
// entry "/" of a pattern that ends with "/").
TEST(FirstSightTable, EntriesOfOverlappingPatternsAreAnsweredOnceInPatternOrder) {
    std::vector<nuvindexing::PathPattern> const patterns{
        nuvindexing::ParsePattern("/*/**"), nuvindexing::ParsePattern("/*/"), nuvindexing::ParsePattern("/+L/**"),
        nuvindexing::ParsePattern("/+L/")};
    auto entry = [](int64_t id, char const* path) {
        nuvindexing::IndexEntry e;
        e.id = id;
        e.path = path;
        return e;
    };
    struct Met {
        size_t pattern;
        nuvindexing::IndexEntry entry;
        bool answered;
    };
    std::vector<Met> const reads{
        {0, entry(1, "/"), true},        {0, entry(2, "/+L/a"), true}, {0, entry(3, "/d/f"), true},
        {0, entry(4, "/+L"), true},      {0, entry(5, "/+Lx/b"), true},
        {1, entry(1, "/"), false},
        {2, entry(2, "/+L/a"), false},   {2, entry(6, "/+L/new"), true},
        {3, entry(2, "/+L/a"), false},   {3, entry(4, "/+L"), false},    {3, entry(6, "/+L/new"), false},
        {3, entry(7, "/+L/last"), true},
    };
    nuvindexing::detail::FirstSight firstSight(patterns);
    for (Met const& m : reads) {
        SCOPED_TRACE(m.entry.path + " by pattern " + std::to_string(m.pattern));
        EXPECT_EQ(m.answered, firstSight(m.entry, m.pattern));
    }
}
