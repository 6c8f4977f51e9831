// DbTabRestoreUtils at restore on larger graphs: the dependency order of the
// selection (chains, shared dependencies, ties, cycles, several databases and
// schemas, rows over several batches) and the tablespace closure, each against
// the order written out by hand and against a plain model of the rules.
#include "nuvdbsnap/index.h"
#include "nuvdbsnap/platform/indexing.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <list>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

using Strings = std::vector<std::string>;

namespace {

// "db/s/t" as a table.
DbTableInfo Parse(std::string const& name) {
    // Only the first two slashes split the name, so "d1/p/t" gives database "d1", schema "p" and
    // table "t". Any later slash stays in the table part.
    size_t a = name.find('/'), b = name.find('/', a + 1);
    return {name.substr(0, a), name.substr(a + 1, b - a - 1), name.substr(b + 1)};
}

// The reverse of Parse. Results are compared as these strings, so a failing expectation prints
// readable names.
std::string Name(DbTableInfo const& t) { return t.database + "/" + t.schema + "/" + t.table; }

// The row of a table with the tables it depends on, as the lookup hands it.
FInfoRespItem DepRow(std::string const& table, Strings const& deps) {
    // One list holds every dependency of the table. An empty deps still yields a row with
    // metadata, and that row counts as the table's dependency record.
    IdxMetadata::ListDatabaseDepTable list;
    std::vector<IdxMetadata::DatabaseDepTable> items;
    for (auto const& d : deps) {
        DbTableInfo const t = Parse(d);
        IdxMetadata::DatabaseDepTable item;
        // Schema, table and database go under the same field numbers the random test reads back
        // with getstring, so the two places must change together.
        item.setstring(1, 1, t.schema);
        item.setstring(2, 5, t.table);
        item.setstring(3, 9, t.database);
        items.push_back(item);
    }
    list.setlistobject(1, 1, items);
    FInfoRespItem row;
    // The path names only the dependent table; its dependencies travel in the serialized metadata
    // alone.
    row.path = "/+tblview+/root/" + table;
    row.valid = true;
    std::string text;
    EXPECT_EQ(0, list.serialize(text));
    // The random test tells dependency rows from leaf rows by whether metaData is empty, so leaf
    // and edge rows must keep it empty.
    row.metaData.push_back({int(kIdxMetaTableLevel), text});
    return row;
}

// A leaf row: the table selected with one of its tablespaces.
FInfoRespItem LeafRow(std::string const& table, std::string const& tablespace) {
    // The tablespace is the last path component. The random test drops it with rfind('/') to get
    // back the table name.
    return {"/+tblview+/root/" + table + "/" + tablespace, true, {}};
}

// A tablespace edge row of a database, child then parent as the index names
// them: a selected parent brings the child.
FInfoRespItem EdgeRow(std::string const& database, std::string const& child, std::string const& parent) {
    // The argument order is child then parent, but the path lists database, child and parent, so
    // EdgeRow("d", "c", "a") makes "c" follow once "a" is selected.
    return {"/+TblSpaceDep+/root/" + database + "/" + child + "/" + parent, true, {}};
}

// One step of what the lookup and the caller do: a batch of rows, or tables
// the caller adds to the selection itself.
struct Step {
    // Fed to the callback as one batch, after selectedByCaller has been appended.
    std::vector<FInfoRespItem> rows;
    Strings selectedByCaller;
};

// Feeds every step through one DbTabRestoreUtils and runs the tablespace closure and then the
// table closure once, after the last batch. It returns the table list as the object left it. When
// spaces is null, a local list takes the tablespaces and is thrown away.
Strings Select(std::vector<Step> const& steps, std::vector<DbTableSpaceInfo>* spaces = nullptr,
            Strings* dependencyOrder = nullptr) {
    DbTabRestoreUtils u;
    std::vector<DbTableInfo> tables;
    std::vector<DbTableSpaceInfo> ownSpaces;
    // The object goes on using these vectors after this call, because tables pushed later are seen
    // by it. Both vectors live until Select returns.
    u.SetSelection(&tables, spaces ? spaces : &ownSpaces);
    for (Step const& s : steps) {
        // Within a step, the caller's tables reach the shared list before that step's rows, and
        // the random test's model replays them in the same order.
        for (auto const& t : s.selectedByCaller) tables.push_back(Parse(t));
        FetchIndexInfoResp batch;
        batch.items.assign(s.rows.begin(), s.rows.end());
        EXPECT_EQ(0, u.FetchIndexInfoCallBack(&batch));
    }
    EXPECT_EQ(0, u.MakeTableSpaceListSelfContained());
    EXPECT_EQ(0, u.MakeTableListSelfContained());
    // The full dependency order also holds tables that were never selected; it is copied only when
    // asked for.
    if (dependencyOrder)
        for (auto const& t : u.dependencyOrder()) dependencyOrder->push_back(Name(t));
    Strings out;
    for (auto const& t : tables) out.push_back(Name(t));
    return out;
}

// The rules written plainly: tables are placed in the order met, a dependency
// met first right before the table that named it; tables in a cycle form one
// group; the group met earliest among those whose dependencies are all out
// goes next, its members in the order met; each selected table comes out as
// often as it was selected, tables without dependency records not at all.
struct Model {
    std::map<std::string, int> ids;
    std::vector<std::string> names;
    // Meeting order is kept in a list so a table can be inserted before a known one while the
    // saved iterators in where stay valid.
    std::list<int> met;
    std::vector<std::list<int>::iterator> where;
    std::vector<std::vector<int>> deps;
    // Leaf tables once each; tables added by the caller keep their repeats.
    Strings selection;

