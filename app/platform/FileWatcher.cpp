/*
 * Watches one file's directory with inotify on a background thread and calls onChange when an
 * event names the file or the event queue overflowed. start() creates the directory, the inotify
 * descriptor and an eventfd, then launches run(). run() polls both descriptors and drains the
 * queue on each wakeup, making at most one call per wakeup. The destructor signals the eventfd,
 * joins the thread, then closes both descriptors.
 */
#include "app/platform/FileWatcher.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

namespace varnel::app {

FileWatcher::FileWatcher(std::string path, std::function<void()> onChange)
    : path_(std::move(path)), onChange_(std::move(onChange)) {}

FileWatcher::~FileWatcher() {
    if (thread_.joinable()) {
        const uint64_t one = 1;
        // Retries the wake-up write when a signal interrupts it; without this write the poll never
        // returns and the join waits forever.
        while (write(stopFd_, &one, sizeof one) < 0 && errno == EINTR) {
        }
        thread_.join();
    }
    for (const int fd : {inotifyFd_, stopFd_}) {
        if (fd >= 0) {
            close(fd);
        }
    }
}

bool FileWatcher::start(std::string* error) {
    const std::filesystem::path directory = std::filesystem::path(path_).parent_path();
    std::error_code code;
    // Errors here are ignored: a directory that cannot be created makes inotify_add_watch below
    // fail, and that failure is what gets reported.
    std::filesystem::create_directories(directory, code);
    inotifyFd_ = inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
    stopFd_ = eventfd(0, EFD_CLOEXEC);
    if (inotifyFd_ < 0 || stopFd_ < 0 ||
        inotify_add_watch(inotifyFd_, directory.c_str(),
                          IN_ONLYDIR | IN_CLOSE_WRITE | IN_MOVED_TO | IN_DELETE | IN_MOVED_FROM) <
            0) {
        *error = directory.string() + ": cannot watch: " + std::strerror(errno);
        return false;
    }
    thread_ = std::thread([this] { run(); });
    return true;
}

void FileWatcher::run() {
    const std::string name = std::filesystem::path(path_).filename().string();
    pollfd fds[2] = {{inotifyFd_, POLLIN, 0}, {stopFd_, POLLIN, 0}};
    alignas(inotify_event) char buffer[4096];
    while (true) {
        if (poll(fds, 2, -1) < 0) {
            if (errno == EINTR) {
                continue;
            }
            return;
        }
        if (fds[1].revents != 0) {
            return;
        }
        bool changed = false;
        ssize_t length = 0;
        // The descriptor is non-blocking, so this loop drains every queued event until read fails,
        // folding a burst of events into one onChange call.
        while ((length = read(inotifyFd_, buffer, sizeof buffer)) > 0) {
            for (ssize_t at = 0; at < length;) {
                const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
                // A full queue loses events: count it as a change.
                changed = changed || (event->mask & IN_Q_OVERFLOW) != 0 ||
                          (event->len > 0 && name == event->name);
                at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
            }
        }
        if (changed) {
            onChange_();
        }
    }
}

}  // namespace varnel::app
