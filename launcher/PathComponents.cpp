/*
 * Splits a path into its components and joins components back with single slashes, without
 * resolving "." or "..".
 */
#include "launcher/PathComponents.h"

namespace varnel::launcher {

std::vector<std::string> pathComponents(std::string_view path) {
    std::vector<std::string> components;
    if (path.starts_with('/')) {
        components.emplace_back("/");
    }
    size_t start = 0;
    // A leading slash yields an empty segment at index 0, which `end > start` skips. So "//tmp"
    // gives "/" and "tmp" and nothing empty.
    while (start < path.size()) {
        size_t end = path.find('/', start);
        if (end == std::string_view::npos) {
            end = path.size();
        }
        if (end > start) {
            components.emplace_back(path.substr(start, end - start));
        }
        // A trailing slash moves `start` to the path's size, so the loop ends without an empty
        // component.
        start = end + 1;
    }
    return components;
}

std::string pathWithComponents(const std::vector<std::string>& components) {
    std::string path;
    for (const std::string& component : components) {
        // No slash is added after the root component, which already ends in one, so "/" and "tmp"
        // join to "/tmp" rather than "//tmp".
        if (!path.empty() && !path.ends_with('/')) {
            path += '/';
        }
        path += component;
    }
    return path;
}

}  // namespace varnel::launcher
