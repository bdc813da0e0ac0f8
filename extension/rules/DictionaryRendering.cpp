/*
 * Renders a rule dictionary as one line of text for log messages. render walks the entries in the
 * dictionary's own iteration order and quotes each key with appendQuoted. Each value goes through
 * the appendValue overload that fits its type: a single text, or a list of texts.
 */
#include "rules/DictionaryRendering.h"

#include <cstdio>

namespace varnel {

namespace {

void appendQuoted(std::string& out, const std::string& text) {
    out.push_back('"');
    for (const char c : text) {
        switch (c) {
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            case '\t':
                out += "\\t";
                break;
            case '\0':
                out += "\\0";
                break;
            default:
                if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) {
                    char escaped[8];
                    std::snprintf(escaped, sizeof escaped, "\\u{%x}", static_cast<unsigned>(c));
                    out += escaped;
                } else {
                    out.push_back(c);
                }
        }
    }
    out.push_back('"');
}

void appendValue(std::string& out, const std::string& value) { appendQuoted(out, value); }

// An empty list renders as "[]", with no separator ever written.
void appendValue(std::string& out, const std::vector<std::string>& values) {
    out.push_back('[');
    for (size_t i = 0; i < values.size(); ++i) {
        if (i != 0) {
            out += ", ";
        }
        appendQuoted(out, values[i]);
    }
    out.push_back(']');
}

template <class Dictionary>
std::string render(const Dictionary& dictionary) {
    // An empty dictionary renders as "[:]", while an empty list value renders as "[]".
    if (dictionary.empty()) {
        return "[:]";
    }
    std::string out = "[";
    bool first = true;
    for (const auto& [key, value] : dictionary) {
        if (!first) {
            out += ", ";
        }
        first = false;
        appendQuoted(out, key);
        out += ": ";
        appendValue(out, value);
    }
    out.push_back(']');
    return out;
}

}  // namespace

std::string renderDictionary(const OutboundRule& rule) { return render(rule); }
std::string renderDictionary(const InboundRuleDictionary& dictionary) { return render(dictionary); }

}  // namespace varnel
