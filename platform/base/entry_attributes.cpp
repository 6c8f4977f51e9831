// What a copy of an entry keeps beside its data (see entry_attributes.h).
#include "nuvdbsnap/platform/base/entry_attributes.h"
#include "nuvdbsnap/platform/base/files.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>
#include <vector>

#include <attr/libattr.h>

namespace nuvbase {
namespace {

char const kAclAccess[] = "system.posix_acl_access";
char const kAclDefault[] = "system.posix_acl_default";

// errno is set after the error is built, so the caller still sees err once the formatting is done.
CFzError Failed(FXCodeLocation const& loc, int err, char const* what, std::string const& path) {
    CFzError e = FXErrorUtil::ErrorErrNo(loc, err, "%s [%s]: %s", what, path.c_str(), std::strerror(err));
    errno = err;
    return e;
}

bool IsAcl(std::string const& name) { return name == kAclAccess || name == kAclDefault; }

// An attribute the destination may refuse for its name space without the
// copy failing; an ACL only when the caller takes what was not kept.
bool Passable(std::string const& name, int err, NotKept const* notKept) {
    // These are the errors that count as the destination refusing the attribute.
    bool const refused = err == EPERM || err == ENOTSUP || err == EOPNOTSUPP || err == EACCES;
    // A refused ACL is let through only when the caller collects what was not kept. Without
    // notKept it fails the copy.
    if (IsAcl(name)) return notKept != nullptr && refused;
    return refused;
}

// True when an attribute is copied with the entry: as `cp -a` copies them,
// by the rules of libattr's configuration (/etc/xattr.conf) for a copy that
// keeps permissions (the ACLs are copied; what another file system keeps of
// its own - XFS's copies of the ACLs, "trusted.SGI_ACL_FILE" and
// "trusted.SGI_ACL_DEFAULT", among them - is skipped). The rules are read at
// the first call, once per process.
bool Copied(std::string const& name) {
    // The first call goes through a function-local static. That call makes libattr read its
    // configuration once, and the language makes the initialization run one time even across
    // threads.
    static bool const loaded = (attr_copy_action("user.", nullptr), true);
    (void)loaded;
    // Every action other than skip copies the attribute.
    return attr_copy_action(name.c_str(), nullptr) != ATTR_ACTION_SKIP;
}

// The attribute calls on one side: a descriptor, or a path not followed.
struct Side {
    // fd >= 0 selects the f* calls on the descriptor. Otherwise the l* calls act on the path
    // without following a final link.
    int fd = -1;
    std::string path;

