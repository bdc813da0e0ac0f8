/*
 * Parses a property list, XML or binary, through libplist and copies it into an owned tree of
 * PlistValue variants, then answers typed lookups along key paths. fromFile reads the bytes and
 * passes them to fromData, which parses them, requires a dictionary root, and converts the whole
 * tree once with convert, freeing the libplist tree on return. Every getter goes through valueAt,
 * which walks nested dictionaries with find, and then narrows the result with std::get_if, so a
 * wrong type reads as absent.
 */
#include "platform/bundle/InfoPlist.h"

#include <plist/plist.h>

#include <cstdlib>
#include <fstream>
#include <memory>

namespace varnel {

namespace {

// Information dictionaries are a few kilobytes; anything far larger is not one.
constexpr size_t kMaxPlistBytes = 16 * 1024 * 1024;

struct PlistFree {
    void operator()(plist_t node) const { plist_free(node); }
};
using PlistHandle = std::unique_ptr<void, PlistFree>;

// Recursive copy of a node and its subtree: strings, integers, booleans, arrays and dictionaries
// map to their variant alternative, and any other node type becomes Other.
PlistValue convert(plist_t node) {
    switch (plist_get_node_type(node)) {
        case PLIST_STRING: {
            uint64_t length = 0;
            const char* text = plist_get_string_ptr(node, &length);
            // Passing the length keeps embedded NUL bytes; a null pointer becomes an empty text.
            return {std::string(text != nullptr ? text : "", text != nullptr ? length : 0)};
        }
        case PLIST_UINT: {
            uint64_t raw = 0;
            plist_get_uint_val(node, &raw);
            // The library keeps negative integers as their two's complement.
            return {static_cast<int64_t>(raw)};
        }
        case PLIST_BOOLEAN: {
            uint8_t flag = 0;
            plist_get_bool_val(node, &flag);
            return {flag != 0};
        }
        case PLIST_ARRAY: {
            PlistValue::Array items;
            const uint32_t size = plist_array_get_size(node);
            items.reserve(size);
            for (uint32_t i = 0; i < size; ++i) {
                items.push_back(convert(plist_array_get_item(node, i)));
            }
            return {std::move(items)};
        }
        case PLIST_DICT: {
            PlistValue::Dictionary entries;
            plist_dict_iter iter = nullptr;
            plist_dict_new_iter(node, &iter);
            for (;;) {
                char* key = nullptr;
                plist_t item = nullptr;
                plist_dict_next_item(node, iter, &key, &item);
                // The iterator marks the end by leaving item null; the key is freed on that path
                // as well.
                if (item == nullptr) {
                    std::free(key);
                    break;
                }
                entries.push_back(PlistEntry{key != nullptr ? key : "", convert(item)});
                std::free(key);
            }
            std::free(iter);
            return {std::move(entries)};
        }
        default:
            return {PlistValue::Other{}};
    }
}

// Linear scan in file order; if a key appears twice, the first entry wins.
const PlistValue* find(const PlistValue::Dictionary& dictionary, std::string_view key) {
    for (const auto& [name, value] : dictionary) {
        if (name == key) {
            return &value;
        }
    }
    return nullptr;
}

// All-or-nothing: absent when there is no value, when it is not an array, or when any one element
// has another type, such as a text array holding one integer. An empty array gives an empty
// vector. Booleans never pass as int64_t.
template <class T>
std::optional<std::vector<T>> arrayOf(const PlistValue* value) {
    const auto* items = value != nullptr ? std::get_if<PlistValue::Array>(&value->value) : nullptr;
    if (items == nullptr) {
        return std::nullopt;
    }
    std::vector<T> result;
    result.reserve(items->size());
    for (const auto& item : *items) {
        const T* element = std::get_if<T>(&item.value);
        if (element == nullptr) {
            return std::nullopt;
        }
        result.push_back(*element);
    }
    return result;
}

}  // namespace

std::optional<InfoDictionary> InfoDictionary::fromData(std::string_view data) {
    // The cap also keeps the cast to uint32_t below lossless, since 16 MiB is far under 4 GiB.
    if (data.empty() || data.size() > kMaxPlistBytes) {
        return std::nullopt;
    }
    plist_t raw = nullptr;
    plist_from_memory(data.data(), static_cast<uint32_t>(data.size()), &raw);
    PlistHandle root(raw);
    if (root == nullptr || plist_get_node_type(root.get()) != PLIST_DICT) {
        return std::nullopt;
    }
    PlistValue converted = convert(root.get());
    // std::get cannot throw here, because a dictionary root always converts to Dictionary.
    return InfoDictionary(std::move(std::get<PlistValue::Dictionary>(converted.value)));
}

std::optional<InfoDictionary> InfoDictionary::fromFile(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    if (!file) {
        return std::nullopt;
    }
    std::string data;
    char chunk[64 * 1024];
    // read fails on the last partial chunk but still sets gcount, so the second test appends that
    // tail.
    while (file.read(chunk, sizeof chunk) || file.gcount() > 0) {
        data.append(chunk, static_cast<size_t>(file.gcount()));
        // Stops once the cap is passed, without reading the rest of the file; an empty file
        // reaches fromData, which refuses it.
        if (data.size() > kMaxPlistBytes) {
            return std::nullopt;
        }
    }
    return fromData(data);
}

// Each step looks the key up in the current dictionary, and the next dictionary is that value's
// Dictionary alternative or null. For {"TextNotNumber", "x"} the second step finds a null
// dictionary and fails; an empty path runs no step and returns null.
const PlistValue* InfoDictionary::valueAt(PlistKeyPath path) const {
    const PlistValue::Dictionary* dictionary = &root_;
    const PlistValue* value = nullptr;
    for (std::string_view key : path) {
        if (dictionary == nullptr) {
            return nullptr;
        }
        value = find(*dictionary, key);
        if (value == nullptr) {
            return nullptr;
        }
        dictionary = std::get_if<PlistValue::Dictionary>(&value->value);
    }
    return value;
}

std::optional<std::string> InfoDictionary::textAt(PlistKeyPath path) const {
    const PlistValue* value = valueAt(path);
    const auto* text = value != nullptr ? std::get_if<std::string>(&value->value) : nullptr;
    return text != nullptr ? std::optional(*text) : std::nullopt;
}

std::optional<int64_t> InfoDictionary::integerAt(PlistKeyPath path) const {
    const PlistValue* value = valueAt(path);
    const auto* number = value != nullptr ? std::get_if<int64_t>(&value->value) : nullptr;
    return number != nullptr ? std::optional(*number) : std::nullopt;
}

std::optional<std::vector<std::string>> InfoDictionary::textArrayAt(PlistKeyPath path) const {
    return arrayOf<std::string>(valueAt(path));
}

std::optional<std::vector<int64_t>> InfoDictionary::integerArrayAt(PlistKeyPath path) const {
    return arrayOf<int64_t>(valueAt(path));
}

}  // namespace varnel
