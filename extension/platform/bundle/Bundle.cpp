/*
 * Finds a program's bundle directory and reads its Info.plist. mainBundle resolves /proc/self/exe,
 * and bundlePathForExecutable checks the Contents/MacOS layout; atPath then loads the dictionary.
 */
#include "platform/bundle/Bundle.h"

#include <filesystem>
#include <system_error>

namespace varnel {

namespace fs = std::filesystem;

Bundle Bundle::atPath(const std::string& dir) {
    const std::string plist = (fs::path(dir) / "Contents" / "Info.plist").string();
    // A missing or unreadable plist gives an empty dictionary, not a failure.
    return Bundle(dir, InfoDictionary::fromFile(plist).value_or(InfoDictionary()));
}

std::optional<Bundle> Bundle::mainBundle(const std::optional<std::string>& overrideDir) {
    if (overrideDir) {
        return atPath(*overrideDir);
    }
    std::error_code error;
    // Links are resolved, and the error_code overload reports failure instead of throwing.
    const fs::path executable = fs::canonical("/proc/self/exe", error);
    if (error) {
        return std::nullopt;
    }
    const auto dir = bundlePathForExecutable(executable.string());
    if (!dir) {
        return std::nullopt;
    }
    return atPath(*dir);
}

std::optional<std::string> Bundle::bundlePathForExecutable(const std::string& executable) {
    const fs::path path(executable);
    const fs::path macOS = path.parent_path();
    const fs::path contents = macOS.parent_path();
    // Example: "/opt/App/Contents/MacOS/app" gives "/opt/App"; "Contents/MacOS/app" gives nothing,
    // since the bundle's own name is empty.
    if (!path.has_filename() || macOS.filename() != "MacOS" || contents.filename() != "Contents" ||
        !contents.parent_path().has_filename()) {
        return std::nullopt;
    }
    return contents.parent_path().string();
}

}  // namespace varnel
