// The tables and tablespaces a table-level restore meets, interned to ids
// found by hash, with the dependency order of the tables and the tablespace
// edges. Private to DbTabRestoreUtils; one thread at a time.
#pragma once

#include "nuvdbsnap/index/db_tab_restore_utils.h"

#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

class EvEvent;

class DbTabGraph {
public:
    static constexpr uint32_t kNone = UINT32_MAX;

    // ---- tables ----
    // The id of a table, added when new.
    uint32_t InternTable(DbTableInfo const& table);
    // The id of a table, or kNone.
    uint32_t FindTable(DbTableInfo const& table);
    DbTableInfo TableOf(uint32_t id) const;
    size_t Tables() const { return m_tables.Count(); }
    // The table in the order met; a dependency met for the first time goes
    // right before the table `before` that named it (kNone: at the end).
    uint32_t FindOrAddNode(DbTableInfo const& table, uint32_t before);
    bool InGraph(uint32_t id) const { return m_nodes[id].inGraph; }
    void AddDependency(uint32_t table, uint32_t dependsOn);
    // The tables with dependency information, each after those it depends on
    // (a cycle keeps the order met; `event` is told of it).
    std::vector<uint32_t> const& Order(EvEvent* event);
    bool OrderChanged() const { return m_orderDirty; }

    // Whether a table is in the caller's selection, kept in step with the
    // caller's vector, which rows only append to.
    bool Selected(std::vector<DbTableInfo> const& selection, uint32_t id);
    void Select(uint32_t id) {
        m_nodes[id].selected = true;
        ++m_selectedSynced;
    }
    void ForgetSelection() { m_selectedFor = nullptr; }

    // ---- tablespaces ----
    // Records the edge parent -> child of a database's tablespaces.
    void AddTableSpaceEdge(std::string const& database, std::string const& parent, std::string const& child);
    std::vector<std::string> const& Databases() const { return m_graphDatabases; }
    // Adds to `names` (the selected tablespaces of database number `db`)
    // every tablespace their edges reach.
    void CloseTableSpaces(uint32_t db, std::set<std::string>& names);
    // Appends the edges not yet listed to `graph`, one entry per database.
    void ListTableSpaceEdges(std::vector<DbTableSpaceRelInfo>& graph);

private:
    struct NodeState {
        uint32_t prev = kNone, next = kNone;   // the order met, kNone outside it
        bool inGraph = false;                  // has dependency information
        bool selected = false;                 // in the caller's selection
    };
    struct TableSpaceEdge {
        uint32_t database, parent, child;
    };
    // The keys by id, 16 bytes each: a short key in place, a longer one as
    // its place in one text that holds all such keys end to end. Open
    // addressing over a power-of-two array of slots, half full at most, each
    // slot the hash's high half beside the id; growing, the slots are made
    // again from the keys (no hash is kept besides).
    struct Key {
        static constexpr uint8_t kLong = 0xFF;
        char bytes[15];   // a short key; a long one's offset (8 bytes) and length (7 bytes) in `longKeys`
        uint8_t size;     // the short key's length, or kLong
    };
    struct Index {
        std::vector<Key> keys;   // by id
        std::string longKeys;
        std::vector<uint64_t> slots;
        size_t Count() const { return keys.size(); }
        std::string_view KeyOf(uint32_t id) const;
        uint32_t Find(std::string_view key, uint64_t hash) const;
        uint32_t Intern(std::string_view key);
    };
    void OrderDependencies(EvEvent* event);
    // The tables met, by rank, and each one's rank.
    void Ranks(std::vector<uint32_t>* rank, std::vector<uint32_t>* byRank) const;
    // The order when no tables depend on each other in a cycle: false (and
    // the order left empty) when they do.
    bool OrderWithoutCycles();
    void OrderGroups(EvEvent* event);
    uint32_t InternTableSpace(uint32_t database, std::string const& name);
    std::string SpaceNameOf(uint32_t id) const;

    Index m_tables;
    std::string m_key;   // the key being looked up
    std::vector<NodeState> m_nodes;
    uint32_t m_metHead = kNone, m_metTail = kNone;
    size_t m_graphNodes = 0;
    std::vector<std::pair<uint32_t, uint32_t>> m_dependsOn;   // (table, the table it depends on), as met
    std::vector<uint32_t> m_order;                            // node ids in dependency order
    bool m_orderDirty = false;
    size_t m_selectedSynced = 0;
    std::vector<DbTableInfo> const* m_selectedFor = nullptr;

    std::vector<std::string> m_graphDatabases;   // in the order met
    std::unordered_map<std::string, uint32_t> m_graphByDatabase;
    Index m_spaces;   // a tablespace's key: its database's index, then its name
    std::vector<TableSpaceEdge> m_spaceEdges;
    size_t m_spaceEdgesListed = 0;
    std::vector<uint32_t> m_childStart, m_children;   // children by parent, built for a closure
    size_t m_childrenFor = SIZE_MAX;                  // the edges they were built from
    std::vector<uint32_t> m_stamp;
    uint32_t m_walk = 0;
};
