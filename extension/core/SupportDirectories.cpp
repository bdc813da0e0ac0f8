#include "core/SupportDirectories.h"

#include <filesystem>
#include <optional>
#include <system_error>

#include "platform/dispatch/Log.h"

namespace varnel {

namespace fs = std::filesystem;

const std::string& supportDirectory() {
    static const std::string* path =
        new std::string("/Library/Application Support/Varnel/Varnel 2/");
    return *path;
}

const std::vector<std::string>& supportSubdirectories() {
    static const std::vector<std::string>* paths = new std::vector<std::string>{
        supportDirectory() + "Profiles/", supportDirectory() + "Configuration/"};
    return *paths;
}

namespace {

// Creates path with its parents unless something exists there. With permissions, the leaf is
// given exactly those (not narrowed by the umask).
void createIfMissing(std::string text, std::optional<fs::perms> permissions) {
    // Without the trailing '/', a plain file at the path is seen as existing.
    while (text.size() > 1 && text.back() == '/') {
        text.pop_back();
    }
    const fs::path path(text);
    std::error_code error;
    if (fs::exists(path, error)) {
        return;
    }
    if (fs::create_directories(path, error) && permissions) {
        fs::permissions(path, *permissions, fs::perm_options::replace, error);
    }
    if (error) {
        printStandardOutput("Cannot create " + path.string() + ": " + error.message() + "\n");
    }
}

}  // namespace

void createSupportDirectories(const std::string& root) {
    createIfMissing(root + supportDirectory(), std::nullopt);
    for (const std::string& subdirectory : supportSubdirectories()) {
        createIfMissing(root + subdirectory, fs::perms::all);
    }
}

}  // namespace varnel
