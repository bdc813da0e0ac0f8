#pragma once

#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

namespace varnel {

// Strict decimal: an optional single '+' or '-', then one or more ASCII digits, nothing else;
// the value must fit a signed 64-bit integer.
std::optional<int64_t> toInt(std::string_view text);

// A port is 1 to 65535.
bool isValidPort(std::string_view text);
// Exactly two ':'-separated integers with 1 <= lower < upper <= 65535.
bool isValidPortRange(std::string_view text);
std::optional<std::pair<int64_t, int64_t>> portRange(std::string_view text);

// Dotted quad, least significant byte first.
std::string IPv4String(uint32_t value);

// True when the address text begins with a private or link-local IPv4 prefix, or is an IPv6
// address whose first group lies between "fe80" and "febf" in numeric ordering. Purely textual.
bool isLANAddress(std::string_view address);
bool isIPv6LinkLocal(std::string_view address);

// The numeric string ordering: runs of ASCII digits compare by value, everything else by code
// point. Returns <0, 0 or >0.
int compareNumeric(std::string_view a, std::string_view b);

// Values that convert to and from their raw bytes in host byte order.
template <class T>
concept DataConvertible =
    std::is_same_v<T, int64_t> || std::is_same_v<T, float> || std::is_same_v<T, double>;

template <DataConvertible T>
std::optional<T> fromData(std::span<const uint8_t> bytes) {
    if (bytes.size() != sizeof(T)) {
        return std::nullopt;
    }
    T value{};
    std::memcpy(&value, bytes.data(), sizeof(T));
    return value;
}

template <DataConvertible T>
std::vector<uint8_t> data(T value) {
    std::vector<uint8_t> bytes(sizeof(T));
    std::memcpy(bytes.data(), &value, sizeof(T));
    return bytes;
}

}  // namespace varnel
