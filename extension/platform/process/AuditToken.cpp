/*
 * Packs a process's credentials into the 32-byte audit token. The eight 32-bit words are copied as
 * raw bytes, so the byte order is the host's, and the start time keeps only its low 32 bits.
 */
#include "platform/process/AuditToken.h"

#include <cstring>

namespace varnel {

AuditToken makeAuditToken(const ProcessCredentials& credentials) {
    std::array<uint32_t, 8> words = {
        credentials.loginUid,     credentials.effectiveUid,
        credentials.effectiveGid, credentials.realUid,
        credentials.realGid,      static_cast<uint32_t>(credentials.pid),
        credentials.sessionId,    static_cast<uint32_t>(credentials.startTime & 0xFFFFFFFF),
    };
    AuditToken token;
    static_assert(sizeof words == sizeof token);
    std::memcpy(token.data(), words.data(), sizeof token);
    return token;
}

}  // namespace varnel
