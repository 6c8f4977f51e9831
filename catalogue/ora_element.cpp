// OraElement, ASMDisk, ASMDiskGroup and the catalogue path: its writer
// OraElement::toString and its reader OraDBInfo::createOraElement.
#include "nuvdbsnap/catalogue/ora_db_info.h"

#include "mount_prefix.h"

#include <algorithm>
#include <strings.h>

using nuvcatalogue::ReplaceChar;

namespace {

// Each reserved second component of a catalogue path, with the element type it names. toString
// writes these names and createOraElement reads them back, so both directions share this one
// table.
struct Keyword {
    char const* name;
    OraElementType type;
};
constexpr Keyword kKeywords[] = {
    {"LOG", LOG},
    {"CONTROL_FILE", CONTROL_FILE},
    {"SP_FILE", SP_FILE},
    {"CONFIG_FILE", CONFIG_FILE},
    {"BLOCKTRACKING_FILE", BLOCKTRACKING_FILE},
    {"REDOLOG_FILE", REDOLOG_FILE},
    {"METADATA_FILE", METADATA_FILE},
};
// Put before a tablespace name that equals a keyword, so the reader does not take that tablespace
// for a file type. createOraElement strips it again.
constexpr char kMarker[] = "#ORVT#";

// Returns null when text is not a keyword. The reader then treats the component as a tablespace
// name.
Keyword const* FindKeyword(std::string const& text) {
    for (Keyword const& k : kKeywords)
        if (text == k.name) return &k;
    return nullptr;
}

// Returns null for a type that is not in the table, such as TABLESPACE_FILE, which toString
// handles before calling this.
char const* KeywordOf(OraElementType type) {
    for (Keyword const& k : kKeywords)
        if (k.type == type) return k.name;
    return nullptr;
}

// A '/' directly followed by another loses that second one; the scan goes on
// after the first: a run of n slashes keeps (n + 1) / 2.
std::string ReduceSlashes(std::string const& text) {
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        out += text[i];
        // Example: "a///b" keeps "a//b", and "a////b" keeps "a//b".
        if (text[i] == '/' && i + 1 < text.size() && text[i + 1] == '/') ++i;
    }
    return out;
}

}  // namespace

// ---------------------------------------------------------------------------
// OraElement

bool OraElement::operator==(OraElement const& other) const {
    // Type, job and archive-file fields are not compared. createOraElement relies on this to keep
    // one entry per volume, group, tablespace and path in each list.
    return m_fsInd == other.m_fsInd && m_dgInd == other.m_dgInd && m_tsInd == other.m_tsInd &&
           m_path == other.m_path;
}

// Builds "/<db>/<keyword or tablespace>/+<group>/<path>/<extra>", which createOraElement splits
// back on '/'. As a side effect, m_path is rewritten with its slash runs reduced and any '~'
// turned into '/'. getDBFilePath therefore calls this on a copy.
std::string OraElement::toString(OraDBInfo const& info, std::string extra) {
    std::string out = "/" + info.m_dbName;
    bool withGroup = m_dgInd >= 0;
    if (m_type == TABLESPACE_FILE) {
        // An out-of-range tablespace index writes UNKNOWN and drops the group, so the path then
        // names no disk group.
        if (m_tsInd >= 0 && static_cast<size_t>(m_tsInd) < info.m_tsNames.size()) {
            std::string const& name = info.m_tsNames[m_tsInd];
            // A tablespace named "LOG" is written as "#ORVT#LOG", so the reader does not parse it
            // as the LOG type.
            out += "/" + std::string(FindKeyword(name) ? kMarker : "") + name + "/";
        } else {
            out += "/UNKNOWN/";
            withGroup = false;
        }
    } else if (char const* keyword = KeywordOf(m_type)) {
        out += "/" + std::string(keyword) + "/";
    } else {
        // A type with neither a tablespace nor a keyword writes no type component and no group.
        withGroup = false;
    }
    if (withGroup) {
        std::vector<ASMDiskGroup> const& groups = info.diskGroupsOf(m_type);
        // A group index past the end of the type's group list writes nothing for the group.
        if (static_cast<size_t>(m_dgInd) < groups.size()) out += "+" + groups[m_dgInd].m_name + "/";
    }
    if (!m_path.empty()) {
        std::string reduced = ReduceSlashes(m_path);
        // '/' becomes '~' so that the whole file path stays a single component of the catalogue
        // path.
        out += ReplaceChar(reduced, '/', '~');
        m_path = ReplaceChar(reduced, '~', '/');
    }
    // extra is also kept as one component by the same '/' to '~' swap.
    if (!extra.empty()) out += "/" + ReplaceChar(extra, '/', '~');
    return out;
}

// ---------------------------------------------------------------------------
// ASMDisk, ASMDiskGroup

bool ASMDisk::operator==(std::string const& path) {
    auto trim = [](std::string& s) {  // one '/' only: the disk's stored paths keep the rest
        if (!s.empty() && s.back() == '/') s.pop_back();
    };
    std::string wanted = path;
    trim(wanted);
    // The disk's own stored paths are trimmed in place, so a comparison can change them by one
    // trailing '/'.
    trim(m_diskPath);
    trim(m_altDiskPath);
    return m_diskPath == wanted || m_altDiskPath == wanted;
}

ASMDiskGroup::ASMDiskGroup(std::string const& name, long long jobId, int auxValue, int symLinkFlag)
    : m_name(name), m_jobId(jobId), m_auxValue(auxValue), m_symLinkFlag(symLinkFlag) {}

bool ASMDiskGroup::operator==(std::string const& name) const {
    // The names match only when they have equal length and are equal ignoring case.
    return name.size() == m_name.size() && strcasecmp(name.c_str(), m_name.c_str()) == 0;
}

