// The process-wide browsable paths of the translator and their texts: the
// browsable-path file with its side files, and the directory-change text.
#include "nuvdbsnap/catalogue/db_path_translator.h"
#include "nuvdbsnap/foundation/app_types.h"

#include "translator_internal.h"
#include "nuvdbsnap/platform/base/paths.h"

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <set>

namespace {

// Process-wide list of browsable entries, shared by every DBPathTranslator in the process.
// addToBrowsablePath appends to it, the writers read it, and other translator files reach it
// through nuvcatalogue::PathList().
std::vector<browseablePath_t> m_pathList;
// Encode type for the index, where 0 means none chosen yet. updateBrowsableIndex assigns it only
// while it is 0, so the first value chosen in the process is the one that stays.
int32_t metaDataType = 0;

// Written as the first line of the list file, ahead of any entry line.
constexpr char kHeader[] = "TABLEBACKUPMETADATA**";
// Phony-path prefix of an entry whose osPath holds file content rather than a path. That content
// is kept in a side file instead of in the list line.
constexpr char kConfigMarker[] = "/+ConfigFileInMetaData+/";

// Only non-directory entries qualify. `sizeof - 1` drops the terminating NUL, so the comparison
// covers just the marker's characters.
bool IsConfigFile(browseablePath_t const& entry) {
    return entry.isDir == 0 && entry.phonyPath.compare(0, sizeof kConfigMarker - 1, kConfigMarker) == 0;
}

// Why an entry's line could not be read back as written, or null.
char const* Unreadable(browseablePath_t const& entry) {
    // The reader takes the phony path up to the first ',', so a comma in it would shift every
    // later field. osPath may contain commas, because the reader takes it up to the last
    // delimiter. A line break would split the record across two lines.
    if (entry.phonyPath.find(',') != std::string::npos) return "a ',' in its phony path";
    if (entry.phonyPath.find('\n') != std::string::npos || entry.osPath.find('\n') != std::string::npos)
        return "a line break";
    return nullptr;
}

// Only the base name of the phony path is kept. Two entries with the same base name therefore
// share one side file, for example phony paths ".../a/x.cfg" and ".../b/x.cfg" under directory
// "/d" both map to "/d/x.cfg".
std::string SideFilePath(browseablePath_t const& entry, std::string const& directory) {
    return directory + "/" + std::string(CFzPath::GetBaseName(entry.phonyPath).c_str());
}

// A field that fails to parse or exceeds UINT32_MAX, such as "4294967296", is logged and read as
// 0. The line is still kept.
uint32_t ReadId(std::string const& text, char const* what) {
    uint64_t value = 0;
    if (!nuvcatalogue::ParseUnsigned(text, value) || value > UINT32_MAX) {
        g_ptrLogWriter->Write(-1, "DBPathTranslator::addToBrowsablePath", 0, "%s [%s] is not a 32-bit id: 0 taken",
                              what, text.c_str());
        return 0;
    }
    return static_cast<uint32_t>(value);
}

}  // namespace

namespace nuvcatalogue {
// References to the static state, so other translator files read and modify the same list and
// encode type.
std::vector<browseablePath_t>& PathList() { return m_pathList; }
int32_t& MetaDataType() { return metaDataType; }
}  // namespace nuvcatalogue

// Writes eight ','-separated fields in the order addToBrowsablePath reads them back. A refused
// entry writes nothing and sets failbit, which the writer's next good() check turns into -1.
std::ostream& operator<<(std::ostream& out, browseablePath_t const& entry) {
    if (char const* why = Unreadable(entry)) {
        g_ptrLogWriter->Write(-1, "operator<<(browseablePath_t)", 0, "Browsable path [%s] refused: %s",
                              entry.phonyPath.c_str(), why);
        out.setstate(std::ios::failbit);
        return out;
    }
    out << entry.phonyPath << ',' << entry.afile.archFileId << ',' << entry.afile.archGroupId << ','
        << entry.afile.brannoxId << ',' << entry.isDir << ',' << entry.spare << ',' << entry.osPath << ','
        << entry.size;
    return out;
}

bool BrowsablePathSearch::operator()(browseablePath_t const& entry) const {
    return entry.phonyPath.compare(0, m_search.size(), m_search) == 0;
}

bool BrowsablePathSearch::operator()(std::string const& prefix) const {
    return m_search.compare(0, prefix.size(), prefix) == 0;
}

