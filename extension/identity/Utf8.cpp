/*
 * Checks and repairs UTF-8 byte strings by walking them one sequence at a time. sequenceLength
 * tests the sequence at the start of its input against the well-formed byte ranges. isValidUtf8
 * fails at the first ill-formed sequence, while repairUtf8 copies each well-formed sequence and
 * writes one U+FFFD per maximal ill-formed subpart, stepping over its skip bytes.
 */
#include "identity/Utf8.h"

#include <cstdint>

namespace varnel {

namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// The length of the well-formed sequence at the start of bytes, or 0 when it is ill-formed; in
// that case *skip is the length of the maximal ill-formed subpart (at least 1).
size_t sequenceLength(std::string_view bytes, size_t* skip) {
    // Both callers pass a non-empty view, since their loops stop at the end, so byte(0) always
    // exists.
    auto byte = [&](size_t index) { return static_cast<uint8_t>(bytes[index]); };
    uint8_t lead = byte(0);
    *skip = 1;
    if (lead < 0x80) {
        return 1;
    }
    size_t length = 0;
    uint8_t low = 0x80;
    uint8_t high = 0xBF;
    // 0x80 to 0xC1 and anything above 0xF4 fall to the else branch and are ill-formed on their
    // own, with skip 1.
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        // Only the second byte gets narrowed bounds: after 0xE0 it must be 0xA0 or more, ruling
        // out overlong forms, and after 0xED at most 0x9F, ruling out surrogates.
        low = lead == 0xE0 ? 0xA0 : 0x80;
        high = lead == 0xED ? 0x9F : 0xBF;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        // After 0xF0 the second byte starts at 0x90, ruling out overlong forms, and after 0xF4 it
        // ends at 0x8F, keeping code points at or below U+10FFFF.
        low = lead == 0xF0 ? 0x90 : 0x80;
        high = lead == 0xF4 ? 0x8F : 0xBF;
    } else {
        return 0;
    }
    for (size_t index = 1; index < length; ++index) {
        if (index >= bytes.size()) {
            return 0;
        }
        uint8_t continuation = byte(index);
        uint8_t min = index == 1 ? low : 0x80;
        uint8_t max = index == 1 ? high : 0xBF;
        // skip counts only bytes that passed: for E2 82 41, 82 passes and 41 fails, so skip is 2
        // and 41 is read again as a character of its own.
        if (continuation < min || continuation > max) {
            return 0;
        }
        *skip = index + 1;
    }
    return length;
}

}  // namespace

bool isValidUtf8(std::string_view bytes) {
    size_t skip = 0;
    for (size_t index = 0; index < bytes.size();) {
        size_t length = sequenceLength(bytes.substr(index), &skip);
        if (length == 0) {
            return false;
        }
        index += length;
    }
    return true;
}

// reserve is only a lower estimate, since a replacement adds three bytes for as little as one
// input byte.
std::string repairUtf8(std::string_view bytes) {
    std::string text;
    text.reserve(bytes.size());
    size_t skip = 0;
    for (size_t index = 0; index < bytes.size();) {
        size_t length = sequenceLength(bytes.substr(index), &skip);
        if (length == 0) {
            text.append(kReplacement);
            index += skip;
        } else {
            text.append(bytes.substr(index, length));
            index += length;
        }
    }
    return text;
}

}  // namespace varnel