    // A known name keeps its first position, so later rows never move a table. A new name goes to
    // the end when before is -1, else right before that id. Example: on an empty list, a row "a on
    // b" gives [a] and then [b, a].
    int Find(std::string const& name, int before) {
        auto f = ids.find(name);
        if (f != ids.end()) return f->second;
        int id = static_cast<int>(names.size());
        ids[name] = id;
        names.push_back(name);
        deps.emplace_back();
        where.push_back(met.insert(before < 0 ? met.end() : where[before], id));
        return id;
    }
    // Self-dependencies are dropped. Several new dependencies of one row each go right before the
    // table, so they keep their listed order: "a on {x, y}" gives [x, y, a]. Repeated entries in
    // deps only set the same reach bit twice.
    void Row(std::string const& table, Strings const& on) {
        int cur = Find(table, -1);
        for (auto const& d : on)
            if (d != table) {
                int const id = Find(d, cur);
                deps[cur].push_back(id);
            }
    }
    // One table with several leaf rows, such as a in two tablespaces, is selected once.
    void Leaf(std::string const& table) {
        if (std::find(selection.begin(), selection.end(), table) == selection.end()) selection.push_back(table);
    }
    // Ranks come from meeting order. reach is made reflexive and transitive by the triple loop
    // below, and two tables share a group when each reaches the other.
    Strings Order() const {
        size_t const n = names.size();
        std::vector<int> rank(n);
        int r = 0;
        for (int id : met) rank[id] = r++;
        std::vector<std::vector<char>> reach(n, std::vector<char>(n, 0));
        for (size_t v = 0; v < n; ++v) {
            reach[v][v] = 1;
            for (int w : deps[v]) reach[v][w] = 1;
        }
        for (size_t k = 0; k < n; ++k)
            for (size_t i = 0; i < n; ++i)
                if (reach[i][k])
                    for (size_t j = 0; j < n; ++j)
                        if (reach[k][j]) reach[i][j] = 1;
        std::vector<char> out(n, 0);
        Strings order;
        // Each pass emits the whole group of best. The groups form an acyclic graph, so some
        // remaining group always has its outside needs out, and best is never -1 here.
        for (size_t emitted = 0; emitted < n;) {
            int best = -1;
            for (size_t v = 0; v < n; ++v) {
                if (out[v]) continue;
                bool ready = true;   // every table the group needs outside it is out
                for (size_t m = 0; m < n && ready; ++m) {
                    if (!(reach[v][m] && reach[m][v])) continue;
                    for (size_t w = 0; w < n; ++w)
                        if (reach[m][w] && !(reach[w][v] && reach[v][w]) && !out[w]) ready = false;
                }
                // Readiness is the same for every member of a group, so the lowest-ranked ready
                // table picks its group, and ties go to meeting order.
                if (ready && (best < 0 || rank[v] < rank[best])) best = static_cast<int>(v);
            }
            std::vector<int> group;
            for (size_t m = 0; m < n; ++m)
                if (reach[best][m] && reach[m][best]) group.push_back(static_cast<int>(m));
            // With meeting order [tail, c3, c2, c1] and the cycle c1, c2, c3, tail goes first,
            // then c3, c2, c1.
            std::sort(group.begin(), group.end(), [&](int a, int b) { return rank[a] < rank[b]; });
            for (int m : group) {
                out[m] = 1;
                order.push_back(names[m]);
                ++emitted;
            }
        }
        return order;
    }
    // Each table in Order is repeated as often as it appears in selection. A selected table with
    // no dependency row never enters Order and drops out, as nodeps does in the batches case.
    Strings Selection() const {
        Strings result;
        for (auto const& t : Order())
            for (auto const& s : selection)
                if (s == t) result.push_back(t);
        return result;
    }
};

}  // namespace

