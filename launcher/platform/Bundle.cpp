/*
 * Locates the launcher's bundle and reads the main application's bundle identifier from that
 * bundle's information dictionary. mainBundlePath either normalises a given directory or resolves
 * /proc/self/exe and passes the result to bundlePathForExecutable, which strips
 * Contents/MacOS/<name> or just the file name. mainBundleIdentifier reads Contents/Info.plist
 * through readFile, which refuses files over the size cap, and parses it with libplist. A missing
 * file, a wrong node type or empty text gives the fallback.
 */
#include "launcher/platform/Bundle.h"

#include <plist/plist.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <vector>

#include "launcher/PathComponents.h"

namespace varnel::launcher {

namespace {

// Larger files are not taken for an information dictionary.
constexpr std::uintmax_t kMaxInfoPlistSize = 1 << 20;

// Deleter that lets a unique_ptr<void> release a libplist tree with plist_free.
struct PlistFree {
    void operator()(void* node) const { plist_free(static_cast<plist_t>(node)); }
};

// Returns nothing when the size can't be read, the size exceeds the cap, the file won't open, or
// reading hits a stream error; an empty file gives an empty string.
std::optional<std::string> readFile(const std::filesystem::path& path) {
    std::error_code error;
    const std::uintmax_t size = std::filesystem::file_size(path, error);
    if (error || size > kMaxInfoPlistSize) {
        return std::nullopt;
    }
    std::ifstream file(path, std::ios::binary);
    if (!file) {
        return std::nullopt;
    }
    std::string contents{std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
    if (file.bad()) {
        return std::nullopt;
    }
    return contents;
}

// The size check keeps a lone "/" intact: "/a/L.app//" becomes "/a/L.app", and "/" stays "/".
std::string withoutTrailingSlash(std::string path) {
    while (path.size() > 1 && path.ends_with('/')) {
        path.pop_back();
    }
    return path;
}

}  // namespace

std::string bundlePathForExecutable(std::string_view executablePath) {
    std::vector<std::string> components = pathComponents(executablePath);
    const size_t count = components.size();
    const bool inBundle =
        count >= 4 && components[count - 2] == "MacOS" && components[count - 3] == "Contents";
    // Inside a bundle the last three components go (Contents, MacOS and the name); otherwise only
    // the last goes. An empty list stays empty.
    components.resize(inBundle ? count - 3 : (count > 0 ? count - 1 : 0));
    return pathWithComponents(components);
}

std::string mainBundlePath(const std::optional<std::string>& overrideDir) {
    std::error_code error;
    if (overrideDir) {
        const std::filesystem::path absolute = std::filesystem::absolute(*overrideDir, error);
        // If absolute fails, the override is returned as given, not normalised.
        return error ? *overrideDir : withoutTrailingSlash(absolute.lexically_normal().string());
    }
    // canonical resolves symbolic links, so a launcher started through a link still finds the
    // bundle it really lives in.
    const std::filesystem::path executable = std::filesystem::canonical("/proc/self/exe", error);
    return error ? std::string() : bundlePathForExecutable(executable.string());
}

std::string mainBundleIdentifier(const std::string& bundlePath, const std::string& fallback) {
    const std::optional<std::string> contents =
        readFile(std::filesystem::path(bundlePath) / "Contents" / "Info.plist");
    if (!contents) {
        return fallback;
    }
    plist_t root = nullptr;
    // The cast can't overflow because readFile caps files at 1 MiB. root starts null, so a parse
    // that sets nothing is caught by the check below.
    plist_from_memory(contents->data(), static_cast<uint32_t>(contents->size()), &root);
    // Takes ownership at once so every return below frees the tree; value, fetched below, is a
    // node inside root and is not freed on its own.
    const std::unique_ptr<void, PlistFree> owner(root);
    if (root == nullptr || plist_get_node_type(root) != PLIST_DICT) {
        return fallback;
    }
    plist_t value = plist_dict_get_item(root, "VarnelMainBundleIdentifier");
    if (value == nullptr || plist_get_node_type(value) != PLIST_STRING) {
        return fallback;
    }
    char* text = nullptr;
    // plist_get_string_val hands back a malloc'd copy, which is released with free after being
    // copied into identifier.
    plist_get_string_val(value, &text);
    std::string identifier = text != nullptr ? text : "";
    free(text);
    return identifier.empty() ? fallback : identifier;
}

}  // namespace varnel::launcher
