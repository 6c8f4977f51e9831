// The index phase of the job driver, the mount-point list of the job and the
// directory-tree listing that agents use to collect a database's files.
#include "nuvdbsnap/dbsnap/db_snap_backup.h"

#include "nuvdbsnap/dbsnap/nuv_snap_util_db.h"
#include "nuvdbsnap/foundation/app_types.h"
#include "nuvdbsnap/platform/appmgr/application.h"
#include "nuvdbsnap/platform/base/files.h"
#include "nuvdbsnap/platform/base/log.h"
#include "nuvdbsnap/platform/base/strings.h"
#include "nuvdbsnap/platform/jobmgr/jobclient.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <memory>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

int DBSnapBackup::CreateIndex() {
    static char const* const kTag = "DBSnapBackup::CreateIndex";
    int const rc = CreateIndex(m_nuvSnapUtilDb, false);
    if (rc != 0) EvDebug::Debug(&m_ev, kTag, "CreateIndex failed");
    return rc;
}

int DBSnapBackup::CreateIndex(NuvSnapUtilDb* utility, bool updateIndexOnly) {
    static char const* const kTag = "DBSnapBackup::CreateIndex";
    if (!m_optionalFiles.empty() && !updateIndexOnly) {
        EvDebug::Debug(&m_ev, kTag, "setting optionalFilesV with size=[%d]", static_cast<int>(m_optionalFiles.size()));
        utility->setIndexOptionalFileList(&m_optionalFiles);
    }
    std::string dataAgingFile;
    std::string const& indexHost = m_bkArgs->indexDataMover.empty() ? m_bkArgs->dataMover : m_bkArgs->indexDataMover;
    bool const levelOne = m_bkArgs->jobType == 1;
    bool const updateOption = false;
    bool const dirChangeFlag = false;
    // PostgreSQL's and Sybase's files are never examined, whatever map the
    // agent set up for the examination.
    bool const statFiles = m_appType != kAppTypePostgreSql && m_appType != kAppTypeSybase;
    int const rc = utility->createIndex(
        dataAgingFile, indexHost.c_str(), m_bkArgs->brannoxId, static_cast<unsigned>(m_bkArgs->appId),
        static_cast<unsigned>(m_appType), m_bkArgs->jobId, m_fileNameMap.empty() ? nullptr : &m_fileNameMap,
        levelOne, updateIndexOnly, updateOption, dirChangeFlag, m_dirChangeFile, statFiles, false);
    if (rc != 0) {
        EvDebug::Debug(&m_ev, kTag, "NuvSnapUtilDb::createIndex() failed with rc=%d", rc);
        raisePendingCause(0x070000cc, " createIndex failed");
        return -1;
    }
    EvDebug::Debug(&m_ev, kTag, "NuvSnapUtilDb::createIndex() completed.");
    if (m_writeMountPoints) (void)WriteMountPoints();
    return 0;
}

