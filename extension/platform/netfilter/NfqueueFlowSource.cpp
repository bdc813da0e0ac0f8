#include "platform/netfilter/NfqueueFlowSource.h"

#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <thread>

#include "platform/dispatch/StageCounters.h"
#include "platform/netfilter/CommandRunner.h"
#include "platform/netfilter/NetfilterRules.h"
#include "platform/process/AuditToken.h"
#include "platform/process/ProcFileSystem.h"
#include "platform/process/ProcessRecords.h"
#include "platform/process/SocketDiag.h"
#include "platform/process/SocketOwner.h"

namespace varnel {
namespace {

PacketVerdict packetVerdictOf(NEFilterNewFlowVerdict verdict) {
    return verdict == NEFilterNewFlowVerdict::dropVerdict() ? PacketVerdict::drop
                                                            : PacketVerdict::accept;
}

bool isIPv6Scoped(const std::string& address) {
    in6_addr parsed{};
    return inet_pton(AF_INET6, address.c_str(), &parsed) == 1 &&
           (IN6_IS_ADDR_LINKLOCAL(&parsed) || IN6_IS_ADDR_LOOPBACK(&parsed));
}

// An IPv6 link-local address names a host only together with its link, and the loopback
// address is written with its interface too ("::1%lo"), as the decision's loopback test
// expects: both get "%" and the name of the packet's interface.
std::string hostText(const std::string& address, int family, uint32_t interfaceIndex) {
    if (family != AF_INET6 || interfaceIndex == 0 || !isIPv6Scoped(address)) return address;
    char name[IF_NAMESIZE] = {};
    if (if_indextoname(interfaceIndex, name) == nullptr) return address;
    return address + "%" + name;
}

}  // namespace

NfqueueFlowSource::NfqueueFlowSource(NfqueueFlowSettings settings, CommandRunner& runner,
                                     std::ostream& diagnostics)
    : settings_(std::move(settings)),
      runner_(runner),
      diagnostics_(diagnostics),
      ownPid_(getpid()) {}

NfqueueFlowSource::~NfqueueFlowSource() = default;

int NfqueueFlowSource::run(const ProviderFactory& makeProvider) {
    std::string error;
    // A socket table of its own for each reader: a lookup waits for the kernel's answer, and
    // readers must not wait for each other's.
    const unsigned readerCount = std::max(settings_.readers, 1U);
    std::vector<std::shared_ptr<SocketDiag>> tables;
    for (unsigned i = 0; i < readerCount; ++i) {
        tables.push_back(SocketDiag::open(&error));
        if (!tables.back()) {
            diagnostics_ << "VarnelExtension: cannot open the socket table: " << error << std::endl;
            return 1;
        }
    }
    RealProcFileSystem processes;
    SocketOwner owner(*tables.front(), processes, settings_.socketOwnerRecords.get(),
                      settings_.processRecords.get());

    std::shared_ptr<NEFilterDataProvider> provider = makeProvider();
    provider->attach(this);
    provider->startFilterWithCompletionHandler([](const std::optional<NSError>&) {});

    // The queue is bound before the rules send anything to it, so that no packet waits for a
    // reader that is not there yet.
    std::shared_ptr<NfQueue> queue = NfQueue::open(settings_.queueNumber, &error);
    NetfilterRuleSettings ruleSettings;
    ruleSettings.chainPrefix = settings_.chainPrefix;
    ruleSettings.queueNumber = settings_.queueNumber;
    ruleSettings.rejectMark = settings_.rejectMark;
    ruleSettings.failClosed = settings_.failClosed;
    NetfilterRules rules(ruleSettings, runner_);
    if (!queue || !rules.install(&error)) {
        diagnostics_ << "VarnelExtension: cannot start the netfilter flow source: " << error
                     << std::endl;
        queue.reset();
        provider->attach(nullptr);
        return 1;
    }
    {
        std::lock_guard lock(mutex_);
        queue_ = queue;
        sockets_ = tables.front();
    }
    if (stopRequested_) queue->stop();

    // Reader 0 runs on this thread, the others on threads of their own, all until stop(); one
    // that fails stops the others.
    std::vector<std::string> errors(readerCount);
    std::vector<char> fine(readerCount, 1);
    auto read = [&](unsigned reader) {
        SocketDiag& table = *tables[reader];
        fine[reader] = queue->run(
            [&](const QueuedPacket& packet) { handlePacket(*provider, owner, table, packet); },
            &errors[reader]);
        if (!fine[reader]) queue->stop();
    };
    std::vector<std::thread> threads;
    for (unsigned reader = 1; reader < readerCount; ++reader) threads.emplace_back(read, reader);
    read(0);
    for (std::thread& thread : threads) thread.join();
    bool readFine = true;
    for (unsigned reader = 0; reader < readerCount && readFine; ++reader) {
        if (!fine[reader]) {
            readFine = false;
            error = errors[reader];
        }
    }
    if (!readFine) {
        diagnostics_ << "VarnelExtension: the netfilter queue failed: " << error << std::endl;
    }

    // Fail-open: whatever still waits passes. Closing the queue right away leaves the window
    // in which a packet is queued but never read (the kernel drops it when the queue closes) as
    // short as it can be; from then on packets pass by queue-bypass until the rules are gone.
    releaseAll(PacketVerdict::accept);
    queue.reset();  // the last owner, unless a resume is sending its verdicts right now
    provider->stopFilterWithReason(0, [] {});
    provider->attach(nullptr);
    if (!rules.remove(&error)) {
        diagnostics_ << "VarnelExtension: cannot remove the netfilter rules: " << error
                     << std::endl;
        return 1;
    }
    return readFine ? 0 : 1;
}

void NfqueueFlowSource::stop() {
    stopRequested_ = true;
    std::lock_guard lock(mutex_);
    if (queue_) queue_->stop();
}

void NfqueueFlowSource::handlePacket(NEFilterDataProvider& provider, SocketOwner& owner,
                                     SocketTable& table, const QueuedPacket& packet) {
    OncePerFlowRecords::FlowScope flowScope;
    std::optional<PacketHeaders> headers;
    {
        StageTimer timer(FlowStage::packetParse);
        headers = parsePacketHeaders(packet.payload);
    }
    if (!headers) {
        // Nothing a flow could be made of: it passes, as everything the filter cannot judge.
        Release release;
        {
            std::lock_guard lock(mutex_);
            release = releaseOf({packet.id}, {}, PacketVerdict::accept, std::nullopt);
        }
        send(release);
        return;
    }
    // The OUTPUT hook knows only the outgoing interface, INPUT only the incoming one.
    ConnectionKey key;
    key.direction =
        packet.inInterface != 0 ? kNETrafficDirectionInbound : kNETrafficDirectionOutbound;
    key.family = headers->family;
    key.protocol = headers->protocol;
    key.sourceAddress = headers->sourceAddress;
    key.destinationAddress = headers->destinationAddress;
    key.sourcePort = headers->sourcePort.value_or(0);
    key.destinationPort = headers->destinationPort.value_or(0);

    if (joinOrReserve(key, packet.id)) return;

    std::optional<UnconnectedSocket> unconnected;
    std::shared_ptr<NEFilterSocketFlow> flow =
        makeFlow(key, *headers, packet, owner, table, unconnected);
    if (!flow) {
        Release release;
        {
            std::lock_guard lock(mutex_);
            std::vector<uint32_t> ids = std::move(arriving_[key]);
            arriving_.erase(key);
            release = releaseOf(std::move(ids), key, PacketVerdict::accept, std::nullopt);
        }
        send(release);
        return;
    }
    {
        std::lock_guard lock(mutex_);
        std::vector<uint32_t> ids = std::move(arriving_[key]);
        arriving_.erase(key);
        held_[flow.get()] =
            HeldFlow{flow, key, std::move(ids), false, std::nullopt, std::move(unconnected)};
        heldConnections_[key] = flow.get();
    }
    NEFilterNewFlowVerdict verdict = provider.handleNewFlow(flow);

    StageTimer timer(FlowStage::verdict);
    Release release;
    {
        std::lock_guard lock(mutex_);
        auto held = held_.find(flow.get());
        if (held == held_.end()) return;
        HeldFlow& entry = held->second;
        if (verdict != NEFilterNewFlowVerdict::pauseVerdict()) {
            release = releaseOf(std::move(entry.packetIds), entry.key, packetVerdictOf(verdict),
                                std::move(entry.unconnected));
        } else if (entry.earlyResume) {
            release = releaseOf(std::move(entry.packetIds), entry.key, *entry.earlyResume,
                                std::move(entry.unconnected));
        } else {
            entry.paused = true;
            return;
        }
        heldConnections_.erase(entry.key);
        held_.erase(held);
    }
    send(release);
}

bool NfqueueFlowSource::joinOrReserve(const ConnectionKey& key, uint32_t packetId) {
    std::vector<uint32_t>* ids = nullptr;
    std::lock_guard lock(mutex_);
    if (auto connection = heldConnections_.find(key); connection != heldConnections_.end()) {
        ids = &held_.at(connection->second).packetIds;
    } else if (auto arriving = arriving_.find(key); arriving != arriving_.end()) {
        ids = &arriving->second;
    } else {
        arriving_[key] = {packetId};
        return false;
    }
    if (ids->size() < settings_.maxHeldPacketsPerFlow) {
        ids->push_back(packetId);
    } else if (queue_) {
        queue_->setVerdict(packetId, PacketVerdict::drop);
    }
    return true;
}

std::shared_ptr<NEFilterSocketFlow> NfqueueFlowSource::makeFlow(
    const ConnectionKey& key, const PacketHeaders& headers, const QueuedPacket& packet,
    SocketOwner& owner, SocketTable& table, std::optional<UnconnectedSocket>& unconnected) {
    const bool outbound = key.direction == kNETrafficDirectionOutbound;
    auto flow = std::make_shared<NEFilterSocketFlow>();
    flow->identifier = "nfq-" + std::to_string(++nextFlowNumber_);
    flow->direction = key.direction;
    flow->socketProtocol = headers.protocol;
    const std::string& remote = outbound ? key.destinationAddress : key.sourceAddress;
    const std::string& local = outbound ? key.sourceAddress : key.destinationAddress;
    uint16_t remotePort = outbound ? key.destinationPort : key.sourcePort;
    uint16_t localPort = outbound ? key.sourcePort : key.destinationPort;
    const uint32_t interfaceIndex = outbound ? packet.outInterface : packet.inInterface;
    flow->remoteEndpoint =
        NWHostEndpoint{hostText(remote, key.family, interfaceIndex), std::to_string(remotePort)};
    flow->localEndpoint =
        NWHostEndpoint{hostText(local, key.family, interfaceIndex), std::to_string(localPort)};

    // Only TCP and UDP sockets can be looked up; any other flow has no token and is allowed.
    if ((headers.protocol != IPPROTO_TCP && headers.protocol != IPPROTO_UDP) ||
        !headers.sourcePort || !headers.destinationPort) {
        return flow;
    }
    FlowEndpoints endpoints;
    endpoints.family = key.family;
    endpoints.protocol = headers.protocol;
    endpoints.localAddress = local;
    endpoints.localPort = localPort;
    endpoints.remoteAddress = remote;
    endpoints.remotePort = remotePort;
    endpoints.interfaceIndex = interfaceIndex;
    std::optional<SocketOwnerRecord> record;
    std::optional<ProcessCredentials> credentials;
    std::optional<SocketEntry> socket;
    // An outbound TCP connection is known by its addresses when the kernel recorded it as it
    // connected: its owner comes without a socket lookup. A flow it does not know is looked up,
    // the time of asking counted with the lookup.
    const auto started = std::chrono::steady_clock::now();
    if (outbound && headers.protocol == IPPROTO_TCP) {
        credentials = owner.ownerOfConnection(endpoints, &record);
    }
    if (credentials) {
        StageCounters::process().add(FlowStage::owner, std::chrono::steady_clock::now() - started);
    } else {
        socket = table.find(endpoints);
        StageCounters::process().add(FlowStage::socketLookup,
                                     std::chrono::steady_clock::now() - started);
        if (!socket) return flow;
        StageTimer timer(FlowStage::owner);
        credentials = owner.ownerOfSocket(*socket, &record);
        if (!credentials) return flow;
    }
    // The extension's own traffic never waits on its own queue: nothing here may depend on a
    // verdict that only this thread could give.
    if (credentials->pid == ownPid_) return nullptr;
    if (outbound && headers.protocol == IPPROTO_UDP && !socket->connected) {
        unconnected = UnconnectedSocket{endpoints, *socket};
    }
    AuditToken token = makeAuditToken(*credentials);
    flow->sourceAppAuditToken = std::vector<uint8_t>(token.begin(), token.end());
    // The kernel's verdict cache keys the decision by what it saw of the connecting process,
    // which is the process the flow is judged by when the owner is the kernel's record.
    if (outbound && headers.protocol == IPPROTO_TCP && record && record->connectSubject) {
        flow->connectRecord = std::move(record);
    }
    return flow;
}

void NfqueueFlowSource::resumeFlow(const std::shared_ptr<NEFilterFlow>& flow,
                                   NEFilterNewFlowVerdict verdict) {
    if (verdict == NEFilterNewFlowVerdict::pauseVerdict()) return;
    Release release;
    {
        std::lock_guard lock(mutex_);
        auto held = held_.find(flow.get());
        if (held == held_.end()) return;  // already resumed, or never paused
        HeldFlow& entry = held->second;
        if (!entry.paused) {
            // The pause verdict is not back yet: the resume waits for it. A second one is
            // ignored.
            if (!entry.earlyResume) entry.earlyResume = packetVerdictOf(verdict);
            return;
        }
        release = releaseOf(std::move(entry.packetIds), entry.key, packetVerdictOf(verdict),
                            std::move(entry.unconnected));
        heldConnections_.erase(entry.key);
        held_.erase(held);
    }
    send(release);
}

void NfqueueFlowSource::applySettings(const NEFilterSettings&,
                                      const NEErrorCompletion& completion) {
    completion(std::nullopt);
}

NfqueueFlowSource::Release NfqueueFlowSource::releaseOf(
    std::vector<uint32_t> packetIds, const ConnectionKey& key, PacketVerdict verdict,
    std::optional<UnconnectedSocket> unconnected) {
    Release release;
    release.queue = queue_;
    release.sockets = sockets_;
    release.packetIds = std::move(packetIds);
    release.verdict = verdict;
    // A dropped outbound flow is passed on marked, and the reject rules answer its program at
    // once: a TCP reset, an ICMP port unreachable. An unconnected UDP socket ignores ICMP
    // errors, so it is aborted as well. A dropped inbound flow stays silent to its peer.
    release.reject = verdict == PacketVerdict::drop && key.direction == kNETrafficDirectionOutbound;
    if (release.reject) release.unconnected = std::move(unconnected);
    return release;
}

void NfqueueFlowSource::send(const Release& release) {
    if (!release.queue) return;
    for (uint32_t id : release.packetIds) {
        if (release.reject) {
            release.queue->acceptWithMark(id, settings_.rejectMark);
        } else {
            release.queue->setVerdict(id, release.verdict);
        }
    }
    if (release.unconnected && release.sockets) {
        release.sockets->destroy(release.unconnected->endpoints, release.unconnected->socket);
    }
}

void NfqueueFlowSource::releaseAll(PacketVerdict verdict) {
    std::vector<Release> releases;
    {
        std::lock_guard lock(mutex_);
        for (auto& [flow, held] : held_) {
            releases.push_back(releaseOf(std::move(held.packetIds), held.key, verdict,
                                         std::move(held.unconnected)));
        }
        for (auto& [key, ids] : arriving_) {
            releases.push_back(releaseOf(std::move(ids), key, verdict, std::nullopt));
        }
        held_.clear();
        heldConnections_.clear();
        arriving_.clear();
        queue_.reset();
        sockets_.reset();
    }
    for (const Release& release : releases) send(release);
}

}  // namespace varnel
