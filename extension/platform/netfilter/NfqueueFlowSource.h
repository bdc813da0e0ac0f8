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
class ProcessRecords;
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
    // The kernel's process table, which tells whether a recorded owner still runs without
    // reading /proc; none: /proc only.
    std::shared_ptr<const ProcessRecords> processRecords;
    // Threads that take packets from the queue. An accepted packet goes on through the network
    // stack inside the verdict's system call; meanwhile another reader decides the next flow.
    unsigned readers = 2;
    // No queue-bypass: while the extension is gone, new connections are dropped but for
    // loopback ones and those the kernel's verdict cache allows (NetfilterRuleSettings).
    bool failClosed = false;
};

// The real firewall: the first packet of every new connection, outbound and inbound, IPv4 and
// IPv6, is queued by netfilter and handed to the provider as a new socket flow on one of the
// reader threads. A paused flow keeps its packets in the kernel's queue until it is resumed.
class NfqueueFlowSource final : public FlowSource {
  public:
    // `runner` (for iptables and ip6tables) and `diagnostics` (why the source could not start
    // or failed) must outlive this object.
    NfqueueFlowSource(NfqueueFlowSettings settings, CommandRunner& runner,
                      std::ostream& diagnostics);
    ~NfqueueFlowSource() override;

    // Installs the rules (clearing those of a crashed run first), opens the queue and decides
    // packets on the calling thread and the other readers until stop(). Then accepts every packet
    // still held, removes the rules and returns 0; 1 when the queue or the rules could not be set
    // up (nothing of ours is left installed then) or the queue failed.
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

    // Verdicts taken under the lock and sent after it is released: an accepted packet travels
    // on through the stack inside the sending call, and other readers must not wait for that.
    struct Release {
        std::shared_ptr<NfQueue> queue;
        std::shared_ptr<SocketDiag> sockets;
        std::vector<uint32_t> packetIds;
        PacketVerdict verdict = PacketVerdict::accept;
        bool reject = false;
        std::optional<UnconnectedSocket> unconnected;
    };

    void handlePacket(NEFilterDataProvider& provider, SocketOwner& owner, SocketTable& table,
                      const QueuedPacket& packet);
    // True when the packet joined the flow of its connection, held or still being made (or
    // was dropped beyond the cap); otherwise the connection is marked as being made.
    bool joinOrReserve(const ConnectionKey& key, uint32_t packetId);
    // The flow of a packet, its socket looked up in `table`; nothing for the extension's own.
    // `unconnected` is set when an outbound flow's socket is an unconnected UDP one.
    std::shared_ptr<NEFilterSocketFlow> makeFlow(const ConnectionKey& key,
                                                 const PacketHeaders& headers,
                                                 const QueuedPacket& packet, SocketOwner& owner,
                                                 SocketTable& table,
                                                 std::optional<UnconnectedSocket>& unconnected);
    // Under mutex_: what releasing these packets with `verdict` takes.
    Release releaseOf(std::vector<uint32_t> packetIds, const ConnectionKey& key,
                      PacketVerdict verdict, std::optional<UnconnectedSocket> unconnected);
    void send(const Release& release);
    void releaseAll(PacketVerdict verdict);

    NfqueueFlowSettings settings_;
    CommandRunner& runner_;
    std::ostream& diagnostics_;
    std::atomic<bool> stopRequested_{false};
    std::atomic<uint64_t> nextFlowNumber_{0};
    const int32_t ownPid_;  // the extension's own flows are never queued behind themselves

    std::mutex mutex_;
    std::shared_ptr<NfQueue> queue_;                                // guarded by mutex_
    std::shared_ptr<SocketDiag> sockets_;                           // guarded by mutex_
    std::map<const NEFilterFlow*, HeldFlow> held_;                  // guarded by mutex_
    std::map<ConnectionKey, const NEFilterFlow*> heldConnections_;  // guarded by mutex_
    // Connections whose first packet a reader is still making a flow of, with the packets
    // that arrived meanwhile (first one included). Guarded by mutex_.
    std::map<ConnectionKey, std::vector<uint32_t>> arriving_;
};

}  // namespace varnel
