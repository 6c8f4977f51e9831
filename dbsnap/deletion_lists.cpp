// Deletion lists of aged index entries: the data-aging records of one
// application and copy kind are merged into its text file and turned into one
// line per index entry of the aged archive files.
#include "nuvdbsnap/dbsnap/nuv_snap_util_db.h"
#include "nuvdbsnap/foundation/app_types.h"

#include "nuvdbsnap/platform/base/files.h"
#include "nuvdbsnap/platform/base/log.h"
#include "nuvdbsnap/platform/indexing/connection.h"
#include "nuvdbsnap/platform/suite/host.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <set>
#include <sys/stat.h>
#include <unistd.h>
#include <unordered_map>
#include <unordered_set>

namespace {

constexpr char kDeleteTag[] = "NuvSnapUtilDb::deleteIndex";
constexpr char kFetchTag[] = "NuvSnapUtilDb::fetchIndexListForDeletion";
constexpr char kCleanTag[] = "NuvSnapUtilDb::cleanTapeDataAgingFile";
constexpr unsigned kQueryFlags = 0x12;
constexpr size_t kPathBuffer = 1025;

// True when stat succeeds on the path; a path that exists but cannot be stat'ed counts as absent
// here.
bool Exists(std::string const& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0;
}

// Any kind other than TCACHE_SNAP is named "tape", so the file names built in deleteIndex use one
// of exactly two suffixes.
char const* KindName(TCacheTypeEnum kind) { return kind == TCACHE_SNAP ? "snap" : "tape"; }

// Only the client part of the demangled host name is used; the return code of DemangleHostName is
// ignored, so on failure the result is whatever it left in client, which starts empty.
std::string ClientNameOf(std::string const& indexHost) {
    std::string host, client;
    int port = 0, brannox = 0;
    (void)DemangleHostName(indexHost.c_str(), host, client, port, brannox);
    return client;
}

// The key and id lists of a run, with sets beside them so that a record is
// added in constant time however many are listed.
struct AgedEntries {
    std::list<_GetIndexSubclientInfo>& keys;
    std::list<unsigned long long>& ids;
    // Mirror of the job ids already in keys, so each job id gets at most one key however many
    // records name it.
    std::unordered_set<long long> jobIds;
    // Mirror of ids, so each archive file id is listed once.
    std::unordered_set<unsigned long long> idSet;

