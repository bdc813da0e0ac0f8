/*
 * Routes log lines to syslog or to a standard stream through LogChannel objects and lets tests
 * install other channels. Each accessor returns the installed channel if one is set, and otherwise
 * a real channel created on first use. configureLogging opens syslog once and sets whether syslog
 * entries are mirrored to standard error. Mirrored lines and fatalError share one mutex, so their
 * lines never interleave.
 */
#include "platform/dispatch/Log.h"

#include <syslog.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <mutex>

namespace varnel {

namespace {

std::atomic<bool> mirrorToStderr{false};
std::mutex stderrMutex;
std::string syslogIdent;  // openlog keeps the pointer: it must live as long as the process

void mirror(std::string_view prefix, std::string_view text) {
    if (!mirrorToStderr.load(std::memory_order_relaxed)) {
        return;
    }
    std::string line;
    line.reserve(prefix.size() + text.size() + 1);
    // The full line is built first, so a single fwrite under the lock writes it whole.
    line.append(prefix).append(text).push_back('\n');
    std::lock_guard lock(stderrMutex);
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
}

class SyslogChannel final : public LogChannel {
  public:
    SyslogChannel(int priority, std::string_view prefix) : priority_(priority), prefix_(prefix) {}
    void write(std::string_view text) override {
        // The copy supplies a NUL terminator, and passing it through "%s" means any % in the text
        // is not read as a format.
        std::string line(text);
        syslog(priority_, "%s", line.c_str());
        mirror(prefix_, text);
    }

  private:
    const int priority_;
    const std::string_view prefix_;
};

class StreamChannel final : public LogChannel {
  public:
    explicit StreamChannel(FILE* stream) : stream_(stream) {}
    void write(std::string_view text) override {
        std::lock_guard lock(mutex_);
        std::fwrite(text.data(), 1, text.size(), stream_);
        std::fflush(stream_);
    }

  private:
    FILE* const stream_;
    std::mutex mutex_;
};

LogChannel& realSystemLog() {
    // The prefix is a literal, so the string_view member never dangles.
    static SyslogChannel channel(LOG_NOTICE, "[system] ");
    return channel;
}
LogChannel& realUnifiedLog() {
    static SyslogChannel channel(LOG_INFO, "[unified] ");
    return channel;
}
LogChannel& realStandardOutput() {
    static StreamChannel channel(stdout);
    return channel;
}

std::atomic<LogChannel*> installedSystem{nullptr};
std::atomic<LogChannel*> installedUnified{nullptr};
std::atomic<LogChannel*> installedStandardOut{nullptr};

LogChannel& pick(const std::atomic<LogChannel*>& installed, LogChannel& (*real)()) {
    // The acquire load pairs with the release stores in installLogChannels, so a channel installed
    // on another thread is seen with its construction complete.
    LogChannel* channel = installed.load(std::memory_order_acquire);
    return channel != nullptr ? *channel : real();
}

}  // namespace

LogChannel& systemLog() { return pick(installedSystem, realSystemLog); }
LogChannel& unifiedLog() { return pick(installedUnified, realUnifiedLog); }
LogChannel& standardOutput() { return pick(installedStandardOut, realStandardOutput); }

void fatalError(std::string_view text) {
    // The system log gets the text first and may itself mirror it; the fatal: line follows under
    // the same mutex.
    systemLog().write(text);
    {
        std::lock_guard lock(stderrMutex);
        std::fprintf(stderr, "fatal: %.*s\n", static_cast<int>(text.size()), text.data());
        std::fflush(stderr);
    }
    std::exit(EXIT_FAILURE);
}

LogChannel& standardErrorOutput() {
    static StreamChannel channel(stderr);
    return channel;
}

void configureLogging(const std::string& programName, bool mirror) {
    static std::once_flag once;
    // openlog runs only on the first call; later calls change only mirroring.
    std::call_once(once, [&] {
        syslogIdent = programName;
        openlog(syslogIdent.c_str(), LOG_PID, LOG_DAEMON);
    });
    // Recomputed on each call: with mirror false and a terminal on standard error, entries are
    // still mirrored.
    mirrorToStderr.store(mirror || isatty(STDERR_FILENO) == 1, std::memory_order_relaxed);
}

void installLogChannels(LogChannel* system, LogChannel* unified, LogChannel* standardOut) {
    installedSystem.store(system, std::memory_order_release);
    installedUnified.store(unified, std::memory_order_release);
    installedStandardOut.store(standardOut, std::memory_order_release);
}

}  // namespace varnel
