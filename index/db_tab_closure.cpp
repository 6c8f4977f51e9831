// DbTabRestoreUtils: dependency order of the tables and closure of the
// tablespaces. Tables and tablespace names are interned to ids found by
// hash; the order and the closure work on flat arrays of ids, in time linear
// in the tables and edges.
#include "nuvdbsnap/index/db_tab_restore_utils.h"

#include "db_tab_graph.h"

#include "nuvdbsnap/platform/base/log.h"

#include <algorithm>
#include <cstring>
#include <string_view>

namespace {

// The finaliser of MurmurHash3 over the standard hash: every bit of the
// result depends on every bit of the key's hash.
uint64_t KeyHash(std::string_view key) {
    uint64_t h = std::hash<std::string_view>{}(key);
    h ^= h >> 33;
    h *= 0xFF51AFD7ED558CCDull;
    h ^= h >> 33;
    h *= 0xC4CEB9FE1A85EC53ull;
    return h ^ (h >> 33);
}

// A length in a key: seven bits a byte, the last byte without its high bit.
void AppendLength(std::string* key, size_t n) {
    for (; n >= 0x80; n >>= 7) key->push_back(static_cast<char>(0x80 | (n & 0x7F)));
    key->push_back(static_cast<char>(n));
}

size_t ReadLength(std::string_view key, size_t* pos) {
    size_t n = 0;
    for (unsigned shift = 0;; shift += 7) {
        unsigned char const c = static_cast<unsigned char>(key[(*pos)++]);
        n |= static_cast<size_t>(c & 0x7F) << shift;
        if ((c & 0x80) == 0) return n;
    }
}

// A table's key: database and schema, each after its length, then the table.
void TableKey(DbTableInfo const& table, std::string* key) {
    key->clear();
    AppendLength(key, table.database.size());
    key->append(table.database);
    AppendLength(key, table.schema.size());
    key->append(table.schema);
    key->append(table.table);
}

// A tablespace's key: its database's index, then its name.
void SpaceKey(uint32_t database, std::string const& name, std::string* key) {
    key->clear();
    AppendLength(key, database);
    key->append(name);
}

constexpr uint64_t kEmpty = UINT64_MAX;
uint64_t Entry(uint64_t hash, uint32_t id) { return (hash & 0xFFFFFFFF00000000ull) | id; }
bool Matches(uint64_t entry, uint64_t hash) { return (entry ^ hash) >> 32 == 0; }
uint32_t IdOf(uint64_t entry) { return static_cast<uint32_t>(entry); }

void Place(std::vector<uint64_t>& slots, uint64_t hash, uint32_t id) {
    size_t const mask = slots.size() - 1;
    size_t s = hash & mask;
    while (slots[s] != kEmpty) s = (s + 1) & mask;
    slots[s] = Entry(hash, id);
}

// A set of ranks taken smallest first: a bit per rank and a summary bit per
// word, level over level.
class RankSet {
public:
    explicit RankSet(size_t n) {
        size_t bits = std::max<size_t>(n, 1);
        do {
            size_t words = (bits + 63) / 64;
            m_levels.emplace_back(words, 0);
            bits = words;
        } while (bits > 1);
    }
    void Insert(size_t i) {
        for (std::vector<uint64_t>& level : m_levels) {
            bool const had = level[i >> 6] != 0;
            level[i >> 6] |= uint64_t(1) << (i & 63);
            if (had) break;
            i >>= 6;
        }
    }
    bool TakeSmallest(size_t* out) {
        if (m_levels.back()[0] == 0) return false;
        size_t i = 0;
        for (size_t k = m_levels.size(); k-- > 0;) i = i * 64 + LowestBit(m_levels[k][i]);
        *out = i;
        for (std::vector<uint64_t>& level : m_levels) {
            level[i >> 6] &= ~(uint64_t(1) << (i & 63));
            if (level[i >> 6] != 0) break;
            i >>= 6;
        }
        return true;
    }

private:
    // The index of the lowest bit set of a word that is not 0 (a de Bruijn
    // sequence: the lowest bit times the constant puts a distinct pattern in
    // the top six bits).
    static size_t LowestBit(uint64_t word) {
        constexpr uint64_t kDeBruijn = 0x03F79D71B4CB0A89ull;
        struct Table {
            uint8_t at[64];
            constexpr Table() : at{} {
                for (unsigned i = 0; i < 64; ++i) at[((uint64_t(1) << i) * kDeBruijn) >> 58] = static_cast<uint8_t>(i);
            }
        };
        static constexpr Table kTable{};
        return kTable.at[((word & (~word + 1)) * kDeBruijn) >> 58];
    }
    std::vector<std::vector<uint64_t>> m_levels;
};

// Counting sort of pairs by their first member into offsets and seconds; the
// seconds of one first keep the order they had.
template <typename Pairs, typename First, typename Second>
void Buckets(Pairs const& pairs, size_t keys, First first, Second second, std::vector<uint32_t>* offsets,
             std::vector<uint32_t>* values) {
    offsets->assign(keys + 1, 0);
    for (auto const& p : pairs) ++(*offsets)[first(p) + 1];
    for (size_t k = 0; k < keys; ++k) (*offsets)[k + 1] += (*offsets)[k];
    values->resize((*offsets)[keys]);
    std::vector<uint32_t> at(offsets->begin(), offsets->end() - 1);
    for (auto const& p : pairs) (*values)[at[first(p)]++] = second(p);
}

}  // namespace

