#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace varnel {

// A registered connection as prompt routing sees it.
struct PromptCandidate {
    uint32_t uid = 0;
    // Root, or a member of the group that may steer the extension.
    bool isAdministrator = false;
};

// Which registered connection asks about a flow of flowUid (decimal text): the one of the flow's
// own user when there is one, otherwise the most recent one of an administrator; none when
// neither is registered. `registered` is in registration order, oldest first; the result is an
// index into it. A user's agent is never asked about another user's programs.
std::optional<size_t> choosePromptConnection(const std::vector<PromptCandidate>& registered,
                                             const std::string& flowUid);

}  // namespace varnel
