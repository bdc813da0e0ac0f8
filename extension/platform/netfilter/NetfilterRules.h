#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/flow/VerdictCache.h"

namespace varnel {

class CommandRunner;

struct NetfilterRuleSettings {
    // The mangle table's OUTPUT hook runs before the nat table's, so a queued outbound packet
    // still carries the addresses its socket was connected to (the socket lookup matches them
    // and the user sees what the program asked for); it also runs ahead of any filter-table
    // policy of the host's own firewall.
    std::string table = "mangle";
    // Own chains: PREFIX_OUT (jumped to from OUTPUT) and PREFIX_IN (from INPUT), in both the
    // IPv4 and the IPv6 table.
    std::string chainPrefix = "VARNEL";
    uint16_t queueNumber = 4200;
    // The mark of outbound packets whose flow was dropped: the queue passes them on with it,
    // and PREFIX_REJECT (in the filter table, jumped to from OUTPUT, the only table where
    // REJECT may stand) answers the local program at once, a TCP reset or an ICMP port
    // unreachable, and drops them. Matched as a whole value, so that another user of the mark
    // is not caught by it.
    uint32_t rejectMark = 0x56524e4c;
    // Socket mark bits of connections the kernel's verdict cache answered: an allowed one
    // skips the queue, a blocked one is rejected like a dropped flow's packets. Matched as
    // bits, beside any other bits of the mark.
    uint32_t cachedAllowMark = kCachedAllowMark;
    uint32_t cachedBlockMark = kCachedBlockMark;
    // Fail-closed: no queue-bypass, so that while nobody reads the queue (the extension is
    // gone) its new connections are dropped; loopback ones still pass.
    bool failClosed = false;
};

// Installs the rules that send every new connection's first packet, outbound and inbound, IPv4
// and IPv6, to an NFQUEUE with queue-bypass (so traffic flows on when nobody listens; in
// fail-closed mode only loopback traffic does), but for connections the kernel's verdict cache
// answered, and those that reject the marked outbound packets of dropped flows, and removes
// them again. Both operations first clear whatever an earlier run left behind.
class NetfilterRules {
  public:
    // `runner` must outlive this object.
    NetfilterRules(NetfilterRuleSettings settings, CommandRunner& runner);

    // Idempotent. On failure nothing of ours is left installed and `error` names the command,
    // its exit status and its standard error.
    bool install(std::string* error);
    // Removes the jumps and the chains; true when none of them is left.
    bool remove(std::string* error);

    std::string outboundChain() const { return settings_.chainPrefix + "_OUT"; }
    std::string inboundChain() const { return settings_.chainPrefix + "_IN"; }
    std::string rejectChain() const { return settings_.chainPrefix + "_REJECT"; }

  private:
    struct Tool {
        std::string path;
        bool ipv6 = false;
    };
    struct Hook {
        std::string table;
        const char* builtinChain;
        std::string ownChain;
    };

    std::vector<Hook> hooks() const;
    // The rules of a hook's own chain, each as the arguments of one -A.
    std::vector<std::vector<std::string>> chainRules(const Tool& tool, const Hook& hook) const;
    bool findTools(std::string* error);
    bool removeFrom(const Tool& tool, std::string* error);
    bool installInto(const Tool& tool, std::string* error);
    bool run(const Tool& tool, const std::string& table, std::vector<std::string> arguments,
             std::string* error);
    int exitStatus(const Tool& tool, const std::string& table, std::vector<std::string> arguments);
    std::vector<std::string> command(const Tool& tool, const std::string& table,
                                     std::vector<std::string> arguments) const;

    NetfilterRuleSettings settings_;
    CommandRunner& runner_;
    std::vector<Tool> tools_;  // iptables, ip6tables
};

}  // namespace varnel
