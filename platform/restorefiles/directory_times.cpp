// The times of the directories a batch made or found: set at its end, after
// everything below them.
#include "copy_parts.h"

namespace nuvrestorefiles {
namespace detail {

// Keeps the directory `name` of `parent` (made by the restore or found) for
// the end of the batch, when it takes the times of the snapshot's directory
// `st`, after everything below it; once.
CFzError TimesAtEnd(State& s, SharedFd const& parent, std::string const& shown, std::string const& name,
                    struct stat const& st) {
    struct stat now;
    if (::fstatat(parent->get(), name.c_str(), &now, AT_SYMLINK_NOFOLLOW) != 0)
        return Fail(errno, "cannot look at", nuvsuite::JoinPath(shown, name));
    if (!s.timed.insert({now.st_dev, now.st_ino}).second) return CFzError::Success();
    s.made.push_back(State::Made{parent, name, nuvsuite::JoinPath(shown, name), st, shown, now.st_dev, now.st_ino});
    // Its times wait for the end of the batch, whatever comes below it; the
    // oldest let their parent's descriptor go.
    while (s.made.size() - s.madeOpenFrom > kMadeHeld) s.made[s.madeOpenFrom++].dir.reset();
    return CFzError::Success();
}

// Makes the directory `name` of `parent` as the snapshot's directory `from`
// is: owner, extended attributes and mode are set under a temporary name and
// the directory renamed into place, so that no name ever shows a directory
// without them (a restore killed meanwhile leaves a temporary name that the
// next one clears); its times when the batch ends. *made is false when
// another writer put a directory there first (which takes the times as well).
CFzError MakeFromSnapshot(State& s, SharedFd const& parent, std::string const& shown, std::string const& name,
                          SourceEntry const& from, bool* made) {
    *made = false;
    std::string const at = nuvsuite::JoinPath(shown, name);
    struct stat st;
    CFzError e = StatOf(from, &st);
    if (e.IsError()) return e;
    std::string const temp = nuvbase::ReplacementName(name);
    if ((e = nuvbase::FileFault(FZ_LOC, "mkdir", at)).IsError()) return e;
    if (::mkdirat(parent->get(), temp.c_str(), 0700) != 0) return Fail(errno, "cannot make the directory", at);
    nuvbase::NotKept notKept;
    e = nuvbase::KeepMetadataAt(from.dir->get(), from.name, parent->get(), temp, st, at, &notKept);
    if (!e.IsError()) HoldWhereFaulted("restorefiles", "making " + at);  // a test's hold: the directory not yet in place
    if (!e.IsError()) e = nuvbase::FileFault(FZ_LOC, "rename", at);
    int rc = e.IsError() ? -1 : ::renameat2(parent->get(), temp.c_str(), parent->get(), name.c_str(), RENAME_NOREPLACE);
    if (rc != 0 && !e.IsError() && errno == EINVAL) {
        // No RENAME_NOREPLACE here: a name taken meanwhile is seen after the fact.
        struct stat there;
        rc = ::fstatat(parent->get(), name.c_str(), &there, AT_SYMLINK_NOFOLLOW) == 0
                 ? (errno = EEXIST, -1)
                 : ::renameat(parent->get(), temp.c_str(), parent->get(), name.c_str());
    }
    if (rc != 0) {
        int const err = errno;
        (void)::unlinkat(parent->get(), temp.c_str(), AT_REMOVEDIR);
        if (e.IsError()) return e;
        if (err != EEXIST && err != ENOTEMPTY) return Fail(err, "cannot put the directory in place", at);
        // Another writer made it first (another stream of the same restore,
        // say, whose batch may end before this one writes here): it takes the
        // snapshot's times at this batch's end too, after what this batch
        // writes in it.
        struct stat there;
        if (::fstatat(parent->get(), name.c_str(), &there, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(there.st_mode))
            return TimesAtEnd(s, parent, shown, name, st);
        return CFzError::Success();
    }
    *made = true;
    NoteNotKept(s, at, notKept);
    return TimesAtEnd(s, parent, shown, name, st);
}

}  // namespace detail

CFzError CopySession::finish() {
    State& s = *m_state;
    std::vector<std::string> failures;
    failures.swap(s.finishFailures);
    // The deepest last: a directory's times are set after those below it.
    SharedFd parent;  // the parent opened again last, and its path
    std::string parentPath;
    while (!s.made.empty()) {
        State::Made const& m = s.made.back();
        SharedFd dir = m.dir;
        if (!dir && parentPath == m.parent && parent) dir = parent;
        if (!dir) {
            // Walked again as the copy walks; the directory must be the one made.
            std::string why;
            int const fd = nuvbase::OpenDirectoryGuarded(m.parent, false, 0, &why);
            if (fd < 0) {
                failures.push_back("cannot reach [" + m.shown + "] to set its times: " + why);
                s.made.pop_back();
                continue;
            }
            parent = dir = std::make_shared<Fd>(fd);
            parentPath = m.parent;
        }
        struct stat now;
        if (::fstatat(dir->get(), m.name.c_str(), &now, AT_SYMLINK_NOFOLLOW) != 0 || now.st_dev != m.dev ||
            now.st_ino != m.ino) {
            failures.push_back("[" + m.shown + "] is no longer the directory the restore made: its times are not set");
        } else {
            CFzError e = nuvbase::KeepTimesAt(dir->get(), m.name, m.st, m.shown);
            if (e.IsError()) failures.push_back(e.AsString());
        }
        s.made.pop_back();
    }
    s.madeOpenFrom = 0;
    s.timed.clear();
    s.parentFd.reset();
    s.parent.clear();
    // Nothing of the snapshots stays open: their mounts may go once the batch ends.
    s.sourceParentFd.reset();
    s.sourceParent.clear();
    s.claim.reset();
    if (failures.empty()) return CFzError::Success();
    std::string text;
    for (auto const& f : failures) text += (text.empty() ? "" : "; ") + f;
    return Fail(EIO, text, "directories made by the restore");
}

}  // namespace nuvrestorefiles
