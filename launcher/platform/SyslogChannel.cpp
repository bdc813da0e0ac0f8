/*
 * Sends log lines to syslog under the given identity, tagged with the process id. When the mirror
 * descriptor isn't negative, each line also goes to that descriptor, prefixed "[system] " and
 * ending in a newline.
 */
#include "launcher/platform/SyslogChannel.h"

#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

namespace varnel::launcher {

SyslogChannel::SyslogChannel(std::string ident, int mirrorFd)
    : ident_(std::move(ident)), mirrorFd_(mirrorFd) {
    // openlog keeps the pointer it is given rather than copying it, so ident_ is held as a member
    // for as long as the channel logs.
    openlog(ident_.c_str(), LOG_PID, LOG_USER);
}

SyslogChannel::~SyslogChannel() { closelog(); }

void SyslogChannel::log(std::string_view text) {
    // Passing text as an argument through %.*s means neither a percent sign in it nor a missing
    // terminator matters.
    syslog(LOG_NOTICE, "%.*s", static_cast<int>(text.size()), text.data());
    if (mirrorFd_ < 0) {
        return;
    }
    std::string entry = "[system] ";
    entry += text;
    entry += '\n';
    size_t written = 0;
    // Retries short writes and interruptions; any other error, or a write of zero bytes, drops the
    // rest of the entry.
    while (written < entry.size()) {
        const ssize_t result = ::write(mirrorFd_, entry.data() + written, entry.size() - written);
        if (result < 0 && errno == EINTR) {
            continue;
        }
        if (result <= 0) {
            return;
        }
        written += static_cast<size_t>(result);
    }
}

}  // namespace varnel::launcher