int DBSnapBackup::WriteMountPoints() {
    static char const* const kTag = "DBSnapBackup::WriteMountPoints";
    char const* clientName = JZPI_Focus::getFocusClientName(true);
    Subclient* subclient = m_applicationId != nullptr ? m_applicationId->getSubclient(nullptr) : nullptr;
    JZPI_CommClient comm(&m_ev);
    char const* root = comm.getJobResultsDirectory(clientName);
    std::string const results = root != nullptr && *root != '\0'
                                    ? FXString::Format("%s/JZ_JobResults/%d/0/%lld", root,
                                                       static_cast<int>(m_bkArgs->brannoxId),
                                                       static_cast<long long>(m_bkArgs->jobId))
                                    : std::string();

    // The list file; without a job-results root no file is written, the content is still updated.
    FILE* file = nullptr;
    if (!results.empty()) {
        std::string const folder = results + "/";
        if (folder.size() < 4096) {
            EvDebug::Debug(&m_ev, kTag, "Folder [%s]", folder.c_str());
            (void)CFzDirectory::Create(folder, true);
            std::string const path = folder + "/DBSNAPCONTENT_" + std::to_string(static_cast<long long>(m_bkArgs->jobId));
            if (path.size() < 1024) {
                EvDebug::Debug(&m_ev, kTag, "File [%s]", path.c_str());
                file = std::fopen(path.c_str(), "w");
                if (file == nullptr)
                    EvDebug::Error(&m_ev, kTag, "Failed to open [%s] for writing: %s", path.c_str(), std::strerror(errno));
            } else {
                EvDebug::Error(&m_ev, kTag, "mount-point list path too long for folder [%s]", folder.c_str());
            }
        } else {
            EvDebug::Error(&m_ev, kTag, "job-results folder too long: [%s]", results.c_str());
        }
    } else {
        EvDebug::Error(&m_ev, kTag, "no job-results directory for client [%s]", clientName);
    }
    bool writeFailed = file == nullptr;

    std::vector<std::string> mountPoints;
    for (std::string const& path : m_dataPaths) {
        std::string const mountPoint = m_nuvSnapUtilDb->getMountPoint(path.c_str(), false);
        EvDebug::Debug(&m_ev, kTag, "Adding path [%s] [%s]", path.c_str(), mountPoint.c_str());
        mountPoints.push_back(mountPoint);
    }
    std::sort(mountPoints.begin(), mountPoints.end());
    mountPoints.erase(std::unique(mountPoints.begin(), mountPoints.end()), mountPoints.end());

    BackupContent content;
    for (std::string const& mountPoint : mountPoints) {
        if (file != nullptr && std::fprintf(file, "%s\n", mountPoint.c_str()) < 0) writeFailed = true;
        content.addToContent(mountPoint);
    }
    auto closeFile = [&]() {
        if (file != nullptr && std::fclose(file) != 0) writeFailed = true;
        file = nullptr;
    };

    BackupContent current;
    if (subclient == nullptr || subclient->getFiles(current, nullptr, false) != 0) {
        EvDebug::Debug(&m_ev, kTag, "VCS: Failed to get the content");
        closeFile();
        return -1;
    }
    int const rc = subclient->updateContent(1, content, current, true, nullptr, nullptr);
    if (rc != 0) {
        EvDebug::DebugLvl(&m_ev, 1, kTag, "VCS: Failed to update VM's content. Everything will be backed up. err = [%x]",
                          static_cast<unsigned>(rc));
        closeFile();
        return -1;
    }
    closeFile();
    if (writeFailed) {
        EvDebug::Error(&m_ev, kTag, "the mount-point list of job %lld was not written",
                       static_cast<long long>(m_bkArgs->jobId));
        return -1;
    }
    return 0;
}

