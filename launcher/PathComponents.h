#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace varnel::launcher {

// The components of a path: "/" first when the path is absolute, then each name between
// slashes. Repeated and trailing slashes make no empty components.
std::vector<std::string> pathComponents(std::string_view path);

// The inverse of pathComponents: joins components with single slashes.
std::string pathWithComponents(const std::vector<std::string>& components);

}  // namespace varnel::launcher
