// varnel_netbench: the tools of scripts/bench-e2e.
//   serve PORT                   accepts connections and closes them, until killed
//   connect HOST PORT COUNT      opens COUNT connections one after the other and prints
//                                "CONNECTIONS_PER_SECOND P50_US P99_US"
//   accept-all QUEUE             the bare queue program: the extension's netfilter rules and
//                                queue, every packet accepted; until SIGTERM or SIGINT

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
#include <string>
#include <thread>
#include <vector>

#include "platform/netfilter/CommandRunner.h"
#include "platform/netfilter/NetfilterRules.h"
#include "platform/netfilter/NfQueue.h"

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
        listen(listener, 1024) != 0) {
        perror("varnel_netbench: listen");
        return 1;
    }
    for (;;) {
        int connection = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (connection >= 0) close(connection);
    }
}

int connectMany(const char* host, uint16_t port, int count) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    if (inet_pton(AF_INET, host, &address.sin_addr) != 1) {
        std::fprintf(stderr, "varnel_netbench: bad address %s\n", host);
        return 2;
    }
    std::vector<double> latencies;
    latencies.reserve(static_cast<size_t>(count));
    Clock::time_point start = Clock::now();
    for (int i = 0; i < count; ++i) {
        int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        Clock::time_point before = Clock::now();
        int connected = connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
        Clock::time_point after = Clock::now();
        close(fd);
        if (connected != 0) {
            perror("varnel_netbench: connect");
            return 1;
        }
        latencies.push_back(std::chrono::duration<double, std::micro>(after - before).count());
    }
    double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    std::sort(latencies.begin(), latencies.end());
    auto percentile = [&](double p) {
        return latencies[static_cast<size_t>(p * static_cast<double>(latencies.size() - 1))];
    };
    std::printf("%.0f %.0f %.0f\n", count / seconds, percentile(0.50), percentile(0.99));
    return 0;
}

int acceptAll(uint16_t queueNumber) {
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGTERM);
    sigaddset(&signals, SIGINT);
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);

    std::string error;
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
    if (mode == "connect" && argc == 5) {
        return connectMany(argv[2], static_cast<uint16_t>(std::atoi(argv[3])), std::atoi(argv[4]));
    }
    if (mode == "accept-all" && argc == 3) {
        return acceptAll(static_cast<uint16_t>(std::atoi(argv[2])));
    }
    std::fprintf(stderr,
                 "usage: varnel_netbench serve PORT | connect HOST PORT COUNT | accept-all "
                 "QUEUE\n");
    return 2;
}