// ---- the index of keys ----

std::string_view DbTabGraph::Index::KeyOf(uint32_t id) const {
    Key const& k = keys[id];
    if (k.size != Key::kLong) return std::string_view(k.bytes, k.size);
    uint64_t offset = 0, length = 0;
    std::memcpy(&offset, k.bytes, sizeof offset);
    for (size_t i = sizeof k.bytes; i-- > sizeof offset;)
        length = length << 8 | static_cast<unsigned char>(k.bytes[i]);
    return std::string_view(longKeys).substr(offset, length);
}

uint32_t DbTabGraph::Index::Find(std::string_view key, uint64_t hash) const {
    if (slots.empty()) return kNone;
    size_t const mask = slots.size() - 1;
    for (size_t s = hash & mask;; s = (s + 1) & mask) {
        uint64_t const entry = slots[s];
        if (entry == kEmpty) return kNone;
        if (Matches(entry, hash) && KeyOf(IdOf(entry)) == key) return IdOf(entry);
    }
}

uint32_t DbTabGraph::Index::Intern(std::string_view key) {
    uint64_t const hash = KeyHash(key);
    uint32_t id = Find(key, hash);
    if (id != kNone) return id;
    id = static_cast<uint32_t>(keys.size());
    Key k{};
    if (key.size() < Key::kLong && key.size() <= sizeof k.bytes) {
        std::memcpy(k.bytes, key.data(), key.size());
        k.size = static_cast<uint8_t>(key.size());
    } else {
        uint64_t const offset = longKeys.size(), length = key.size();
        longKeys.append(key);
        std::memcpy(k.bytes, &offset, sizeof offset);
        for (size_t i = sizeof offset; i < sizeof k.bytes; ++i)
            k.bytes[i] = static_cast<char>(length >> (8 * (i - sizeof offset)));
        k.size = Key::kLong;
    }
    keys.push_back(k);
    if (keys.size() * 2 >= slots.size()) {
        slots.assign(slots.empty() ? 1024 : slots.size() * 2, kEmpty);
        for (uint32_t i = 0; i < id; ++i) Place(slots, KeyHash(KeyOf(i)), i);
    }
    Place(slots, hash, id);
    return id;
}

// ---- tables ----

uint32_t DbTabGraph::InternTable(DbTableInfo const& table) {
    TableKey(table, &m_key);
    uint32_t const id = m_tables.Intern(m_key);
    if (id == m_nodes.size()) m_nodes.emplace_back();
    return id;
}

uint32_t DbTabGraph::FindTable(DbTableInfo const& table) {
    TableKey(table, &m_key);
    return m_tables.Find(m_key, KeyHash(m_key));
}

