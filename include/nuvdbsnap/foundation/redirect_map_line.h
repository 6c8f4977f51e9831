// The redirect map line: one mapping of a redirect map file, the form every
// writer of such a file uses and every reader splits.
//
//   "<source>","<destination>"\n
//
// Both paths are written byte for byte (no escaping); a path that holds a line
// break cannot be written, nor a source path that holds `","`, since a quoted
// line is split at its first `","`.
#pragma once

#include <string>

namespace nuvagentutil {

// The line of one mapping, with its line feed.
inline std::string FormatRedirectMapLine(std::string const& source, std::string const& destination) {
    return "\"" + source + "\",\"" + destination + "\"\n";
}

// True when `path` holds a line feed or a carriage return (it cannot stand in a line).
inline bool HasLineBreak(std::string const& path) { return path.find_first_of("\r\n") != std::string::npos; }

// Why the mapping cannot stand in a line, or null when it can: a path holds a
// line break, or the source holds `","` (every reader would split the line
// there, before the real separator). A writer refuses the whole map then.
inline char const* UnmappableReason(std::string const& source, std::string const& destination) {
    if (HasLineBreak(source) || HasLineBreak(destination)) return "holds a line break";
    if (source.find("\",\"") != std::string::npos) return "has a source that holds \",\"";
    return nullptr;
}

// Splits one line (without its line feed). A line that begins with a double
// quote and holds `","` is split there: the source is what lies between the
// first quote and the separator, the destination what follows it without one
// closing quote. Any other line is split at its first comma and each side loses
// its first double quote and, when it had one, its last. False (outputs
// untouched) when no separator is found or nothing follows it.
inline bool SplitRedirectMapLine(std::string const& line, std::string& source, std::string& destination) {
    auto unquote = [](std::string text) {
        std::string::size_type const first = text.find('"');
        if (first != std::string::npos) {
            text.erase(first, 1);
            std::string::size_type const last = text.rfind('"');
            if (last != std::string::npos) text.erase(last, 1);
        }
        return text;
    };
    std::string::size_type const quoted = line.empty() || line[0] != '"' ? std::string::npos : line.find("\",\"", 1);
    if (quoted != std::string::npos) {
        std::string rest = line.substr(quoted + 3);
        if (!rest.empty() && rest.back() == '"') rest.pop_back();
        source = line.substr(1, quoted - 1);
        destination = rest;
        return true;
    }
    std::string::size_type const comma = line.find(',');
    if (comma == std::string::npos || comma + 1 >= line.size()) return false;
    source = unquote(line.substr(0, comma));
    destination = unquote(line.substr(comma + 1));
    return true;
}

}  // namespace nuvagentutil
