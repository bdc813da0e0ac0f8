/*
 * Picks which registered connection to prompt by scanning newest to oldest: the newest connection
 * whose uid equals the flow's wins outright, else the newest administrator found on the way.
 */
#include "control/PromptRouting.h"

#include <charconv>

namespace varnel {

std::optional<size_t> choosePromptConnection(const std::vector<PromptCandidate>& registered,
                                             const std::string& flowUid) {
    uint32_t uid = 0;
    const char* end = flowUid.data() + flowUid.size();
    const auto [last, error] = std::from_chars(flowUid.data(), end, uid);
    // Empty text, trailing characters such as "1000x", a sign such as "-1" or an out-of-range
    // number all leave the uid unknown, so only an administrator can be chosen.
    const bool uidKnown = !flowUid.empty() && error == std::errc() && last == end;
    std::optional<size_t> administrator;
    for (size_t i = registered.size(); i-- > 0;) {
        if (uidKnown && registered[i].uid == uid) {
            return i;
        }
        if (!administrator && registered[i].isAdministrator) {
            administrator = i;
        }
    }
    return administrator;
}

}  // namespace varnel