DbTableInfo DbTabGraph::TableOf(uint32_t id) const {
    std::string_view const key = m_tables.KeyOf(id);
    DbTableInfo table;
    size_t pos = 0;
    size_t n = ReadLength(key, &pos);
    table.database.assign(key.substr(pos, n));
    pos += n;
    n = ReadLength(key, &pos);
    table.schema.assign(key.substr(pos, n));
    pos += n;
    table.table.assign(key.substr(pos));
    return table;
}

uint32_t DbTabGraph::FindOrAddNode(DbTableInfo const& table, uint32_t before) {
    uint32_t const id = InternTable(table);
    if (m_nodes[id].inGraph) return id;
    m_nodes[id].inGraph = true;
    ++m_graphNodes;
    uint32_t const next = before < m_nodes.size() && m_nodes[before].inGraph ? before : kNone;
    uint32_t const prev = next == kNone ? m_metTail : m_nodes[next].prev;
    m_nodes[id].prev = prev;
    m_nodes[id].next = next;
    (prev == kNone ? m_metHead : m_nodes[prev].next) = id;
    (next == kNone ? m_metTail : m_nodes[next].prev) = id;
    m_orderDirty = true;
    return id;
}

void DbTabGraph::AddDependency(uint32_t table, uint32_t dependsOn) {
    m_dependsOn.push_back({table, dependsOn});
    m_orderDirty = true;
}

std::vector<uint32_t> const& DbTabGraph::Order(EvEvent* event) {
    if (m_orderDirty) OrderDependencies(event);
    return m_order;
}

void DbTabGraph::OrderDependencies(EvEvent* event) {
    // Most selections have no cycle: the tables are ordered by themselves,
    // without the groups' bookkeeping, and the groups are formed only when a
    // cycle holds tables back. Both give the same order without a cycle
    // (each group is then one table, known by its own rank).
    if (!OrderWithoutCycles()) OrderGroups(event);
    m_orderDirty = false;
}

void DbTabGraph::Ranks(std::vector<uint32_t>* rank, std::vector<uint32_t>* byRank) const {
    rank->assign(m_nodes.size(), kNone);
    byRank->clear();
    byRank->reserve(m_graphNodes);
    for (uint32_t id = m_metHead; id != kNone; id = m_nodes[id].next) {
        (*rank)[id] = static_cast<uint32_t>(byRank->size());
        byRank->push_back(id);
    }
}

bool DbTabGraph::OrderWithoutCycles() {
    // Kahn's order over the ranks: a table is ready once every table it
    // depends on is out, and the ready table met earliest goes next.
    std::vector<uint32_t> rank, byRank;
    Ranks(&rank, &byRank);
    size_t const n = byRank.size();
    std::vector<uint32_t> waiting(n, 0), dependentStart, dependents;
    for (auto const& e : m_dependsOn) ++waiting[rank[e.first]];
    Buckets(m_dependsOn, n, [&rank](auto const& e) { return rank[e.second]; },
            [&rank](auto const& e) { return rank[e.first]; }, &dependentStart, &dependents);
    std::vector<uint32_t>().swap(rank);
    RankSet ready(n);
    for (size_t r = 0; r < n; ++r)
        if (waiting[r] == 0) ready.Insert(r);
    m_order.clear();
    m_order.reserve(n);
    for (size_t r; ready.TakeSmallest(&r);) {
        m_order.push_back(byRank[r]);
        for (uint32_t k = dependentStart[r]; k < dependentStart[r + 1]; ++k)
            if (--waiting[dependents[k]] == 0) ready.Insert(dependents[k]);
    }
    if (m_order.size() == n) return true;
    m_order.clear();
    return false;
}

