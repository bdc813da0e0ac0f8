#pragma once

#include <functional>
#include <string>
#include <thread>

namespace varnel::app {

// Calls onChange, on a thread of its own, whenever the file is written, replaced (renamed
// over, as the atomic writers do) or removed. The file's directory is watched (and created when
// missing), so the file may come and go.
class FileWatcher {
  public:
    FileWatcher(std::string path, std::function<void()> onChange);
    // Stops watching and waits for the thread; onChange is not called after it returns.
    ~FileWatcher();
    FileWatcher(const FileWatcher&) = delete;
    FileWatcher& operator=(const FileWatcher&) = delete;

    // False, with `error` set, when the directory cannot be watched.
    bool start(std::string* error);

  private:
    void run();

    const std::string path_;
    const std::function<void()> onChange_;
    int inotifyFd_ = -1;
    int stopFd_ = -1;
    std::thread thread_;
};

}  // namespace varnel::app
