/*
 * Declares the FileManager that answers existence checks through the POSIX file system.
 */
#pragma once

#include "launcher/FileManager.h"

namespace varnel::launcher {

class LinuxFileManager : public FileManager {
  public:
    bool fileExistsAtPath(const std::string& path) override;
};

}  // namespace varnel::launcher
