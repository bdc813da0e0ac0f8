// The cost of finding a flow's owning process: through /proc (the cached owner's files, or a
// scan of every process's open files), through the kernel's record of socket owners (one
// map lookup and a check that the recorded process still runs), and, for an outbound TCP
// connection, through the kernel's record of connections by address (no socket lookup). Needs root
// for the kernel's record; without it those cases report an error.

#include <benchmark/benchmark.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <string>

#include "platform/bpf/SocketOwnerMap.h"
#include "platform/process/ProcFileSystem.h"
#include "platform/process/SocketDiag.h"
#include "platform/process/SocketOwner.h"
#include "platform/process/TestSockets.h"

namespace varnel {
namespace {

// One connection on loopback, made after the programs are attached, and its client's flow.
struct Connection {
    Connection() {
        records = openSocketOwnerMap(whyNot);
        listener.bindTo("127.0.0.1");
        listen(listener.fd(), 4);
        client.connectTo("127.0.0.1", listener.local().second);
        auto [address, port] = client.local();
        flow = {AF_INET, IPPROTO_TCP, address, port, "127.0.0.1", listener.local().second};
        std::string error;
        diag = SocketDiag::open(&error);
    }

    std::string whyNot;
    std::unique_ptr<SocketOwnerRecords> records;
    Socket listener{AF_INET, SOCK_STREAM};
    Socket client{AF_INET, SOCK_STREAM};
    FlowEndpoints flow;
    std::unique_ptr<SocketDiag> diag;
    RealProcFileSystem proc;
};

Connection& connection() {
    static Connection instance;
    return instance;
}

void requireOwner(benchmark::State& state, const std::optional<ProcessCredentials>& owner) {
    if (!owner || owner->pid != getpid()) state.SkipWithError("the owner was not found");
}

void BM_SockDiagLookup(benchmark::State& state) {
    Connection& c = connection();
    for (auto _ : state) benchmark::DoNotOptimize(c.diag->find(c.flow));
}
BENCHMARK(BM_SockDiagLookup);

// The whole lookup, the owner known from an earlier flow: its credentials are read again.
void BM_OwnerThroughProcCached(benchmark::State& state) {
    Connection& c = connection();
    SocketOwner owner(*c.diag, c.proc);
    requireOwner(state, owner.owner(c.flow));
    for (auto _ : state) benchmark::DoNotOptimize(owner.owner(c.flow));
}
BENCHMARK(BM_OwnerThroughProcCached);

// The whole lookup of a socket never seen before: the open files of the processes are read.
void BM_OwnerThroughProcScan(benchmark::State& state) {
    Connection& c = connection();
    for (auto _ : state) {
        SocketOwner owner(*c.diag, c.proc);
        benchmark::DoNotOptimize(owner.owner(c.flow));
    }
    state.counters["processes"] = static_cast<double>(c.proc.processes().size());
}
BENCHMARK(BM_OwnerThroughProcScan)->Unit(benchmark::kMicrosecond);

// A new connection of a process seen before, as every new flow is: the owner's open files are
// read again (the recent owners come first), then its credentials; or the kernel's record. The
// connection (UDP: no handshake, no backlog) is made outside the timed part.
void ownerOfNewConnections(benchmark::State& state, const SocketOwnerRecords* records) {
    Connection& c = connection();
    SocketOwner owner(*c.diag, c.proc, records);
    requireOwner(state, owner.owner(c.flow));
    Socket server(AF_INET, SOCK_DGRAM);
    server.bindTo("127.0.0.1");
    uint16_t serverPort = server.local().second;
    bool found = true;
    for (auto _ : state) {
        state.PauseTiming();
        Socket client(AF_INET, SOCK_DGRAM);
        client.connectTo("127.0.0.1", serverPort);
        auto [address, port] = client.local();
        FlowEndpoints flow{AF_INET, IPPROTO_UDP, address, port, "127.0.0.1", serverPort};
        state.ResumeTiming();
        std::optional<ProcessCredentials> credentials = owner.owner(flow);
        found = found && credentials && credentials->pid == getpid();
    }
    if (!found) state.SkipWithError("an owner was not found");
}

void BM_NewConnectionThroughProc(benchmark::State& state) { ownerOfNewConnections(state, nullptr); }
BENCHMARK(BM_NewConnectionThroughProc)->Iterations(20000);

void BM_NewConnectionThroughKernelRecord(benchmark::State& state) {
    if (!connection().records) {
        state.SkipWithError(connection().whyNot.c_str());
        return;
    }
    ownerOfNewConnections(state, connection().records.get());
}
BENCHMARK(BM_NewConnectionThroughKernelRecord)->Iterations(20000);

void BM_OwnerThroughKernelRecord(benchmark::State& state) {
    Connection& c = connection();
    if (!c.records) {
        state.SkipWithError(c.whyNot.c_str());
        return;
    }
    SocketOwner owner(*c.diag, c.proc, c.records.get());
    requireOwner(state, owner.owner(c.flow));
    for (auto _ : state) benchmark::DoNotOptimize(owner.owner(c.flow));
}
BENCHMARK(BM_OwnerThroughKernelRecord);

// The owner of an outbound TCP connection as the flow source finds it: by its addresses.
void BM_OwnerOfConnectionByAddresses(benchmark::State& state) {
    Connection& c = connection();
    if (!c.records) {
        state.SkipWithError(c.whyNot.c_str());
        return;
    }
    SocketOwner owner(*c.diag, c.proc, c.records.get());
    requireOwner(state, owner.ownerOfConnection(c.flow));
    for (auto _ : state) benchmark::DoNotOptimize(owner.ownerOfConnection(c.flow));
}
BENCHMARK(BM_OwnerOfConnectionByAddresses);

void BM_KernelRecordLookup(benchmark::State& state) {
    Connection& c = connection();
    std::optional<SocketEntry> socket = c.diag->find(c.flow);
    if (!c.records || !socket) {
        state.SkipWithError(c.whyNot.c_str());
        return;
    }
    for (auto _ : state) benchmark::DoNotOptimize(c.records->lookup(socket->cookie));
}
BENCHMARK(BM_KernelRecordLookup);

}  // namespace
}  // namespace varnel