    // Seeds the sets from whatever the caller's lists already hold, so entries added by an earlier
    // call are not duplicated; the lists are held by reference and appended to in place.
    AgedEntries(std::list<_GetIndexSubclientInfo>& keys, std::list<unsigned long long>& ids) : keys(keys), ids(ids) {
        for (auto const& k : keys) jobIds.insert(k.jobId);
        for (auto id : ids) idSet.insert(id);
    }
};

// Reads one record line (cut up in place) into the lists.
void ParseRecordLine(EvEvent* event, char* line, int appId, TCacheTypeEnum kind, AgedEntries& out) {
    EvDebug::Debug(event, kFetchTag, "Processing line %s", line);
    // Copied before the split below overwrites each '|' with a NUL, because the skip messages
    // print the whole original line.
    std::string const whole = line;
    // fields[1..10]; an empty field counts as missing.
    char* fields[12] = {};
    // fields[0] stays null and at most eleven fields are split off; text after the eleventh
    // field's '|' is not looked at. Example: "a|5|9||42|7|4" gives count 7, fields[4] empty and
    // fields[7] "4".
    int count = 0;
    for (char* f = line; f != nullptr && count < 11;) {
        char* bar = strchr(f, '|');
        if (bar != nullptr) *bar = '\0';
        fields[++count] = f;
        f = bar != nullptr ? bar + 1 : nullptr;
    }
    // Only fields 2, 3, 6 and 7 are required, the ones read below as application id, job id,
    // archive file id and archive type.
    bool const complete = count >= 7 && *fields[2] && *fields[3] && *fields[6] && *fields[7];
    if (!complete) {
        EvDebug::Error(event, kFetchTag, "skipping line %s", whole.c_str());
        return;
    }
    int const lineAppId = atoi(fields[2]);
    if (lineAppId != appId) {
        EvDebug::Error(event, kFetchTag, "AppId %d in the file is not the same as the one to be data aged %d ",
                       lineAppId, appId);
        return;
    }
    // Base 0 makes a 0x or leading-0 prefix read as hex or octal; text that is not a number gives
    // 0, and the record is skipped.
    long long const jobId = strtoll(fields[3], nullptr, 0);
    if (jobId == 0) {
        EvDebug::Error(event, kFetchTag, "Skipping delete index as jobId is 0");
        return;
    }
    // Same base-0 rule as the job id; an unparsable or zero id skips the record.
    unsigned long long const archiveFileId = strtoull(fields[6], nullptr, 0);
    if (archiveFileId == 0) {
        EvDebug::Error(event, kFetchTag, "Skipping delete index as archiveFileId is 0");
        return;
    }
    int const archiveType = atoi(fields[7]);
    // A snap run accepts only archive type 2 and a tape run only type 4; for any other kind value
    // both checks pass and only type 0 is rejected below.
    if (kind == TCACHE_SNAP && archiveType != 2) {
        EvDebug::Error(event, kFetchTag, "Error in entries a wrong archive type %d in snap", archiveType);
        return;
    }
    if (kind == TCACHE_TAPE && archiveType != 4) {
        EvDebug::Error(event, kFetchTag, "Error in entries a wrong archive type %d in tape", archiveType);
        return;
    }
    if (archiveType == 0) {
        EvDebug::Error(event, kFetchTag, "skipping line %s", whole.c_str());
        return;
    }
    // A key is added only for the first record with its job id; it carries the run's app id and
    // kind, not the record's, and a zero time.
    if (out.jobIds.insert(jobId).second) {
        _GetIndexSubclientInfo key;
        key.appId = static_cast<uint32_t>(appId);
        key.cacheType = static_cast<uint32_t>(kind);
        key.time = 0;
        key.jobId = jobId;
        out.keys.push_back(key);
    }
    // Archive file ids keep first-seen order, which sets the order of the lines deleteIndex writes
    // to the list.
    if (out.idSet.insert(archiveFileId).second) out.ids.push_back(archiveFileId);
}

// Appends every line of `from` to `to`; false (logged) when a file cannot be
// opened or a write fails.
bool AppendFile(EvEvent* event, char const* tag, std::string const& from, std::string const& to,
                char const* writeFailure) {
    // Both streams are binary, so line endings pass through unchanged.
    std::ifstream in(from, std::ios::binary);
    if (!in) {
        EvDebug::Error(event, tag, "Error while opening the file %s for reading : errno %d", from.c_str(), errno);
        return false;
    }
    std::ofstream out(to, std::ios::binary | std::ios::app);
    if (!out) {
        EvDebug::Error(event, tag, "Error while opening the file %s for writing : errno %d", to.c_str(), errno);
        return false;
    }
    out << in.rdbuf();
    // The flush makes a write error show on out before the check below.
    out.flush();
    if (!out || in.bad()) {
        // writeFailure is the log format and receives the source path and errno.
        EvDebug::Error(event, tag, writeFailure, from.c_str(), errno);
        return false;
    }
    return true;
}

}  // namespace

int NuvSnapUtilDb::fetchIndexListForDeletion(EvEvent* event, char* line, std::list<_GetIndexSubclientInfo>& keys,
                                             int const& appId, TCacheTypeEnum const& kind,
                                             std::list<unsigned long long>& archiveFileIds) {
    // A null line adds nothing; the result is 0 in every case, so skipped records show only in the
    // log.
    if (line == nullptr) return 0;
    // The sets are rebuilt from the lists on each call, so repeated calls with the same lists
    // still keep ids unique, at a cost linear in the list sizes per call.
    AgedEntries entries(keys, archiveFileIds);
    ParseRecordLine(event, line, appId, kind, entries);
    return 0;
}

