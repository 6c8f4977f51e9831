// Placing the entries of a copy: files, links, special files and directories,
// each made under a temporary name and renamed into place, with its metadata.
// Every change passes the file seam (nuvbase::FileFault) under the path the
// entry is shown by, never its temporary name: "open" (a file's creation),
// "symlink", "mkdir", "rename" (a directory put in place; a file's or link's
// placing is "write"), "chown", "chmod", "utimens", and what the base
// library's placing and attribute calls check.
#include "copy_parts.h"

namespace nuvrestorefiles {
namespace detail {

int OpenSource(int srcDir, std::string const& name, int flags) {
    int fd = ::openat(srcDir, name.c_str(), flags | O_NOATIME | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0 && errno == EPERM) fd = ::openat(srcDir, name.c_str(), flags | O_NOFOLLOW | O_CLOEXEC);
    return fd;
}

// True when new entries of the directory may inherit ACLs (it has a default
// ACL, or that cannot be told); looked at once per directory.
bool Inherits(State& s, int dirFd) {
    // The directory whose entries are being made stays open meanwhile: its
    // descriptor names it.
    if (dirFd == s.aclDirFd) return s.aclDirInherits;
    s.aclDirFd = dirFd;
    std::string const self = "/proc/self/fd/" + std::to_string(dirFd);
    ssize_t const n = ::getxattr(self.c_str(), "system.posix_acl_default", nullptr, 0);
    s.aclDirInherits = n >= 0 || (errno != ENODATA && errno != ENOTSUP && errno != EOPNOTSUPP);
    s.aclDirOwner = s.aclDirInherits ? nuvbase::NewFileOwner() : nuvbase::NewFilesOf(dirFd);
    return s.aclDirInherits;
}

// True when a file made in the directory last looked at by Inherits with the
// permission bits of `st` has its owner, group and mode from the start.
bool MadeAsItIs(State const& s, struct stat const& st) {
    return !s.aclDirInherits && nuvbase::MadeAsOwnFile(s.aclDirOwner, st);
}

// A regular file's owner, extended attributes, mode and times, as
// nuvbase::KeepMetadata gives them, without the calls that change nothing: a
// file without attributes in a directory without a default ACL has none to
// copy or remove, and a file made with its owner, group and mode (`asItIs`)
// takes its times only.
CFzError KeepFileMetadata(int in, int out, struct stat const& st, bool inherits, bool asItIs, std::string const& to,
                          nuvbase::NotKept* notKept) {
    if (inherits) return nuvbase::KeepMetadata(in, out, st, to, notKept);
    ssize_t const listed = ::flistxattr(in, nullptr, 0);
    if (listed != 0) return nuvbase::KeepMetadata(in, out, st, to, notKept);
    CFzError e;
    if (!asItIs) {
        if ((e = nuvbase::FileFault(FZ_LOC, "chown", to)).IsError()) return e;
        if (::fchown(out, st.st_uid, st.st_gid) != 0 && errno != EPERM)
            return Fail(errno, "Cannot set the owner of", to);
        if ((e = nuvbase::FileFault(FZ_LOC, "chmod", to)).IsError()) return e;
        if (::fchmod(out, st.st_mode & 07777) != 0) return Fail(errno, "Cannot set the mode of", to);
    }
    if ((e = nuvbase::FileFault(FZ_LOC, "utimens", to)).IsError()) return e;
    struct timespec const times[2] = {st.st_atim, st.st_mtim};
    if (::futimens(out, times) != 0) return Fail(errno, "Cannot set the times of", to);
    return CFzError::Success();
}

// True when the entry was made another name of the batch's first name of its
// inode (*e says whether that failed); a made name counts as a file.
static bool LinkedToFirst(State& s, struct stat const& st, int dstDir, std::string const& dir, std::string const& name,
                          CopyCounts* counts, CFzError* e) {
    if (!LinkToFirst(s, st, dstDir, dir, name, e)) return false;
    if (!e->IsError() && counts) counts->files += 1;
    return true;
}

CFzError CopyRegular(int srcDir, std::string const& srcName, std::string const& srcShown, struct stat const& st,
                     int dstDir, std::string const& dir, std::string const& name, State& s, CopyCounts* counts) {
    if (CFzError linked; LinkedToFirst(s, st, dstDir, dir, name, counts, &linked)) return linked;
    std::string const to = nuvsuite::JoinPath(dir, name);
    if (CFzError const fault = nuvbase::FileFault(FZ_LOC, "open", to); fault.IsError()) return fault;
    int const in = OpenSource(srcDir, srcName, O_RDONLY);
    if (in < 0) return Fail(errno, "cannot open the snapshot's file", srcShown);
    bool const inherits = Inherits(s, dstDir);
    // A file the restoring user owns is made with its mode; any other is
    // made private to that user until its owner and mode are set.
    bool const asItIs = MadeAsItIs(s, st);
    nuvbase::NotKept notKept;
    CFzError e = nuvbase::PlaceFileAt(dstDir, dir, name, asItIs ? (st.st_mode & 0777) : 0600, [&](int out) {
        CFzError c = s.data.Copy(in, out, st, to);
        if (c.IsError()) return c;
        notKept = nuvbase::NotKept();
        c = KeepFileMetadata(in, out, st, inherits, asItIs, to, &notKept);
        if (!c.IsError()) HoldWhereFaulted("restorefiles", "written " + to);  // a test's hold: the file not yet in place
        return c;
    });
    ::close(in);
    if (e.IsError()) return e;
    NoteNotKept(s, to, notKept);
    NoteFirst(s, st, dstDir, name);
    if (counts) {
        counts->files += 1;
        counts->bytes += static_cast<uint64_t>(st.st_size);
    }
    return CFzError::Success();
}

// A symbolic link; with `s`, another name of a link restored before in the
// batch is linked to it.
CFzError CopyLink(int srcDir, std::string const& srcName, std::string const& srcShown, struct stat const& st,
                  int dstDir, std::string const& dir, std::string const& name, State* s, CopyCounts* counts) {
    if (CFzError linked; s != nullptr && LinkedToFirst(*s, st, dstDir, dir, name, counts, &linked)) return linked;
    std::string target;
    if (!nuvbase::ReadLinkAt(srcDir, srcName, &target)) return Fail(errno, "cannot read the link", srcShown);
    std::string const to = nuvsuite::JoinPath(dir, name);
    CFzError e = nuvbase::FileFault(FZ_LOC, "symlink", to);
    if (e.IsError()) return e;
    nuvbase::NotKept notKept;
    e = nuvbase::PlaceAt(
        dstDir, dir, name, [&](std::string const& temp) { return ::symlinkat(target.c_str(), dstDir, temp.c_str()); },
        [&](std::string const& temp) {
            notKept = nuvbase::NotKept();
            return nuvbase::KeepMetadataAt(srcDir, srcName, dstDir, temp, st, to, s != nullptr ? &notKept : nullptr);
        });
    if (e.IsError()) return e;
    if (s != nullptr) NoteNotKept(*s, to, notKept);
    if (s != nullptr) NoteFirst(*s, st, dstDir, name);
    if (counts) counts->files += 1;
    return CFzError::Success();
}

CFzError CopySpecial(int srcDir, std::string const& srcName, struct stat const& st, int dstDir,
                     std::string const& dir, std::string const& name, State& s, CopyCounts* counts) {
    if (CFzError linked; LinkedToFirst(s, st, dstDir, dir, name, counts, &linked)) return linked;
    std::string const to = nuvsuite::JoinPath(dir, name);
    CFzError made;
    nuvbase::NotKept notKept;
    CFzError e = nuvbase::PlaceAt(
        dstDir, dir, name,
        [&](std::string const& temp) {
            made = nuvbase::MakeSpecialAt(dstDir, temp, st, to);
            return made.IsError() ? -1 : 0;
        },
        [&](std::string const& temp) {
            notKept = nuvbase::NotKept();
            return nuvbase::KeepMetadataAt(srcDir, srcName, dstDir, temp, st, to, &notKept);
        });
    if (made.IsError()) return made;
    if (e.IsError()) return e;
    NoteNotKept(s, to, notKept);
    NoteFirst(s, st, dstDir, name);
    if (counts) counts->files += 1;
    return CFzError::Success();
}

bool Related(std::string const& a, std::string const& b) { return nuvpath::Holds(a, b) || nuvpath::Holds(b, a); }

CFzError CopyDirectory(int srcDir, std::string const& srcName, std::string const& srcShown,
                       std::string const& srcLogical, struct stat const& st, int dstDir, std::string const& dir,
                       std::string const& dirReal, std::string const& name, State& s, CopyCounts* counts,
                       Failures& failures) {
    std::string const to = nuvsuite::JoinPath(dir, name);
    struct stat old {};
    bool made = false;
    nuvbase::NotKept madeNotKept;  // what the made directory's destination refused
    int sub = -1;
    if (::fstatat(dstDir, name.c_str(), &old, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno != ENOENT) return Fail(errno, "cannot look at", to);
        // Owner, attributes and mode before the name shows it (see
        // MakeFromSnapshot): a restore killed inside leaves no directory
        // that a rerun would take for one it did not make. A restorer that
        // may not write such a directory gets its own rights until the end.
        struct stat filling = st;
        if (::geteuid() != 0 && ::geteuid() == st.st_uid) filling.st_mode |= S_IRWXU;
        std::string const temp = nuvbase::ReplacementName(name);
        if (CFzError const fault = nuvbase::FileFault(FZ_LOC, "mkdir", to); fault.IsError()) return fault;
        if (::mkdirat(dstDir, temp.c_str(), 0700) != 0) return Fail(errno, "cannot make the directory", to);
        // What the destination cannot hold (an ACL on a file system without
        // them) is said, never a reason to leave the directory out.
        nuvbase::NotKept notKept;
        CFzError e = nuvbase::KeepMetadataAt(srcDir, srcName, dstDir, temp, filling, to, &notKept);
        // The batch's claim covers it before its name shows it.
        struct stat madeSt;
        if (!e.IsError())
            e = ::fstatat(dstDir, temp.c_str(), &madeSt, AT_SYMLINK_NOFOLLOW) == 0 ? Covering(s, madeSt, to)
                                                                                 : Fail(errno, "cannot look at", to);
        if (!e.IsError()) HoldWhereFaulted("restorefiles", "making " + to);  // a test's hold: the directory not yet in place
        if (!e.IsError()) e = nuvbase::FileFault(FZ_LOC, "rename", to);
        if (!e.IsError() && ::renameat2(dstDir, temp.c_str(), dstDir, name.c_str(), RENAME_NOREPLACE) != 0 &&
            (errno != EINVAL || ::renameat(dstDir, temp.c_str(), dstDir, name.c_str()) != 0))
            e = Fail(errno, "cannot put the directory in place", to);
        if (e.IsError()) {
            (void)::unlinkat(dstDir, temp.c_str(), AT_REMOVEDIR);
            return e;
        }
        made = true;
        madeNotKept = notKept;
    } else if (S_ISLNK(old.st_mode)) {
        // A link there is entered only as the destination's walk allows it.
        std::string why;
        int const through = nuvbase::OpenDirectoryGuardedAt(dstDir, dir, name, false, 0, &why);
        if (through < 0) return Fail(errno, "a link stands where the snapshot has a directory (" + why + ")", to);
        sub = ::openat(through, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        ::close(through);
        if (sub < 0) return Fail(errno, "cannot enter the directory", to);
    } else if (!S_ISDIR(old.st_mode)) {
        return Fail(ENOTDIR, "an entry that is no directory stands where the snapshot has a directory", to);
    }
    if (sub < 0) sub = ::openat(dstDir, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (sub < 0) return Fail(errno, "cannot enter the directory", to);
    Fd subFd(sub);
    // Known by what it is, not by its name: one found there may be the
    // state root or a tree another restore holds, mounted again below.
    if (!made) {
        struct stat found;
        if (::fstat(sub, &found) != 0) return Fail(errno, "cannot look at", to);
        if (CFzError const e = Entering(s, found, to, true); e.IsError()) return e;
    }
    std::string const subReal = S_ISLNK(old.st_mode) ? RealOf(sub, nuvsuite::JoinPath(dirReal, name)) : nuvsuite::JoinPath(dirReal, name);
    if (subReal == "/") return Fail(EPERM, "the destination resolves to the root directory: refused", to);
    bool const nearState = !s.root.empty() && Related(subReal, s.root);
    if (nearState) {
        std::string const refused = nuvsuite::SuiteStateIn(subReal, s.root);
        if (!refused.empty()) return Refused(to, refused);
    }
    if (!made) (void)nuvbase::ClearStaleReplacements(sub);
    int const list = OpenSource(srcDir, srcName, O_RDONLY | O_DIRECTORY);
    if (list < 0) return Fail(errno, "cannot open the snapshot's directory", srcShown);
    Fd listFd(list);
    DIR* d = ::fdopendir(::dup(list));
    if (d == nullptr) return Fail(errno, "cannot read the snapshot's directory", srcShown);
    std::vector<std::string> names;
    while (struct dirent* e = ::readdir(d))
        if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) names.push_back(e->d_name);
    ::closedir(d);
    // A volume of the job mounted below: its mount point's entries are its own.
    bool const nested = VolumeBelow(s, srcLogical);
    for (std::string const& n : names) {
        std::string childShown = nuvsuite::JoinPath(srcShown, n);
        std::string const childLogical = nuvsuite::JoinPath(srcLogical, n);
        struct stat cst;
        std::string flags;  // what chattr set on it
        if (StatSource(list, n.c_str(), &cst, &flags) != 0) {
            failures.add(Fail(errno, "no such entry in the snapshot", childShown));
            continue;
        }
        SourceEntry inner;
        if (nested && S_ISDIR(cst.st_mode) && VolumeAt(s, childLogical)) {
            static std::vector<MountedVolume> const none;
            CFzError r = Resolve(s.volumes != nullptr ? *s.volumes : none, s, childLogical, &inner);
            if (!r.IsError()) r = StatOf(inner, &cst, &flags);
            if (r.IsError()) {
                failures.add(r);
                continue;
            }
            childShown = inner.shown;
        }
        if (nearState) {
            std::string const refused = nuvsuite::SuiteStateIn(nuvsuite::JoinPath(subReal, n), s.root);
            if (!refused.empty()) {
                failures.add(Refused(nuvsuite::JoinPath(to, n), refused));
                continue;
            }
        }
        CFzError e = inner.dir ? CopyEntry(inner.dir->get(), inner.name, childShown, childLogical, cst, sub, to, subReal,
                                           n, s, counts, failures)
                               : CopyEntry(list, n, childShown, childLogical, cst, sub, to, subReal, n, s, counts,
                                           failures);
        if (e.IsError())
            failures.add(e);
        else
            NoteFlagsNotKept(s, nuvsuite::JoinPath(to, n), flags);
        if (S_ISDIR(cst.st_mode)) s.aclDirFd = -1;  // a descriptor below was closed
    }
    s.aclDirFd = -1;
    struct stat here;
    if (!made && s.keptDev != 0 && ::fstat(sub, &here) == 0 && here.st_dev == s.keptDev && here.st_ino == s.keptIno) {
        // The destination the restore found (not the source's own place):
        // its owner and mode stay, it takes the snapshot's times.
        if (CFzError const fault = nuvbase::FileFault(FZ_LOC, "utimens", to); fault.IsError()) return fault;
        struct timespec const times[2] = {st.st_atim, st.st_mtim};
        if (::futimens(sub, times) != 0) return Fail(errno, "Cannot set the times of", to);
        return CFzError::Success();
    }
    nuvbase::NotKept notKept;
    CFzError const kept = nuvbase::KeepMetadata(list, sub, st, to, &notKept);
    // A made directory's attributes were set twice: it is named once.
    NoteNotKept(s, to, notKept.empty() ? madeNotKept : notKept);
    return kept;
}

CFzError CopyEntry(int srcDir, std::string const& srcName, std::string const& srcShown, std::string const& srcLogical,
                   struct stat const& st, int dstDir, std::string const& dir, std::string const& dirReal,
                   std::string const& name, State& s, CopyCounts* counts, Failures& failures) {
    switch (st.st_mode & S_IFMT) {
        case S_IFREG: return CopyRegular(srcDir, srcName, srcShown, st, dstDir, dir, name, s, counts);
        case S_IFLNK: return CopyLink(srcDir, srcName, srcShown, st, dstDir, dir, name, &s, counts);
        case S_IFDIR:
            return CopyDirectory(srcDir, srcName, srcShown, srcLogical, st, dstDir, dir, dirReal, name, s, counts,
                                 failures);
        case S_IFIFO:
        case S_IFSOCK:
        case S_IFCHR:
        case S_IFBLK: return CopySpecial(srcDir, srcName, st, dstDir, dir, name, s, counts);
        default: return Fail(EINVAL, "an entry of unknown kind", srcShown);
    }
}

}  // namespace detail
}  // namespace nuvrestorefiles
