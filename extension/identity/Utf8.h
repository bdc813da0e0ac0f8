#pragma once

#include <string>
#include <string_view>

namespace varnel {

bool isValidUtf8(std::string_view bytes);
// The bytes as UTF-8 text, every ill-formed sequence replaced by U+FFFD (one replacement per
// maximal ill-formed subpart, as Unicode recommends).
std::string repairUtf8(std::string_view bytes);

}  // namespace varnel
