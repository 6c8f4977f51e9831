// The path texts every layer shares: join, component walk, normalisation.
#include "nuvdbsnap/platform/suite/path_text.h"

#include "nuvdbsnap/foundation/path_rules.h"

#include <climits>
#include <cstdlib>

namespace nuvsuite {

// Drops the trailing slashes of `dir` and the leading slashes of `name`, then puts one slash
// between them: "a//" and "/b" give "a/b", and `dir` "/" keeps no characters, so "/" and "x" give
// "/x". An empty side returns the other unchanged.
std::string JoinPath(std::string const& dir, std::string const& name) {
    if (name.empty()) return dir;
    if (dir.empty()) return name;
    size_t const dirEnd = dir.find_last_not_of('/');  // npos: dir is "/" alone, or a run of them
    size_t const dirLength = dirEnd == std::string::npos ? 0 : dirEnd + 1;
    size_t nameStart = name.find_first_not_of('/');
    if (nameStart == std::string::npos) nameStart = name.size();
    std::string out;
    out.reserve(dirLength + 1 + name.size() - nameStart);
    out.append(dir, 0, dirLength);
    out += '/';
    out.append(name, nameStart, std::string::npos);
    return out;
}

// When `from` is npos, or only slashes remain after it, `m_begin` stays npos, meaning no component
// is left.
PathComponents::Iterator::Iterator(std::string const* path, size_t from) : m_path(path), m_begin(from), m_end(from) {
    if (m_begin == std::string::npos) return;
    m_begin = m_path->find_first_not_of('/', from);
    if (m_begin == std::string::npos) return;
    m_end = m_path->find('/', m_begin);
    if (m_end == std::string::npos) m_end = m_path->size();
}

PathStep PathComponents::Iterator::operator*() const {
    std::string_view const all(*m_path);
    // The second field is the path up to this component's end, and the third is true when only
    // slashes follow it.
    return PathStep{all.substr(m_begin, m_end - m_begin), all.substr(0, m_end),
                    m_path->find_first_not_of('/', m_end) == std::string::npos};
}

PathComponents::Iterator& PathComponents::Iterator::operator++() {
    *this = Iterator(m_path, m_end);
    return *this;
}

std::string NormalisePath(std::string const& path) {
    if (path.empty()) return path;
    bool const absolute = path[0] == '/';
    std::string out = absolute ? "/" : "";
    // Repeated slashes vanish and "." is skipped, while ".." is kept as is. For example,
    // "/./a//b/" becomes "/a/b", and "./." becomes ".".
    for (PathStep const step : PathComponents(path)) {
        if (step.name == ".") continue;
        if (out.size() > 1 || (!out.empty() && !absolute)) out += '/';
        out += step.name;
    }
    if (out.empty()) out = ".";
    return out;
}

bool PathHolds(std::string const& root, std::string const& path) {
    return nuvpath::Holds(NormalisePath(root), NormalisePath(path));
}

std::string RealPath(std::string const& path) {
    char buf[PATH_MAX];
    if (path.empty() || !::realpath(path.c_str(), buf)) return std::string();
    return buf;
}

std::string ResolveAsFarAsExists(std::string const& path) {
    std::string head = NormalisePath(path);
    std::string tail;
    // Moves the last component into `tail` until some prefix resolves. If only "/x" of "/x/new/f"
    // exists, the result is realpath("/x") joined with "new/f".
    while (!head.empty()) {
        std::string real = RealPath(head);
        if (!real.empty()) return NormalisePath(JoinPath(real, tail));
        size_t slash = head.find_last_of('/');
        if (slash == std::string::npos || head == "/") break;
        tail = JoinPath(head.substr(slash + 1), tail);
        head = slash == 0 ? "/" : head.substr(0, slash);
    }
    return NormalisePath(path);
}

bool ResolvesStrictlyUnder(std::string const& root, std::string const& path) {
    std::string r = RealPath(root), p = RealPath(path);
    // The result is false when either path fails to resolve, or when both resolve to the same
    // place.
    if (r.empty() || p.empty() || r == p) return false;
    return PathHolds(r, p);
}

}  // namespace nuvsuite
