/*
 * Turns the "expires" values of rules into `Expiry` values and back, and judges them against a
 * `RuleClock`. An expiry is either a UTC time checked strictly by formatting it back, or "boot:"
 * followed by a boot id. The rule-list operations read the clock once per call and apply the same
 * time and boot id to both directions. `rulesForExtension` removes expired rules first and then
 * strips the key from the rules that remain. `nextExpiry` looks only at time expiries.
 */
#include "app/files/RuleExpiry.h"

#include <algorithm>
#include <ctime>
#include <fstream>

namespace varnel::app {

namespace {

// Rules without an expiry, or with one that does not parse, are kept. `remove_if` keeps the
// survivors in their order, and the difference of the two ends gives the count removed.
template <typename Rule>
size_t removeExpired(std::vector<Rule>& rules, WallClock::time_point now,
                     const std::string& bootId) {
    const auto expired = [&](const Rule& rule) {
        const std::optional<Expiry> expiry = expiryOf(rule);
        return expiry && isExpired(*expiry, now, bootId);
    };
    const auto end = std::remove_if(rules.begin(), rules.end(), expired);
    const auto count = static_cast<size_t>(rules.end() - end);
    rules.erase(end, rules.end());
    return count;
}

// `next` carries over between calls, so calling it for outbound and then inbound leaves the
// earliest time of both. Boot-only expiries have no time and are skipped.
template <typename Rule>
void earliest(const std::vector<Rule>& rules, std::optional<WallClock::time_point>& next) {
    for (const Rule& rule : rules) {
        const std::optional<Expiry> expiry = expiryOf(rule);
        if (expiry && expiry->at && (!next || *expiry->at < *next)) {
            next = expiry->at;
        }
    }
}

}  // namespace

WallClock::time_point SystemRuleClock::now() const { return WallClock::now(); }

// Only the first line is read; if the file cannot be opened, `getline` leaves the id empty, which
// `isExpired` treats as an unknown boot.
std::string SystemRuleClock::bootId() const {
    std::ifstream stream("/proc/sys/kernel/random/boot_id");
    std::string id;
    std::getline(stream, id);
    return id;
}

namespace {

enum class TimeForm { utcStamp, localDateTime, localClock };

// UTC forms use `gmtime_r`, the others `localtime_r`. The longest form is 20 characters, which
// fits the 32-byte buffer; `strftime` returns 0 on overflow, which would give an empty string.
std::string formatTime(WallClock::time_point time, TimeForm form) {
    const std::time_t seconds = WallClock::to_time_t(time);
    std::tm parts{};
    if (form == TimeForm::utcStamp) {
        gmtime_r(&seconds, &parts);
    } else {
        localtime_r(&seconds, &parts);
    }
    char buffer[32];
    // Literal formats only: no text from outside ever becomes a format.
    const size_t length = std::strftime(buffer, sizeof buffer,
                                        form == TimeForm::utcStamp        ? "%Y-%m-%dT%H:%M:%SZ"
                                        : form == TimeForm::localDateTime ? "%Y-%m-%d %H:%M:%S"
                                                                          : "%H:%M:%S",
                                        &parts);
    return std::string(buffer, length);
}

}  // namespace

std::string formatUtcTime(WallClock::time_point time) {
    return formatTime(time, TimeForm::utcStamp);
}

std::string formatLocalDateTime(WallClock::time_point time) {
    return formatTime(time, TimeForm::localDateTime);
}

std::string formatLocalClock(WallClock::time_point time) {
    return formatTime(time, TimeForm::localClock);
}

std::optional<WallClock::time_point> parseUtcTime(std::string_view text) {
    // "YYYY-MM-DDTHH:MM:SSZ": 20 characters, digits where the form has them.
    constexpr std::string_view kForm = "0000-00-00T00:00:00Z";
    // A time without the trailing Z is 19 characters long and fails here.
    if (text.size() != kForm.size()) {
        return std::nullopt;
    }
    for (size_t i = 0; i < kForm.size(); ++i) {
        const bool digit = text[i] >= '0' && text[i] <= '9';
        // Where the pattern has '0', any digit is accepted; every other position must match the
        // pattern's character exactly.
        if (kForm[i] == '0' ? !digit : text[i] != kForm[i]) {
            return std::nullopt;
        }
    }
    const auto number = [&](size_t at, size_t length) {
        int value = 0;
        for (size_t i = at; i < at + length; ++i) {
            value = value * 10 + (text[i] - '0');
        }
        return value;
    };
    std::tm parts{};
    // `tm` counts years from 1900 and months from 0.
    parts.tm_year = number(0, 4) - 1900;
    parts.tm_mon = number(5, 2) - 1;
    parts.tm_mday = number(8, 2);
    parts.tm_hour = number(11, 2);
    parts.tm_min = number(14, 2);
    parts.tm_sec = number(17, 2);
    const WallClock::time_point time = WallClock::from_time_t(timegm(&parts));
    // timegm normalises out-of-range fields (February 30th): only a time that formats back to
    // the same text is valid.
    if (formatUtcTime(time) != text) {
        return std::nullopt;
    }
    return time;
}

std::optional<Expiry> parseExpiry(std::string_view text) {
    // The boot form is checked first; "boot:" with nothing after it is rejected, and any other
    // text must be a UTC time. Each result sets exactly one of `at` and `bootId`.
    if (text.starts_with(kBootPrefix)) {
        const std::string_view id = text.substr(std::string_view(kBootPrefix).size());
        if (id.empty()) {
            return std::nullopt;
        }
        return Expiry{std::nullopt, std::string(id)};
    }
    if (const std::optional<WallClock::time_point> at = parseUtcTime(text)) {
        return Expiry{at, std::nullopt};
    }
    return std::nullopt;
}

std::string expiryText(const Expiry& expiry) {
    // When both are set the boot form wins. With neither set, `value()` throws
    // `std::bad_optional_access`, so the expiry must carry one of the two.
    return expiry.bootId ? kBootPrefix + *expiry.bootId : formatUtcTime(expiry.at.value());
}

std::optional<Expiry> expiryOf(const OutboundRule& rule) {
    const auto found = rule.find(kExpiresKey);
    // A malformed value gives no expiry, the same as a missing key.
    return found == rule.end() ? std::nullopt : parseExpiry(found->second);
}

std::optional<Expiry> expiryOf(const InboundRuleDictionary& rule) {
    const auto found = rule.find(kExpiresKey);
    // An inbound expiry must be a list of exactly one text; any other length gives no expiry.
    if (found == rule.end() || found->second.size() != 1) {
        return std::nullopt;
    }
    return parseExpiry(found->second.front());
}

void setExpiry(OutboundRule& rule, const std::optional<Expiry>& expiry) {
    // Erasing first means an absent expiry clears the key and a present one replaces the old
    // value.
    rule.erase(kExpiresKey);
    if (expiry) {
        rule[kExpiresKey] = expiryText(*expiry);
    }
}

void setExpiry(InboundRuleDictionary& rule, const std::optional<Expiry>& expiry) {
    rule.erase(kExpiresKey);
    if (expiry) {
        rule[kExpiresKey] = {expiryText(*expiry)};
    }
}

bool isExpired(const Expiry& expiry, WallClock::time_point now, const std::string& bootId) {
    // At the very second of `at`, the rule has already ended.
    if (expiry.at && *expiry.at <= now) {
        return true;
    }
    // A boot id that cannot be read tells nothing about a reboot.
    return expiry.bootId && !bootId.empty() && *expiry.bootId != bootId;
}

UserRules rulesForExtension(const UserRules& rules, const RuleClock& clock) {
    // Works on a copy, so the caller's rules keep their expiries and their expired rules.
    UserRules sent = rules;
    removeExpiredRules(sent, clock);
    for (OutboundRule& rule : sent.outbound) {
        rule.erase(kExpiresKey);
    }
    for (InboundRuleDictionary& rule : sent.inbound) {
        rule.erase(kExpiresKey);
    }
    return sent;
}

size_t removeExpiredRules(UserRules& rules, const RuleClock& clock) {
    // Read once, so both lists are judged against the same time and boot id.
    const WallClock::time_point now = clock.now();
    const std::string bootId = clock.bootId();
    return removeExpired(rules.outbound, now, bootId) + removeExpired(rules.inbound, now, bootId);
}

std::optional<WallClock::time_point> nextExpiry(const UserRules& rules) {
    std::optional<WallClock::time_point> next;
    earliest(rules.outbound, next);
    earliest(rules.inbound, next);
    return next;
}

}  // namespace varnel::app