int NuvSnapUtilDb::cleanTapeDataAgingFile(EvEvent* event, unsigned int const& brannoxId, int const& appId,
                                          int const& appType, TCacheTypeEnum const&, std::string const& indexHost,
                                          std::string& deletionList) {
    // Lines read as "<token> <path>", the token ending in "_<jobId>" as deleteIndex writes
    // "<brannoxId>_<jobId>"; consecutive lines with one job id form a group whose paths are
    // checked together against the index.
    std::ifstream in(deletionList, std::ios::binary);
    if (!in) {
        EvDebug::Error(event, kCleanTag, "Error while opening the file %s for reading : errno %d",
                       deletionList.c_str(), errno);
        return -1;
    }
    std::string const client = ClientNameOf(indexHost);
    long long groupJob = 0;
    std::list<std::string> patterns;
    // -1: the group's entries are still indexed, or the index cannot tell.
    auto stillIndexed = [&]() -> bool {
        // Before the first valid line there is no group, which counts as not indexed.
        if (groupJob == 0) return false;
        _GetIndexSubclientInfo key;
        key.appId = static_cast<uint32_t>(appId);
        key.jobId = groupJob;
        std::list<_IndexArchFileInfo> rows;
        // Asks the index for rows of the group's job matching any of its paths, each sent with a
        // leading backslash.
        int const rc = GetIndexArchFileInfo(indexHost, client, brannoxId, {key}, patterns,
                                            static_cast<unsigned>(appType), kQueryFlags, rows);
        if (rc != 0) {
            EvDebug::Error(event, kCleanTag, "Failed to fetch file entries from Index retVal = %d ", rc);
            return true;  // the list may still be needed: keep it
        }
        return !rows.empty();
    };
    std::string line;
    while (std::getline(in, line)) {
        // Drops a trailing carriage return so CRLF lines parse like LF lines.
        if (!line.empty() && line.back() == '\r') line.pop_back();
        size_t const blank = line.find(' ');
        // Lines with no space, no '_' in the token, or a job part that is not a nonzero number are
        // skipped and do not close the current group.
        if (blank == std::string::npos) continue;
        std::string const token = line.substr(0, blank);
        std::string const path = line.substr(blank + 1);
        size_t const underscore = token.rfind('_');
        if (underscore == std::string::npos) continue;
        long long jobId = 0;
        if (sscanf(token.c_str() + underscore + 1, "%lld", &jobId) != 1 || jobId == 0) continue;
        // A new job id closes the previous group: if it is still indexed the whole file is kept
        // and -1 returned. Example: lines "3_10 a", "3_10 b", "3_11 c" query job 10 with \a and \b
        // when the third line is read, then job 11 with \c after the loop.
        if (jobId != groupJob) {
            if (stillIndexed()) return -1;
            groupJob = jobId;
            patterns.clear();
        }
        patterns.push_back("\\" + path);
    }
    // The last group has no later line to close it, so it is checked here; only when no group is
    // still indexed is the list removed and 0 returned.
    if (stillIndexed()) return -1;
    // Closed before the file is unlinked.
    in.close();
    unlink_utf(deletionList.c_str());
    return 0;
}

