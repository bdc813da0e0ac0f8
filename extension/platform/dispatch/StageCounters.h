#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>

namespace varnel {

// The stages a new flow goes through, from the queued packet to its verdict.
enum class FlowStage : uint8_t {
    packetParse,   // the packet's IP and transport headers
    socketLookup,  // its local socket, in the kernel's socket tables
    owner,         // the socket's owning process and its audit token
    responsible,   // the responsible process
    path,          // the executable paths of the process and of its responsible process
    decision,      // exemptions and rules
    verdict,       // the verdict handed back to the kernel
};
inline constexpr size_t kFlowStageCount = 7;

// How often each stage ran and how long it took in all: cheap enough to keep always on (two
// relaxed atomic additions per stage), read for a report on request and at exit.
class StageCounters {
  public:
    void add(FlowStage stage, std::chrono::nanoseconds spent);
    uint64_t count(FlowStage stage) const;
    std::chrono::nanoseconds total(FlowStage stage) const;
    // One line: each stage that ran, with its count and mean time, e.g.
    // "Flow stages: packet parse 1200 x 0.4 us; socket lookup 1200 x 9.1 us; ..."
    std::string report() const;

    // The counters of this process's flows.
    static StageCounters& process();

  private:
    struct Stage {
        std::atomic<uint64_t> count{0};
        std::atomic<uint64_t> nanoseconds{0};
    };
    std::array<Stage, kFlowStageCount> stages_;
};

// Adds the time from its construction to its destruction to a stage of the process's counters.
class StageTimer {
  public:
    explicit StageTimer(FlowStage stage)
        : stage_(stage), start_(std::chrono::steady_clock::now()) {}
    ~StageTimer() {
        StageCounters::process().add(stage_, std::chrono::steady_clock::now() - start_);
    }
    StageTimer(const StageTimer&) = delete;
    StageTimer& operator=(const StageTimer&) = delete;

  private:
    FlowStage stage_;
    std::chrono::steady_clock::time_point start_;
};

}  // namespace varnel
