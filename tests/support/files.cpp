/*
 * Whole-file and directory helpers for the tests, built on std::filesystem, iostreams and POSIX
 * calls. None of them reports an error, so a failed write, read, mkdir or copy shows up only
 * later, as a missing or empty file.
 */
#include "support/files.h"

#include "nuvdbsnap/platform/suite/suite.h"

#include <filesystem>
#include <fstream>
#include <sstream>
#include <sys/stat.h>

namespace nuvtest {

void WriteFile(std::string const& path, std::string const& text) {
    std::error_code ec;
    // The error code swallows any failure here, so only the open below decides whether the file
    // gets written.
    std::filesystem::create_directories(std::filesystem::path(path).parent_path(), ec);
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
}

std::string ReadFile(std::string const& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

bool Exists(std::string const& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0;
}

std::string MakeDir(std::string const& path) {
    ::mkdir(path.c_str(), 0755);
    // Returns the path even when mkdir failed, for example because the directory already exists,
    // so calls can be chained.
    return path;
}

void InstallBaseHomeProgram(std::string const& program) {
    std::string const target = nuvsuite::StatePath("basehome") + "/" + program;
    {
        // The braces close and flush both streams before chmod runs on the copied file.
        std::ifstream in(std::string(NUV_OUT_DIR) + "/bin/basehome/" + program, std::ios::binary);
        std::ofstream out(target, std::ios::binary | std::ios::trunc);
        out << in.rdbuf();
    }
    ::chmod(target.c_str(), 0755);
}

}  // namespace nuvtest
