#pragma once

#include <atomic>
#include <compare>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "platform/flow/FilterDataProviderBase.h"
#include "platform/netfilter/NetfilterRules.h"
#include "platform/netfilter/NfQueue.h"
#include "platform/netfilter/PacketHeaders.h"
#include "platform/process/SocketDiag.h"

namespace varnel {

class CommandRunner;
class SocketOwner;
class SocketOwnerRecords;

struct NfqueueFlowSettings {
    uint16_t queueNumber = 4200;
    std::string chainPrefix = "VARNEL";
    // Packets of one connection held together while its flow is paused (the first one
    // included); later ones are dropped at once: a flood of retransmissions must not fill the
    // kernel's queue (whose overflow accepts), an accepted one would let the connection through
    // before its verdict, and the sender sends again while the first packet waits.
    size_t maxHeldPacketsPerFlow = 32;
    // Outbound packets of a dropped flow leave the queue with this mark, which the reject rules
    // answer (NetfilterRuleSettings::rejectMark).
    uint32_t rejectMark = NetfilterRuleSettings{}.rejectMark;
    // Socket owners recorded by the kernel, consulted before /proc is searched; none: /proc only.
    std::shared_ptr<const SocketOwnerRecords> socketOwnerRecords;
    // No queue-bypass: while the extension is gone, new connections are dropped but for
    // loopback ones and those the kernel's verdict cache allows (NetfilterRuleSettings).
    bool failClosed = false;
};

// The real firewall: the first packet of every new connection, outbound and inbound, IPv4 and
// IPv6, is queued by netfilter and handed to the provider as a new socket flow on the one
// reader thread. A paused flow keeps its packets in the kernel's queue until it is resumed.
class NfqueueFlowSource final : public FlowSource {
  public:
    // `runner` (for iptables and ip6tables) and `diagnostics` (why the source could not start
    // or failed) must outlive this object.
    NfqueueFlowSource(NfqueueFlowSettings settings, CommandRunner& runner,
                      std::ostream& diagnostics);
    ~NfqueueFlowSource() override;

    // Installs the rules (clearing those of a crashed run first), opens the queue and decides
    // packets on the calling thread until stop(). Then accepts every packet still held, removes
    // the rules and returns 0; 1 when the queue or the rules could not be set up (nothing of
    // ours is left installed then) or the queue failed.
    int run(const ProviderFactory& makeProvider) override;
    // Makes run() wind down; callable from any thread, also before run() starts.
    void stop();

    void resumeFlow(const std::shared_ptr<NEFilterFlow>& flow,
                    NEFilterNewFlowVerdict verdict) override;
    void applySettings(const NEFilterSettings& settings,
                       const NEErrorCompletion& completion) override;

  private:
    // One direction of one connection, as the packets of its first moments show it.
    struct ConnectionKey {
        int64_t direction = 0;
        int family = 0;
        uint8_t protocol = 0;
        std::string sourceAddress;
        std::string destinationAddress;
        uint16_t sourcePort = 0;
        uint16_t destinationPort = 0;
        auto operator<=>(const ConnectionKey&) const = default;
    };

    // A local socket that no ICMP error reaches: an unconnected UDP one.
    struct UnconnectedSocket {
        FlowEndpoints endpoints;
        SocketEntry socket;
    };

    // A flow handed to the provider whose packets wait in the queue.
    struct HeldFlow {
        std::shared_ptr<NEFilterFlow> flow;
        ConnectionKey key;
        std::vector<uint32_t> packetIds;
        // False while handleNewFlow is running: a resume that comes meanwhile is kept in
        // earlyResume and applied once the pause verdict is back.
        bool paused = false;
        std::optional<PacketVerdict> earlyResume;
        // Of an outbound flow: aborted when the flow is dropped, for its program to learn it.
        std::optional<UnconnectedSocket> unconnected;
    };

    void handlePacket(NEFilterDataProvider& provider, SocketOwner& owner,
                      const QueuedPacket& packet);
    // True when the packet joined the held flow of its connection (or was dropped beyond the
    // cap).
    bool joinHeldFlow(const ConnectionKey& key, uint32_t packetId);
    // The flow of a packet, nothing for the extension's own; `unconnected` is set when an
    // outbound flow's socket is an unconnected UDP one.
    std::shared_ptr<NEFilterSocketFlow> makeFlow(const ConnectionKey& key,
                                                 const PacketHeaders& headers,
                                                 const QueuedPacket& packet, SocketOwner& owner,
                                                 std::optional<UnconnectedSocket>& unconnected);
    void release(const HeldFlow& held, PacketVerdict verdict);
    void releaseAll(PacketVerdict verdict);

    NfqueueFlowSettings settings_;
    CommandRunner& runner_;
    std::ostream& diagnostics_;
    std::atomic<bool> stopRequested_{false};

    std::mutex mutex_;
    std::unique_ptr<NfQueue> queue_;                                // guarded by mutex_
    SocketDiag* sockets_ = nullptr;                                 // guarded by mutex_
    std::map<const NEFilterFlow*, HeldFlow> held_;                  // guarded by mutex_
    std::map<ConnectionKey, const NEFilterFlow*> heldConnections_;  // guarded by mutex_
    uint64_t nextFlowNumber_ = 0;                                   // only on the reader thread
};

}  // namespace varnel
