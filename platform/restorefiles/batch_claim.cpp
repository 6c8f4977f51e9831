// The claim of a batch: every tree it will write, before it writes.
#include "copy_parts.h"

namespace nuvrestorefiles {

CFzError CopySession::claim(std::vector<MountedVolume> const& volumes,
                            std::vector<std::pair<std::string, std::string>> const& entries) {
    State& s = *m_state;
    s.volumes = &volumes;
    // The trees as CopyOut claims each entry's: a directory itself, anything
    // else its directory (one whose source cannot be read: its directory).
    // Each tree is resolved and named once, however many entries lie in it;
    // an entry whose directory is claimed already is held by it, whatever
    // its kind, and is not looked at.
    std::vector<std::string> trees;
    std::unordered_map<std::string, std::string> resolved;
    std::unordered_set<std::string> named;
    for (auto const& entry : entries) {
        std::string const& to = entry.second;
        size_t const last = to.rfind('/');
        if (to.empty() || to[0] != '/' || last + 1 >= to.size()) continue;  // refused by CopyOut
        auto const held = resolved.find(last == 0 ? "/" : to.substr(0, last));
        if (held != resolved.end() && !held->second.empty()) continue;
        SourceEntry from;
        struct stat st;
        bool const dir = !Resolve(volumes, s, entry.first, &from).IsError() && !StatOf(from, &st).IsError() &&
                         S_ISDIR(st.st_mode);
        std::string const path = dir ? to : last == 0 ? "/" : to.substr(0, last);
        auto found = resolved.find(path);
        if (found == resolved.end()) found = resolved.emplace(path, nuvbase::ClaimedPath(path)).first;
        if (!found->second.empty() && named.insert(found->second).second) trees.push_back(found->second);
    }
    if (!s.claim) s.claim.reset(new nuvbase::TreeClaim);
    std::string why;
    if (!s.claim->take(trees, s.holder, &why)) return Fail(EBUSY, why, trees.empty() ? "" : trees.front());
    return CFzError::Success();
}

}  // namespace nuvrestorefiles
