#pragma once

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace varnel {

struct PlistEntry;

// One value of a property list, copied out of the parser so that reading it needs no lock.
// Types the system does not read (dates, data, reals, UIDs) are kept as `Other`.
struct PlistValue {
    struct Other {};
    using Array = std::vector<PlistValue>;
    // Keys in file order; dictionaries in an information dictionary are small.
    // (An entry type of its own rather than a pair: a pair needs its value type complete here.)
    using Dictionary = std::vector<PlistEntry>;

    std::variant<Other, std::string, int64_t, bool, Array, Dictionary> value;
};

struct PlistEntry {
    std::string key;
    PlistValue value;
};

// A key path into nested dictionaries, outermost key first.
using PlistKeyPath = std::initializer_list<std::string_view>;

// A bundle's information dictionary (its Info.plist, XML or binary). Every getter gives an
// absent result when a key is missing or its value has another type; nothing throws.
class InfoDictionary {
  public:
    // An empty dictionary: every lookup is absent.
    InfoDictionary() = default;

    // Absent when the data is not a property list whose root is a dictionary.
    static std::optional<InfoDictionary> fromData(std::string_view data);
    // Absent when the file cannot be read or is not such a property list.
    static std::optional<InfoDictionary> fromFile(const std::string& path);

    // The value at the key path, of any type.
    const PlistValue* valueAt(PlistKeyPath path) const;

    std::optional<std::string> textAt(PlistKeyPath path) const;
    std::optional<int64_t> integerAt(PlistKeyPath path) const;
    // Absent unless the value is an array whose every element is a text.
    std::optional<std::vector<std::string>> textArrayAt(PlistKeyPath path) const;
    // Absent unless the value is an array whose every element is an integer.
    std::optional<std::vector<int64_t>> integerArrayAt(PlistKeyPath path) const;

  private:
    explicit InfoDictionary(PlistValue::Dictionary root) : root_(std::move(root)) {}

    PlistValue::Dictionary root_;
};

}  // namespace varnel
