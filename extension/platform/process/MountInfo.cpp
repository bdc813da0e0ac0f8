/*
 * Turns the text of a mountinfo file into entries and finds where the cgroup-v2 hierarchy is
 * mounted. parseMountInfo cuts the text into lines. parseLine splits each line at spaces with
 * fieldsOf, finds the separator and takes the root, mount point and type. unescape decodes the two
 * paths. cgroup2MountPoint reads a file, runs it through this and searches the entries.
 */
#include "platform/process/MountInfo.h"

#include <fstream>
#include <sstream>

namespace varnel {
namespace {

bool isOctalDigit(char c) { return c >= '0' && c <= '7'; }

// The kernel writes space, tab, newline and backslash in paths as \ooo.
std::string unescape(std::string_view text) {
    std::string result;
    for (size_t at = 0; at < text.size(); ++at) {
        // An escape is decoded only when three octal digits follow the backslash; otherwise the
        // backslash is kept as it is. \040 gives 4*8 = 32, a space.
        if (text[at] == '\\' && at + 3 < text.size() && isOctalDigit(text[at + 1]) &&
            isOctalDigit(text[at + 2]) && isOctalDigit(text[at + 3])) {
            result += static_cast<char>((text[at + 1] - '0') * 64 + (text[at + 2] - '0') * 8 +
                                        (text[at + 3] - '0'));
            at += 3;
        } else {
            result += text[at];
        }
    }
    return result;
}

std::vector<std::string_view> fieldsOf(std::string_view line) {
    std::vector<std::string_view> fields;
    while (!line.empty()) {
        // Runs of spaces give no empty fields, and a line of only spaces gives none.
        size_t start = line.find_first_not_of(' ');
        if (start == std::string_view::npos) {
            break;
        }
        line.remove_prefix(start);
        std::string_view field = line.substr(0, line.find(' '));
        fields.push_back(field);
        line.remove_prefix(field.size());
    }
    return fields;
}

// "ID PARENT MAJOR:MINOR ROOT MOUNT-POINT OPTIONS [OPTIONAL...] - TYPE SOURCE SUPER-OPTIONS"
std::optional<MountEntry> parseLine(std::string_view line) {
    std::vector<std::string_view> fields = fieldsOf(line);
    constexpr size_t kFirstOptional = 6;
    // The separator is sought from field 6, past the fixed fields, and must have a type after it.
    // So fields 3 and 4 always exist when it is found. "cut short - " has only three fields and is
    // skipped.
    for (size_t at = kFirstOptional; at + 1 < fields.size(); ++at) {
        if (fields[at] == "-") {
            return MountEntry{unescape(fields[3]), unescape(fields[4]),
                              std::string(fields[at + 1])};
        }
    }
    return std::nullopt;
}

}  // namespace

std::vector<MountEntry> parseMountInfo(std::string_view text) {
    std::vector<MountEntry> entries;
    while (!text.empty()) {
        size_t end = text.find('\n');
        std::string_view line = text.substr(0, end);
        // A last line without a newline is still parsed.
        text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
        if (std::optional<MountEntry> entry = parseLine(line)) {
            entries.push_back(std::move(*entry));
        }
    }
    return entries;
}

std::optional<std::string> cgroup2MountPoint(const std::string& path) {
    // A file that cannot be opened reads as empty text and so gives nothing.
    std::ifstream file(path);
    std::stringstream text;
    text << file.rdbuf();
    for (const MountEntry& entry : parseMountInfo(text.str())) {
        // Only a mount of the hierarchy's root counts, since a bind mount of a subtree has another
        // root. The first such line wins.
        if (entry.fileSystemType == "cgroup2" && entry.root == "/") {
            return entry.mountPoint;
        }
    }
    return std::nullopt;
}

}  // namespace varnel
