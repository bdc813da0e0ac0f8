#pragma once

#include <condition_variable>
#include <cstdint>
#include <istream>
#include <map>
#include <memory>
#include <mutex>
#include <ostream>
#include <string>

#include "platform/flow/FilterDataProviderBase.h"
#include "platform/process/ProcessQueries.h"

namespace varnel {

// The replay's own process table, filled by the trace's process lines; in trace mode it is the
// only source of process answers.
class TraceProcessTable final : public ProcessQueries {
  public:
    struct Process {
        std::string path;
        int32_t responsible = 0;
        uint64_t startTime = 0;
    };

    // A process line for a pid already in the table replaces it; with the same start time it
    // stands for an exec: every line is a program of its own.
    void add(int32_t pid, Process process);
    void remove(int32_t pid);

    std::optional<std::string> executablePath(int32_t pid) override;
    std::optional<ProcessInstance> processInstance(int32_t pid) override;
    // An unknown pid fails with ESRCH.
    std::optional<int32_t> responsiblePid(int32_t pid, int* error) override;

  private:
    struct Entry {
        Process process;
        ExecutableIdentity executable;
    };

    std::mutex mutex_;
    std::map<int32_t, Entry> processes_;  // guarded by mutex_
    uint64_t lastExecutable_ = 0;         // guarded by mutex_
};

// Replays a trace in JSON Lines: process lines change the process table, flow lines become new
// flows. Every flow line is answered on `answers` before the next line is read:
//   {"flow": "f1", "verdict": "allow"|"drop"|"pause"}
// and a paused flow later with {"flow": "f1", "resume": "allow"|"drop"}. Lines that are not
// JSON or lack a field are reported on `diagnostics` with their line number and skipped. At the
// end of input run() waits until no flow is paused, then returns 0; with stay it never returns.
class TraceFlowSource final : public FlowSource {
  public:
    TraceFlowSource(std::istream& input, std::ostream& answers, std::ostream& diagnostics,
                    bool stay);
    ~TraceFlowSource() override;

    // Installs the trace's process table as the process queries for the duration of run().
    int run(const ProviderFactory& makeProvider) override;

    void resumeFlow(const std::shared_ptr<NEFilterFlow>& flow,
                    NEFilterNewFlowVerdict verdict) override;
    void applySettings(const NEFilterSettings& settings,
                       const NEErrorCompletion& completion) override;

    TraceProcessTable& processTable() { return processes_; }

  private:
    void handleLine(NEFilterDataProvider& provider, const std::string& line, uint64_t number);

    std::istream& input_;
    std::ostream& answers_;
    std::ostream& diagnostics_;
    const bool stay_;
    TraceProcessTable processes_;

    // Held while a flow's verdict is computed and written, and while a resume is written, so
    // that a resume is never written before the pause it ends.
    std::mutex mutex_;
    std::condition_variable resumed_;
    std::map<const NEFilterFlow*, std::shared_ptr<NEFilterFlow>> paused_;  // guarded by mutex_
};

}  // namespace varnel