TEST(DbTabOrderGraph, OrderOfNonTrivialGraphs) {
    // kLongDb is used as a database, as a table name, and cut to its first 200 characters as
    // another table, so names that are prefixes of one another meet.
    std::string const kLongDb(300, 'd'), kLongSchema(130, 's');
    struct Case {
        char const* name;
        std::vector<Step> steps;
        Strings expected;
    };
    // First case traced: the rows build meeting order [r, b, a, y, x, lone]. r has no needs; b
    // then a wait only on r and b, y then x on r and y, so each chain comes out right after its
    // shared root.
    Case const cases[] = {
        {"two chains sharing a root, ties in the order met",
         {{{DepRow("d/s/a", {"d/s/b"}), DepRow("d/s/x", {"d/s/y"}), DepRow("d/s/b", {"d/s/r"}),
            DepRow("d/s/y", {"d/s/r"}), DepRow("d/s/r", {}), DepRow("d/s/lone", {})},
           {"d/s/a", "d/s/b", "d/s/x", "d/s/y", "d/s/r", "d/s/lone"}}},
         {"d/s/r", "d/s/b", "d/s/a", "d/s/y", "d/s/x", "d/s/lone"}},
        {"a diamond met from its top",
         {{{DepRow("d/s/top", {"d/s/l", "d/s/rt"}), DepRow("d/s/l", {"d/s/bot"}), DepRow("d/s/rt", {"d/s/bot"})},
           {"d/s/top", "d/s/l", "d/s/rt", "d/s/bot"}}},
         {"d/s/bot", "d/s/l", "d/s/rt", "d/s/top"}},
        {"same table name in two databases and two schemas",
         {{{DepRow("d1/s/t", {"d2/s/t"}), DepRow("d2/s/t", {"d1/p/t"}), DepRow("d1/p/t", {})},
           {"d1/s/t", "d2/s/t", "d1/p/t"}}},
         {"d1/p/t", "d2/s/t", "d1/s/t"}},
        {"a cycle of three with a tail and a table needing it",
         {{{DepRow("d/s/c1", {"d/s/c2"}), DepRow("d/s/c2", {"d/s/c3"}), DepRow("d/s/c3", {"d/s/c1", "d/s/tail"}),
            DepRow("d/s/user", {"d/s/c2"}), DepRow("d/s/first", {})},
           {"d/s/user", "d/s/c1", "d/s/c2", "d/s/c3", "d/s/tail", "d/s/first"}}},
         {"d/s/tail", "d/s/c3", "d/s/c2", "d/s/c1", "d/s/user", "d/s/first"}},
        {"rows over batches, leaves selecting, the caller adding twice",
         {{{LeafRow("d/s/a", "ts1"), DepRow("d/s/a", {"d/s/b"})}, {}},
          {{LeafRow("d/s/b", "ts2"), LeafRow("d/s/a", "ts3")}, {"d/s/c", "d/s/c"}},
          {{DepRow("d/s/c", {"d/s/a"}), DepRow("d/s/b", {}), LeafRow("d/s/nodeps", "ts4")}, {}}},
         {"d/s/b", "d/s/a", "d/s/c", "d/s/c"}},
        {"a late row moves an early table after its new dependency",
         {{{DepRow("d/s/p", {}), DepRow("d/s/q", {}), DepRow("d/s/r", {})}, {"d/s/p", "d/s/q", "d/s/r"}},
          {{DepRow("d/s/p", {"d/s/r"}), DepRow("d/s/q", {"d/s/p"})}, {}}},
         {"d/s/r", "d/s/p", "d/s/q"}},
        {"names of every length, one a prefix of another",
         {{{DepRow(kLongDb + "/s/t", {kLongDb + "/" + kLongSchema + "/t", "d/s/" + kLongDb}),
            DepRow("d/s/" + kLongDb, {"d/s/" + kLongDb.substr(0, 200)}), DepRow(kLongDb + "/" + kLongSchema + "/t", {})},
           {kLongDb + "/s/t", kLongDb + "/" + kLongSchema + "/t", "d/s/" + kLongDb, "d/s/" + kLongDb.substr(0, 200)}}},
         {kLongDb + "/" + kLongSchema + "/t", "d/s/" + kLongDb.substr(0, 200), "d/s/" + kLongDb, kLongDb + "/s/t"}},
    };
    // In the late-row case, p, q and r are met in that order, but later rows make p need r and q
    // need p. Only r is ready at first, so the output is r, p, q.
    for (auto const& k : cases) {
        SCOPED_TRACE(k.name);
        EXPECT_EQ(k.expected, Select(k.steps));
    }
}