void DbTabGraph::OrderGroups(EvEvent* event) {
    // Tables that depend on each other in a cycle form one group (strongly
    // connected components, Tarjan, iterative). Groups are then emitted as
    // soon as every group they depend on is out, the earliest met first
    // (Kahn's order, the ready groups kept by the rank they were met at):
    // every table comes after the tables it depends on, the others keep the
    // order they were met in, and the members of a cycle keep theirs.
    size_t const n = m_nodes.size();
    std::vector<uint32_t> rank, byRank;
    Ranks(&rank, &byRank);
    std::vector<uint32_t> depStart, deps;
    Buckets(m_dependsOn, n, [](auto const& e) { return e.first; }, [](auto const& e) { return e.second; }, &depStart,
            &deps);

    std::vector<uint32_t> index(n, kNone), low(n, 0), group(n, kNone), stack;
    std::vector<char> onStack(n, 0);
    std::vector<std::pair<uint32_t, uint32_t>> work;   // (node, next dependency to look at)
    uint32_t counter = 0, groups = 0;
    for (uint32_t root : byRank) {
        if (index[root] != kNone) continue;
        work.push_back({root, depStart[root]});
        index[root] = low[root] = counter++;
        stack.push_back(root);
        onStack[root] = 1;
        while (!work.empty()) {
            uint32_t const v = work.back().first;
            uint32_t& next = work.back().second;
            if (next < depStart[v + 1]) {
                uint32_t const w = deps[next++];
                if (index[w] == kNone) {
                    index[w] = low[w] = counter++;
                    stack.push_back(w);
                    onStack[w] = 1;
                    work.push_back({w, depStart[w]});
                } else if (onStack[w]) {
                    low[v] = std::min(low[v], index[w]);
                }
                continue;
            }
            if (low[v] == index[v]) {
                uint32_t w;
                do {
                    w = stack.back();
                    stack.pop_back();
                    onStack[w] = 0;
                    group[w] = groups;
                } while (w != v);
                ++groups;
            }
            work.pop_back();
            if (!work.empty()) {
                uint32_t const parent = work.back().first;
                low[parent] = std::min(low[parent], low[v]);
            }
        }
    }
    std::vector<uint32_t>().swap(index);
    std::vector<uint32_t>().swap(low);
    std::vector<char>().swap(onStack);

    // Members of each group in the order met; a group is known by its first rank.
    std::vector<uint32_t> memberStart(groups + 1, 0), members(byRank.size()), firstRank(groups, kNone);
    std::vector<uint32_t> groupAtRank(byRank.size());
    for (uint32_t id : byRank) ++memberStart[group[id] + 1];
    for (uint32_t g = 0; g < groups; ++g) memberStart[g + 1] += memberStart[g];
    {
        std::vector<uint32_t> at(memberStart.begin(), memberStart.end() - 1);
        for (uint32_t id : byRank) {
            uint32_t const g = group[id];
            if (firstRank[g] == kNone) {
                firstRank[g] = rank[id];
                groupAtRank[rank[id]] = g;
            }
            members[at[g]++] = id;
        }
    }
    std::vector<std::pair<uint32_t, uint32_t>> between;   // (group depended on, group depending)
    std::vector<uint32_t> waiting(groups, 0);
    between.reserve(m_dependsOn.size());
    for (auto const& e : m_dependsOn) {
        uint32_t const from = group[e.first], to = group[e.second];
        if (from == to) continue;
        between.push_back({to, from});
        ++waiting[from];
    }
    std::vector<uint32_t> dependentStart, dependents;
    Buckets(between, groups, [](auto const& e) { return e.first; }, [](auto const& e) { return e.second; },
            &dependentStart, &dependents);
    std::vector<std::pair<uint32_t, uint32_t>>().swap(between);

    RankSet ready(byRank.size());
    for (uint32_t g = 0; g < groups; ++g)
        if (waiting[g] == 0) ready.Insert(firstRank[g]);
    m_order.clear();
    m_order.reserve(byRank.size());
    for (size_t r; ready.TakeSmallest(&r);) {
        uint32_t const g = groupAtRank[r];
        uint32_t const size = memberStart[g + 1] - memberStart[g];
        if (size > 1) {
            DbTableInfo const t = TableOf(members[memberStart[g]]);
            EvDebug::Debug(event, "DbTabRestoreUtils::MakeTableListSelfContained",
                           "%zu tables depend on each other in a cycle (first [%s] [%s] [%s]): they keep the order "
                           "they were met in",
                           static_cast<size_t>(size), t.database.c_str(), t.schema.c_str(), t.table.c_str());
        }
        m_order.insert(m_order.end(), members.begin() + memberStart[g], members.begin() + memberStart[g + 1]);
        for (uint32_t k = dependentStart[g]; k < dependentStart[g + 1]; ++k)
            if (--waiting[dependents[k]] == 0) ready.Insert(firstRank[dependents[k]]);
    }
}

