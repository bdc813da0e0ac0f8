#pragma once

#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <optional>

#include "app/files/RuleExpiry.h"
#include "app/files/RulesFile.h"
#include "control/ProviderClient.h"

namespace varnel::app {

// Waits for a completion that the channel runs on one of its threads. A reply lost with its
// connection never comes: after kReplyDeadline the extension counts as unreachable.
class BoolReply {
  public:
    static constexpr std::chrono::seconds kReplyDeadline{10};

    std::function<void(bool)> completion() {
        return [promise = promise_](bool value) { promise->set_value(value); };
    }
    std::optional<bool> wait() {
        if (future_.wait_for(kReplyDeadline) != std::future_status::ready) {
            return std::nullopt;
        }
        return future_.get();
    }

  private:
    std::shared_ptr<std::promise<bool>> promise_ = std::make_shared<std::promise<bool>>();
    std::future<bool> future_ = promise_->get_future();
};

// Sends the rules as the extension is to hold them (rulesForExtension) and waits until it has
// applied them: the extension handles one connection's calls in order, so the answer to a
// status query sent behind them comes after. A program that holds the rules file's lock while
// it pushes therefore never has its rules overwritten by an older push of another program.
// False when the extension could not be reached.
bool pushRules(ProviderClient& client, const UserRules& rules, const RuleClock& clock);

}  // namespace varnel::app
