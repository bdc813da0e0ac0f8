// varnel_netbench: the tools of scripts/bench-e2e.
//   serve PORT                   accepts connections and closes them, until killed
//   connect HOST PORT COUNT [THREADS]
//                                opens COUNT connections, one after the other on each of
//                                THREADS threads (default 1), and prints
//                                "CONNECTIONS_PER_SECOND P50_US P99_US"
//   accept-all QUEUE             the bare queue program: the extension's netfilter rules and
//                                queue, every packet accepted; until SIGTERM or SIGINT
//   lookup-all QUEUE             as accept-all, and each packet's local socket is looked up
//                                with sock_diag first: the least a per-program filter must do

#include <arpa/inet.h>
#include <netinet/in.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/netfilter/CommandRunner.h"
#include "platform/netfilter/NetfilterRules.h"
#include "platform/netfilter/NfQueue.h"
#include "platform/netfilter/PacketHeaders.h"
#include "platform/process/SocketDiag.h"

namespace {

using Clock = std::chrono::steady_clock;

int serve(uint16_t port) {
    int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int on = 1;
    setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    if (bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        listen(listener, 65535) != 0) {
        perror("varnel_netbench: listen");
        return 1;
    }
    // Several acceptors, so that the server keeps up with many unfiltered clients: a full
    // accept queue drops SYNs, and each drop costs its client a second.
    std::vector<std::thread> acceptors;
    for (int i = 0; i < 4; ++i) {
        acceptors.emplace_back([listener] {
            for (;;) {
                int connection = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
                if (connection >= 0) close(connection);
            }
        });
    }
    for (std::thread& acceptor : acceptors) acceptor.join();
    return 0;
}

// Connects `count` times one after the other and returns each connect's latency in µs, or
// nothing when a connect failed.
std::optional<std::vector<double>> connectSerially(const sockaddr_in& address, int count) {
    std::vector<double> latencies;
    latencies.reserve(static_cast<size_t>(count));
    for (int i = 0; i < count; ++i) {
        int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        Clock::time_point before = Clock::now();
        int connected = connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address);
        Clock::time_point after = Clock::now();
        // Reset rather than close: no TIME_WAIT on either side, whose port reuse would stall a
        // later connect by a second.
        linger reset{1, 0};
        setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
        close(fd);
        if (connected != 0) {
            perror("varnel_netbench: connect");
            return std::nullopt;
        }
        latencies.push_back(std::chrono::duration<double, std::micro>(after - before).count());
    }
    return latencies;
}

int connectMany(const char* host, uint16_t port, int count, int threads) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    if (inet_pton(AF_INET, host, &address.sin_addr) != 1 || count < 1 || threads < 1) {
        std::fprintf(stderr, "varnel_netbench: bad address, count or threads\n");
        return 2;
    }
    std::vector<std::optional<std::vector<double>>> results(static_cast<size_t>(threads));
    std::vector<std::thread> workers;
    Clock::time_point start = Clock::now();
    for (int t = 0; t < threads; ++t) {
        const int share = count / threads + (t < count % threads ? 1 : 0);
        workers.emplace_back(
            [&, t, share] { results[static_cast<size_t>(t)] = connectSerially(address, share); });
    }
    for (std::thread& worker : workers) worker.join();
    double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    std::vector<double> latencies;
    for (const auto& result : results) {
        if (!result) return 1;
        latencies.insert(latencies.end(), result->begin(), result->end());
    }
    std::sort(latencies.begin(), latencies.end());
    auto percentile = [&](double p) {
        return latencies[static_cast<size_t>(p * static_cast<double>(latencies.size() - 1))];
    };
    std::printf("%.0f %.0f %.0f\n", count / seconds, percentile(0.50), percentile(0.99));
    return 0;
}

// The local socket of a queued packet, found as the extension finds it: OUTPUT packets are
// outbound (remote = destination), INPUT packets inbound (remote = source).
void lookUpSocket(varnel::SocketDiag& sockets, const varnel::QueuedPacket& packet) {
    const auto headers = varnel::parsePacketHeaders(packet.payload);
    if (!headers || !headers->sourcePort || !headers->destinationPort) return;
    const bool outbound = packet.outInterface != 0 && packet.inInterface == 0;
    varnel::FlowEndpoints flow;
    flow.family = headers->family;
    flow.protocol = headers->protocol;
    flow.localAddress = outbound ? headers->sourceAddress : headers->destinationAddress;
    flow.localPort = outbound ? *headers->sourcePort : *headers->destinationPort;
    flow.remoteAddress = outbound ? headers->destinationAddress : headers->sourceAddress;
    flow.remotePort = outbound ? *headers->destinationPort : *headers->sourcePort;
    sockets.find(flow);
}

int acceptAll(uint16_t queueNumber, bool lookUp) {
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGTERM);
    sigaddset(&signals, SIGINT);
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);

    std::string error;
    std::unique_ptr<varnel::SocketDiag> sockets;
    if (lookUp && !(sockets = varnel::SocketDiag::open(&error))) {
        std::fprintf(stderr, "varnel_netbench: %s\n", error.c_str());
        return 1;
    }
    std::unique_ptr<varnel::NfQueue> queue = varnel::NfQueue::open(queueNumber, &error);
    varnel::NetfilterRuleSettings settings;
    settings.queueNumber = queueNumber;
    varnel::NetfilterRules rules(settings, varnel::systemCommandRunner());
    if (!queue || !rules.install(&error)) {
        std::fprintf(stderr, "varnel_netbench: %s\n", error.c_str());
        return 1;
    }
    std::thread waiter([&] {
        int signal = 0;
        sigwait(&signals, &signal);
        queue->stop();
    });
    varnel::NfQueue& reader = *queue;
    bool fine = reader.run(
        [&](const varnel::QueuedPacket& packet) {
            if (sockets) lookUpSocket(*sockets, packet);
            reader.setVerdict(packet.id, varnel::PacketVerdict::accept);
        },
        &error);
    pthread_kill(waiter.native_handle(), SIGTERM);  // wakes the waiter when run() failed
    waiter.join();
    queue.reset();
    rules.remove(&error);
    return fine ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
    std::string mode = argc > 1 ? argv[1] : "";
    if (mode == "serve" && argc == 3) return serve(static_cast<uint16_t>(std::atoi(argv[2])));
    if (mode == "connect" && (argc == 5 || argc == 6)) {
        return connectMany(argv[2], static_cast<uint16_t>(std::atoi(argv[3])), std::atoi(argv[4]),
                           argc == 6 ? std::atoi(argv[5]) : 1);
    }
    if ((mode == "accept-all" || mode == "lookup-all") && argc == 3) {
        return acceptAll(static_cast<uint16_t>(std::atoi(argv[2])), mode == "lookup-all");
    }
    std::fprintf(stderr,
                 "usage: varnel_netbench serve PORT | connect HOST PORT COUNT [THREADS] | "
                 "accept-all QUEUE | lookup-all QUEUE\n");
    return 2;
}
