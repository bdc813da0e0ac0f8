/*
 * Makes a uniquely named directory with mkdtemp and removes it recursively when destroyed, and
 * writes files, creating their parent directories.
 */
#include "launcher/testing/TemporaryDirectory.h"

#include <stdlib.h>

#include <fstream>

namespace varnel::launcher::testing {

TemporaryDirectory::TemporaryDirectory() {
    std::string pattern = (std::filesystem::temp_directory_path() / "varnel-launcher-XXXXXX");
    // mkdtemp rewrites the XXXXXX in place, so pattern then holds the real name; on failure path_
    // stays empty.
    if (::mkdtemp(pattern.data()) != nullptr) {
        path_ = pattern;
    }
}

TemporaryDirectory::~TemporaryDirectory() {
    if (!path_.empty()) {
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
}

bool writeFile(const std::filesystem::path& path, const std::string& contents) {
    std::error_code error;
    std::filesystem::create_directories(path.parent_path(), error);
    std::ofstream file(path, std::ios::binary | std::ios::trunc);
    file << contents;
    file.close();
    // A parent-directory error makes the result false even when the write itself succeeded.
    return !error && file.good();
}

}  // namespace varnel::launcher::testing
