// The readiness checks of a database agent (contract in db_agent_readiness_check.h).
#include "nuvdbsnap/agentutil/db_agent_readiness_check.h"
#include "nuvdbsnap/foundation/app_types.h"
#include "nuvdbsnap/platform/base/log.h"
#include "nuvdbsnap/platform/base/platform_info.h"
#include "nuvdbsnap/platform/base/process.h"
#include "nuvdbsnap/platform/msg/messages.h"
#include "nuvdbsnap/platform/network/network.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

char const kTag[] = "DBAgentReadinessCheck";

// A user of the password database with every group it belongs to.
struct DbUser {
    // False when the name has no password entry. Every access check then answers no.
    bool known = false;
    uid_t uid = 0;
    gid_t gid = 0;              // the primary group
    // Filled by getgrouplist, so it holds the primary group as well as the supplementary ones.
    std::vector<gid_t> groups;  // the primary group and every supplementary one
    bool member(gid_t gid) const { return std::find(groups.begin(), groups.end(), gid) != groups.end(); }
};

// getpwnam_r is retried with the buffer doubled from 4096 bytes while it reports ERANGE. Any other
// error, or no entry, returns a user with known false and no groups.
DbUser LookupUser(std::string const& name) {
    DbUser user;
    std::vector<char> buffer(4096);
    passwd entry{};
    passwd* found = nullptr;
    int rc = 0;
    while ((rc = getpwnam_r(name.c_str(), &entry, buffer.data(), buffer.size(), &found)) == ERANGE)
        buffer.resize(buffer.size() * 2);
    if (rc != 0 || found == nullptr) return user;
    user.known = true;
    user.uid = entry.pw_uid;
    user.gid = entry.pw_gid;
    int count = 32;
    // getgrouplist returns -1 when the array is too small and sets n to the count it needs. The
    // loop retries with that count, or doubles when n did not grow (32 becomes 64). On success n
    // is the count filled, so the vector shrinks to fit.
    for (;;) {  // however long the list
        user.groups.assign(static_cast<std::size_t>(count), 0);
        int n = count;
        if (getgrouplist(name.c_str(), entry.pw_gid, user.groups.data(), &n) >= 0) {
            user.groups.resize(static_cast<std::size_t>(n));
            break;
        }
        count = n > count ? n : count * 2;
    }
    return user;
}

// Uses the same ERANGE buffer growth as LookupUser. Returns false when the group is unknown or the
// lookup fails, leaving *gid untouched.
bool GroupId(std::string const& name, gid_t* gid) {
    std::vector<char> buffer(4096);
    group entry{};
    group* found = nullptr;
    int rc = 0;
    while ((rc = getgrnam_r(name.c_str(), &entry, buffer.data(), buffer.size(), &found)) == ERANGE)
        buffer.resize(buffer.size() * 2);
    if (rc != 0 || found == nullptr) return false;
    *gid = entry.gr_gid;
    return true;
}

// Read and write (and search, for a directory) as the kernel grants them:
// owner bits for the owner, group bits for a member of the file's group,
// other bits otherwise; the superuser needs a search bit on a directory only.
bool ReadWriteAccess(DbUser const& user, struct stat const& st) {
    // For example, take a directory of mode 0750 owned by someone else, with the user in its
    // group. Shift 3 gives bits 5 (r-x), and 5 & 6 is 4, so the answer is no for lack of write.
    // The owner gets bits 7 and passes.
    bool const directory = S_ISDIR(st.st_mode);
    if (!user.known) return false;
    // For the superuser, a plain file always passes. A directory of mode 0700 passes, while one of
    // mode 0600 fails.
    if (user.uid == 0) return !directory || (st.st_mode & 0111) != 0;
    // Exactly one class of bits is used, and owner beats group. An owner facing mode 0077
    // therefore gets nothing, though group and other bits grant all.
    int const shift = user.uid == st.st_uid ? 6 : user.member(st.st_gid) ? 3 : 0;
    unsigned const bits = (static_cast<unsigned>(st.st_mode) >> shift) & 7u;
    return (bits & 6u) == 6u && (!directory || (bits & 1u) != 0);
}

