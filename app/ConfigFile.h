#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace varnel::app {

// What a reader does when the file does not exist.
enum class MissingFile { readsAsEmpty, isAnError };

// The whole content of a file. Absent, with `error` set to "PATH: reason", when it cannot be
// read; an empty text for a missing file when `missing` is readsAsEmpty.
std::optional<std::string> readTextFile(const std::string& path, MissingFile missing,
                                        std::string* error);

// Replaces the file in one step: a temporary file in the same directory (mode 0600) is written,
// flushed to disk and renamed over the path, then the directory is flushed. Missing parent
// directories are created (mode 0700). On failure the old file is untouched.
bool writeFileAtomically(const std::string& path, std::string_view content, std::string* error);

// Parses JSON text read from path. Absent, with `error` set to "PATH:LINE:COLUMN: reason", when
// the text is not JSON.
std::optional<nlohmann::json> parseJsonText(const std::string& text, const std::string& path,
                                            std::string* error);

}  // namespace varnel::app
