#pragma once

#include <string>

namespace varnel::launcher {

// Questions about the file system. Abstract so it can be faked in tests; the real one is
// LinuxFileManager.
class FileManager {
  public:
    virtual ~FileManager() = default;
    // True when something exists at `path`, symbolic links followed.
    virtual bool fileExistsAtPath(const std::string& path) = 0;
};

}  // namespace varnel::launcher