// Search (execute) permission on a directory as the kernel grants it.
bool SearchAccess(DbUser const& user, struct stat const& st) {
    if (!user.known) return false;
    // The superuser passes when any of the three execute bits is set.
    if (user.uid == 0) return (st.st_mode & 0111) != 0;
    int const shift = user.uid == st.st_uid ? 6 : user.member(st.st_gid) ? 3 : 0;
    return ((static_cast<unsigned>(st.st_mode) >> shift) & 1u) != 0;
}

// Read, write and search on `folder` judged from the mode bits: of the folder
// itself and, for search, of every directory above it (links resolved). For a
// process that cannot take the user's ids; ACLs are not seen.
bool ModeAccess(DbUser const& user, std::string const& folder, struct stat const& st) {
    // For example, a resolved "/a/b" yields the slashes at 0 and 2, so "/" and "/a" are checked
    // for search. "/a/b" itself was judged by ReadWriteAccess above.
    if (!ReadWriteAccess(user, st)) return false;
    char* real = ::realpath(folder.c_str(), nullptr);
    // When realpath fails (a missing component, or this process cannot resolve it), the answer is
    // no access.
    if (real == nullptr) return false;
    std::string const path(real);
    std::free(real);
    for (size_t slash = 0; slash != std::string::npos && slash < path.size(); slash = path.find('/', slash + 1)) {
        std::string const above = slash == 0 ? "/" : path.substr(0, slash);
        struct stat dir;
        if (::stat(above.c_str(), &dir) != 0 || !SearchAccess(user, dir)) return false;
    }
    return true;
}

// Read, write and search on `folder` as the user has them: the kernel's answer
// along the whole path (every directory above must let the user pass), with
// ACLs. The superuser asks it in a child that takes the user's ids; the user
// itself asks it directly; any other process judges by the mode bits.
bool UserAccess(EvEvent* ev, DbUser const& user, std::string const& name, std::string const& folder,
                struct stat const& st) {
    if (!user.known) return false;
    // With AT_EACCESS the kernel checks with the effective ids, covering ACLs and search on every
    // directory of the path.
    if (::geteuid() == user.uid) return ::faccessat(AT_FDCWD, folder.c_str(), R_OK | W_OK | X_OK, AT_EACCESS) == 0;
    if (::geteuid() == 0) {
        std::string output, error;
        // For example, a relative folder named "-w" becomes "./-w".
        std::string const path = folder[0] == '/' ? folder : "./" + folder;  // never an operator of test(1)
        // setpriv sets real and effective uid and gid to the user's and loads its supplementary
        // groups, then test checks read, write and search together. The child runs with LC_ALL=C
        // in its environment.
        int const rc = JzProcess::system(
            std::vector<std::string>{"setpriv", "--reuid=" + std::to_string(user.uid),
                                     "--regid=" + std::to_string(user.gid), "--init-groups", "--", "test", "-r",
                                     path, "-a", "-w", path, "-a", "-x", path},
            &output, &error, 60, false, {"LC_ALL=C"});
        // Any other code, such as setpriv being absent or failing, falls through to the mode-bit
        // judgement below.
        if (rc == 0 || rc == 1) return rc == 0;  // test(1): 0 granted, 1 not
        EvDebug::Error(ev, kTag, "Cannot check folder [%s] as user [%s] (%d: %s); judging by the mode bits",
                       folder.c_str(), name.c_str(), rc, error.c_str());
    }
    // This line is reached by a process that is neither the superuser nor the user, or when the
    // child could not answer.
    return ModeAccess(user, folder, st);
}