// ---------------------------------------------------------------------------
// OraDBInfo: the reader

bool OraDBInfo::isDataType(OraElementType type) {
    // This choice decides which list createOraElement files an element into. isDataArchiveFile
    // searches only the data list.
    return type == TABLESPACE_FILE || type == BLOCKTRACKING_FILE || type == METADATA_FILE;
}

// Returns null for a negative or out-of-range group index. getDBFilePath takes null to mean the
// element is not in a disk group.
ASMDiskGroup const* OraDBInfo::diskGroupOf(OraElement const& element) const {
    std::vector<ASMDiskGroup> const& groups = diskGroupsOf(element.m_type);
    if (element.m_dgInd < 0 || static_cast<size_t>(element.m_dgInd) >= groups.size()) return nullptr;
    return &groups[element.m_dgInd];
}

OraElement OraDBInfo::createOraElement(std::string const& cataloguePath, long long jobId, int auxValue,
                                       int archiveFileId) {
    // Uses symlink flag 2 by default and returns no disk path.
    return createOraElement(cataloguePath, jobId, auxValue, archiveFileId, 2, nullptr);
}

OraElement OraDBInfo::createOraElement(std::string const& cataloguePath, long long jobId, int auxValue,
                                       int archiveFileId, int symLinkFlag) {
    return createOraElement(cataloguePath, jobId, auxValue, archiveFileId, symLinkFlag, nullptr);
}

// Parses a catalogue path in toString's form and registers any new tablespace, disk group or disk
// in this info. It then adds the element to the data or archive list unless an equal element is
// already there.
OraElement OraDBInfo::createOraElement(std::string const& cataloguePath, long long jobId, int auxValue,
                                       int archiveFileId, int symLinkFlag, std::string* diskPath) {
    OraElement element;
    element.m_tsInd = 0;
    element.m_jobId = jobId;
    element.m_auxValue = auxValue;
    element.m_symLinkFlag = static_cast<uint32_t>(symLinkFlag);

    std::string work = cataloguePath;
    // The trailing '/' lets the split loop also produce the last component. The loop starts at 1,
    // past the leading '/'. Example: "/DB/LOG/+DATA/a~b" gives DB, LOG, +DATA, a~b.
    if (!work.empty() && work.back() != '/') work += '/';
    work = ReduceSlashes(work);

    std::vector<std::string> parts;
    for (size_t start = 1, slash; start <= work.size() && (slash = work.find('/', start)) != std::string::npos;
         start = slash + 1)
        parts.push_back(work.substr(start, slash - start));

    // The first path read names the database. Later paths do not change the name.
    if (parts.size() > 0 && m_dbName.empty()) m_dbName = parts[0];
    if (parts.size() > 1) {
        if (Keyword const* keyword = FindKeyword(parts[1])) {
            element.m_type = keyword->type;
        } else {
            std::string name = parts[1];
            // The marker is stripped, so "#ORVT#LOG" is read back as the tablespace "LOG".
            if (name.compare(0, sizeof kMarker - 1, kMarker) == 0) name.erase(0, sizeof kMarker - 1);
            element.m_type = TABLESPACE_FILE;
            auto found = std::find(m_tsNames.begin(), m_tsNames.end(), name);
            // New names are appended, so indexes already handed out stay valid.
            if (found == m_tsNames.end()) found = m_tsNames.insert(m_tsNames.end(), name);
            element.m_tsInd = static_cast<int32_t>(found - m_tsNames.begin());
        }
    }
    // The group list is picked by the type parsed above.
    std::vector<ASMDiskGroup>& groups = diskGroupsOf(element.m_type);
    if (parts.size() > 2) {
        if (!parts[2].empty() && parts[2][0] == '+') {
            std::string const name = parts[2].substr(1);
            auto found = std::find_if(groups.begin(), groups.end(),
                                      [&](ASMDiskGroup const& g) { return g.m_jobId == jobId && g == name; });
            if (found == groups.end())
                found = groups.insert(groups.end(), ASMDiskGroup(name, jobId, auxValue, symLinkFlag));
            element.m_dgInd = static_cast<int32_t>(found - groups.begin());
        } else {
            // Without a group, the third component is already the file path, with '~' turned back
            // into '/'.
            element.m_path = ReplaceChar(parts[2], '~', '/');
        }
    }
    // With a group, the fourth component is the path inside it. After a third-component path, a
    // fourth component replaces it.
    if (parts.size() > 3) element.m_path = ReplaceChar(parts[3], '~', '/');
    if (parts.size() > 4) {
        std::string const disk = ReplaceChar(parts[4], '~', '/');
        if (diskPath) *diskPath = disk;
        // A disk already in the group keeps its own archive-file id. Only a newly added disk takes
        // this one.
        if (element.m_dgInd >= 0) {  // a disk outside a disk group is only given back
            std::vector<ASMDisk>& disks = groups[element.m_dgInd].m_disks;
            if (std::none_of(disks.begin(), disks.end(), [&](ASMDisk& d) { return d == disk; })) {
                ASMDisk added;
                added.m_diskPath = disk;
                added.m_archiveFileId = archiveFileId;
                disks.push_back(added);
            }
        }
    }
    // Only an element outside a disk group carries the archive-file id itself.
    if (element.m_dgInd == -1) element.m_archiveFileId = archiveFileId;

    std::vector<OraElement>& list = isDataType(element.m_type) ? m_dataElements : m_archElements;
    // Duplicates are found with operator==, so a repeat path leaves the lists unchanged but is
    // still returned.
    if (std::find(list.begin(), list.end(), element) == list.end()) list.push_back(element);
    return element;
}
