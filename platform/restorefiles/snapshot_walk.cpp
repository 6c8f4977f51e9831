// The snapshot side of a copy: entries of the snapshots reached by
// descriptor, links of the snapshots followed on the snapshots.
#include "copy_parts.h"

#include "nuvdbsnap/platform/base/component_walk.h"

namespace nuvrestorefiles {
namespace detail {

// The components of a path with "." dropped and ".." taken back ("/.." is "/").
std::vector<std::string> Lexical(std::string const& path) {
    std::vector<std::string> parts;
    size_t pos = 0;
    while (pos <= path.size()) {
        size_t slash = path.find('/', pos);
        if (slash == std::string::npos) slash = path.size();
        std::string const part = path.substr(pos, slash - pos);
        pos = slash + 1;
        if (part.empty() || part == ".") continue;
        if (part == "..") {
            if (!parts.empty()) parts.pop_back();
            continue;
        }
        parts.push_back(part);
    }
    return parts;
}

std::string Joined(std::vector<std::string> const& parts, size_t count) {
    std::string out;
    for (size_t i = 0; i < count && i < parts.size(); ++i) out += "/" + parts[i];
    return out.empty() ? "/" : out;
}

// The volume whose source path holds `path` (the longest); null for none.
MountedVolume const* VolumeHolding(std::vector<MountedVolume> const& volumes, std::string const& path) {
    MountedVolume const* best = nullptr;
    size_t bestSize = 0;
    for (MountedVolume const& v : volumes) {
        std::string const src = nuvpath::TrimTrailingSlashes(v.sourcePath);
        if (nuvpath::Holds(src, path) && (best == nullptr || src.size() > bestSize)) {
            best = &v;
            bestSize = src.size();
        }
    }
    return best;
}

// True when a volume of the job is mounted at `path` (a mount point below
// another volume's: its entries are that volume's). Asked for every file:
// nothing is copied.
bool VolumeAt(State const& s, std::string const& path) {
    return AnyVolume(s, [&](std::string const& v) {
        size_t n = v.size();
        while (n > 1 && v[n - 1] == '/') --n;
        return n == path.size() && v.compare(0, n, path) == 0;
    });
}

// True when a volume of the job is mounted somewhere below `path`.
bool VolumeBelow(State const& s, std::string const& path) {
    return AnyVolume(s, [&](std::string const& v) {
        std::string const t = nuvpath::TrimTrailingSlashes(v);
        return t != path && nuvpath::Holds(path, t);
    });
}

CFzError Resolve(std::vector<MountedVolume> const& volumes, State& s, std::string const& source, SourceEntry* out) {
    // The files of one directory come one after another: its descriptor is kept.
    size_t const slash = source.rfind('/');
    if (slash != std::string::npos && slash > 0 && s.sourceParentFd && source.compare(0, slash, s.sourceParent) == 0 &&
        s.sourceParent.size() == slash) {
        std::string const name = source.substr(slash + 1);
        std::string const logical = nuvsuite::JoinPath(s.sourceParentLogical, name);
        if (!name.empty() && name != "." && name != ".." && !VolumeAt(s, logical)) {
            *out = SourceEntry{s.sourceParentFd, name, nuvsuite::JoinPath(s.sourceParentShown, name), logical};
            return CFzError::Success();
        }
    }
    CFzError e = ResolveWalk(volumes, s, source, out);
    if (e.IsError() || out->name == "." || slash == std::string::npos || slash == 0) return e;
    std::string const name = source.substr(slash + 1);
    // Kept only where the last component was taken as it is (no link, no "..").
    if (name == out->name && name != "." && name != ".." &&
        out->shown.size() > name.size() + 1) {
        s.sourceParent = source.substr(0, slash);
        s.sourceParentFd = out->dir;
        s.sourceParentShown = out->shown.substr(0, out->shown.size() - name.size() - 1);
        s.sourceParentLogical = out->logical.substr(0, out->logical.rfind('/'));
        if (s.sourceParentLogical.empty()) s.sourceParentLogical = "/";
    }
    return e;
}

CFzError ResolveWalk(std::vector<MountedVolume> const& volumes, State& s, std::string const& source,
                     SourceEntry* out) {
    if (source.empty() || source[0] != '/') return Fail(EINVAL, "not an absolute path", source);
    std::vector<std::string> parts = Lexical(source);
    std::string via;  // the last link followed, for messages
    for (int hops = 0; hops <= 40; ++hops) {
        std::string const logical = Joined(parts, parts.size());
        MountedVolume const* v = VolumeHolding(volumes, logical);
        MountedVolume const* f = VolumeHolding(s.found, logical);
        if (f != nullptr && (v == nullptr || nuvpath::TrimTrailingSlashes(f->sourcePath).size() > nuvpath::TrimTrailingSlashes(v->sourcePath).size())) v = f;
        // A volume of the job mounted inside the one found holds the path:
        // its own snapshot gives it.
        bool inner = false;
        for (std::string const& j : s.jobVolumes)
            inner = inner || (nuvpath::Holds(nuvpath::TrimTrailingSlashes(j), logical) &&
                              (v == nullptr || nuvpath::TrimTrailingSlashes(j).size() > nuvpath::TrimTrailingSlashes(v->sourcePath).size()));
        if ((v == nullptr || inner) && s.finder) {
            MountedVolume more;
            if (s.finder(logical, &more) && !more.mountPath.empty()) {
                s.found.push_back(more);
                v = VolumeHolding(s.found, logical);
            }
        }
        if (v == nullptr) {
            if (via.empty()) return Fail(ENOENT, "no snapshot of the job holds", source);
            return Fail(EXDEV, "the link [" + via + "] of the snapshot leads to [" + logical +
                                   "], which no snapshot of the job holds: not restored", source);
        }
        size_t const top = Lexical(v->sourcePath).size();
        if (parts.size() == top) {
            SharedFd dir = std::make_shared<Fd>(::open(v->mountPath.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
            if (dir->get() < 0) return Fail(errno, "cannot open the snapshot's mount", v->mountPath);
            *out = SourceEntry{dir, ".", v->mountPath, logical};
            return CFzError::Success();
        }
        // The directories on the way, from the snapshot's mount; a link among
        // them is handed back, to be resolved on the snapshots.
        std::string rel;
        for (size_t i = top; i + 1 < parts.size(); ++i) {
            if (!rel.empty()) rel += '/';
            rel += parts[i];
        }
        nuvbase::WalkRules rules;
        rules.link = [](nuvbase::WalkStep const&, struct stat const&, std::string const&) {
            return nuvbase::LinkStep::Stop;
        };
        nuvbase::WalkEnd end = nuvbase::WalkComponents(-1, v->mountPath, rel, rules);
        switch (end.fault) {
        case nuvbase::WalkFault::None: break;
        case nuvbase::WalkFault::Open:
            return Fail(end.err, end.at == v->mountPath ? "cannot open the snapshot's mount" : "cannot open the snapshot's directory",
                        end.at);
        case nuvbase::WalkFault::Find: return Fail(end.err, "no such directory in the snapshot", end.at);
        case nuvbase::WalkFault::ReadLink: return Fail(end.err, "cannot read the link of the snapshot", end.at);
        case nuvbase::WalkFault::NotDirectory: return Fail(end.err, "not a directory in the snapshot", end.at);
        default: return Fail(end.err, nuvbase::WalkFaultText(end.fault), end.at);
        }
        if (end.stopped) {
            size_t const i = top + static_cast<size_t>(end.linkIndex);
            std::string const& target = end.linkTarget;
            via = Joined(parts, i + 1);
            std::string const rest = Joined(std::vector<std::string>(parts.begin() + static_cast<long>(i) + 1,
                                                                     parts.end()),
                                            parts.size() - i - 1);
            std::string const base = !target.empty() && target[0] == '/' ? target : Joined(parts, i) + "/" + target;
            parts = Lexical(base + rest);
            continue;
        }
        *out = SourceEntry{end.dir, parts.back(), nuvsuite::JoinPath(end.real, parts.back()), logical};
        return CFzError::Success();
    }
    return Fail(ELOOP, "too many links in the snapshot on the way to", source);
}

// The status of a source entry, not followed.
CFzError StatOf(SourceEntry const& e, struct stat* st) {
    if (::fstatat(e.dir->get(), e.name.c_str(), st, AT_SYMLINK_NOFOLLOW) != 0)
        return Fail(errno, "no such entry in the snapshot", e.shown);
    return CFzError::Success();
}

int StatSource(int dir, char const* name, struct stat* st, std::string* flags) {
    struct statx x {};
    if (::statx(dir, name, AT_SYMLINK_NOFOLLOW | AT_NO_AUTOMOUNT, STATX_BASIC_STATS, &x) != 0) return -1;
    *st = {};
    st->st_dev = makedev(x.stx_dev_major, x.stx_dev_minor);
    st->st_ino = x.stx_ino;
    st->st_mode = x.stx_mode;
    st->st_nlink = x.stx_nlink;
    st->st_uid = x.stx_uid;
    st->st_gid = x.stx_gid;
    st->st_rdev = makedev(x.stx_rdev_major, x.stx_rdev_minor);
    st->st_size = static_cast<off_t>(x.stx_size);
    st->st_blksize = static_cast<blksize_t>(x.stx_blksize);
    st->st_blocks = static_cast<blkcnt_t>(x.stx_blocks);
    st->st_atim = {static_cast<time_t>(x.stx_atime.tv_sec), static_cast<long>(x.stx_atime.tv_nsec)};
    st->st_mtim = {static_cast<time_t>(x.stx_mtime.tv_sec), static_cast<long>(x.stx_mtime.tv_nsec)};
    st->st_ctim = {static_cast<time_t>(x.stx_ctime.tv_sec), static_cast<long>(x.stx_ctime.tv_nsec)};
    flags->clear();
    if ((x.stx_attributes_mask & x.stx_attributes & STATX_ATTR_IMMUTABLE) != 0) *flags += "+i";
    if ((x.stx_attributes_mask & x.stx_attributes & STATX_ATTR_APPEND) != 0) *flags += "+a";
    return 0;
}

CFzError StatOf(SourceEntry const& e, struct stat* st, std::string* flags) {
    if (StatSource(e.dir->get(), e.name.c_str(), st, flags) != 0)
        return Fail(errno, "no such entry in the snapshot", e.shown);
    return CFzError::Success();
}

// The snapshot's directory at `path` (absolute, on the volumes), a link there
// followed on the snapshots as a link on the way is; false when the
// snapshots hold no directory there.
bool SnapshotDirectory(std::vector<MountedVolume> const& volumes, State& s, std::string const& path,
                       SourceEntry* out) {
    SourceEntry inside;
    // Every component of `path` is walked as a directory on the way to a name in it.
    if (ResolveWalk(volumes, s, nuvsuite::JoinPath(path, "\x01"), &inside).IsError()) return false;
    size_t const slash = inside.logical.rfind('/');
    std::string const dir = slash == 0 ? "/" : inside.logical.substr(0, slash);
    struct stat st;
    return !ResolveWalk(volumes, s, dir, out).IsError() && !StatOf(*out, &st).IsError() && S_ISDIR(st.st_mode);
}

// The number of components of the source path of the job's volume that
// holds `source` (the longest); 0 when none does.
size_t VolumeTop(State const& s, std::string const& source) {
    size_t top = 0;
    (void)AnyVolume(s, [&](std::string const& v) {
        std::string const t = nuvpath::TrimTrailingSlashes(v);
        if (nuvpath::Holds(t, source)) top = std::max(top, Lexical(t).size());
        return false;
    });
    return top;
}

// True when the snapshot holds the link `path` as it stands (target, owner).
bool SnapshotHoldsLink(std::vector<MountedVolume> const& volumes, State& s, std::string const& path,
                       struct stat const& link, std::string const& target) {
    SourceEntry e;
    if (Resolve(volumes, s, path, &e).IsError()) return false;
    struct stat st;
    if (StatOf(e, &st).IsError() || !S_ISLNK(st.st_mode)) return false;
    std::string held;
    return nuvbase::ReadLinkAt(e.dir->get(), e.name, &held) && held == target && st.st_uid == link.st_uid &&
           st.st_gid == link.st_gid;
}

}  // namespace detail

std::vector<MountedVolume> MountedVolumes(SMVolSnapInfo const& record) {
    std::vector<MountedVolume> out;
    for (auto const& v : record.volumes())
        if (!v.getMountPath().empty()) out.push_back({v.getSourcePath(), v.getMountPath()});
    return out;
}

std::string PathInSnapshot(std::vector<MountedVolume> const& volumes, std::string const& source) {
    MountedVolume const* best = nullptr;
    for (MountedVolume const& v : volumes)
        if (nuvpath::Holds(v.sourcePath, source) &&
            (best == nullptr || nuvpath::TrimmedLength(v.sourcePath) > nuvpath::TrimmedLength(best->sourcePath)))
            best = &v;
    if (best == nullptr) return "";
    std::string rest;
    nuvpath::RestBelow(best->sourcePath, source, rest);
    return rest.empty() ? best->mountPath : best->mountPath + "/" + rest;
}

bool OnAVolume(std::vector<MountedVolume> const& volumes, std::string const& source) {
    for (MountedVolume const& v : volumes)
        if (nuvpath::Holds(v.sourcePath, source)) return true;
    return false;
}

}  // namespace nuvrestorefiles
