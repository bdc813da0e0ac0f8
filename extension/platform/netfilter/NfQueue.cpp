#include "platform/netfilter/NfQueue.h"

#include <arpa/inet.h>
#include <libmnl/libmnl.h>
#include <linux/netfilter.h>
#include <linux/netfilter/nfnetlink_queue.h>
#include <sys/socket.h>
#include <unistd.h>

#include <libnetfilter_queue/libnetfilter_queue.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <vector>

namespace varnel {
namespace {

constexpr int kCopyRange = 0xffff;
// Room for one whole copied packet plus its attributes.
constexpr size_t kReceiveBufferSize = 0xffff + 8192;
// Room for one configuration or verdict message.
constexpr size_t kMessageBufferSize = 512;
// The kernel queues at most this many packets waiting for a verdict; beyond it fail-open
// accepts them. Paused flows sit in the queue, so it is larger than the kernel's default.
constexpr uint32_t kQueueMaxLength = 4096;
constexpr int kSocketReceiveBuffer = 8 * 1024 * 1024;

constexpr uint32_t kConfigSequence = 1;
// Sending a reader's wake-up is retried this often (the kernel may lack memory for a moment).
constexpr int kWakeAttempts = 8;

std::string errnoText(const char* what) { return std::string(what) + ": " + strerror(errno); }

std::optional<uint32_t> attributeU32(nlattr* attribute) {
    if (attribute == nullptr || mnl_attr_get_payload_len(attribute) < sizeof(uint32_t)) {
        return std::nullopt;
    }
    return ntohl(mnl_attr_get_u32(attribute));
}

// The id of a queued packet message, from its packet header attribute.
std::optional<uint32_t> packetId(const nlmsghdr* message, nlattr** attributes) {
    if (nfq_nlmsg_parse(message, attributes) < 0) return std::nullopt;
    nlattr* header = attributes[NFQA_PACKET_HDR];
    if (header == nullptr || mnl_attr_get_payload_len(header) < sizeof(nfqnl_msg_packet_hdr)) {
        return std::nullopt;
    }
    nfqnl_msg_packet_hdr packetHeader;
    std::memcpy(&packetHeader, mnl_attr_get_payload(header), sizeof packetHeader);
    return ntohl(packetHeader.packet_id);
}

std::optional<uint32_t> packetId(const nlmsghdr* message) {
    std::array<nlattr*, NFQA_MAX + 1> attributes{};
    return packetId(message, attributes.data());
}

}  // namespace

std::unique_ptr<NfQueue> NfQueue::open(uint16_t queueNumber, std::string* error) {
    mnl_socket* socket = mnl_socket_open2(NETLINK_NETFILTER, SOCK_CLOEXEC);
    if (socket == nullptr) {
        if (error) *error = errnoText("netlink socket");
        return nullptr;
    }
    std::unique_ptr<NfQueue> queue(new NfQueue(socket, queueNumber));
    if (!queue->configure(error)) return nullptr;
    return queue;
}

NfQueue::NfQueue(mnl_socket* socket, uint16_t queueNumber)
    : socket_(socket), queueNumber_(queueNumber) {}

NfQueue::~NfQueue() {
    // Closing the socket unbinds the queue; packets still held are then dropped by the kernel,
    // and new ones pass by the rules' queue-bypass.
    mnl_socket_close(socket_);
}

bool NfQueue::configure(std::string* error) {
    if (mnl_socket_bind(socket_, 0, MNL_SOCKET_AUTOPID) < 0) {
        if (error) *error = errnoText("netlink bind");
        return false;
    }
    int fd = mnl_socket_get_fd(socket_);
    // A burst that overruns the socket loses messages rather than failing every later receive.
    int on = 1;
    setsockopt(fd, SOL_NETLINK, NETLINK_NO_ENOBUFS, &on, sizeof on);
    int size = kSocketReceiveBuffer;
    if (setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof size) != 0) {
        setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    }

    // Binding and parameters in one message: the kernel applies the command first, so no
    // packet reaches us with the default (metadata only) copy mode.
    std::array<char, kMessageBufferSize> buffer{};
    nlmsghdr* config = nfq_nlmsg_put(buffer.data(), NFQNL_MSG_CONFIG, queueNumber_);
    config->nlmsg_flags |= NLM_F_ACK;
    config->nlmsg_seq = kConfigSequence;
    nfq_nlmsg_cfg_put_cmd(config, AF_UNSPEC, NFQNL_CFG_CMD_BIND);
    nfq_nlmsg_cfg_put_params(config, NFQNL_COPY_PACKET, kCopyRange);
    nfq_nlmsg_cfg_put_qmaxlen(config, kQueueMaxLength);
    uint32_t flags = NFQA_CFG_F_FAIL_OPEN | NFQA_CFG_F_UID_GID | NFQA_CFG_F_GSO;
    mnl_attr_put_u32(config, NFQA_CFG_FLAGS, htonl(flags));
    mnl_attr_put_u32(config, NFQA_CFG_MASK, htonl(flags));
    if (!send(config, config->nlmsg_len, error)) return false;
    return awaitConfigAcknowledgement(error);
}