// Random steps are replayed into Model in the order Select feeds them. The model's full order must
// equal dependencyOrder, and its selection must equal the returned table list.
TEST(DbTabOrderGraph, RandomGraphsFollowTheRules) {
    // The last seeds' batches hold up to a few hundred rows: more than the
    // callback fetches ahead at a time.
    for (unsigned seed = 1; seed <= 320; ++seed) {
        SCOPED_TRACE("seed " + std::to_string(seed));
        std::mt19937 rng(seed);
        // Seeds up to 300 use 2 to 15 tables; the last 20 use 40 to 99, with larger batches.
        int const tables = seed <= 300 ? 2 + static_cast<int>(rng() % 14) : 40 + static_cast<int>(rng() % 60);
        // i % 2 picks the database, i % 3 == 0 the schema, and i % 6 adds that many 'x's: table 1
        // is "db1/s0/t1x".
        auto name = [&](int i) {   // names of 10 to 20 bytes in the index: some kept in place, some not
            return "db" + std::to_string(i % 2) + "/s" + std::to_string(i % 3 == 0) + "/t" + std::to_string(i) +
                   std::string(static_cast<size_t>(i % 6), 'x');
        };
        Model model;
        std::vector<Step> steps(1 + rng() % 4);
        for (Step& step : steps) {
            // Up to tables rows a step for early seeds, and up to 4 * tables - 1 for the last.
            int const count = static_cast<int>(rng() % (seed <= 300 ? tables + 1 : 4 * tables));
            for (int r = 0; r < count; ++r) {
                int const t = static_cast<int>(rng() % tables);
                // One draw in five is a leaf row with tablespace ts0 to ts3, one is a caller
                // selection, and three are dependency rows with 0 to 3 dependencies, which may
                // repeat or name the table itself.
                switch (rng() % 5) {
                case 0:
                    step.rows.push_back(LeafRow(name(t), "ts" + std::to_string(rng() % 4)));
                    break;
                case 1:
                    step.selectedByCaller.push_back(name(t));
                    break;
                default: {
                    Strings on;
                    for (unsigned d = rng() % 4; d > 0; --d) on.push_back(name(static_cast<int>(rng() % tables)));
                    step.rows.push_back(DepRow(name(t), on));
                }
                }
            }
        }
        for (Step const& step : steps) {
            for (auto const& t : step.selectedByCaller) model.selection.push_back(t);
            for (FInfoRespItem const& row : step.rows) {
                // The path after the prefix is the table, plus the tablespace on leaf rows.
                std::string const table = row.path.substr(std::string("/+tblview+/root/").size());
                if (row.metaData.empty()) {
                    model.Leaf(table.substr(0, table.rfind('/')));
                    continue;
                }
                IdxMetadata::ListDatabaseDepTable list;
                // Dependencies are read back from the row's own serialized text, so the model sees
                // exactly what the object is handed.
                std::string text = row.metaData.front().value;
                ASSERT_EQ(0, list.unserialize(text));
                Strings on;
                if (auto* deps = list.getlistobject<CNMessageBase>(1, 1, false))
                    for (auto const& d : *deps) on.push_back(d.getstring(3, 9) + "/" + d.getstring(1, 1) + "/" +
                                                             d.getstring(2, 5));
                model.Row(table, on);
            }
        }
        Strings order;
        Strings const got = Select(steps, nullptr, &order);
        EXPECT_EQ(model.Order(), order);
        EXPECT_EQ(model.Selection(), got);
    }
}