// Moves the content held in osPath into the side file. After that, the list line carries the phony
// path instead of the raw bytes. The caller sets size beforehand. An empty directory is refused
// because the path would land directly under "/".
int DBPathTranslator::createBinaryDataFile(browseablePath_t& entry, std::string const& directory) {
    static char const kTag[] = "DBPathTranslator::createBinaryDataFile";
    std::string const path = SideFilePath(entry, directory);
    g_ptrLogWriter->Write(2, kTag, 0, "Binary Meta Data File=[%s]", path.c_str());
    if (directory.empty()) {  // never a file under "/"
        g_ptrLogWriter->Write(-1, kTag, 0, "Failed to save the Binary Meta Data in the File=[%s]", path.c_str());
        return -1;
    }
    // trunc replaces any earlier side file. Each step runs only while the stream is still good, so
    // one failure anywhere gives a single log line and -1.
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    if (out.good()) out.write(entry.osPath.data(), static_cast<std::streamsize>(entry.osPath.size()));
    if (out.good()) out.close();
    if (!out.good()) {
        g_ptrLogWriter->Write(-1, kTag, 0, "Failed to save the Binary Meta Data in the File=[%s]", path.c_str());
        return -1;
    }
    // osPath is swapped only after the content has reached the file.
    entry.osPath = entry.phonyPath;
    return 0;
}

// Puts the side file's bytes back into osPath and size. A missing file is logged, but the method
// still returns 0, leaving osPath as the line gave it, so parsing continues.
int DBPathTranslator::readBinaryDataFile(browseablePath_t& entry, std::string const& directory) {
    static char const kTag[] = "DBPathTranslator::readBinaryDataFile";
    std::string const path = SideFilePath(entry, directory);
    g_ptrLogWriter->Write(2, kTag, 0, "Binary Meta Data File=[%s]", path.c_str());
    std::ifstream in;
    if (!directory.empty()) in.open(path, std::ios::binary);
    if (directory.empty() || !in.is_open()) {
        g_ptrLogWriter->Write(-1, kTag, 0, "Failed to read the Binary Meta Data File=[%s]", path.c_str());
        return 0;
    }
    // istreambuf_iterator copies every byte unchanged, with no whitespace skipping.
    entry.osPath.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    entry.size = entry.osPath.size();
    return 0;
}

// With an empty directory, any config-file entry fails in createBinaryDataFile, so this overload
// returns -1 for a list that contains one.
int DBPathTranslator::writeBrowseablePathToFile(std::ostream& out) { return writeBrowseablePathToFile(out, ""); }

int DBPathTranslator::writeBrowseablePathToFile(std::ostream& out, std::string const& directory) {
    static char const kTag[] = "DBPathTranslator::writeBrowseablePathToFile";
    static char const kFailed[] = "Failed to save the browseable paths from the snap index";
    // An empty list writes nothing at all, not even the header.
    if (m_pathList.empty()) return 0;
    if (!out.good()) {
        g_ptrLogWriter->Write(-1, kTag, 0, kFailed);
        return -1;
    }
    out << kHeader << std::endl;
    std::set<std::string> sideFiles;
    for (browseablePath_t const& listed : m_pathList) {
        // Works on a copy: createBinaryDataFile's swap of osPath changes the line written, while
        // m_pathList keeps the content.
        browseablePath_t entry = listed;  // the list keeps the content
        if (IsConfigFile(entry)) {
            entry.size = entry.osPath.size();
            // The duplicate check comes before the side file is created, so a second entry with
            // the same base name cannot overwrite the first file's content.
            if (!sideFiles.insert(std::string(CFzPath::GetBaseName(entry.phonyPath).c_str())).second) {
                g_ptrLogWriter->Write(-1, kTag, 0, "Two configuration files named [%s] in one write",
                                      CFzPath::GetBaseName(entry.phonyPath).c_str());
                return -1;
            }
            if (createBinaryDataFile(entry, directory) != 0) return -1;
        }
        if (!out.good()) {
            g_ptrLogWriter->Write(-1, kTag, 0, kFailed);
            return -1;
        }
        out << entry << std::endl;
    }
    // Flushing before the final check makes a buffered write error show up in the return value.
    out.flush();
    if (!out.good()) {
        g_ptrLogWriter->Write(-1, kTag, 0, kFailed);
        return -1;
    }
    return 0;
}

void DBPathTranslator::addToBrowsablePath(std::string const& line, char const& delimiter) {
    addToBrowsablePath(line, delimiter, "");
}