    ssize_t List(char* buf, size_t size) const {
        return fd >= 0 ? ::flistxattr(fd, buf, size) : ::llistxattr(path.c_str(), buf, size);
    }
    ssize_t Get(char const* name, void* buf, size_t size) const {
        return fd >= 0 ? ::fgetxattr(fd, name, buf, size) : ::lgetxattr(path.c_str(), name, buf, size);
    }
    int Set(char const* name, void const* value, size_t size) const {
        return fd >= 0 ? ::fsetxattr(fd, name, value, size, 0) : ::lsetxattr(path.c_str(), name, value, size, 0);
    }
    int Remove(char const* name) const {
        return fd >= 0 ? ::fremovexattr(fd, name) : ::lremovexattr(path.c_str(), name);
    }
};

// The names of a side's attributes; false with errno when they cannot be listed.
bool Names(Side const& side, std::vector<std::string>* names) {
    // The list size is asked for first, then the list is read. If the list grew in between, ERANGE
    // triggers a retry, up to 8 times. A file system without attributes gives an empty list, not
    // an error.
    names->clear();
    std::vector<char> buf;
    for (int tries = 0; tries < 8; ++tries) {
        ssize_t const want = side.List(nullptr, 0);
        if (want < 0) {
            if (errno == ENOTSUP || errno == EOPNOTSUPP) return true;  // none where none can be
            return false;
        }
        if (want == 0) return true;
        buf.resize(static_cast<size_t>(want));
        ssize_t const n = side.List(buf.data(), buf.size());
        if (n < 0 && errno == ERANGE) continue;  // grew meanwhile
        if (n < 0) return false;
        // The buffer holds names each ended by a NUL: "user.a\0user.b\0" gives "user.a" and
        // "user.b".
        for (size_t pos = 0; pos < static_cast<size_t>(n);) {
            std::string name(&buf[pos]);
            pos += name.size() + 1;
            if (!name.empty()) names->push_back(name);
        }
        return true;
    }
    errno = ERANGE;
    return false;
}

// Works like Names for one value. A zero-length value is valid, and the vector is trimmed to the
// size actually read.
bool Value(Side const& side, std::string const& name, std::vector<char>* value) {
    for (int tries = 0; tries < 8; ++tries) {
        ssize_t const want = side.Get(name.c_str(), nullptr, 0);
        if (want < 0) return false;
        value->resize(static_cast<size_t>(want));
        if (want == 0) return true;
        ssize_t const n = side.Get(name.c_str(), value->data(), value->size());
        if (n < 0 && errno == ERANGE) continue;
        if (n < 0) return false;
        value->resize(static_cast<size_t>(n));
        return true;
    }
    errno = ERANGE;
    return false;
}

// Each attribute the configuration copies is read from the source and set on the destination.
// Refusals allowed by Passable are recorded. Afterwards, any ACL the source did not give is
// removed from the destination.
CFzError CopyBetween(Side const& src, Side const& dst, std::string const& what, NotKept* notKept) {
    std::vector<std::string> names;
    if (!Names(src, &names)) return Failed(FZ_LOC, errno, "Cannot list the extended attributes of the source of", what);
    bool access = false, dflt = false;
    std::vector<char> value;
    for (std::string const& name : names) {
        if (!Copied(name)) continue;
        if (!Value(src, name, &value)) {
            // ENODATA means the attribute was removed since it was listed, so it is skipped.
            if (errno == ENODATA) continue;  // gone meanwhile
            return Failed(FZ_LOC, errno, ("Cannot read the extended attribute " + name + " of the source of").c_str(),
                          what);
        }
        if (CFzError const fault = FileFault(FZ_LOC, "setxattr", what); fault.IsError()) return fault;
        if (dst.Set(name.c_str(), value.data(), value.size()) != 0) {
            int const err = errno;
            if (Passable(name, err, notKept)) {
                if (notKept != nullptr) notKept->add(name, err);
                continue;
            }
            return Failed(FZ_LOC, err, ("Cannot set the extended attribute " + name + " of").c_str(), what);
        }
        // An ACL counts as given only when setting it succeeded. A refused one is therefore also
        // removed below, if the destination inherited one.
        access = access || name == kAclAccess;
        dflt = dflt || name == kAclDefault;
    }
    // ACLs the destination inherited and the source does not have.
    for (char const* acl : {kAclAccess, kAclDefault}) {
        if ((acl == kAclAccess && access) || (acl == kAclDefault && dflt)) continue;
        if (CFzError const fault = FileFault(FZ_LOC, "removexattr", what); fault.IsError()) return fault;
        if (dst.Remove(acl) != 0 && errno != ENODATA && errno != ENOTSUP && errno != EOPNOTSUPP &&
            errno != EINVAL)
            return Failed(FZ_LOC, errno, (std::string("Cannot remove the inherited ") + acl + " of").c_str(), what);
    }
    return CFzError::Success();
}

// The name is reached through the /proc link of its directory descriptor, so the l* calls resolve
// the name inside that directory.
std::string ProcPath(int dirFd, std::string const& name) {
    return "/proc/self/fd/" + std::to_string(dirFd) + "/" + name;
}

}  // namespace

// Names are joined with ", " and the first error is kept: add("a", EPERM) then add("b", ENOTSUP)
// gives names "a, b" and err EPERM.
void NotKept::add(std::string const& name, int err) {
    if (!names.empty()) names += ", ";
    names += name;
    if (this->err == 0) this->err = err;
}

// An empty string means that everything was kept. Otherwise the result looks like "a, b (Operation
// not permitted)".
std::string NotKept::text() const {
    if (names.empty()) return std::string();
    return names + " (" + std::strerror(err) + ")";
}

CFzError CopyExtendedAttributes(int src, int dst, std::string const& what, NotKept* notKept) {
    Side s, d;
    s.fd = src;
    d.fd = dst;
    return CopyBetween(s, d, what, notKept);
}

CFzError CopyExtendedAttributesAt(int srcDir, std::string const& srcName, int dstDir, std::string const& dstName,
                                  std::string const& what, NotKept* notKept) {
    Side s, d;
    s.path = ProcPath(srcDir, srcName);
    d.path = ProcPath(dstDir, dstName);
    return CopyBetween(s, d, what, notKept);
}

// Only FIFOs, sockets and devices are made. The mode keeps the special bits (07777) and is still
// subject to the umask, and st_rdev names the device.
CFzError MakeSpecialAt(int dirFd, std::string const& name, struct stat const& st, std::string const& what) {
    mode_t const kind = st.st_mode & S_IFMT;
    if (kind != S_IFIFO && kind != S_IFSOCK && kind != S_IFCHR && kind != S_IFBLK)
        return Failed(FZ_LOC, EINVAL, "Not a FIFO, socket or device", what);
    if (CFzError const fault = FileFault(FZ_LOC, "mknod", what); fault.IsError()) return fault;
    if (::mknodat(dirFd, name.c_str(), kind | (st.st_mode & 07777), st.st_rdev) != 0)
        return Failed(FZ_LOC, errno, "Cannot make", what);
    return CFzError::Success();
}

// Owner is set first, then attributes, then mode, then times. The mode follows the owner because a
// chown may clear the set-user-ID and set-group-ID bits.
CFzError KeepMetadata(int src, int dst, struct stat const& st, std::string const& what, NotKept* notKept) {
    CFzError e = FileFault(FZ_LOC, "chown", what);
    if (e.IsError()) return e;
    // EPERM is accepted, so a copy made without privilege keeps its own owner.
    if (::fchown(dst, st.st_uid, st.st_gid) != 0 && errno != EPERM)
        return Failed(FZ_LOC, errno, "Cannot set the owner of", what);
    e = CopyExtendedAttributes(src, dst, what, notKept);
    if (e.IsError()) return e;
    if ((e = FileFault(FZ_LOC, "chmod", what)).IsError()) return e;
    if (::fchmod(dst, st.st_mode & 07777) != 0) return Failed(FZ_LOC, errno, "Cannot set the mode of", what);
    if ((e = FileFault(FZ_LOC, "utimens", what)).IsError()) return e;
    // The source's access and modification times, in that order.
    struct timespec const times[2] = {st.st_atim, st.st_mtim};
    if (::futimens(dst, times) != 0) return Failed(FZ_LOC, errno, "Cannot set the times of", what);
    return CFzError::Success();
}

// This version works by name, so links can be handled too. The owner and times are set on the link
// itself, and a link's mode is left alone.
CFzError KeepMetadataAt(int srcDir, std::string const& srcName, int dstDir, std::string const& dstName,
                        struct stat const& st, std::string const& what, NotKept* notKept) {
    CFzError e = FileFault(FZ_LOC, "chown", what);
    if (e.IsError()) return e;
    if (::fchownat(dstDir, dstName.c_str(), st.st_uid, st.st_gid, AT_SYMLINK_NOFOLLOW) != 0 && errno != EPERM)
        return Failed(FZ_LOC, errno, "Cannot set the owner of", what);
    e = CopyExtendedAttributesAt(srcDir, srcName, dstDir, dstName, what, notKept);
    if (e.IsError()) return e;
    if (!S_ISLNK(st.st_mode)) {
        if ((e = FileFault(FZ_LOC, "chmod", what)).IsError()) return e;
        // By a descriptor of the entry itself, so that nothing put in its place is followed.
        int const fd = ::openat(dstDir, dstName.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0) return Failed(FZ_LOC, errno, "Cannot open", what);
        // fchmod does not take an O_PATH descriptor, so the mode is set through the descriptor's
        // /proc path.
        std::string const self = "/proc/self/fd/" + std::to_string(fd);
        int const rc = ::chmod(self.c_str(), st.st_mode & 07777);
        // errno is saved before close() can change it.
        int const err = errno;
        ::close(fd);
        if (rc != 0) return Failed(FZ_LOC, err, "Cannot set the mode of", what);
    }
    return KeepTimesAt(dstDir, dstName, st, what);
}

// The umask is read from /proc/self/status, so it is not changed the way umask() would change it.
// "\nUmask:\t0022" is parsed in base 8 after its 7 characters, giving 022. On any failure the
// result is -1.
int ProcessUmask() {
    int const fd = ::open("/proc/self/status", O_RDONLY | O_CLOEXEC);
    if (fd < 0) return -1;
    std::string text;
    char buf[4096];
    for (;;) {
        ssize_t const n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        text.append(buf, static_cast<size_t>(n));
    }
    ::close(fd);
    size_t const at = text.find("\nUmask:");
    if (at == std::string::npos) return -1;
    char* end = nullptr;
    long const mask = std::strtol(text.c_str() + at + 7, &end, 8);
    if (end == text.c_str() + at + 7 || mask < 0 || mask > 0777) return -1;
    return static_cast<int>(mask);
}

// This predicts who owns a file newly made in dirFd: the effective uid, and the directory's group
// if the directory is set-group-ID, otherwise the effective gid. known stays false if the umask is
// unknown or dirFd is not a directory.
NewFileOwner NewFilesOf(int dirFd) {
    NewFileOwner owner;
    int const mask = ProcessUmask();
    struct stat dir;
    if (mask < 0 || ::fstat(dirFd, &dir) != 0 || !S_ISDIR(dir.st_mode)) return owner;
    owner.uid = ::geteuid();
    owner.gid = (dir.st_mode & S_ISGID) != 0 ? dir.st_gid : ::getegid();
    owner.umask = static_cast<mode_t>(mask);
    owner.known = true;
    return owner;
}

// True when st looks like a file this process just made there. It has no special bits, no
// permission bit that the umask would clear, and the predicted owner. With umask 022, mode 0644
// passes; 0664 fails (0664 & 022 = 020).
bool MadeAsOwnFile(NewFileOwner const& owner, struct stat const& st) {
    return owner.known && (st.st_mode & 07000) == 0 && (st.st_mode & owner.umask & 0777) == 0 &&
           st.st_uid == owner.uid && st.st_gid == owner.gid;
}

CFzError KeepTimesAt(int dirFd, std::string const& name, struct stat const& st, std::string const& what) {
    if (CFzError const fault = FileFault(FZ_LOC, "utimens", what); fault.IsError()) return fault;
    struct timespec const times[2] = {st.st_atim, st.st_mtim};
    // AT_SYMLINK_NOFOLLOW sets the times of a link itself rather than of its target.
    if (::utimensat(dirFd, name.c_str(), times, AT_SYMLINK_NOFOLLOW) != 0)
        return Failed(FZ_LOC, errno, "Cannot set the times of", what);
    return CFzError::Success();
}

}  // namespace nuvbase
