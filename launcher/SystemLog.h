#pragma once

#include <string_view>

namespace varnel::launcher {

// The system-log channel. Abstract so it can be faked in tests; the real one is SyslogChannel.
class SystemLog {
  public:
    virtual ~SystemLog() = default;
    // Writes one entry; `text` is written as it is, never read as a format.
    virtual void log(std::string_view text) = 0;
};

}  // namespace varnel::launcher