// Parses a line written by operator<<. Six fields come first, then osPath up to the last
// delimiter, then size. Example: "p,1,2,3,0,0,/a,b,42" gives osPath "/a,b" and size 42. With
// "p,1,2,3,0,0,/a" there is no delimiter after start, so osPath is "/a" and size stays 0.
void DBPathTranslator::addToBrowsablePath(std::string const& line, char const& delimiter,
                                          std::string const& directory) {
    g_ptrLogWriter->Write(2, "DBPathTranslator::addToBrowsablePath", 0, "line=[%s]", line.c_str());
    // Value-initialised, so any fields missing from a short line stay zero or empty.
    browseablePath_t entry = browseablePath_t();
    size_t start = 0;
    size_t pos = 0;
    for (int field = 1; field <= 6 && pos != std::string::npos; ++field) {
        pos = line.find(delimiter, start);
        std::string const text = line.substr(start, pos == std::string::npos ? std::string::npos : pos - start);
        switch (field) {
        case 1: entry.phonyPath = text; break;
        case 2: entry.afile.archFileId = ReadId(text, "archive file id"); break;
        case 3: entry.afile.archGroupId = ReadId(text, "archive group id"); break;
        case 4: entry.afile.brannoxId = ReadId(text, "Brannox id"); break;
        case 5: entry.isDir = atoi(text.c_str()); break;
        case 6: entry.spare = atoi(text.c_str()); break;
        }
        start = pos + 1;
    }
    if (pos != std::string::npos) {
        // osPath runs to the last delimiter, size follows it.
        size_t const last = line.rfind(delimiter);
        std::string const text = last >= start ? line.substr(start, last - start) : line.substr(start);
        if (!text.empty()) {
            entry.osPath = text;
            // isDir and phonyPath are already set here, so the check is valid. The side file
            // replaces osPath and size, and a size parsed from the line afterwards replaces that
            // size again.
            if (IsConfigFile(entry)) readBinaryDataFile(entry, directory);
        }
        if (last >= start) {
            uint64_t size = 0;
            if (nuvcatalogue::ParseUnsigned(line.substr(last + 1), size)) entry.size = size;
        }
    }
    // Every line appends an entry, malformed or not, and duplicates are not checked.
    m_pathList.push_back(std::move(entry));
}

// Writes nothing except for kAppTypeOracle. Each parent directory is printed once, followed by its
// files tab-indented, for example "/d/a", "/d/b", "/e/c" becomes "/d", "\ta", "\tb", "/e", "\tc".
int DBPathTranslator::appendBrowsablePathToDirChange(FILE* file) {
    static char const kTag[] = "DBPathTranslator::appendBrowsablePathToDirChange";
    if (m_appType != kAppTypeOracle) return 0;
    if (m_pathList.empty()) {
        g_ptrLogWriter->Write(2, kTag, 0, "Snap Index does not have browsable paths");
        return 0;
    }
    if (file == nullptr) {
        g_ptrLogWriter->Write(-1, kTag, 0, "DirChange file pointer is NULL");
        return -1;
    }
    std::string current;
    auto failed = [&](int written) {
        g_ptrLogWriter->Write(-1, kTag, 0, "Failed to write into dirChange file errno = [%d]", errno);
        return written;
    };
    for (browseablePath_t const& entry : m_pathList) {
        // A directory entry gets its own line unless it equals the parent just printed. Printing
        // it clears current, so the next file prints its parent again.
        if (entry.isDir != 0) {
            if (current.empty() || current != entry.phonyPath) {
                int written = fprintf(file, "%s\n", entry.phonyPath.c_str());
                if (written < 0) return failed(written);
                current.clear();  // the next file names its own parent again
            }
            continue;
        }
        // A path with no '/' uses the whole path as both parent and name. A root-level file "/x"
        // gets parent "", which is printed as "/".
        size_t const slash = entry.phonyPath.find_last_of('/');
        std::string parent = slash == std::string::npos ? entry.phonyPath : entry.phonyPath.substr(0, slash);
        std::string const name = slash == std::string::npos ? entry.phonyPath : entry.phonyPath.substr(slash + 1);
        if (parent.empty()) parent = "/";
        if (parent != current) {
            current = parent;
            int written = fprintf(file, "%s\n", parent.c_str());
            if (written < 0) return failed(written);
        }
        int written = fprintf(file, "\t%s\n", name.c_str());
        if (written < 0) return failed(written);
    }
    // A flush failure is logged with errno and returned as -1.
    if (fflush(file) != 0) return failed(-1);
    return 0;
}
