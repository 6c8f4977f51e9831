// The path rules every layer shares, each in one place: the trailing-slash
// trimmer, the component-containment test and the slash collapser. Paths are
// "/"-separated texts; nothing here touches the file system.
//
//   TrimTrailingSlashes   "/a/b//" -> "/a/b", "a//" -> "a", "/" and "//" -> "/", "" -> ""
//   CollapseSlashes       "//a///b/" -> "/a/b/"
//   Holds(root, path)     path is root or lies below it, by whole components
#pragma once

#include <algorithm>
#include <cstddef>
#include <string>
#include <string_view>

namespace nuvpath {

// The length of `path` without its trailing "/", never below one character: a
// path of nothing but "/" keeps one, an empty path stays empty.
constexpr size_t TrimmedLength(std::string_view path) {
    size_t length = path.size();
    while (length > 1 && path[length - 1] == '/') --length;
    return length;
}

// `path` without its trailing "/" as long as more than one character is left:
// "/" stays "/", "" stays "", "a//" becomes "a".
inline std::string TrimTrailingSlashes(std::string path) {
    path.resize(TrimmedLength(path));
    return path;
}

// Every run of "/" made one (a trailing "/" stays, as one).
inline std::string CollapseSlashes(std::string_view path) {
    std::string out;
    out.reserve(path.size());
    for (char const c : path)
        if (c != '/' || out.empty() || out.back() != '/') out += c;
    return out;
}

// True when `path` is `root` or lies below it at a component boundary. Runs of
// "/" count as one and trailing "/" do not count, so "/a/" holds "/a//b" but
// "/a" does not hold "/ab". "/" holds every absolute path, a relative root only
// relative paths; an empty root or path holds (and is held by) nothing. "." and
// ".." are components like any other (normalise first where they may occur).
// When it holds and `restAt` is given, *restAt is where in `path` what lies
// below root begins: path.substr(*restAt) is "" for root itself, else it starts
// with "/" (all of an absolute path for the root "/").
inline bool Holds(std::string_view root, std::string_view path, size_t* restAt = nullptr) {
    if (root.empty() || path.empty() || (root[0] == '/') != (path[0] == '/')) return false;
    size_t r = 0, p = 0, matched = 0;
    for (;;) {
        while (r < root.size() && root[r] == '/') ++r;
        if (r == root.size()) break;  // every component of root matched
        while (p < path.size() && path[p] == '/') ++p;
        size_t const rEnd = std::min(root.find('/', r), root.size());
        size_t const pEnd = std::min(path.find('/', p), path.size());
        if (root.substr(r, rEnd - r) != path.substr(p, pEnd - p)) return false;
        r = rEnd;
        p = matched = pEnd;
    }
    if (restAt != nullptr) *restAt = matched;
    return true;
}

// What lies below `root` in `path` without its leading "/" ("" for root
// itself), when root holds path (see Holds); false and `rest` untouched otherwise.
inline bool RestBelow(std::string_view root, std::string_view path, std::string& rest) {
    size_t at = 0;
    if (!Holds(root, path, &at)) return false;
    while (at < path.size() && path[at] == '/') ++at;
    rest.assign(path.substr(at));
    return true;
}

}  // namespace nuvpath
