#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace varnel::app {

// What a reader does when the file does not exist.
enum class MissingFile { readsAsEmpty, isAnError };

// The whole content of a file. Absent, with `error` set to "PATH: reason", when it cannot be
// read; an empty text for a missing file when `missing` is readsAsEmpty.
std::optional<std::string> readTextFile(const std::string& path, MissingFile missing,
                                        std::string* error);

// Replaces the file in one step: a temporary file in the same directory (mode 0600) is written,
// flushed to disk and renamed over the path, then the directory is flushed. Missing parent
// directories are created (mode 0700). On failure the old file is untouched.
bool writeFileAtomically(const std::string& path, std::string_view content, std::string* error);

// Parses JSON text read from path. Absent, with `error` set to "PATH:LINE:COLUMN: reason", when
// the text is not JSON.
// Holds an exclusive lock (flock) on the directory of a file while it lives, so that the programs
// that read, change and write that file and send what they wrote take turns. The directory is
// created when missing. Blocks until the lock is free.
class DirectoryLock {
  public:
    explicit DirectoryLock(const std::string& fileInDirectory);
    ~DirectoryLock();
    DirectoryLock(const DirectoryLock&) = delete;
    DirectoryLock& operator=(const DirectoryLock&) = delete;

    // False, with `error` set, when the directory could not be created, opened or locked.
    bool held(std::string* error) const;

  private:
    int fd_ = -1;
    std::string error_;
};

std::optional<nlohmann::json> parseJsonText(const std::string& text, const std::string& path,
                                            std::string* error);

}  // namespace varnel::app
