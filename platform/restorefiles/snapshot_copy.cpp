// Restoring files out of a mounted snapshot, shared by the restore-files
// client and the file-restore program.
#include "copy_parts.h"

#include "nuvdbsnap/platform/base/log.h"
#include "nuvdbsnap/platform/jobmgr/jobstore.h"

namespace nuvrestorefiles {
namespace detail {

// Builds an errno-based error whose text reads "what [path]: strerror(err)", with the code
// location always reported under the name CopyOut. Every refusal and failure in the copy path goes
// through it.
CFzError Fail(int err, std::string const& what, std::string const& path) {
    return FXErrorUtil::ErrorErrNo(FXCodeLocation(__FILE__, "nuvrestorefiles::CopyOut", __LINE__), err,
                                   "%s [%s]: %s", what.c_str(), path.c_str(), std::strerror(err));
}

CFzError Refused(std::string const& to, std::string const& state) {
    // Always EPERM. `state` is the suite path that was matched, and `to` is the destination that
    // was asked for, so the message names both.
    return Fail(EPERM, "a restore does not write into the suite's own state [" + state + "]: refused", to);
}

void NoteNotKept(State& s, std::string const& to, nuvbase::NotKept const& k) {
    if (k.empty()) return;
    // Only the first kFailuresNamed entries are kept as text, but every entry is counted.
    // sayNotKept later reports the rest as "and N more".
    if (s.notKeptNamed.size() < kFailuresNamed) s.notKeptNamed.push_back("[" + to + "]: " + k.text());
    ++s.notKeptEntries;
}

void NoteFlagsNotKept(State& s, std::string const& to, std::string const& flags) {
    if (flags.empty()) return;
    // Only the immutable and append-only flags ("+i", "+a") that StatSource collects reach here.
    // They are reported, never applied.
    if (s.notKeptNamed.size() < kFailuresNamed)
        s.notKeptNamed.push_back("[" + to + "]: the file flags " + flags +
                                 " (chattr; a restore sets none, as cp -a sets none)");
    ++s.notKeptEntries;
}

// Refuses a directory that is one of the suite's state places, compared by device and inode, or
// one another restore holds. Only after both checks pass is it covered, and only when `cover` is
// set.
CFzError Entering(State& s, struct stat const& st, std::string const& to, bool cover) {
    for (nuvsuite::StatePlace const& place : s.places)
        if (place.dev == st.st_dev && place.ino == st.st_ino) return Refused(to, place.path);
    std::string who;
    if (s.others.hold(st.st_dev, st.st_ino, &who))
        return Fail(EBUSY, "the directory is being restored by " + who + ": refused", to);
    return cover ? Covering(s, st, to) : CFzError::Success();
}

CFzError Covering(State& s, struct stat const& st, std::string const& to) {
    std::string why;
    // Without a claim nothing is covered and the step succeeds.
    if (s.claim && !s.claim->cover(st.st_dev, st.st_ino, &why)) return Fail(errno, why, to);
    return CFzError::Success();
}

}  // namespace detail

// Example: "a/./b/../c/d" gives [a, c, d]. Level 1 gives "c/d". Level 5 is clamped to the last
// component, "d". A negative level keeps everything.
std::string StripComponents(std::string const& path, int level) {
    // The components the path names, "." dropped and ".." taken back as the
    // snapshot is read: what is left never climbs out of the directory it is
    // put under.
    std::vector<std::string> const parts = Lexical(path);
    if (parts.empty()) return "";
    size_t skip = level < 0 ? 0 : static_cast<size_t>(level);
    if (skip >= parts.size()) skip = parts.size() - 1;
    std::string out;
    for (size_t i = skip; i < parts.size(); ++i) out += (out.empty() ? "" : "/") + parts[i];
    return out;
}

std::string EntryDestination(std::string const& source, std::string const& dest) {
    // Without a destination the entry goes back to its own path. A destination not ending in "/"
    // is the exact target.
    if (dest.empty()) return source;
    if (dest.back() != '/') return dest;
    std::string dir = nuvpath::TrimTrailingSlashes(dest);
    // A destination of "/" would otherwise give "//name". Example: source "/data/x/f.txt" with
    // dest "/restore/" gives "/restore/f.txt", and with dest "/" gives "/f.txt".
    if (dir == "/") dir.clear();
    size_t const slash = source.rfind('/');
    return dir + "/" + (slash == std::string::npos ? source : source.substr(slash + 1));
}

CopySession::CopySession() : m_state(new State) {}

// The finish result is dropped, so a caller that needs it calls finish itself first.
CopySession::~CopySession() { (void)finish(); }

// Swapping hands the names over and empties them, and the count is zeroed, so each report covers
// only what was noted since the last take.
CopySession::NotKeptReport CopySession::takeNotKept() {
    NotKeptReport report;
    report.entries = m_state->notKeptEntries;
    report.named.swap(m_state->notKeptNamed);
    m_state->notKeptEntries = 0;
    return report;
}

std::vector<std::string> CopySession::sayNotKept(int64_t jobId, char const* tag) {
    NotKeptReport const report = takeNotKept();
    std::vector<std::string> lines;
    if (report.entries == 0) return lines;
    std::string all = std::to_string(report.entries) + " entr" + (report.entries == 1 ? "y" : "ies") +
                      " restored without attributes the destination cannot keep";
    for (std::string const& named : report.named) {
        lines.push_back("restored without what the destination cannot keep: " + named);
        all += "; " + named;
    }
    // Example: 7 entries, 5 named, gives the line "and 2 more entries".
    if (report.entries > report.named.size()) {
        std::string const more = "and " + std::to_string(report.entries - report.named.size()) + " more";
        lines.push_back("restored without what the destination cannot keep: " + more + " entries");
        all += "; " + more;
    }
    if (g_ptrLogWriter)
        for (std::string const& line : lines)
            g_ptrLogWriter->Write(-1, tag, static_cast<uint64_t>(jobId), "%s", line.c_str());
    // All lines go into one minor job event. A failure to record it is only logged and does not
    // change the returned lines.
    CFzError const raised =
        nuvjobmgr::RecordEvent(jobId, nuvjobmgr::kEventAttributesNotKept, nuvjobmgr::kEventMinor, {all});
    if (raised.IsError() && g_ptrLogWriter)
        g_ptrLogWriter->Write(-1, tag, static_cast<uint64_t>(jobId), "the event of job %lld was not recorded: %s",
                              static_cast<long long>(jobId), raised.AsString().c_str());
    return lines;
}

void CopySession::setVolumeFinder(VolumeFinder finder) { m_state->finder = std::move(finder); }

void CopySession::setHolder(std::string const& holder) { m_state->holder = holder; }

void CopySession::setJobVolumes(std::vector<std::string> sourcePaths) { m_state->jobVolumes = std::move(sourcePaths); }

CFzError CopyOut(std::vector<MountedVolume> const& volumes, std::string const& source, std::string const& to,
                 CopyCounts* counts, CopySession* session) {
    // Without a session a local one is used and finished before every return, so a single call
    // stands alone. With a session, state such as descriptors and the claim carries over between
    // calls.
    CopySession local;
    State& s = session != nullptr ? session->state() : local.state();
    s.volumes = &volumes;
    size_t const last = to.rfind('/');
    // Example: "/a/b" gives parent "/a" and name "b". "/b" gives parent "/". "/a/" is rejected
    // because nothing follows its last slash.
    if (to.empty() || to[0] != '/' || last + 1 >= to.size())
        return Fail(EINVAL, "not an absolute path of a file", to);
    std::string const parent = last == 0 ? "/" : to.substr(0, last);
    std::string const name = to.substr(last + 1);
    if (name == "." || name == "..") return Fail(EINVAL, "not a name of a file", to);
    SourceEntry from;
    CFzError e = Resolve(volumes, s, source, &from);
    if (e.IsError()) return e;
    struct stat st;
    std::string flags;
    e = StatOf(from, &st, &flags);
    if (e.IsError()) return e;
    // The state root and places are read once per session and reused for every entry.
    if (!s.rootChecked) {
        s.root = nuvsuite::ResolvedStateRoot();
        s.places = nuvsuite::SuiteStatePlaces();
        s.rootChecked = true;
    }
    // The destination's directories are walked from the top without following
    // a link the restore may not follow. The suite's own state is refused
    // before anything is made.
    if (!s.parentFd || s.parent != parent) {
        // A new parent invalidates every cache tied to the old one, including the ACL directory
        // descriptor. They are cleared before any check can return, so a failure leaves nothing
        // stale.
        s.parentFd.reset();
        s.parent.clear();
        s.aclDirFd = -1;
        std::string const refused = nuvsuite::SuiteStateHolding(parent);
        if (!refused.empty()) return Refused(to, refused);
        e = ReachParent(volumes, s, source, to, parent);
        if (e.IsError()) return e;
    }
    // A directory may be the state root (or one of its folders) mounted
    // again under this name: it is known by what it is.
    std::string const refused = S_ISDIR(st.st_mode)
                                    ? nuvsuite::SuiteStateHolding(nuvsuite::JoinPath(s.parentReal, name))
                                    : nuvsuite::SuiteStateIn(nuvsuite::JoinPath(s.parentReal, name), s.root);
    if (!refused.empty()) return Refused(to, refused);
    // The tree this entry writes is claimed for the batch, in the batch's one
    // claim: a directory itself, a file its directory.
    std::string const tree = S_ISDIR(st.st_mode) ? nuvsuite::JoinPath(s.parentReal, name) : s.parentReal;
    // The claim is made lazily and shared by every entry of the session.
    if (!s.claim) s.claim.reset(new nuvbase::TreeClaim);
    std::string why;
    if (!s.claim->take(tree, s.holder, &why)) return Fail(EBUSY, why, to);
    // An existing directory restored into out of place keeps its owner and mode.
    s.keptDev = 0;
    s.keptIno = 0;
    struct stat there;
    // Kept only when a directory is restored to a different path and a directory already stands at
    // the destination.
    if (S_ISDIR(st.st_mode) && Lexical(source) != Lexical(to) &&
        ::fstatat(s.parentFd->get(), name.c_str(), &there, 0) == 0 && S_ISDIR(there.st_mode)) {
        s.keptDev = there.st_dev;
        s.keptIno = there.st_ino;
    }
    Failures failures;
    e = CopyEntry(from.dir->get(), from.name, from.shown, from.logical, st, s.parentFd->get(), parent, s.parentReal,
                  name, s, counts, failures);
    s.keptDev = 0;
    s.keptIno = 0;
    // Flags are reported only for an entry that was copied.
    if (!e.IsError()) NoteFlagsNotKept(s, to, flags);
    if (!e.IsError() && failures.texts.empty()) {
        // A session's finish is left to its owner or its destructor.
        if (session == nullptr) return local.finish();
        return CFzError::Success();
    }
    if (e.IsError()) failures.add(e);
    // The entries named are the first few: a full file system fails every
    // entry after it filled, and the text goes into one message.
    size_t const named = std::min(failures.texts.size(), kFailuresNamed);
    std::string text = std::to_string(failures.texts.size()) + " entr" + (failures.texts.size() == 1 ? "y" : "ies") +
                       " not restored";
    for (size_t i = 0; i < named; ++i) text += "; " + failures.texts[i];
    if (named < failures.texts.size()) text += "; and " + std::to_string(failures.texts.size() - named) + " more";
    // The finish result is discarded so that the EIO summary is what the caller sees.
    if (session == nullptr) (void)local.finish();
    return FXErrorUtil::ErrorErrNo(FXCodeLocation(__FILE__, "nuvrestorefiles::CopyOut", __LINE__), EIO, "%s [%s]: %s",
                                   "not everything was restored", to.c_str(), text.c_str());
}

// Returns -1 when the file cannot be opened and 0 otherwise. Lines that do not split are skipped.
// A repeated source keeps its last destination, and entries already in `map` stay.
int ReadRedirectMap(std::string const& path, std::map<std::string, std::string>& map) {
    std::ifstream in(path);
    if (!in) return -1;
    std::string line;
    while (std::getline(in, line)) {
        std::string source, dest;
        if (!nuvagentutil::SplitRedirectMapLine(line, source, dest)) continue;
        map[source] = dest;
    }
    return 0;
}

}  // namespace nuvrestorefiles
