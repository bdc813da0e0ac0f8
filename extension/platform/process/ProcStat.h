#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace varnel {

// The fields of /proc/PID/stat that identify a process.
struct ProcStat {
    int32_t session = 0;     // field 6
    uint64_t startTime = 0;  // field 22: clock ticks after boot
};

// Parses the whole text of /proc/PID/stat. The command name (field 2, in parentheses) is
// whatever the process chose, newlines, spaces and parentheses included, so the fields are read
// from after the last ')'. Nothing when the text is cut short or a field is not a number.
std::optional<ProcStat> parseProcStat(std::string_view text);

}  // namespace varnel
