#pragma once

#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "platform/dispatch/Log.h"

namespace varnel::fuzzing {

// A log channel that keeps nothing: fuzzing must not flood the system log.
class DiscardingLog final : public LogChannel {
  public:
    void write(std::string_view) override {}
};

// Installs discarding channels for the three logs on first use; they stay for the process.
inline void silenceLogs() {
    static DiscardingLog system, unified, standardOut;
    static const bool installed = [] {
        installLogChannels(&system, &unified, &standardOut);
        return true;
    }();
    (void)installed;
}

// An invariant of the code under test; a failure is a finding, so it aborts with the text.
inline void require(bool holds, const char* what) {
    if (!holds) {
        std::fprintf(stderr, "invariant violated: %s\n", what);
        std::abort();
    }
}

}  // namespace varnel::fuzzing
