/*
 * Classifies each line read from the control channel and runs the handler for a call.
 * classifyControlLine first scans the raw text for nesting depth, so that a too-deep line never
 * reaches the JSON parser. It then parses without exceptions and checks the JSON-RPC shape step by
 * step, stopping at the first failure. dispatchControlCall looks up the handler in the exported
 * dispatcher and turns a refusal or an escaping exception into a JSON-RPC error code and text.
 * quotePeerText bounds peer text for log lines.
 */
#include "platform/transport/XPCMessage.h"

#include <exception>

#include "platform/transport/XPCConnection.h"

namespace varnel {

using nlohmann::json;

namespace {

// True when the line opens more than limit arrays or objects inside one another. Brackets
// inside strings do not count; the line need not be valid JSON.
bool nestsDeeperThan(std::string_view line, size_t limit) {
    size_t depth = 0;
    bool inString = false;
    bool escaped = false;
    // Only the opening bracket that pushes depth past limit decides. With limit 8, nine "[" in a
    // row return true at the ninth, without reading further.
    for (const char c : line) {
        // Inside a string, a backslash makes the next character literal, so an escaped quote does
        // not end the string and brackets count only outside strings.
        if (inString) {
            if (escaped) {
                escaped = false;
            } else if (c == '\\') {
                escaped = true;
            } else if (c == '"') {
                inString = false;
            }
            continue;
        }
        switch (c) {
            case '"':
                inString = true;
                break;
            case '[':
            case '{':
                if (++depth > limit) {
                    return true;
                }
                break;
            case ']':
            case '}':
                // A stray closer at depth 0 is ignored rather than wrapping the unsigned counter,
                // so "]][" still counts one level.
                if (depth > 0) {
                    --depth;
                }
                break;
            default:
                break;
        }
    }
    return false;
}

}  // namespace

std::string quotePeerText(std::string_view text, size_t maxBytes) {
    // Text that fits is returned whole, without the size suffix.
    if (text.size() <= maxBytes) {
        return std::string(text);
    }
    size_t cut = maxBytes;
    // Back up to the start of a UTF-8 sequence.
    while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) {
        --cut;
    }
    return std::string(text.substr(0, cut)) + "... (" + std::to_string(text.size()) + " bytes)";
}

XPCIncomingLine classifyControlLine(std::string_view line) {
    XPCIncomingLine result;
    // The depth check runs before parsing. Such a line is marked as a request with a null id, so
    // that the connection still answers it.
    if (nestsDeeperThan(line, kMaxControlNesting)) {
        result.kind = XPCIncomingLine::Kind::malformedCall;
        result.isRequest = true;
        result.why = "nested deeper than " + std::to_string(kMaxControlNesting) + " levels";
        return result;
    }
    // With exceptions disabled, a parse failure yields a discarded value instead of throwing.
    json message = json::parse(line, nullptr, false);
    if (message.is_discarded()) {
        result.kind = XPCIncomingLine::Kind::notJSON;
        return result;
    }
    result.message = std::move(message);
    const json& parsed = result.message;
    // value() with a null default means a missing or non-text "jsonrpc" compares unequal to "2.0",
    // so a numeric 2.0 is refused too.
    if (!parsed.is_object() || parsed.value("jsonrpc", json()) != "2.0") {
        result.kind = XPCIncomingLine::Kind::notJSONRPC;
        return result;
    }
    // Without a method, a line is a reply only if it has an id and a result or error; an id alone
    // is neither.
    if (!parsed.contains("method")) {
        const bool isReply =
            parsed.contains("id") && (parsed.contains("result") || parsed.contains("error"));
        result.kind =
            isReply ? XPCIncomingLine::Kind::reply : XPCIncomingLine::Kind::neitherCallNorReply;
        return result;
    }
    result.isRequest = parsed.contains("id");
    // A request keeps its id as sent, null included; a notification gets a null id.
    result.id = result.isRequest ? parsed["id"] : json();
    const json& method = parsed["method"];
    // Missing params default to an empty array, so {"jsonrpc":"2.0","method":"m"} still carries an
    // array.
    json params = parsed.value("params", json::array());
    // The id type is checked only for requests: integers, texts and null pass, while 1.5 fails
    // is_number_integer and makes the call malformed.
    if (!method.is_string() || !params.is_array() ||
        (result.isRequest &&
         !(result.id.is_number_integer() || result.id.is_string() || result.id.is_null()))) {
        result.kind = XPCIncomingLine::Kind::malformedCall;
        // why names the first failed check, in the same order the condition tests them.
        result.why = !method.is_string()  ? "the method is not a text"
                     : !params.is_array() ? "params is not an array"
                                          : "the id is neither a number nor a text";
        return result;
    }
    result.kind = XPCIncomingLine::Kind::call;
    result.method = method.get<std::string>();
    result.params = std::move(params);
    return result;
}

XPCDispatchOutcome dispatchControlCall(const XPCMethodDispatcher* exported,
                                       const std::string& method, const json& params,
                                       const XPCReply& reply) {
    // A null dispatcher, an unknown method and an empty handler all give method-not-found.
    const XPCMethodHandler* handler = exported ? exported->handlerFor(method) : nullptr;
    if (handler == nullptr || !*handler) {
        return {kXPCMethodNotFound, "Method not found: " + method};
    }
    try {
        const XPCCallStatus status = (*handler)(params, reply);
        if (!status.isAccepted()) {
            return {kXPCInvalidParams, "Invalid params: " + status.reason()};
        }
    } catch (const json::exception& error) {
        return {kXPCInvalidParams, std::string("Invalid params: ") + error.what()};
    } catch (const std::exception& error) {
        return {kXPCInternalError, std::string("Internal error: ") + error.what()};
    }
    // The default outcome, code 0 with empty text, means accepted.
    return {};
}

}  // namespace varnel