bool DbTabGraph::Selected(std::vector<DbTableInfo> const& selection, uint32_t id) {
    if (m_selectedFor != &selection || m_selectedSynced > selection.size()) {
        for (NodeState& node : m_nodes) node.selected = false;
        m_selectedSynced = 0;
        m_selectedFor = &selection;
    }
    for (; m_selectedSynced < selection.size(); ++m_selectedSynced)
        m_nodes[InternTable(selection[m_selectedSynced])].selected = true;
    return m_nodes[id].selected;
}

// ---- tablespaces ----

uint32_t DbTabGraph::InternTableSpace(uint32_t database, std::string const& name) {
    SpaceKey(database, name, &m_key);
    return m_spaces.Intern(m_key);
}

std::string DbTabGraph::SpaceNameOf(uint32_t id) const {
    std::string_view const key = m_spaces.KeyOf(id);
    size_t pos = 0;
    (void)ReadLength(key, &pos);
    return std::string(key.substr(pos));
}

void DbTabGraph::AddTableSpaceEdge(std::string const& database, std::string const& parent, std::string const& child) {
    auto found = m_graphByDatabase.find(database);
    if (found == m_graphByDatabase.end()) {
        found = m_graphByDatabase.emplace(database, static_cast<uint32_t>(m_graphDatabases.size())).first;
        m_graphDatabases.push_back(database);
    }
    uint32_t const db = found->second;
    uint32_t const p = InternTableSpace(db, parent);
    m_spaceEdges.push_back(TableSpaceEdge{db, p, InternTableSpace(db, child)});
}

void DbTabGraph::CloseTableSpaces(uint32_t db, std::set<std::string>& names) {
    // Children of each (database, parent) name id; a name reached is stamped
    // with the walk, and every name already selected is stamped first, so a
    // child reached unstamped is new to the selection.
    if (m_childrenFor != m_spaceEdges.size()) {
        Buckets(m_spaceEdges, m_spaces.Count(), [](TableSpaceEdge const& e) { return e.parent; },
                [](TableSpaceEdge const& e) { return e.child; }, &m_childStart, &m_children);
        m_childrenFor = m_spaceEdges.size();
        m_stamp.assign(m_spaces.Count(), 0);
        m_walk = 0;
    }
    ++m_walk;
    std::vector<uint32_t> work;
    for (std::string const& name : names) {
        SpaceKey(db, name, &m_key);
        uint32_t const id = m_spaces.Find(m_key, KeyHash(m_key));
        if (id == kNone || m_stamp[id] == m_walk) continue;
        m_stamp[id] = m_walk;
        work.push_back(id);
    }
    while (!work.empty()) {
        uint32_t const v = work.back();
        work.pop_back();
        for (uint32_t k = m_childStart[v]; k < m_childStart[v + 1]; ++k) {
            uint32_t const c = m_children[k];
            if (m_stamp[c] == m_walk) continue;
            m_stamp[c] = m_walk;
            names.insert(SpaceNameOf(c));
            work.push_back(c);
        }
    }
}

void DbTabGraph::ListTableSpaceEdges(std::vector<DbTableSpaceRelInfo>& graph) {
    for (size_t d = graph.size(); d < m_graphDatabases.size(); ++d)
        graph.push_back(DbTableSpaceRelInfo{m_graphDatabases[d], {}});
    for (; m_spaceEdgesListed < m_spaceEdges.size(); ++m_spaceEdgesListed) {
        TableSpaceEdge const& e = m_spaceEdges[m_spaceEdgesListed];
        graph[e.database].edges[SpaceNameOf(e.parent)].insert(SpaceNameOf(e.child));
    }
}

// ---- DbTabRestoreUtils ----

