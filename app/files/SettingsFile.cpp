/*
 * Reads and writes the settings file as a flat JSON object of Booleans, mapping each key to a
 * Settings member through one name table. Parsing starts from default Settings and overwrites only
 * the keys present. It rejects unknown keys and non-Boolean values, and blank text yields the
 * defaults. Serializing walks the same table, so the output has all eight keys in table order and
 * parses back to equal Settings.
 */
#include "app/files/SettingsFile.h"

#include <array>
#include <utility>

#include <nlohmann/json.hpp>

namespace varnel::app {

namespace {

using Member = bool Settings::*;

// This table is the only source of key names in both directions: a member added to Settings but
// not listed here is neither read nor written.
constexpr std::array<std::pair<const char*, Member>, 8> kMembers = {{
    {"filterInbound", &Settings::filterInbound},
    {"filterOutbound", &Settings::filterOutbound},
    {"dns", &Settings::dns},
    {"root", &Settings::root},
    {"lan", &Settings::lan},
    {"system", &Settings::system},
    {"rapportd", &Settings::rapportd},
    {"dynports", &Settings::dynports},
}};

// Linear search over the eight names; a key not in the table gives an absent result, which
// parseSettings turns into an unknown-key error.
std::optional<Member> memberNamed(const std::string& key) {
    for (const auto& [name, member] : kMembers) {
        if (key == name) {
            return member;
        }
    }
    return std::nullopt;
}

}  // namespace

std::optional<Settings> parseSettings(const std::string& text, const std::string& path,
                                      std::string* error) {
    Settings settings;
    // Whitespace-only text, such as a missing file read as empty, returns all defaults without any
    // JSON parsing.
    if (text.find_first_not_of(" \t\r\n") == std::string::npos) {
        return settings;
    }
    const std::optional<nlohmann::json> document = parseJsonText(text, path, error);
    if (!document) {
        return std::nullopt;
    }
    if (!document->is_object()) {
        *error = path + ": expected an object of switches and options";
        return std::nullopt;
    }
    for (const auto& [key, value] : document->items()) {
        const std::optional<Member> member = memberNamed(key);
        if (!member) {
            *error = path + ": " + key + ": unknown key";
            return std::nullopt;
        }
        if (!value.is_boolean()) {
            *error = path + ": " + key + ": expected true or false";
            return std::nullopt;
        }
        // Writes through the member pointer, so one loop sets whichever field the key names.
        settings.*(*member) = value.get<bool>();
    }
    return settings;
}

std::string serializeSettings(const Settings& settings) {
    nlohmann::ordered_json document = nlohmann::ordered_json::object();
    for (const auto& [name, member] : kMembers) {
        document[name] = settings.*member;
    }
    return document.dump(2) + "\n";
}

std::optional<Settings> readSettingsFile(const std::string& path, std::string* error) {
    const std::optional<std::string> text = readTextFile(path, MissingFile::readsAsEmpty, error);
    if (!text) {
        return std::nullopt;
    }
    return parseSettings(*text, path, error);
}

bool writeSettingsFile(const std::string& path, const Settings& settings, std::string* error) {
    return writeFileAtomically(path, serializeSettings(settings), error);
}

}  // namespace varnel::app
