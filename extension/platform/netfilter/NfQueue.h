#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>

struct mnl_socket;

namespace varnel {

// One packet held in the queue, valid for the duration of the handler call.
struct QueuedPacket {
    uint32_t id = 0;                   // the packet's id, for setVerdict
    std::span<const uint8_t> payload;  // the IP packet, from its IP header on
    std::optional<uint32_t> uid;       // of the local socket, when the kernel knows it
    std::optional<uint32_t> gid;
    uint32_t inInterface = 0;  // interface indices, 0 when none
    uint32_t outInterface = 0;
};

enum class PacketVerdict { accept, drop };

// A netfilter queue bound with the fail-open (accept when the queue is full), uid/gid and GSO
// flags, copying whole packets. Several threads may run the receive loop at once, each packet
// going to one of them; verdicts may be issued from any thread, before or after the handler
// returns.
class NfQueue {
  public:
    using Handler = std::function<void(const QueuedPacket&)>;

    // Binds queue `queueNumber` in the calling thread's network namespace; nothing and an
    // error text when that fails (for example another process holds the queue).
    static std::unique_ptr<NfQueue> open(uint16_t queueNumber, std::string* error);
    ~NfQueue();
    NfQueue(const NfQueue&) = delete;
    NfQueue& operator=(const NfQueue&) = delete;

    // Blocks receiving packets and calls `handler` for each, on the calling thread, until
    // stop() is called (true) or the socket fails (false and an error text). While one thread
    // handles a packet, another one in run() receives the next.
    bool run(const Handler& handler, std::string* error);
    // Makes run() return; callable from any thread, also before run() starts.
    void stop();
    bool setVerdict(uint32_t id, PacketVerdict verdict, std::string* error = nullptr);
    // Accepts the packet with its mark set to `mark`, for a later rule to recognise it.
    bool acceptWithMark(uint32_t id, uint32_t mark, std::string* error = nullptr);

    uint16_t queueNumber() const { return queueNumber_; }

  private:
    NfQueue(mnl_socket* socket, uint16_t queueNumber);
    bool configure(std::string* error);
    bool awaitConfigAcknowledgement(std::string* error);
    bool send(const void* message, size_t length, std::string* error);
    void dispatch(std::span<const uint8_t> datagram, const Handler& handler);

    mnl_socket* socket_;
    uint16_t queueNumber_;
    std::atomic<bool> stopped_{false};
    std::atomic<int> readers_{0};  // threads in run()
};

}  // namespace varnel