std::vector<DbTableInfo> const& DbTabRestoreUtils::dependencyOrder() const {
    if (m_graph->OrderChanged() || !m_depListed) {
        std::vector<uint32_t> const& order = m_graph->Order(m_event);
        m_dbTableInfoDep.clear();
        m_dbTableInfoDep.reserve(order.size());
        for (uint32_t id : order) m_dbTableInfoDep.push_back(m_graph->TableOf(id));
        m_depListed = true;
    }
    return m_dbTableInfoDep;
}

void DbTabRestoreUtils::InsertTableSpaceInGraph(char const* path, char const& separator) {
    if (path == nullptr) return;
    std::string const p = path;
    size_t count = 0;
    for (size_t i = 1; i < p.size(); ++i)
        if (p[i] == separator) ++count;
    if (count != 4) return;
    size_t last = p.rfind(separator);
    size_t middle = p.rfind(separator, last - 1);
    size_t first = p.rfind(separator, middle - 1);
    std::string parent = p.substr(last + 1);
    std::string child = p.substr(middle + 1, last - middle - 1);
    std::string database = p.substr(first + 1, middle - first - 1);
    EvDebug::Debug(m_event, "DbTabRestoreUtils::InsertTableSpaceInGraph", "database :  [%s] parent : [%s] child : [%s]",
                   database.c_str(), parent.c_str(), child.c_str());
    if (database.empty() || parent.empty() || child.empty()) return;
    m_graph->AddTableSpaceEdge(database, parent, child);
}

std::vector<DbTableSpaceRelInfo> const& DbTabRestoreUtils::tableSpaceGraph() const {
    m_graph->ListTableSpaceEdges(tblSpaceDepGraph);
    return tblSpaceDepGraph;
}

int DbTabRestoreUtils::MakeTableSpaceListSelfContained() {
    char const tag[] = "DbTabRestoreUtils::MakeTableSpaceListSelfContained";
    std::vector<std::string> const& databases = m_graph->Databases();
    EvDebug::DebugLvl(m_event, 4, tag, "tblSpaceDepGraph size : %d tsList size %d ", static_cast<int>(databases.size()),
                      tsList ? static_cast<int>(tsList->size()) : 0);
    if (tsList == nullptr) {
        EvDebug::Error(m_event, tag, "no tablespace selection to close: GetBrowsePaths did not run");
        return 0;
    }
    for (uint32_t db = 0; db < databases.size(); ++db) {
        EvDebug::Debug(m_event, tag, "Checking for Database :  [%s] ", databases[db].c_str());
        for (DbTableSpaceInfo& selection : *tsList)
            if (selection.database == databases[db]) m_graph->CloseTableSpaces(db, selection.tablespaces);
    }
    return 0;
}

int DbTabRestoreUtils::MakeTableListSelfContained() {
    char const tag[] = "DbTabRestoreUtils::MakeTableListSelfContained";
    std::vector<uint32_t> const& order = m_graph->Order(m_event);
    m_depListed = false;
    EvDebug::DebugLvl(m_event, 4, tag, "m_dbTableInfoDep size : %d m_dbTableInfo size %d ",
                      static_cast<int>(order.size()), m_dbTableInfo ? static_cast<int>(m_dbTableInfo->size()) : 0);
    if (m_dbTableInfo == nullptr) {
        EvDebug::Error(m_event, tag, "no table selection to order: GetBrowsePaths did not run");
        return 0;
    }
    std::vector<uint32_t> selected(m_graph->Tables(), 0);   // how often each ordered table was selected
    for (DbTableInfo const& t : *m_dbTableInfo) {
        uint32_t const id = m_graph->FindTable(t);
        if (id != DbTabGraph::kNone && m_graph->InGraph(id)) ++selected[id];
    }
    m_dbTableInfo->clear();
    m_graph->ForgetSelection();
    for (uint32_t id : order) {
        if (selected[id] == 0) continue;
        DbTableInfo const t = m_graph->TableOf(id);
        for (uint32_t i = 0; i < selected[id]; ++i) {
            m_dbTableInfo->push_back(t);
            EvDebug::Debug(m_event, tag, "List :  [%s] [%s] [%s] ", t.database.c_str(), t.schema.c_str(),
                           t.table.c_str());
        }
    }
    return 0;
}