// `found` is true when getString returns nonzero. The value is an empty string otherwise.
std::string Setting(char const* section, char const* key, bool* found) {
    JZPlatformInfo settings;
    std::string value;
    *found = settings.getString(section, key, &value) != 0;
    return *found ? value : std::string();
}

}  // namespace

DBAgentReadinessCheck::DBAgentReadinessCheck(EvEvent* ev, unsigned long appType, std::string dbUser,
                                             CJzNetwork* network)
    : m_ev(ev), m_appType(appType), m_dbUser(std::move(dbUser)), m_network(network) {}

// m_network is owned by this object and deleted here, so the constructor's argument must come from
// new or be null.
DBAgentReadinessCheck::~DBAgentReadinessCheck() { delete m_network; }

// Accepts 1 to 32 ASCII letters, digits, '.', '_' or '-', not starting with '-', so the name
// cannot be read as an option by id or test. For example, "oracle" passes, while "-x", "a b" and a
// 33-character name fail.
bool DBAgentReadinessCheck::IsUsableUserName(std::string const& name) {
    if (name.empty() || name.size() > 32 || name[0] == '-') return false;
    return std::all_of(name.begin(), name.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
               c == '-';
    });
}

// Both result objects start at 1 (failed), so a check that does not run leaves them failed. The
// perms object is always attached to status. The group object is attached only when the name is
// usable. The method always returns 0.
int DBAgentReadinessCheck::CheckDBAgentReadiness(Nuv::DBBaseInstanceStatus& status, std::string dbUser,
                                                 std::string text, std::string instanceName, std::string ntDomain,
                                                 std::string /*unused*/) {
    Nuv::CheckDBUserPerms perms;
    (void)perms.setint64(1, 1, 1);
    Nuv::CheckDBUserGroup group;
    (void)group.setint64(3, 9, 1);
    // The member is replaced so that the checks below judge this call's user.
    m_dbUser = dbUser;
    (void)status.setint64(5, 17, 1);
    (void)status.setstring(1, 1, instanceName);
    (void)status.setstring(2, 5, m_dbUser);
    (void)status.setstring(4, 13, ntDomain);
    (void)status.setstring(3, 9, text);
    EvDebug::Debug(m_ev, kTag, "InstanceName=[%s] DBuser=[%s] ntdomain=[%s]", instanceName.c_str(), m_dbUser.c_str(),
                   ntDomain.c_str());
    std::string xml;
    if (m_dbUser.empty()) {
        EvDebug::Error(m_ev, kTag, "DB username is empty in instance properties.");
        (void)perms.setint64(3, 3, kEmptyUserError);
        perms.getlistobject<std::string>(4, 4, true)->push_back(
            "Empty username in instance property. Please configure the instance.");
    } else if (!IsUsableUserName(m_dbUser)) {
        EvDebug::Error(m_ev, kTag, "DB username [%s] refused: not a user name", m_dbUser.c_str());
        perms.getlistobject<std::string>(4, 4, true)->push_back(
            "Database user name [" + m_dbUser +
            "] is refused: a user name holds only letters, digits, '.', '_' and '-', does not begin with '-' and has "
            "at most 32 characters.");
    } else {
        (void)CheckDBUserGroup(group);
        (void)status.setObjectAccessor(6, 18, group);
        if (group.serialize(xml) == 0) EvDebug::DebugLvl(m_ev, 2, kTag, "Group Check xml = [%s]", xml.c_str());
        (void)CheckDBUserPermissions(perms);
    }
    // xml still holds the group text; serialize is expected to replace it on success.
    if (perms.serialize(xml) == 0) EvDebug::DebugLvl(m_ev, 2, kTag, "Perms Check xml = [%s]", xml.c_str());
    (void)status.setObjectAccessor(7, 19, perms);
    return 0;
}