int NuvSnapUtilDb::deleteIndex(EvEvent* event, unsigned int const& brannoxId, int const& appId, int const& appType,
                               TCacheTypeEnum const& kind, std::string const& indexHost, std::string& deletionList) {
    EvDebug::Debug(event, kDeleteTag, "Enter function ....");
    // Zeroed so the string built from it ends at the first NUL.
    char dirBuffer[kPathBuffer] = {};
    int const dirResult = GetSubclientDir(brannoxId, static_cast<unsigned>(appId), dirBuffer);
    if (dirResult != 0) {
        EvDebug::Error(event, kDeleteTag, "Failed to get JobResultsDir GetSubclientDir returned with error %d",
                       dirResult);
        // Every return of deleteIndex is 0; the caller learns the outcome only through
        // deletionList and the log.
        return 0;
    }
    std::string const dir = dirBuffer;
    std::string const kindName = KindName(kind);
    // Matches KindName: any kind other than TCACHE_SNAP is handled as tape.
    bool const tape = kind != TCACHE_SNAP;
    bool present = false;

    if (appType == kAppTypeOracleSap || appType == kAppTypeSapHana) {
        std::string const sapBase = dir + "/SAP_Backint_Delete_" + kindName;
        // deletionList is set whether or not the file exists; present records whether a list
        // existed before this run.
        deletionList = sapBase;
        present = Exists(deletionList);
        // The .lck lock covers the .wrk file and the list; when it cannot be taken the .wrk file
        // is left for a later run.
        FileLock guard(sapBase + ".lck", event);
        std::string const work = sapBase + ".wrk";
        if (guard.isLocked()) {
            EvDebug::Debug(event, kDeleteTag, "Checking for existence of file %s", work.c_str());
            // With no list yet, the work file becomes the list by rename; otherwise a tape list is
            // first pruned of groups the index no longer holds, then the work file is appended and
            // removed. A failed append returns at once, leaving the work file in place.
            if (Exists(work)) {
                if (!present) {
                    EvDebug::Debug(event, kDeleteTag, "renaming the file before writing ");
                    if (::rename(work.c_str(), deletionList.c_str()) != 0)
                        EvDebug::Error(event, kDeleteTag, "Failed while renaming the file from %s to %s",
                                       work.c_str(), deletionList.c_str());
                } else {
                    if (tape) (void)cleanTapeDataAgingFile(event, brannoxId, appId, appType, kind, indexHost, deletionList);
                    if (!AppendFile(event, kDeleteTag, work, deletionList,
                                    "Writing into file %s returned with an error errno %d  "))
                        return 0;
                    unlink_utf(work.c_str());
                }
                present = true;
            }
        }
    } else if (appType == kAppTypeOracle) {
        deletionList = dir + "/ORACLE_SBT_Delete_" + kindName;
        present = Exists(deletionList);
        EvDebug::Debug(event, kDeleteTag, "Checking for existence of Oracle Data-aging file %s: present = %s",
                       deletionList.c_str(), present ? "true" : "false");
    } else if (deletionList.empty()) {
        // Reached only for other app types when the caller gave no list path; a given path is kept
        // and used below.
        EvDebug::Error(event, kDeleteTag, "AppType not supported %d", appType);
    }

    // New records of the run arrive in the .wrk file; the .txt file gathers records not yet turned
    // into list lines, including those kept by an earlier run whose write failed.
    std::string const work = dir + "/dataAging_" + kindName + ".wrk";
    std::string const text = dir + "/dataAging_" + kindName + ".txt";
    {
        // Under the dataAging lock the work file is folded into the text file: appended then
        // removed when the text file exists, renamed to it otherwise. Without the lock or a work
        // file, the text file from earlier runs is still read below.
        FileLock guard(dir + "/dataAging_" + kindName + ".lck", event);
        struct stat st;
        int const exists = guard.isLocked() ? ::stat(work.c_str(), &st) : 0;
        if (!guard.isLocked() || exists != 0) {
            EvDebug::Error(event, kDeleteTag, "Failed to access dataAging file %s it returned with an error %d and "
                                              "errno is %d",
                           work.c_str(), exists, errno);
        } else {
            // An existing tape list is pruned before new lines are added to it.
            if (present && tape)
                (void)cleanTapeDataAgingFile(event, brannoxId, appId, appType, kind, indexHost, deletionList);
            if (Exists(text)) {
                if (AppendFile(event, kDeleteTag, work, text, "Writing into file %s returned with an error errno %d  "))
                    unlink_utf(work.c_str());
            } else if (::rename(work.c_str(), text.c_str()) != 0) {
                EvDebug::Error(event, kDeleteTag, "Failed while renaming the file from %s to %s", work.c_str(),
                               text.c_str());
            }
        }
    }

    std::list<_GetIndexSubclientInfo> keys;
    std::list<unsigned long long> ids;
    {
        AgedEntries entries(keys, ids);
        // A missing text file yields no records, so keys stays empty.
        std::ifstream in(text, std::ios::binary);
        std::string line;
        while (in && std::getline(in, line)) {
            size_t const bar = line.rfind('|');
            if (bar == std::string::npos) continue;
            // The number after the last '|' is the record version; 7 or less, or text that is not
            // a number, ends the call at once, before any list line is written and with
            // deletionList left as set above.
            int const version = atoi(line.c_str() + bar + 1);
            if (version <= 7) {
                EvDebug::Error(event, kDeleteTag, "Version  %d below 8 is not supported", version);
                return 0;
            }
            // ParseRecordLine cuts the string in place; std::string keeps its buffer
            // NUL-terminated, and line is refilled on each pass.
            ParseRecordLine(event, &line[0], appId, kind, entries);
        }
    }

    bool listed = false;
    if (keys.empty()) {
        EvDebug::Error(event, kDeleteTag, "SubclientId List is empty");
    } else {
        std::string const client = ClientNameOf(indexHost);
        // Append mode keeps the lines of an existing list, including those merged in from the SAP
        // work file.
        FILE* out = fopen(deletionList.c_str(), "a");
        if (out == nullptr) {
            EvDebug::Error(event, kDeleteTag, "Failed to open the dataaging file %s for writing errno %d ",
                           deletionList.c_str(), errno);
        } else {
            // One pattern sent with all job keys, so a single index call covers every aged job.
            std::list<std::string> patterns{"\\/*/**"};
            std::list<_IndexArchFileInfo> rows;
            int const rc = GetIndexArchFileInfo(indexHost, client, brannoxId, keys, patterns,
                                                static_cast<unsigned>(appType), kQueryFlags, rows);
            if (rc != 0) {
                EvDebug::Error(event, kDeleteTag, "Failed to fetch file entries from Index retVal = %d ", rc);
            } else {
                EvDebug::DebugLvl(event, 2, kDeleteTag, "fetching Index List ###### Start ");
                // Rows grouped by archive file id so each listed id finds its rows in constant
                // time; the pointers point into rows, which outlives this loop.
                std::unordered_map<unsigned long long, std::vector<_IndexArchFileInfo const*>> byId;
                for (auto const& row : rows) {
                    EvDebug::DebugLvl(event, 2, kDeleteTag, "archiveFileId = %llu, jobId = %llu, path = %s",
                                      static_cast<unsigned long long>(row.archFileId),
                                      static_cast<unsigned long long>(row.jobId), row.path.c_str());
                    byId[static_cast<unsigned long long>(row.archFileId)].push_back(&row);
                }
                EvDebug::DebugLvl(event, 2, kDeleteTag, "fetching Index List ###### End ");
                bool writeFailed = false;
                // Ids are walked in first-seen order; an id with no rows is logged and skipped and
                // does not make the write count as failed.
                for (unsigned long long id : ids) {
                    auto found = byId.find(id);
                    if (found == byId.end()) {
                        EvDebug::Error(event, kDeleteTag, "Unable to obtain indexing info regarding archiveFileId %llu",
                                       id);
                        if (!listed)
                            EvDebug::Error(event, kDeleteTag, "No index entry available for archiveFileId %lld",
                                           static_cast<long long>(id));
                        continue;
                    }
                    for (_IndexArchFileInfo const* row : found->second) {
                        // Each line reads "<brannoxId>_<jobId> <path>", the form
                        // cleanTapeDataAgingFile parses; brannox 5, job 120, path /d/f give "5_120
                        // /d/f".
                        if (fprintf(out, "%u_%llu %s\n", brannoxId, static_cast<unsigned long long>(row->jobId),
                                    row->path.c_str()) <= 0)
                            writeFailed = true;
                        listed = true;
                    }
                }
                if (fflush(out) != 0 || writeFailed) {
                    // The records stay in the text file for the next run.
                    EvDebug::Error(event, kDeleteTag, "Failed to write the dataaging file %s errno %d ",
                                   deletionList.c_str(), errno);
                } else {
                    EvDebug::Debug(event, kDeleteTag, "Deleting Index for Data Aged jobs completed successfully");
                    // Removing the text file on success keeps its records from being listed again
                    // next run.
                    unlink_utf(text.c_str());
                }
                // present also becomes true when this run wrote a line; if the index call fails it
                // keeps its earlier value.
                present = present || listed;
            }
            fclose(out);
        }
    }

    // A list that neither existed before nor got lines, or is gone from disk, is removed and
    // deletionList cleared, so the caller gets an empty path back.
    if (!present || !Exists(deletionList)) {
        if (!deletionList.empty()) unlink_utf(deletionList.c_str());
        deletionList.clear();
    }
    return 0;
}
