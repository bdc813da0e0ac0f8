// Bytes as a flow's audit token, identified against a fixed process table. The first byte
// chooses between no token and a token of the remaining bytes.
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "FuzzSupport.h"
#include "identity/IdentityTestSupport.h"
#include "identity/ProcessInfo.h"
#include "identity/XPCInfo.h"

using namespace varnel;
using fuzzing::require;

namespace {

// One fake process table serves both XPCInfo and PidPathCache. queries is declared first, so it is
// built before the two members that take it.
struct Table {
    testing::FakeProcessQueries queries;
    XPCInfo responsible{queries};
    PidPathCache cache{queries};

    Table() {
        queries.set(1, "/sbin/init");
        queries.set(100, "/usr/lib/firefox/firefox");
        queries.set(101, "/usr/lib/firefox/plugin-container", 1, 100);
        // Pid 999 has no entry, so the responsible process of curl cannot be found.
        queries.set(200, "/usr/bin/curl", 1, 999);  // responsible process has gone
        queries.set(300, "/usr/bin/ssh", 1, std::nullopt, EPERM);
        queries.set(-1, "/negative/pid");
        queries.set(400, std::string("/opt/\xff\xfe/bad-utf8"), 1, 1);
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzzing::silenceLogs();
    // The table is static, so it is built once and its cache carries over across inputs.
    static Table table;
    AuditToken token;
    // An empty input or a first byte of 0 leaves the token empty.
    if (size > 0 && data[0] != 0) {
        token = std::vector<uint8_t>(data + 1, data + size);
    }
    const auto identity = identifyProcess(token, table.responsible, table.cache);
    if (!identity) {
        return 0;
    }
    // Integer division makes any token of 32 to 35 bytes pass. Only the first 32 bytes are copied
    // into the eight words.
    require(token && token->size() / 4 == 8, "only a token of eight words identifies a process");
    uint32_t words[8];
    std::memcpy(words, token->data(), sizeof words);
    require(identity->uid == std::to_string(words[1]), "uid is word 1 in decimal");
    // Word 5 is reinterpreted as signed, so for example 0xFFFFFFFF looks up pid -1, which the
    // table contains.
    const auto path = table.cache.pathForPID(static_cast<int32_t>(words[5]));
    require(path && *path == identity->path, "path is the path of the pid in word 5");
    require(!identity->path.empty(), "a known process has a path");
    return 0;
}
