/*
 * Keeps, for each flow stage, an atomic run count and an atomic sum of nanoseconds. add bumps both
 * with relaxed ordering; count and total read them back; report turns them into one line of mean
 * microseconds for each stage that ran. The two counters of a stage are updated one after the
 * other, so a report taken while flows run can pair a count with a total from a different moment.
 */
#include "platform/dispatch/StageCounters.h"

#include <cstdio>

namespace varnel {

namespace {

// Indexed by the FlowStage value, so the names must stay in the enum's order.
constexpr std::array<const char*, kFlowStageCount> kStageNames = {
    "packet parse", "socket lookup", "owner", "responsible", "path", "decision", "verdict"};

}  // namespace

void StageCounters::add(FlowStage stage, std::chrono::nanoseconds spent) {
    // The stage's value must be below kFlowStageCount, since it indexes the array directly.
    Stage& counters = stages_[static_cast<size_t>(stage)];
    counters.count.fetch_add(1, std::memory_order_relaxed);
    counters.nanoseconds.fetch_add(static_cast<uint64_t>(spent.count()), std::memory_order_relaxed);
}

uint64_t StageCounters::count(FlowStage stage) const {
    return stages_[static_cast<size_t>(stage)].count.load(std::memory_order_relaxed);
}

std::chrono::nanoseconds StageCounters::total(FlowStage stage) const {
    return std::chrono::nanoseconds(
        stages_[static_cast<size_t>(stage)].nanoseconds.load(std::memory_order_relaxed));
}

std::string StageCounters::report() const {
    std::string line = "Flow stages:";
    bool any = false;
    for (size_t index = 0; index < kFlowStageCount; ++index) {
        const auto stage = static_cast<FlowStage>(index);
        const uint64_t runs = count(stage);
        if (runs == 0) {
            continue;
        }
        char mean[32];
        // Mean in microseconds with one decimal: total nanoseconds divided by runs, then by 1000;
        // for example, 3000 ns over 2 runs gives 1.5.
        std::snprintf(
            mean, sizeof mean, "%.1f",
            static_cast<double>(total(stage).count()) / static_cast<double>(runs) / 1000.0);
        line += std::string(any ? "; " : " ") + kStageNames[index] + " " + std::to_string(runs) +
                " x " + mean + " us";
        any = true;
    }
    return any ? line : line + " no flows yet";
}

StageCounters& StageCounters::process() {
    // Created once, with thread-safe static initialisation, and never destroyed, so a StageTimer
    // that ends during exit still finds it.
    static StageCounters* counters = new StageCounters;
    return *counters;
}

}  // namespace varnel