// Each case runs one batch and checks only the tablespace selection, keyed by database.
TEST(DbTabOrderGraph, TablespaceClosureOverSharedAndCyclicEdges) {
    using Set = std::set<std::string>;
    struct Case {
        char const* name;
        std::vector<FInfoRespItem> rows;
        std::vector<DbTableSpaceInfo> before;
        std::map<std::string, Set> expected;   // database: its tablespaces
    };
    // First case: a and b are selected and c hangs under both, e under c and f under e. g's parent
    // is never selected, so g stays out. In the third case, a is selected only in d1, so d2's edge
    // from a adds nothing, and d3 has no selected tablespace and no entry.
    Case const cases[] = {
        {"children shared by two parents, followed to the end",
         {LeafRow("d/s/t1", "a"), LeafRow("d/s/t2", "b"), EdgeRow("d", "c", "a"), EdgeRow("d", "c", "b"),
          EdgeRow("d", "e", "c"), EdgeRow("d", "f", "e"), EdgeRow("d", "g", "unselected")},
         {},
         {{"d", {"a", "b", "c", "e", "f"}}}},
        {"a cycle of edges ends",
         {LeafRow("d/s/t1", "a"), EdgeRow("d", "b", "a"), EdgeRow("d", "c", "b"), EdgeRow("d", "a", "c"),
          EdgeRow("d", "b", "a")},
         {},
         {{"d", {"a", "b", "c"}}}},
        {"each database follows its own edges",
         {LeafRow("d1/s/t", "a"), LeafRow("d2/s/t", "x"), EdgeRow("d1", "b", "a"), EdgeRow("d2", "c", "a"),
          EdgeRow("d2", "y", "x"), EdgeRow("d3", "z", "x")},
         {},
         {{"d1", {"a", "b"}}, {"d2", {"x", "y"}}}},
        {"a selection made before the rows, names of every length",
         {EdgeRow("d", "a-much-longer-tablespace-name", "p"), EdgeRow("d", "q", "a-much-longer-tablespace-name"),
          LeafRow("d/s/t", "z")},
         {{"d", {"p"}}},
         {{"d", {"a-much-longer-tablespace-name", "p", "q", "z"}}}},
    };
    for (auto const& k : cases) {
        SCOPED_TRACE(k.name);
        std::vector<DbTableSpaceInfo> spaces = k.before;
        (void)Select({{k.rows, {}}}, &spaces);
        std::map<std::string, Set> got;
        for (auto const& s : spaces) {
            // A leaf in a database already listed must join its entry, as z joins the earlier p in
            // the fourth case.
            EXPECT_EQ(0u, got.count(s.database)) << "one entry per database";
            got[s.database] = s.tablespaces;
        }
        EXPECT_EQ(k.expected, got);
    }
}

