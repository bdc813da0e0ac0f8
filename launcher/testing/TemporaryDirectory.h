#pragma once

#include <filesystem>
#include <string>

namespace varnel::launcher::testing {

// A fresh directory under the system's temporary directory, removed with all its contents when
// the object goes.
class TemporaryDirectory {
  public:
    TemporaryDirectory();
    ~TemporaryDirectory();

    TemporaryDirectory(const TemporaryDirectory&) = delete;
    TemporaryDirectory& operator=(const TemporaryDirectory&) = delete;

    // Empty when the directory could not be made.
    const std::filesystem::path& path() const { return path_; }

  private:
    std::filesystem::path path_;
};

// Writes `contents` to `path`, making missing parent directories; false when that fails.
bool writeFile(const std::filesystem::path& path, const std::string& contents);

}  // namespace varnel::launcher::testing