bool NfQueue::awaitConfigAcknowledgement(std::string* error) {
    std::vector<uint8_t> buffer(kReceiveBufferSize);
    for (;;) {
        ssize_t n = recv(mnl_socket_get_fd(socket_), buffer.data(), buffer.size(), 0);
        if (n < 0) {
            if (errno == EINTR || errno == ENOBUFS) continue;
            if (error) *error = errnoText("netlink receive");
            return false;
        }
        int remaining = static_cast<int>(n);
        auto* message = reinterpret_cast<nlmsghdr*>(buffer.data());
        for (; mnl_nlmsg_ok(message, remaining); message = mnl_nlmsg_next(message, &remaining)) {
            if (message->nlmsg_type != NLMSG_ERROR) {
                // A packet queued before the acknowledgement: nobody can decide it yet, so it
                // passes, as it would with no listener at all.
                if (std::optional<uint32_t> id = packetId(message))
                    setVerdict(*id, PacketVerdict::accept);
                continue;
            }
            if (message->nlmsg_seq != kConfigSequence) continue;
            const auto* result = static_cast<const nlmsgerr*>(mnl_nlmsg_get_payload(message));
            if (result->error == 0) return true;
            if (error)
                *error = std::string("binding netfilter queue ") + std::to_string(queueNumber_) +
                         ": " + strerror(-result->error);
            return false;
        }
    }
}

bool NfQueue::send(const void* message, size_t length, std::string* error) {
    // One datagram per call: the kernel takes each whole, from any number of threads at once.
    if (mnl_socket_sendto(socket_, message, length) < 0) {
        if (error) *error = errnoText("netlink send");
        return false;
    }
    return true;
}

bool NfQueue::setVerdict(uint32_t id, PacketVerdict verdict, std::string* error) {
    std::array<char, kMessageBufferSize> buffer{};
    nlmsghdr* message = nfq_nlmsg_put(buffer.data(), NFQNL_MSG_VERDICT, queueNumber_);
    nfq_nlmsg_verdict_put(message, static_cast<int>(id),
                          verdict == PacketVerdict::accept ? NF_ACCEPT : NF_DROP);
    return send(message, message->nlmsg_len, error);
}

bool NfQueue::acceptWithMark(uint32_t id, uint32_t mark, std::string* error) {
    std::array<char, kMessageBufferSize> buffer{};
    nlmsghdr* message = nfq_nlmsg_put(buffer.data(), NFQNL_MSG_VERDICT, queueNumber_);
    nfq_nlmsg_verdict_put(message, static_cast<int>(id), NF_ACCEPT);
    nfq_nlmsg_verdict_put_mark(message, mark);
    return send(message, message->nlmsg_len, error);
}

void NfQueue::stop() {
    stopped_ = true;
    // A reader blocked in recv wakes only for a message: the kernel answers a verdict message
    // that names no packet (it carries no verdict) with an error message, one for each reader.
    // A reader that is not blocked sees the flag before it next waits. Should the socket be too
    // full to take an answer, there are messages waiting for every reader anyway.
    std::array<char, kMessageBufferSize> buffer{};
    nlmsghdr* message = nfq_nlmsg_put(buffer.data(), NFQNL_MSG_VERDICT, queueNumber_);
    for (int i = readers_.load(); i > 0; --i) {
        for (int attempt = 0; attempt < kWakeAttempts; ++attempt) {
            if (send(message, message->nlmsg_len, nullptr)) break;
        }
    }
}

bool NfQueue::run(const Handler& handler, std::string* error) {
    const int socketFd = mnl_socket_get_fd(socket_);
    std::vector<uint8_t> buffer(kReceiveBufferSize);
    // Counted before the flag is read, so that stop() either wakes this reader or this reader
    // sees the flag.
    ++readers_;
    bool fine = true;
    while (!stopped_) {
        // A blocking receive: the kernel hands each message to one waiting reader, and while
        // one handles it, another one takes the next.
        ssize_t n = recv(socketFd, buffer.data(), buffer.size(), 0);
        if (n < 0) {
            if (errno == EINTR || errno == ENOBUFS) continue;
            if (error) *error = errnoText("netlink receive");
            fine = false;
            break;
        }
        dispatch(std::span<const uint8_t>(buffer.data(), static_cast<size_t>(n)), handler);
    }
    --readers_;
    return fine;
}

void NfQueue::dispatch(std::span<const uint8_t> datagram, const Handler& handler) {
    int remaining = static_cast<int>(datagram.size());
    auto* message = reinterpret_cast<nlmsghdr*>(const_cast<uint8_t*>(datagram.data()));
    for (; mnl_nlmsg_ok(message, remaining); message = mnl_nlmsg_next(message, &remaining)) {
        // Errors answer verdicts for packets the kernel no longer holds; nothing to do.
        if (message->nlmsg_type == NLMSG_ERROR || message->nlmsg_type == NLMSG_DONE) continue;
        std::array<nlattr*, NFQA_MAX + 1> attributes{};
        std::optional<uint32_t> id = packetId(message, attributes.data());
        if (!id) continue;
        QueuedPacket packet;
        packet.id = *id;
        if (nlattr* payload = attributes[NFQA_PAYLOAD]) {
            packet.payload =
                std::span<const uint8_t>(static_cast<const uint8_t*>(mnl_attr_get_payload(payload)),
                                         mnl_attr_get_payload_len(payload));
        }
        packet.uid = attributeU32(attributes[NFQA_UID]);
        packet.gid = attributeU32(attributes[NFQA_GID]);
        packet.inInterface = attributeU32(attributes[NFQA_IFINDEX_INDEV]).value_or(0);
        packet.outInterface = attributeU32(attributes[NFQA_IFINDEX_OUTDEV]).value_or(0);
        handler(packet);
    }
}

}  // namespace varnel
