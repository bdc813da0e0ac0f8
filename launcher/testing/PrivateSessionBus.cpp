/*
 * Runs a private dbus-daemon in a forked child, reads the address it prints from a pipe, and hands
 * out client connections to that address. The destructor stops the daemon and reaps it.
 * processBusUntil and waitUntil are loops bounded by the shared kTestDeadline.
 */
#include "launcher/testing/PrivateSessionBus.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

namespace varnel::launcher::testing {

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::chrono::milliseconds kPollInterval{10};

int millisecondsUntil(Clock::time_point deadline) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    // Clamps to zero once the deadline has passed, because a negative poll timeout would wait
    // forever.
    return left.count() > 0 ? static_cast<int>(left.count()) : 0;
}

// Reads the first line the daemon prints, its address; empty on failure or at the deadline.
std::string readLine(int fd, Clock::time_point deadline, std::string* error) {
    std::string line;
    char c = 0;
    while (true) {
        pollfd readable{fd, POLLIN, 0};
        // Each one-byte read waits on poll first, so a silent daemon cannot block past the
        // deadline; after EINTR the timeout is recomputed from the same deadline.
        const int ready = ::poll(&readable, 1, millisecondsUntil(deadline));
        if (ready < 0 && errno == EINTR) {
            continue;
        }
        if (ready <= 0) {
            *error = "dbus-daemon printed no address in time";
            return {};
        }
        // Reading one byte at a time stops exactly at the newline.
        const ssize_t count = ::read(fd, &c, 1);
        if (count < 0 && errno == EINTR) {
            continue;
        }
        // The parent's write end is already closed here, so a count of zero means the daemon's
        // copy of the pipe is gone.
        if (count <= 0) {
            *error = "dbus-daemon ended before printing its address";
            return {};
        }
        if (c == '\n') {
            return line;
        }
        line += c;
    }
}

}  // namespace

PrivateSessionBus::PrivateSessionBus() {
    int pipeFds[2];
    // dup2 clears close-on-exec on the duplicate, so the daemon keeps the pipe only as its stdout.
    if (::pipe2(pipeFds, O_CLOEXEC) != 0) {
        error_ = std::string("pipe: ") + std::strerror(errno);
        return;
    }
    // Taken before fork so the child can tell whether its parent has already changed.
    const pid_t parent = ::getpid();
    pid_ = ::fork();
    if (pid_ == 0) {
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        // If the parent died before prctl took effect, the death signal will never come, so the
        // child exits instead.
        if (::getppid() != parent) {
            _exit(127);
        }
        ::dup2(pipeFds[1], STDOUT_FILENO);
        ::execl(VARNEL_DBUS_DAEMON, "dbus-daemon", "--session", "--nofork", "--print-address",
                static_cast<char*>(nullptr));
        // Reached only when execl fails; _exit skips the parent's atexit handlers and stdio
        // buffers copied into the child.
        _exit(127);
    }
    ::close(pipeFds[1]);
    // A negative pid_ also makes the destructor do nothing.
    if (pid_ < 0) {
        error_ = std::string("fork: ") + std::strerror(errno);
    } else {
        // On failure address_ stays empty, which is what ok() reports.
        address_ = readLine(pipeFds[0], Clock::now() + kTestDeadline, &error_);
    }
    ::close(pipeFds[0]);
}

PrivateSessionBus::~PrivateSessionBus() {
    if (pid_ <= 0) {
        return;
    }
    ::kill(pid_, SIGTERM);
    // Polls for exit up to kTestDeadline after SIGTERM, then falls back to SIGKILL and a blocking
    // wait so that no zombie is left.
    if (!waitUntil([this] { return ::waitpid(pid_, nullptr, WNOHANG) == pid_; })) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
    }
}

BusConnection PrivateSessionBus::connect(std::string* error) const {
    sd_bus* bus = nullptr;
    int result = sd_bus_new(&bus);
    BusConnection connection(bus);
    if (result >= 0) {
        result = sd_bus_set_address(bus, address_.c_str());
    }
    if (result >= 0) {
        result = sd_bus_set_bus_client(bus, 1);
    }
    if (result >= 0) {
        result = sd_bus_start(bus);
    }
    // sd-bus returns negative errno values, so for example -2 gives the text for ENOENT.
    if (result < 0) {
        *error = std::strerror(-result);
        return nullptr;
    }
    return connection;
}

bool processBusUntil(sd_bus& bus, const std::function<bool()>& done) {
    const Clock::time_point deadline = Clock::now() + kTestDeadline;
    while (!done()) {
        if (Clock::now() >= deadline) {
            return false;
        }
        // A positive result means work was done, so the loop polls again at once; on zero it
        // waits, converting ms to µs, for example 1500 ms gives 1,500,000 µs.
        const int processed = sd_bus_process(&bus, nullptr);
        if (processed < 0) {
            return false;
        }
        if (processed == 0) {
            sd_bus_wait(&bus, static_cast<uint64_t>(millisecondsUntil(deadline)) * 1000);
        }
    }
    return true;
}

bool waitUntil(const std::function<bool()>& done) {
    const Clock::time_point deadline = Clock::now() + kTestDeadline;
    while (!done()) {
        if (Clock::now() >= deadline) {
            return false;
        }
        // At 10 ms per check, `done` runs about 2000 times within the 20-second deadline.
        std::this_thread::sleep_for(kPollInterval);
    }
    return true;
}

}  // namespace varnel::launcher::testing
