#pragma once

#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "platform/dispatch/Log.h"

namespace varnel::testing {

// A log channel that records every entry, safe to write from several threads.
class CapturingLog final : public LogChannel {
  public:
    void write(std::string_view text) override {
        std::lock_guard lock(mutex_);
        lines_.emplace_back(text);
    }
    std::vector<std::string> lines() const {
        std::lock_guard lock(mutex_);
        return lines_;
    }
    void clear() {
        std::lock_guard lock(mutex_);
        lines_.clear();
    }

  private:
    mutable std::mutex mutex_;
    std::vector<std::string> lines_;
};

// Captures the three log channels for the life of the object.
class ScopedLogCapture {
  public:
    ScopedLogCapture() { installLogChannels(&system, &unified, &standardOut); }
    ~ScopedLogCapture() { installLogChannels(nullptr, nullptr, nullptr); }
    ScopedLogCapture(const ScopedLogCapture&) = delete;
    ScopedLogCapture& operator=(const ScopedLogCapture&) = delete;

    CapturingLog system;
    CapturingLog unified;
    CapturingLog standardOut;
};

}  // namespace varnel::testing
