/*
 * Sends the rules as the extension holds them, then waits for a status reply queued behind them;
 * false if any step fails.
 */
#include "app/agent/RulesPush.h"

namespace varnel::app {

bool pushRules(ProviderClient& client, const UserRules& rules, const RuleClock& clock) {
    const UserRules sent = rulesForExtension(rules, clock);
    BoolReply applied;
    return client.sendAllRulesToSysexWithOutbound(sent.outbound, sent.inbound) &&
           client.getInboundFirewallStatus(applied.completion()) && applied.wait().has_value();
}

}  // namespace varnel::app
