#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace varnel::launcher {

// The bundle around an executable at <bundle>/Contents/MacOS/<name>; for an executable outside
// a bundle, the directory that holds it.
std::string bundlePathForExecutable(std::string_view executablePath);

// The launcher's own bundle: `overrideDir`, made absolute and normal, when given; otherwise the
// bundle around this process's executable, symbolic links resolved. Empty when the executable
// can't be found.
std::string mainBundlePath(const std::optional<std::string>& overrideDir);

// The main application's bundle identifier: the string under the key
// VarnelMainBundleIdentifier of <bundlePath>/Contents/Info.plist (XML or binary), or `fallback`
// when there is no such file, no such key, or no text under it.
std::string mainBundleIdentifier(const std::string& bundlePath, const std::string& fallback);

}  // namespace varnel::launcher
