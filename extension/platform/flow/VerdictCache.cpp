/*
 * Builds the key under which a TCP connect's verdict is cached. Only outbound TCP socket flows
 * qualify, and only when they carry a connect record with a subject whose effective uid matches
 * the given uid text exactly, and a numeric remote host with a nonzero port. The address is
 * normalised to 16 bytes.
 */
#include "platform/flow/VerdictCache.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <charconv>

namespace varnel {
namespace {

// A decimal text that is exactly the value, without sign, spaces or leading zeros.
template <class Number>
std::optional<Number> exactDecimal(const std::string& text) {
    // from_chars accepts no '+' and no spaces, and for unsigned types no '-' either. The checks
    // below also reject trailing text and leading zeros, so "0" passes but "080" does not.
    Number value{};
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    // An overflowing value, such as "70000" for uint16_t, fails with result_out_of_range.
    if (error != std::errc() || end != text.data() + text.size() || text.empty() ||
        (text.size() > 1 && text[0] == '0')) {
        return std::nullopt;
    }
    return value;
}

std::optional<std::array<uint8_t, 16>> mappedAddress(const std::string& text) {
    std::array<uint8_t, 16> address{};
    in_addr v4{};
    if (inet_pton(AF_INET, text.c_str(), &v4) == 1) {
        address[10] = 0xff;
        address[11] = 0xff;
        static_assert(sizeof v4 == 4);
        std::copy_n(reinterpret_cast<const uint8_t*>(&v4), 4, address.begin() + 12);
        return address;
    }
    in6_addr v6{};
    if (inet_pton(AF_INET6, text.c_str(), &v6) == 1) {
        std::copy_n(reinterpret_cast<const uint8_t*>(&v6), 16, address.begin());
        return address;
    }
    return std::nullopt;  // not numeric, or scoped ("::1%lo", "fe80::1%eth0")
}

}  // namespace

std::optional<VerdictCacheKey> makeVerdictCacheKey(const NEFilterSocketFlow& flow,
                                                   const std::string& uid, uint64_t generation) {
    if (flow.direction != kNETrafficDirectionOutbound || flow.socketProtocol != IPPROTO_TCP ||
        !flow.connectRecord || !flow.connectRecord->connectSubject || !flow.remoteEndpoint) {
        return std::nullopt;
    }
    const ConnectSubject& subject = *flow.connectRecord->connectSubject;
    // An unparsable uid yields nullopt, which never equals the subject's uid, so such a flow gets
    // no key.
    if (exactDecimal<uint32_t>(uid) != subject.effectiveUid) return std::nullopt;
    const auto* remote = std::get_if<NWHostEndpoint>(&*flow.remoteEndpoint);
    if (remote == nullptr) return std::nullopt;
    std::optional<std::array<uint8_t, 16>> address = mappedAddress(remote->hostname);
    std::optional<uint16_t> port = exactDecimal<uint16_t>(remote->port);
    // Port 0 is refused along with a non-numeric host or port.
    if (!address || !port || *port == 0) return std::nullopt;
    VerdictCacheKey key;
    key.generation = generation;
    key.subject = subject;
    key.remoteAddress = *address;
    key.remotePort = *port;
    key.protocol = IPPROTO_TCP;
    return key;
}

}  // namespace varnel
