#pragma once

#include <string>
#include <vector>

namespace varnel {

// "/Library/Application Support/Varnel/Varnel 2/".
const std::string& supportDirectory();
// Its "Profiles/" and "Configuration/" subdirectories, in that order.
const std::vector<std::string>& supportSubdirectories();

// Creates the support directory (default permissions) and its subdirectories (0777) where
// nothing exists yet, each below root ("" for the real file system; tests and the replay pass
// the VARNEL_ROOT environment variable). Existing paths are left as they are. A failure prints
// one line on the standard-output channel and the next path is still attempted.
void createSupportDirectories(const std::string& root = "");

}  // namespace varnel
