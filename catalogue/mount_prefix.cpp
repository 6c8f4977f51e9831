/*
 * Tests whether a path lies under a mount, finds where a replica's files sit, and joins a snapshot
 * mount with the part of a path below a source mount. translatePath uses UnderMount and then
 * JoinMount to move a path from a source mount to a snapshot mount.
 */
#include "mount_prefix.h"

#include <algorithm>

namespace nuvcatalogue {

std::string TrimMount(std::string const& mount) { return nuvpath::TrimTrailingSlashes(mount); }

bool UnderMount(std::string const& path, std::string const& mount, std::string& rest) {
    std::string const trimmed = TrimMount(mount);
    // An empty or root mount holds every path, so rest is the path without its leading slashes:
    // "//a/b" gives "a/b", and "///" gives an empty rest.
    if (trimmed.empty() || trimmed == "/") {
        size_t start = path.find_first_not_of('/');
        rest = start == std::string::npos ? std::string() : path.substr(start);
        return true;
    }
    return nuvpath::RestBelow(trimmed, path, rest);
}

bool ReplicaMount(std::string const& sourcePath, std::string const& relative, std::string const& mount,
                  std::string& replicaMount) {
    // Example: sourcePath "/u01/" gives n 4. With relative "/u01/db/x" and mount "/snap",
    // relative[4] is '/', so the replica mount is "/snap/db/x". With relative "/u011/x",
    // relative[4] is '1', so the result is false.
    size_t const end = sourcePath.find_last_not_of('/');  // every '/' goes: "/" counts as empty here
    // A sourcePath of slashes only gives n 0, so the whole relative path is appended to mount.
    size_t const n = end == std::string::npos ? 0 : end + 1;
    if (relative.size() < n || relative.compare(0, n, sourcePath, 0, n) != 0) return false;
    if (n > 0 && relative.size() > n && relative[n] != '/') return false;
    replicaMount = mount + relative.substr(n);
    return true;
}

std::string JoinMount(std::string const& snapMount, std::string const& rest) {
    if (rest.empty()) return TrimMount(snapMount);
    // One "/" between the mount (without its trailing ones) and the rest (without its leading ones).
    size_t const mountEnd = snapMount.find_last_not_of('/');
    // min turns npos (a rest of slashes only) into rest.size(), so the append below adds nothing.
    size_t const restStart = std::min(rest.find_first_not_of('/'), rest.size());
    // An empty mount, or one of slashes only, keeps no characters here, so the result begins with
    // the single '/' added next.
    std::string joined(snapMount, 0, mountEnd == std::string::npos ? 0 : mountEnd + 1);
    joined += '/';
    joined.append(rest, restStart, std::string::npos);
    return joined;
}

std::string ReplaceChar(std::string text, char from, char to) {
    std::replace(text.begin(), text.end(), from, to);
    return text;
}

}  // namespace nuvcatalogue
