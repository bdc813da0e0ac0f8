/*
 * Parses the session and start time out of the text of /proc/PID/stat, skipping the command name
 * by starting after its last ')'.
 */
#include "platform/process/ProcStat.h"

#include <charconv>

namespace varnel {
namespace {

template <typename Number>
std::optional<Number> parseNumber(std::string_view text) {
    Number value{};
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (text.empty() || error != std::errc() || end != text.data() + text.size()) {
        return std::nullopt;
    }
    return value;
}

}  // namespace

std::optional<ProcStat> parseProcStat(std::string_view text) {
    size_t close = text.rfind(')');
    if (close == std::string_view::npos) {
        return std::nullopt;
    }
    // Fields after the name are single-space separated, field 3 (the state) first.
    std::string_view rest = text.substr(close + 1);
    std::optional<int32_t> session;
    std::optional<uint64_t> startTime;
    // index numbers the field being read, starting at 3 just after the ')', with spaces and
    // newlines between fields. For "1 (a b) S 1 4000 4100 ..." field 6 is 4100. Fewer than 22
    // fields give nothing.
    for (int index = 3; index <= 22; ++index) {
        size_t start = rest.find_first_not_of(" \n");
        if (start == std::string_view::npos) {
            return std::nullopt;
        }
        rest.remove_prefix(start);
        std::string_view field = rest.substr(0, rest.find_first_of(" \n"));
        rest.remove_prefix(field.size());
        if (index == 6) {
            session = parseNumber<int32_t>(field);
        } else if (index == 22) {
            startTime = parseNumber<uint64_t>(field);
        }
    }
    // Either field not being a number also gives nothing.
    if (!session || !startTime) {
        return std::nullopt;
    }
    return ProcStat{*session, *startTime};
}

}  // namespace varnel
