/*
 * Resolves the config directory and the extension bundle from values the caller passes in, rather
 * than reading the environment here; only ownExecutablePath asks the system, through the
 * /proc/self/exe link. Each resolver tries its sources in a fixed order and returns the first that
 * qualifies.
 */
#include "app/files/AppPaths.h"

#include <filesystem>
#include <system_error>

namespace varnel::app {

namespace {

constexpr char kExtensionBundleName[] = "VarnelExtension.systemextension";

// Null, empty and relative values all fail this check and fall through to the next source.
bool usable(const char* value) { return value != nullptr && value[0] == '/'; }

}  // namespace

std::optional<std::string> configDirectory(const char* xdgConfigHome, const char* home) {
    if (usable(xdgConfigHome)) {
        return (std::filesystem::path(xdgConfigHome) / "varnel").string();
    }
    if (usable(home)) {
        return (std::filesystem::path(home) / ".config" / "varnel").string();
    }
    return std::nullopt;
}

std::string extensionBundlePath(const std::optional<std::string>& bundleOption,
                                const char* environmentValue, const std::string& ownExecutable,
                                const std::string& installPrefix) {
    if (bundleOption) {
        return *bundleOption;
    }
    // An empty value counts as unset, but here, unlike for the config directory, a relative value
    // is accepted as given.
    if (environmentValue != nullptr && environmentValue[0] != '\0') {
        return environmentValue;
    }
    // For /opt/v/lib/varnel/Varnel.app/Contents/MacOS/Varnel the three parents end in MacOS,
    // Contents and Varnel.app, so the result is /opt/v/lib/varnel/VarnelExtension.systemextension.
    // An empty executable path fails the check.
    const std::filesystem::path macOS = std::filesystem::path(ownExecutable).parent_path();
    const std::filesystem::path contents = macOS.parent_path();
    const std::filesystem::path app = contents.parent_path();
    if (macOS.filename() == "MacOS" && contents.filename() == "Contents" &&
        app.filename() == "Varnel.app") {
        return (app.parent_path() / kExtensionBundleName).string();
    }
    return (std::filesystem::path(installPrefix) / "lib" / "varnel" / kExtensionBundleName)
        .string();
}

std::string ownExecutablePath() {
    std::error_code error;
    // The error_code overload does not throw; on failure the result is empty.
    const std::filesystem::path path = std::filesystem::read_symlink("/proc/self/exe", error);
    return error ? std::string() : path.string();
}

}  // namespace varnel::app
