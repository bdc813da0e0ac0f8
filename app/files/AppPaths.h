#pragma once

#include <optional>
#include <string>

namespace varnel::app {

// $XDG_CONFIG_HOME/varnel when XDG_CONFIG_HOME is an absolute path (relative values are ignored,
// as the XDG base directory rules say), else $HOME/.config/varnel. Absent when neither is usable.
std::optional<std::string> configDirectory(const char* xdgConfigHome, const char* home);

// The extension's bundle: --bundle, else $VARNEL_EXTENSION_BUNDLE, else the one next to our own
// bundle when our executable sits in ".../Varnel.app/Contents/MacOS/", else the install
// layout's PREFIX/lib/varnel/VarnelExtension.systemextension.
std::string extensionBundlePath(const std::optional<std::string>& bundleOption,
                                const char* environmentValue, const std::string& ownExecutable,
                                const std::string& installPrefix);

// The resolved path of the running executable, or empty.
std::string ownExecutablePath();

}  // namespace varnel::app
