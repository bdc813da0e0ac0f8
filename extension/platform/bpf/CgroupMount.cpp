/*
 * Finds the cgroup v2 mount point in the text of mountinfo. Each line is split on spaces, then
 * searched from the seventh field on for the "-" separator, and the field after it gives the
 * filesystem type. The first line whose type is cgroup2 gives its fifth field, the mount point,
 * with the kernel's octal escapes undone. With no such line the result is empty.
 */
#include "platform/bpf/CgroupMount.h"

#include <vector>

namespace varnel {
namespace {

// Runs of spaces count as one separator, and leading or trailing spaces give no empty fields: "a
// b " gives {"a", "b"}. The views point into `line`, so they live only as long as its text.
std::vector<std::string_view> splitFields(std::string_view line) {
    std::vector<std::string_view> fields;
    while (!line.empty()) {
        size_t start = line.find_first_not_of(' ');
        if (start == std::string_view::npos) break;
        line.remove_prefix(start);
        size_t end = line.find(' ');
        fields.push_back(line.substr(0, end));
        line.remove_prefix(end == std::string_view::npos ? line.size() : end);
    }
    return fields;
}

bool isOctalDigit(char c) { return c >= '0' && c <= '7'; }

// The kernel writes space, tab, newline and backslash in a path as \040, \011, \012, \134.
std::string unescapePath(std::string_view text) {
    std::string path;
    for (size_t i = 0; i < text.size(); ++i) {
        // A backslash not followed by three octal digits, or too near the end to have them, is
        // copied unchanged.
        if (text[i] == '\\' && i + 3 < text.size() && isOctalDigit(text[i + 1]) &&
            isOctalDigit(text[i + 2]) && isOctalDigit(text[i + 3])) {
            // Base-8 value of the three digits: \040 gives 0*64 + 4*8 + 0 = 32, a space.
            path += static_cast<char>((text[i + 1] - '0') * 64 + (text[i + 2] - '0') * 8 +
                                      (text[i + 3] - '0'));
            i += 3;
        } else {
            path += text[i];
        }
    }
    return path;
}

}  // namespace

std::optional<std::string> cgroup2MountPoint(std::string_view mountinfo) {
    while (!mountinfo.empty()) {
        size_t end = mountinfo.find('\n');
        std::string_view line = mountinfo.substr(0, end);
        // Skips past the newline, or to the end when the last line has none.
        mountinfo.remove_prefix(end == std::string_view::npos ? mountinfo.size() : end + 1);
        // id parent major:minor root mount-point options [optional fields...] - type source ...
        std::vector<std::string_view> fields = splitFields(line);
        // Indices 0 to 5 hold the fixed fields, and optional fields may start at 6 or be absent,
        // so the search for "-" starts there.
        size_t separator = 6;
        while (separator < fields.size() && fields[separator] != "-") ++separator;
        // Skips a line with no separator or nothing after it, as a cut-short line has. Passing
        // this test means there are at least 8 fields, so fields[4] exists.
        if (separator + 1 >= fields.size()) continue;
        if (fields[separator + 1] == "cgroup2") return unescapePath(fields[4]);
    }
    return std::nullopt;
}

}  // namespace varnel
