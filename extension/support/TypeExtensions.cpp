/*
 * Parses and formats the texts that rules and flows carry: a strict int64_t parser that the port
 * and port-range checks build on, IPv4 formatting from a 32-bit value, a comparison that orders
 * digit runs by value, and a LAN test made of textual prefixes plus an IPv6 link-local check that
 * uses that comparison.
 */
#include "support/TypeExtensions.h"

#include <array>
#include <limits>

namespace varnel {

namespace {

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// Needs exactly one colon with an integer on each side: "10:20" gives {10, 20}, while "10",
// "1:2:3" and ":5" give nothing; order and bounds are left to callers.
std::optional<std::pair<int64_t, int64_t>> parseRange(std::string_view text) {
    const size_t colon = text.find(':');
    if (colon == std::string_view::npos || text.find(':', colon + 1) != std::string_view::npos) {
        return std::nullopt;
    }
    auto lower = toInt(text.substr(0, colon));
    auto upper = toInt(text.substr(colon + 1));
    if (!lower || !upper) {
        return std::nullopt;
    }
    return std::pair{*lower, *upper};
}

}  // namespace

// Takes one optional sign and then only decimal digits; a bare sign, spaces or any other character
// gives nothing.
std::optional<int64_t> toInt(std::string_view text) {
    bool negative = false;
    if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
        negative = text.front() == '-';
        text.remove_prefix(1);
    }
    if (text.empty()) {
        return std::nullopt;
    }
    // Accumulate the magnitude; the negative side reaches one further than the positive.
    const uint64_t limit =
        negative ? uint64_t{1} << 63 : uint64_t{std::numeric_limits<int64_t>::max()};
    uint64_t magnitude = 0;
    for (char c : text) {
        if (!isDigit(c)) {
            return std::nullopt;
        }
        const uint64_t digit = static_cast<uint64_t>(c - '0');
        // Rejects a digit before it can overflow: for a positive value the limit is
        // 9223372036854775807, so magnitude 922337203685477580 accepts a last digit 7 but not 8.
        if (magnitude > (limit - digit) / 10) {
            return std::nullopt;
        }
        magnitude = magnitude * 10 + digit;
    }
    // 2^63 fits only as a negative value, so it is returned as the minimum instead of being
    // negated as int64_t.
    if (negative) {
        return magnitude == (uint64_t{1} << 63) ? std::numeric_limits<int64_t>::min()
                                                : -static_cast<int64_t>(magnitude);
    }
    return static_cast<int64_t>(magnitude);
}

bool isValidPort(std::string_view text) {
    auto value = toInt(text);
    return value && *value >= 1 && *value <= 65535;
}

bool isValidPortRange(std::string_view text) {
    auto range = parseRange(text);
    // Lower must be strictly below upper, so "80:80" is rejected though the single port 80 is
    // valid; "0:10" and "1:65536" fail too.
    return range && range->first > 0 && range->first < range->second && range->second <= 65535;
}

std::optional<std::pair<int64_t, int64_t>> portRange(std::string_view text) {
    if (!isValidPortRange(text)) {
        return std::nullopt;
    }
    return parseRange(text);
}

std::string IPv4String(uint32_t value) {
    std::string text;
    for (int shift = 0; shift < 32; shift += 8) {
        if (shift != 0) {
            text.push_back('.');
        }
        text += std::to_string((value >> shift) & 0xFF);
    }
    return text;
}

// Returns -1, 0 or 1, comparing digit runs by numeric value and other bytes as unsigned: "file9"
// sorts before "file10", and "a01" equals "a1".
int compareNumeric(std::string_view a, std::string_view b) {
    size_t i = 0;
    size_t j = 0;
    while (i < a.size() && j < b.size()) {
        if (isDigit(a[i]) && isDigit(b[j])) {
            size_t runA = i;
            size_t runB = j;
            while (runA < a.size() && isDigit(a[runA])) ++runA;
            while (runB < b.size() && isDigit(b[runB])) ++runB;
            // Compare the runs as unsigned values of any length: drop leading zeros, then the
            // longer run is larger, and runs of equal length compare digit by digit.
            std::string_view digitsA = a.substr(i, runA - i);
            std::string_view digitsB = b.substr(j, runB - j);
            digitsA.remove_prefix(std::min(digitsA.find_first_not_of('0'), digitsA.size()));
            digitsB.remove_prefix(std::min(digitsB.find_first_not_of('0'), digitsB.size()));
            if (digitsA.size() != digitsB.size()) {
                return digitsA.size() < digitsB.size() ? -1 : 1;
            }
            if (int order = digitsA.compare(digitsB); order != 0) {
                return order < 0 ? -1 : 1;
            }
            i = runA;
            j = runB;
            continue;
        }
        // UTF-8 byte order is code point order.
        const auto ca = static_cast<unsigned char>(a[i]);
        const auto cb = static_cast<unsigned char>(b[j]);
        if (ca != cb) {
            return ca < cb ? -1 : 1;
        }
        ++i;
        ++j;
    }
    // One text ran out first; the one with bytes left sorts after.
    if (i < a.size()) return 1;
    if (j < b.size()) return -1;
    return 0;
}

bool isIPv6LinkLocal(std::string_view address) {
    const size_t colon = address.find(':');
    if (colon == std::string_view::npos) {
        return false;  // one group only
    }
    std::string_view first = address.substr(0, colon);
    // "fe80::1" passes: its first group equals the lower bound, and against "febf" the digit '8'
    // sorts before the byte 'b'.
    return compareNumeric(first, "fe80") >= 0 && compareNumeric(first, "febf") <= 0;
}

bool isLANAddress(std::string_view address) {
    // Tried in this order; one prefix for each second octet of 172.16.0.0/12.
    static constexpr std::array<std::string_view, 19> kPrefixes = {
        "192.168.", "169.254.", "10.",     "172.16.", "172.17.", "172.18.", "172.19.",
        "172.20.",  "172.21.",  "172.22.", "172.23.", "172.24.", "172.25.", "172.26.",
        "172.27.",  "172.28.",  "172.29.", "172.30.", "172.31.",
    };
    for (std::string_view prefix : kPrefixes) {
        if (address.starts_with(prefix)) {
            return true;
        }
    }
    return isIPv6LinkLocal(address);
}

}  // namespace varnel
