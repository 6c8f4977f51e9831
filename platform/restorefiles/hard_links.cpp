// Hard links within a batch: another name of an inode restored before is
// linked to its first name.
#include "copy_parts.h"

namespace nuvrestorefiles {
namespace detail {

// Marks `d` used last; the directory used longest ago beyond kLinkDirsHeld
// lets its descriptor go.
void HoldLinkDir(State& s, State::LinkDir& d) {
    if (d.held) s.linkDirsOpen.erase(d.open);
    s.linkDirsOpen.push_front(&d);
    d.open = s.linkDirsOpen.begin();
    d.held = true;
    while (s.linkDirsOpen.size() > kLinkDirsHeld) {
        State::LinkDir* const oldest = s.linkDirsOpen.back();
        oldest->fd.reset();
        oldest->held = false;
        s.linkDirsOpen.pop_back();
    }
}

// The descriptor of the directory of a first name: held, or opened again by
// its real path when it is still the same directory; null when it is not.
SharedFd LinkDirFd(State& s, State::LinkDir& d) {
    if (!d.fd) {
        if (d.real.empty()) return nullptr;
        int const fd = nuvbase::OpenDirectoryGuarded(d.real, false, 0, nullptr);
        if (fd < 0) return nullptr;
        SharedFd opened = std::make_shared<Fd>(fd);
        struct stat st;
        if (::fstat(fd, &st) != 0 || st.st_dev != d.id.first || st.st_ino != d.id.second) return nullptr;
        d.fd = opened;
    }
    HoldLinkDir(s, d);
    return d.fd;
}

// Another name of an inode restored before in this batch (a file, link,
// FIFO, socket or device node, as `cp -a` keeps them): a hard link of it.
// False when there is none, it changed since, or the destination cannot link
// it here (another file system, too many links, no hard links): then a copy.
bool LinkToFirst(State& s, struct stat const& st, int dirFd, std::string const& dir, std::string const& name,
                 CFzError* result) {
    if (st.st_nlink < 2 || S_ISDIR(st.st_mode)) return false;
    auto found = s.linked.find({st.st_dev, st.st_ino});
    if (found == s.linked.end()) return false;
    State::First const& first = found->second;
    SharedFd const firstDir = LinkDirFd(s, *first.dir);
    if (!firstDir) return false;
    struct stat now;
    if (::fstatat(firstDir->get(), first.name.c_str(), &now, AT_SYMLINK_NOFOLLOW) != 0 ||
        (now.st_mode & S_IFMT) != (st.st_mode & S_IFMT) || now.st_dev != first.dev || now.st_ino != first.ino)
        return false;
    CFzError e = nuvbase::FileFault(FZ_LOC, "link", nuvsuite::JoinPath(dir, name));
    if (!e.IsError()) e = nuvbase::PlaceHardLinkAt(dirFd, dir, name, firstDir->get(), first.name);
    if (e.IsError()) {
        int const err = errno;
        if (err == EXDEV || err == EMLINK || err == EPERM || err == ENOTSUP || err == EOPNOTSUPP) return false;
        *result = e;
        return true;
    }
    *result = CFzError::Success();
    return true;
}

// Remembers the name just restored as the first of its source inode.
void NoteFirst(State& s, struct stat const& st, int dirFd, std::string const& name) {
    if (st.st_nlink < 2 || S_ISDIR(st.st_mode)) return;
    struct stat made, here;
    if (::fstatat(dirFd, name.c_str(), &made, AT_SYMLINK_NOFOLLOW) != 0 || ::fstat(dirFd, &here) != 0) return;
    // The directory's entry is shared by the first names in it.
    State::Id const id{here.st_dev, here.st_ino};
    std::shared_ptr<State::LinkDir>& dir = s.linkDirs[id];
    if (!dir) {
        dir = std::make_shared<State::LinkDir>();
        dir->id = id;
    }
    if (!dir->fd) {
        int const fd = ::openat(dirFd, ".", O_PATH | O_DIRECTORY | O_CLOEXEC);
        if (fd < 0) return;
        dir->fd = std::make_shared<Fd>(fd);
        dir->real = RealOf(fd, "");
    }
    HoldLinkDir(s, *dir);
    s.linked[{st.st_dev, st.st_ino}] = State::First{dir, name, made.st_dev, made.st_ino};
}

}  // namespace detail
}  // namespace nuvrestorefiles
