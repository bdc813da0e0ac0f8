#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "app/files/RulesFile.h"

namespace varnel::app {

using WallClock = std::chrono::system_clock;

// The key under which the rules file records when a rule ends: a text in an outbound rule, a
// list of one text in an inbound rule. Its value is a UTC time ("2025-06-01T12:00:00Z"), or
// "boot:" followed by the boot id the rule lasts for. The extension never sees it.
inline constexpr char kExpiresKey[] = "expires";
inline constexpr char kBootPrefix[] = "boot:";

// When one rule ends. A rule without an expiry lasts until it is removed.
struct Expiry {
    std::optional<WallClock::time_point> at;  // whole seconds
    std::optional<std::string> bootId;        // lasts while this boot id is current
    friend bool operator==(const Expiry&, const Expiry&) = default;
};

// What expiries are measured against: the wall clock and the id of the running boot.
class RuleClock {
  public:
    virtual ~RuleClock() = default;
    virtual WallClock::time_point now() const = 0;
    // Empty when it cannot be read.
    virtual std::string bootId() const = 0;
};

// The system's clock and /proc/sys/kernel/random/boot_id.
class SystemRuleClock final : public RuleClock {
  public:
    WallClock::time_point now() const override;
    std::string bootId() const override;
};

// "2025-06-01T12:00:00Z" and back. Parsing accepts exactly that form, with a valid date.
std::string formatUtcTime(WallClock::time_point time);
// The local time for people: "2025-06-01 14:00:00", and the clock alone, "14:00:00".
std::string formatLocalDateTime(WallClock::time_point time);
std::string formatLocalClock(WallClock::time_point time);
std::optional<WallClock::time_point> parseUtcTime(std::string_view text);

// Parses the value of the expiry key; absent when it is neither form.
std::optional<Expiry> parseExpiry(std::string_view text);
std::string expiryText(const Expiry& expiry);

// The expiry a rule carries (none when it carries none or a malformed one: the reader of the
// rules file refuses those).
std::optional<Expiry> expiryOf(const OutboundRule& rule);
std::optional<Expiry> expiryOf(const InboundRuleDictionary& rule);
void setExpiry(OutboundRule& rule, const std::optional<Expiry>& expiry);
void setExpiry(InboundRuleDictionary& rule, const std::optional<Expiry>& expiry);

bool isExpired(const Expiry& expiry, WallClock::time_point now, const std::string& bootId);

// The rules as the extension gets them: expired rules left out, the expiry key removed.
UserRules rulesForExtension(const UserRules& rules, const RuleClock& clock);

// Removes the expired rules; returns how many.
size_t removeExpiredRules(UserRules& rules, const RuleClock& clock);

// The earliest time at which a rule ends, if any rule ends at a time.
std::optional<WallClock::time_point> nextExpiry(const UserRules& rules);

}  // namespace varnel::app
