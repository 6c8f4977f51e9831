/*
 * Matches paths against patterns and derives the parent key of a path. ParsePattern turns a
 * pattern without '*' into a directory pattern that matches only that directory's direct children.
 * Any other pattern becomes a glob with a literal prefix before its first '*'. A tail made only of
 * stars is decided by a shortcut; any other glob is split by Tokens and run by MatchTokens, which
 * uses a bit set for paths of at most 62 characters and two byte rows for longer ones.
 */
#include "pattern.h"

#include "nuvdbsnap/foundation/path_rules.h"

#include <algorithm>
#include <cstdint>
#include <utility>
#include <vector>

namespace nuvindexing {

namespace {

// Kinds: 0 is a literal character, 1 is a lone '*' that stops at '/', and 2 is a run of stars that
// crosses '/'. For example, "a**b" gives {0,'a'}, {2}, {0,'b'}.
std::vector<std::pair<int, char>> Tokens(std::string const& glob) {
    std::vector<std::pair<int, char>> tokens;
    for (size_t i = 0; i < glob.size(); ++i) {
        if (glob[i] == '*') {
            if (i + 1 < glob.size() && glob[i + 1] == '*') {
                while (i + 1 < glob.size() && glob[i + 1] == '*') ++i;
                tokens.push_back({2, 0});
            } else {
                tokens.push_back({1, 0});
            }
        } else {
            tokens.push_back({0, glob[i]});
        }
    }
    return tokens;
}

// The matcher below, for a path of at most 62 characters: the row of
// positions reached is a bit set (bit j: the first j characters matched).
bool MatchTokensShort(std::vector<std::pair<int, char>> const& tokens, std::string const& path) {
    size_t const n = path.size();
    auto charMask = [&](char c) {
        uint64_t mask = 0;
        for (size_t j = 0; j < n; ++j) mask |= static_cast<uint64_t>(path[j] == c) << j;
        return mask;
    };
    uint64_t const slashes = charMask('/');
    // With n at most 62, the shift is at most 63, so it stays defined. For n = 3 this gives
    // 0b1111.
    uint64_t const all = (uint64_t(1) << (n + 1)) - 1;   // positions 0..n
    uint64_t cur = 1;
    for (auto const& t : tokens) {
        // No position is reached, so no later token can match.
        if (cur == 0) return false;
        if (t.first == 0) {
            // A reached position j moves to j+1 only where path[j] equals the literal.
            cur = (cur & (t.second == '/' ? slashes : charMask(t.second))) << 1;
        } else if (t.first == 2) {
            // cur & (~cur + 1) isolates the lowest set bit. For cur = 0b0100, the mask below it is
            // 0b0011, so positions 2..n stay.
            cur = all & ~((cur & (~cur + 1)) - 1);   // every position from the first reached on
        } else {
            // From each position reached, on to the next '/' (included), else to the end.
            uint64_t next = 0;
            for (uint64_t left = cur; left != 0;) {
                unsigned const j = static_cast<unsigned>(__builtin_ctzll(left));
                uint64_t const ahead = slashes & ~((uint64_t(1) << j) - 1);
                unsigned const stop = ahead != 0 ? static_cast<unsigned>(__builtin_ctzll(ahead)) : static_cast<unsigned>(n);
                uint64_t const span = ((uint64_t(1) << (stop + 1)) - 1) & ~((uint64_t(1) << j) - 1);
                next |= span;
                left &= ~(span | (uint64_t(1) << j));   // j itself at least: the loop always ends
            }
            cur = next;
        }
    }
    // Bit n set means the whole path was consumed.
    return (cur >> n) & 1;
}

// Dynamic programming over (token, position): linear in the product, never
// exponential. The two rows live on the stack for the paths that occur.
bool MatchTokens(std::vector<std::pair<int, char>> const& tokens, std::string const& path) {
    size_t const n = path.size();
    // Up to 62 characters, n+1 positions fit in one 64-bit word.
    if (n <= 62) return MatchTokensShort(tokens, path);
    constexpr size_t kOnStack = 1024;
    char rows[2][kOnStack];
    std::vector<char> heap;
    char* cur = rows[0];
    char* next = rows[1];
    // Rows of more than 1024 positions go to the heap.
    if (n + 1 > kOnStack) {
        heap.resize(2 * (n + 1));
        cur = heap.data();
        next = cur + n + 1;
    }
    std::fill(cur, cur + n + 1, 0);
    cur[0] = 1;
    for (auto const& t : tokens) {
        std::fill(next, next + n + 1, 0);
        if (t.first == 0) {
            for (size_t j = 0; j < n; ++j)
                if (cur[j] && path[j] == t.second) next[j + 1] = 1;
        } else {
            bool reach = false;
            for (size_t j = 0; j <= n; ++j) {
                if (cur[j]) reach = true;
                if (reach) next[j] = 1;
                // After a '/', a lone star's reach ends, so it never spans two components.
                if (j < n && t.first == 1 && path[j] == '/') reach = false;
            }
        }
        std::swap(cur, next);
    }
    return cur[n] != 0;
}

}  // namespace

std::string TrimPath(std::string const& path) {
    std::string p = nuvpath::TrimTrailingSlashes(path);
    if (p.empty()) p = "/";
    return p;
}

std::string ParentKey(std::string const& path) {
    std::string parent;
    AssignParentKey(path, &parent);
    return parent;
}

void AssignParentKey(std::string const& path, std::string* parent) {
    // "/" and names without a slash get an empty parent. "/a" gives "/", and "/a/b" gives "/a".
    size_t const slash = path == "/" ? std::string::npos : path.rfind('/');
    if (slash == std::string::npos) parent->clear();
    else if (slash == 0) parent->assign("/");
    else parent->assign(path, 0, slash);
}

PathPattern ParsePattern(std::string const& raw) {
    PathPattern p;
    std::string text = raw;
    // One leading backslash is dropped before parsing.
    if (!text.empty() && text[0] == '\\') text.erase(0, 1);
    size_t star = text.find('*');
    if (star == std::string::npos) {
        p.directory = true;
        p.dir = TrimPath(text);
        return p;
    }
    p.glob = text;
    p.prefix = text.substr(0, star);
    std::string const rest = text.substr(star);
    p.tokens = Tokens(text);
    // If only stars follow the prefix, a single star means one component and two or more mean any
    // text. Otherwise the tail keeps its default.
    if (rest.find_first_not_of('*') == std::string::npos)
        p.tail = rest.size() == 1 ? PathPattern::Tail::kOneComponent : PathPattern::Tail::kAnyText;
    return p;
}

bool PathPattern::Matches(std::string const& path) const {
    // With dir "/a", "/a/b" matches, but "/a" and "/a/b/c" do not.
    if (directory) return ParentKey(path) == dir && path != dir;
    if (path.compare(0, prefix.size(), prefix) != 0) return false;
    switch (tail) {
    case Tail::kAnyText: return true;
    // The path matches only if no '/' follows the prefix.
    case Tail::kOneComponent: return path.find('/', prefix.size()) == std::string::npos;
    case Tail::kGeneral: break;
    }
    return MatchTokens(tokens, path);
}

}  // namespace nuvindexing
