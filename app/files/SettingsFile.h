#pragma once

#include <optional>
#include <string>

#include "app/files/ConfigFile.h"

namespace varnel::app {

// The switches and options the agent pushes on every connection. The defaults are the
// extension's own start values: filtering off, every exemption on.
struct Settings {
    bool filterInbound = false;
    bool filterOutbound = false;
    bool dns = true;
    bool root = true;
    bool lan = true;
    bool system = true;
    bool rapportd = true;
    bool dynports = true;
    friend bool operator==(const Settings&, const Settings&) = default;
};

// A flat object of Booleans under the member names above; a missing key keeps its default.
// Absent, with `error` naming the path and the place, for bad JSON, a value that is not a
// Boolean or an unknown key.
std::optional<Settings> parseSettings(const std::string& text, const std::string& path,
                                      std::string* error);
std::string serializeSettings(const Settings& settings);

// A missing or empty file reads as the defaults.
std::optional<Settings> readSettingsFile(const std::string& path, std::string* error);
bool writeSettingsFile(const std::string& path, const Settings& settings, std::string* error);

}  // namespace varnel::app
