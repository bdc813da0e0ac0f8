/*
 * Wraps one BSD socket for tests, with addresses given as text and the IPv4 or IPv6 family chosen
 * from that text. make turns an address and port into a sockaddr_storage that bindTo, connectTo
 * and sendTo pass to the kernel. describe turns a stored address back into text and a host-order
 * port, which local uses to report what the kernel bound. Binding to port 0 lets the kernel choose
 * a port, and local() then reveals it. The object is the only owner of its descriptor: copying is
 * deleted and the destructor closes it.
 */
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <utility>

namespace varnel {

// A socket of the test's own, closed when it goes; addresses as text, IPv4 or IPv6.
class Socket {
  public:
    // SOCK_CLOEXEC is ORed into the type so the descriptor is not inherited across exec; if socket
    // fails, fd_ is -1, the calls below fail on it, and the destructor skips close.
    Socket(int family, int type) : fd_(socket(family, type | SOCK_CLOEXEC, 0)) {}
    ~Socket() {
        if (fd_ >= 0) close(fd_);
    }
    Socket(const Socket&) = delete;
    Socket& operator=(const Socket&) = delete;
    int fd() const { return fd_; }

    bool bindTo(const std::string& address, uint16_t port = 0) {
        sockaddr_storage storage = make(address, port);
        return bind(fd_, reinterpret_cast<sockaddr*>(&storage), sizeof storage) == 0;
    }
    bool connectTo(const std::string& address, uint16_t port) {
        sockaddr_storage storage = make(address, port);
        return connect(fd_, reinterpret_cast<sockaddr*>(&storage), sizeof storage) == 0;
    }
    // Sends a one-byte datagram "x" and succeeds only when the kernel reports exactly that one
    // byte sent.
    bool sendTo(const std::string& address, uint16_t port) {
        sockaddr_storage storage = make(address, port);
        return sendto(fd_, "x", 1, 0, reinterpret_cast<sockaddr*>(&storage), sizeof storage) == 1;
    }
    std::pair<std::string, uint16_t> local() const {
        sockaddr_storage storage{};
        socklen_t length = sizeof storage;
        getsockname(fd_, reinterpret_cast<sockaddr*>(&storage), &length);
        return describe(storage);
    }

  private:
    static sockaddr_storage make(const std::string& address, uint16_t port) {
        sockaddr_storage storage{};
        if (address.find(':') == std::string::npos) {
            auto* in = reinterpret_cast<sockaddr_in*>(&storage);
            in->sin_family = AF_INET;
            in->sin_port = htons(port);
            inet_pton(AF_INET, address.c_str(), &in->sin_addr);
        } else {
            auto* in6 = reinterpret_cast<sockaddr_in6*>(&storage);
            in6->sin6_family = AF_INET6;
            in6->sin6_port = htons(port);
            inet_pton(AF_INET6, address.c_str(), &in6->sin6_addr);
        }
        return storage;
    }
    static std::pair<std::string, uint16_t> describe(const sockaddr_storage& storage) {
        char text[INET6_ADDRSTRLEN] = {};
        // Every family other than AF_INET is read as IPv6; INET6_ADDRSTRLEN is large enough for
        // the text of either family.
        if (storage.ss_family == AF_INET) {
            const auto* in = reinterpret_cast<const sockaddr_in*>(&storage);
            inet_ntop(AF_INET, &in->sin_addr, text, sizeof text);
            return {text, ntohs(in->sin_port)};
        }
        const auto* in6 = reinterpret_cast<const sockaddr_in6*>(&storage);
        inet_ntop(AF_INET6, &in6->sin6_addr, text, sizeof text);
        return {text, ntohs(in6->sin6_port)};
    }

    int fd_;
};

}  // namespace varnel