// groupName receives the install group truncated to kGroupBufferSize-1 characters and
// NUL-terminated, so it must hold kGroupBufferSize bytes. idOutput is set only when id exits 0.
// Membership is taken from getgrouplist, not from parsing the id output.
bool DBAgentReadinessCheck::VerifyDBUserGroup(char* groupName, std::string& idOutput) {
    bool found = false;
    std::string const installGroup = Setting("Base", "sDrevoxGroup", &found);
    if (found) EvDebug::Debug(m_ev, kTag, "Corvena Install group=[%s]", installGroup.c_str());
    if (groupName != nullptr) {
        std::size_t const n = std::min(installGroup.size(), kGroupBufferSize - 1);
        std::memcpy(groupName, installGroup.data(), n);
        groupName[n] = '\0';
    }
    if (!IsUsableUserName(m_dbUser)) {
        EvDebug::Error(m_ev, kTag, "DB user [%s] refused: not a user name", m_dbUser.c_str());
        return false;
    }
    std::string output, error;
    // "--" ends id's options before the user name.
    if (JzProcess::system(std::vector<std::string>{"id", "--", m_dbUser}, &output, &error) == 0) {
        idOutput = output;
        EvDebug::Debug(m_ev, kTag, "Database user [%s] groups [%s]", m_dbUser.c_str(), output.c_str());
    }
    // A missing setting and an empty one both mean no install group, and the answer is false.
    if (installGroup.empty()) {
        EvDebug::Debug(m_ev, kTag, "DB user [%s]. Orvantis install group does not exist", m_dbUser.c_str());
        return false;
    }
    gid_t gid = 0;
    bool const groupExists = GroupId(installGroup, &gid);
    DbUser const user = LookupUser(m_dbUser);
    bool const member = groupExists && user.known && user.member(gid);
    if (member)
        EvDebug::Debug(m_ev, kTag, "DB user [%s] is part of Orvantis install group <%s>", m_dbUser.c_str(),
                       installGroup.c_str());
    else if (groupExists)
        EvDebug::Debug(m_ev, kTag, "DB user [%s] is not part of Orvantis install group <%s> gid <%d>",
                       m_dbUser.c_str(), installGroup.c_str(), static_cast<int>(gid));
    return member;
}

// Field 3 starts at 1 and becomes 0 only when VerifyDBUserGroup reports membership.
int DBAgentReadinessCheck::CheckDBUserGroup(Nuv::CheckDBUserGroup& group) {
    (void)group.setint64(3, 9, 1);
    // Sized to match the kGroupBufferSize-1 truncation in VerifyDBUserGroup.
    std::vector<char> name(kGroupBufferSize, '\0');
    std::string idOutput;
    bool const member = VerifyDBUserGroup(name.data(), idOutput);
    (void)group.setstring(1, 1, name.data());
    (void)group.setstring(2, 5, idOutput);
    EvDebug::Debug(m_ev, kTag, "install group=[%s] isMember=[%d]", name.data(), member ? 1 : 0);
    (void)group.setint64(3, 9, member ? 0 : 1);
    return 0;
}

// Paths are added in this order: temp directory, log directory, registry (JZREG, else the default
// path), then the Db2 settings. Paths are appended without clearing `paths`, and the method always
// returns 0.
int DBAgentReadinessCheck::getDBUserPathsForAppType(std::vector<std::string>& paths) {
    JZPI_Base base;
    char const* temp = base.getDrevoxTempDirectory();
    paths.push_back(temp ? temp : "");  // no directory from the platform: an empty path, which fails
    JZPI_EventManager events;
    char const* logs = events.getLogFilesDirectory();
    paths.push_back(logs ? logs : "");
    char const* registry = std::getenv("JZREG");
    paths.push_back(registry ? registry : "/etc/OrvantisRegistry");
    // For Db2, each of the three settings that exists adds its value, including an empty one,
    // which then fails as ENOENT.
    if (m_appType == kAppTypeDb2) {
        for (char const* key : {"sDB2_ARCHIVE_PATH", "sDB2_AUDIT_ERROR_PATH", "sDB2_RETRIEVE_PATH"}) {
            bool found = false;
            std::string value = Setting("Db2Agent", key, &found);
            if (found) paths.push_back(value);
        }
    }
    return 0;
}