// Spaces are checked against a model closure. The graph must hold one entry per database with edge
// rows, in the order first met.
TEST(DbTabOrderGraph, RandomTablespaceClosuresFollowTheEdges) {
    // Names that sort before and after each other, several databases, edges
    // repeated and in cycles, selections made before the rows and by them,
    // over several batches: each database's selection holds every tablespace
    // its edges reach from a selected one, and the edges listed are the rows'.
    using Set = std::set<std::string>;
    for (unsigned seed = 1; seed <= 200; ++seed) {
        SCOPED_TRACE("seed " + std::to_string(seed));
        std::mt19937 rng(seed);
        // One to three databases and 2 to 13 tablespace names.
        int const databases = 1 + static_cast<int>(rng() % 3), names = 2 + static_cast<int>(rng() % 12);
        auto db = [&] { return "d" + std::to_string(rng() % databases); };
        auto space = [&] {
            int const i = static_cast<int>(rng() % names);
            // Index 0 gives "a", twenty 'x's and "0", and index 1 gives "h1", so sort order
            // differs from index order.
            return std::string(1, static_cast<char>('a' + (i * 7) % 26)) + std::string(i % 3 == 0 ? 20 : 0, 'x') +
                   std::to_string(i);
        };
        std::vector<DbTableSpaceInfo> spaces;
        std::map<std::string, Set> selected;                       // the model's selection
        std::vector<std::string> spaceDatabases;                   // the order the selection met them
        std::map<std::string, std::map<std::string, Set>> edges;   // database: parent: children
        std::vector<std::string> edgeDatabases;                    // the order the edges met them
        // Remembers the order in which databases first got a selection; spaces must list them in
        // that order.
        auto select = [&](std::string const& d, std::string const& name) {
            if (selected.count(d) == 0) spaceDatabases.push_back(d);
            selected[d].insert(name);
        };
        // Half the seeds start with a selection made before any row.
        if (rng() % 2) {
            std::string const d = db(), name = space();
            spaces.push_back(DbTableSpaceInfo{d, {name}});
            select(d, name);
        }
        DbTabRestoreUtils u;
        std::vector<DbTableInfo> tables;
        u.SetSelection(&tables, &spaces);
        for (int b = 1 + static_cast<int>(rng() % 3); b > 0; --b) {
            FetchIndexInfoResp batch;
            for (int r = static_cast<int>(rng() % (3 * names)); r > 0; --r) {
                std::string const d = db(), a = space(), p = space();
                if (rng() % 3 == 0) {
                    batch.items.push_back(LeafRow(d + "/s/t" + std::to_string(rng() % 5), a));
                    select(d, a);
                } else {
                    batch.items.push_back(EdgeRow(d, a, p));
                    if (edges.count(d) == 0) edgeDatabases.push_back(d);
                    // Stored parent to children, the reverse of EdgeRow's argument order.
                    edges[d][p].insert(a);
                }
            }
            ASSERT_EQ(0, u.FetchIndexInfoCallBack(&batch));
        }
        ASSERT_EQ(0, u.MakeTableSpaceListSelfContained());

        // A depth-first walk from every selected tablespace. The insert result stops at names
        // already chosen, so cycles end.
        for (auto& [d, chosen] : selected) {
            std::vector<std::string> work(chosen.begin(), chosen.end());
            while (!work.empty()) {
                std::string const p = work.back();
                work.pop_back();
                // operator[] adds empty parent entries here, and edgeDatabases is kept apart so
                // these lookups never add databases to the expected graph.
                for (auto const& c : edges[d][p])
                    if (chosen.insert(c).second) work.push_back(c);
            }
        }
        // Entries are only merged, never added for databases with edges but no selection.
        ASSERT_EQ(spaceDatabases.size(), spaces.size());
        for (size_t i = 0; i < spaces.size(); ++i) {
            EXPECT_EQ(spaceDatabases[i], spaces[i].database);
            EXPECT_EQ(selected[spaces[i].database], spaces[i].tablespaces) << spaces[i].database;
        }
        std::vector<DbTableSpaceRelInfo> const& graph = u.tableSpaceGraph();
        ASSERT_EQ(edgeDatabases.size(), graph.size());
        for (size_t i = 0; i < graph.size(); ++i) {
            EXPECT_EQ(edgeDatabases[i], graph[i].database);
            std::map<std::string, Set> want;
            for (auto const& [p, children] : edges[graph[i].database])
                if (!children.empty()) want[p] = children;
            EXPECT_EQ(want, graph[i].edges) << graph[i].database;
        }
    }
}
