#pragma once

#include <string>

#include "rules/RuleTypes.h"

namespace varnel {

// The standard rendering of a dictionary: ["key": "value", ...], entries in sorted key order so
// that listings are reproducible, "[:]" when empty. Texts are quoted, with quotation marks,
// backslashes and control characters escaped by a backslash.
std::string renderDictionary(const OutboundRule& rule);
// The same for an inbound rule dictionary, whose values render as ["a", "b"] (or []).
std::string renderDictionary(const InboundRuleDictionary& dictionary);

}  // namespace varnel
