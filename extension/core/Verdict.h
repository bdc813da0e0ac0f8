#pragma once

#include <optional>
#include <string_view>

namespace varnel {

enum class Verdict { allow, drop };

// allow, drop, or none: undecided, the user is asked.
using OptionalVerdict = std::optional<Verdict>;

// The exact, case-sensitive text that means allow wherever a verdict text or a rule's action is
// read; every other text means drop.
inline constexpr std::string_view kPassText = "PASS";

inline Verdict verdictOfText(std::string_view text) {
    return text == kPassText ? Verdict::allow : Verdict::drop;
}

}  // namespace varnel