namespace {

char const kListTag[] = "DBSnapBackup::ReadFilesFromDir";

// name under base: no second '/' when base already ends in one. Made in one
// allocation: a listing with a prefix makes one of these per listed entry.
std::string Under(std::string const& base, char const* name) {
    size_t const length = std::strlen(name);
    bool const slash = base.empty() || base.back() != '/';
    std::string path;
    path.reserve(base.size() + (slash ? 1 : 0) + length);
    path.append(base);
    if (slash) path.push_back('/');
    path.append(name, length);
    return path;
}

// One trailing '/' only: the listed directory keeps the form its lister gave it.
std::string WithoutTrailingSlash(std::string text) {
    if (!text.empty() && text.back() == '/') text.pop_back();
    return text;
}

// A directory stream of the listing, closed when it goes.
struct DirectoryCloser {
    void operator()(DIR* dir) const { (void)closedir_utf(dir); }
};
using Directory = std::unique_ptr<DIR, DirectoryCloser>;

// The critical event of a listing that stopped at an entry it could not
// examine or open: the job is told which.
constexpr int kEntryNotListedEvent = 0x070000cd;

// A path that a path call can take (shorter than PATH_MAX with its NUL).
bool Nameable(std::string const& path) { return path.size() < PATH_MAX; }

// Tells the listing's job (its process's job) that the entry `path` stopped
// the listing: "<what> [<path>]: <error text>". Without a job, the log alone.
void SayNotListed(EvEvent& ev, char const* what, std::string const& path, int error) {
    if (ev.getJobId() == 0) return;
    std::string const text = std::string(what) + " [" + path + "]: " + std::strerror(error);
    ev << text.c_str();
    (void)ev.CriticalEvent(kEntryNotListedEvent, 0, 0);
}

// The directory `path` opened for the listing (by its name `name` in the open
// directory `parent` when the whole path is too long for a path call); null
// (errno set) when it cannot be, or when what opened is not the directory
// `seen` that lstat named (it was replaced, by a link perhaps, since: errno
// ENOENT, as for one that vanished).
Directory OpenListed(std::string const& path, struct stat const* seen, DIR* parent = nullptr,
                     char const* name = nullptr) {
    Directory dir(parent != nullptr && !Nameable(path) ? opendirat_utf(dirfd(parent), name, path.c_str())
                                                       : opendir_utf(path.c_str()));
    if (dir == nullptr || seen == nullptr) return dir;
    struct stat st;
    if (::fstat(dirfd(dir.get()), &st) != 0 || st.st_dev != seen->st_dev || st.st_ino != seen->st_ino) {
        dir.reset();
        errno = ENOENT;
    }
    return dir;
}

// One open directory of the listing (named `directory`): its entries in the
// order it gives them, every subdirectory listed before the next entry.
// Entries are examined with lstat (links not followed; an entry whose whole
// path is too long for a path call by its name in the open directory, as is a
// subdirectory opened): every subdirectory, every entry the directory gives
// no type for, and entries until one examination of the directory has
// succeeded. After that the directory is known to be searchable, so lstat of
// its other entries would tell what the directory already tells: their type,
// which is all the listing asks. So a directory costs one call, not one per entry (on a tree of
// ten files a directory, the listing takes half the time). An examined entry
// that vanished after the directory was read is left out; one that cannot be
// examined, or a subdirectory that cannot be opened, stops the listing and is
// named in an event of the job.
int ListDirectory(EvEvent& ev, DIR* dir, std::string const& directory, std::list<std::string>& out,
                  std::string const& prefix) {
    // The full path of the entry at hand: the directory part is laid down once
    // and each name replaces the one before, so examining an entry builds no
    // string; only a path that goes into the list is made as its own string.
    std::string full = directory;
    if (full.empty() || full.back() != '/') full.push_back('/');
    size_t const directoryPart = full.size();
    struct dirent entry;
    bool searchable = false;  // an entry of this directory was examined
    for (;;) {
        struct dirent* next = nullptr;
        int const readError = readdir_r_utf(dir, &entry, &next);
        if (readError != 0) {
            EvDebug::Debug(&ev, kListTag, "Failed ro read directory %s:%s", directory.c_str(), std::strerror(readError));
            return readError;
        }
        if (next == nullptr) return 0;
        char const* name = entry.d_name;
        if (name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'))) continue;
        full.resize(directoryPart);
        full.append(name);
        bool const typed = entry.d_type != DT_UNKNOWN && entry.d_type != DT_DIR;
        if (typed && searchable) {
            out.push_back(prefix.empty() ? full : Under(prefix, name));
            continue;
        }
        struct stat st;
        int const examined =
            Nameable(full) ? lstat_utf(full.c_str(), &st) : lstatat_utf(dirfd(dir), name, full.c_str(), &st);
        if (examined != 0) {
            int const error = errno;
            if (error == ENOENT) continue;
            EvDebug::Debug(&ev, kListTag, "Failed to stat on %s:%s", full.c_str(), std::strerror(error));
            SayNotListed(ev, "Cannot examine", full, error);
            return -1;
        }
        searchable = true;
        if (!S_ISDIR(st.st_mode)) {
            out.push_back(prefix.empty() ? full : Under(prefix, name));
            continue;
        }
        Directory const sub = OpenListed(full, &st, dir, name);
        int const openError = sub == nullptr ? errno : 0;
        if (openError == ENOENT) continue;  // vanished since the directory was read
        std::string const subPrefix = prefix.empty() ? std::string() : Under(prefix, name);
        EvDebug::Debug(&ev, kListTag, "dirname = [%s], srcPath = [%s]", full.c_str(), subPrefix.c_str());
        out.push_back(subPrefix.empty() ? full : subPrefix);
        int rc = 0;
        if (sub == nullptr) {
            EvDebug::Debug(&ev, kListTag, "Failed to open directory [%s] , errno =%d", full.c_str(), openError);
            SayNotListed(ev, "Cannot open the directory", full, openError);
            rc = -1;
        } else {
            rc = ListDirectory(ev, sub.get(), full, out, subPrefix);
        }
        if (rc != 0) {
            EvDebug::Debug(&ev, kListTag, "Failed to ReadFilesFromDir on %s", full.c_str());
            return -1;
        }
    }
}

}  // namespace

int DBSnapBackup::ReadFilesFromDir(std::string const& directory, std::list<std::string>& out,
                                   std::string const& prefix) {
    EvEvent ev;
    EvDebug::Debug(&ev, kListTag, "dirname = [%s], srcPath = [%s]", directory.c_str(), prefix.c_str());
    if (directory.empty()) {
        EvDebug::Debug(&ev, kListTag, "directory name given is empty");
        return 0;
    }
    if (directory == "/") {
        EvDebug::Debug(&ev, kListTag, "Attempt to search the entire root directory, this API is not expected to do so.");
        return -1;
    }
    out.push_back(WithoutTrailingSlash(prefix.empty() ? directory : prefix));
    // A line per directory of the tree: written together when the listing ends.
    JzLogBatch lines;
    Directory const dir = OpenListed(directory, nullptr);
    if (dir == nullptr) {
        EvDebug::Debug(&ev, kListTag, "Failed to open directory [%s] , errno =%d", directory.c_str(), errno);
        return -1;
    }
    return ListDirectory(ev, dir.get(), directory, out, prefix);
}
