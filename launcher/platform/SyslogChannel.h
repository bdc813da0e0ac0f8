#pragma once

#include <string>

#include "launcher/SystemLog.h"

namespace varnel::launcher {

// The system-log channel: syslog(3) under the program's name. Every entry is also written to
// `mirrorFd` as "[system] TEXT\n" unless it is -1. One channel per process: syslog's
// identity is process-wide.
class SyslogChannel : public SystemLog {
  public:
    SyslogChannel(std::string ident, int mirrorFd);
    ~SyslogChannel() override;

    SyslogChannel(const SyslogChannel&) = delete;
    SyslogChannel& operator=(const SyslogChannel&) = delete;

    void log(std::string_view text) override;

  private:
    // openlog keeps the pointer, so the text lives as long as the channel.
    const std::string ident_;
    const int mirrorFd_;
};

}  // namespace varnel::launcher