// Each folder gets an entry that starts at 1 and turns 0 only when access is granted. The overall
// result is 1 if any folder failed. The message list is replaced only when something failed.
int DBAgentReadinessCheck::CheckDBUserPermissions(Nuv::CheckDBUserPerms& perms) {
    std::vector<std::string> folders;
    (void)getDBUserPathsForAppType(folders);
    (void)perms.setint64(1, 1, 1);
    // An unusable name is never looked up. The user stays unknown, so every folder that exists
    // fails with a no-access message.
    DbUser const user = IsUsableUserName(m_dbUser) ? LookupUser(m_dbUser) : DbUser();
    if (!user.known) EvDebug::Error(m_ev, kTag, "DB user [%s] is not a user of this host", m_dbUser.c_str());
    bool failed = false;
    std::vector<std::string> messages;
    std::vector<Nuv::DBUserPermissions> entries;
    for (std::string const& folder : folders) {
        Nuv::DBUserPermissions entry;
        (void)entry.setstring(1, 1, folder);
        (void)entry.setint64(2, 5, 1);
        struct stat st;
        // An empty path is never passed to stat and is reported as ENOENT.
        if (folder.empty() || ::stat(folder.c_str(), &st) != 0) {
            // errno is taken right after stat, before logging can change it.
            int const err = folder.empty() ? ENOENT : errno;
            EvDebug::Error(m_ev, kTag, "stat() errorno=[%d] for path=[%s]. Marking it failed.", err, folder.c_str());
            messages.push_back("Cannot read the status of folder [" + folder + "]: " + strerror(err));
            failed = true;
        } else if (UserAccess(m_ev, user, m_dbUser, folder, st)) {
            (void)entry.setint64(2, 5, 0);
        } else {
            messages.push_back("User [" + m_dbUser + "] has no read/write access on folder [" + folder + "]");
            failed = true;
        }
        entries.push_back(entry);
    }
    if (!messages.empty()) *perms.getlistobject<std::string>(4, 4, true) = messages;
    (void)perms.setint64(1, 1, failed ? 1 : 0);
    (void)perms.setlistobject(2, 2, entries);
    return 0;
}

// An empty map gives a result of 1 with no entries. A link that lstat cannot see is left out of
// the entries but still makes the result 1. Every entry carries kLinkError in field 2 and the pair
// {link, target} in field 3.
int DBAgentReadinessCheck::CheckDBSymbolicLinks(Nuv::CheckSymbolicLinks& result,
                                                std::map<std::string, std::string> links) {
    bool allGood = !links.empty();
    std::vector<Nuv::DBSymbolicLinks> entries;
    for (auto const& [link, target] : links) {
        struct stat own;
        if (::lstat(link.c_str(), &own) != 0) {  // a missing link: no entry, and not good
            allGood = false;
            continue;
        }
        Nuv::DBSymbolicLinks entry;
        (void)entry.setint64(2, 2, kLinkError);
        struct stat linked, wanted;
        if (::stat(link.c_str(), &linked) == 0 && ::stat(target.c_str(), &wanted) == 0) {
            // Comparing device and inode matches the target even when it is named by another path.
            // For example, link /a -> /b against target /b gives 0.
            bool const same = linked.st_dev == wanted.st_dev && linked.st_ino == wanted.st_ino;
            (void)entry.setint64(1, 1, same ? 0 : 1);
            if (!same) allGood = false;
        } else {  // a dangling link or an unreadable target is not good
            (void)entry.setint64(1, 1, 1);
            allGood = false;
        }
        *entry.getlistobject<std::string>(3, 3, true) = {link, target};
        entries.push_back(entry);
    }
    (void)result.setint64(1, 1, allGood ? 0 : 1);
    (void)result.setlistobject(2, 2, entries);
    return 0;
}
