#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

namespace varnel {

class XPCMethodDispatcher;
class XPCReply;

// JSON-RPC error codes of the control channel.
inline constexpr int kXPCParseError = -32700;
inline constexpr int kXPCInvalidRequest = -32600;
inline constexpr int kXPCMethodNotFound = -32601;
inline constexpr int kXPCInvalidParams = -32602;
inline constexpr int kXPCInternalError = -32603;

// The deepest nesting of arrays and objects a line may hold. The deepest message of the
// protocol is 5 levels (message, params, rule list, rule, list of texts); a deeper line is
// refused before it is parsed, so that no step of its handling recurses without bound.
inline constexpr size_t kMaxControlNesting = 8;

// A text a peer sent, cut to a bounded prefix for a log line: at most maxBytes bytes of it
// (never splitting a UTF-8 sequence), followed by "... (N bytes)" when it was cut.
std::string quotePeerText(std::string_view text, size_t maxBytes = 160);

// One line read from the control channel, classified before anything acts on it. Pure: it
// neither logs nor answers; the connection does both from the kind.
struct XPCIncomingLine {
    enum class Kind {
        notJSON,              // answered with kXPCParseError
        notJSONRPC,           // not an object, or "jsonrpc" is not "2.0": kXPCInvalidRequest
        neitherCallNorReply,  // kXPCInvalidRequest with the message's id, if any
        malformedCall,        // has "method", but the method, params or id has a wrong type;
                              // or nested deeper than kMaxControlNesting (not parsed: isRequest
                              // is set and id is null, so that a request is answered)
        call,                 // a request (isRequest) or a notification
        reply,                // has "id" and "result" or "error"
    };
    Kind kind = Kind::notJSON;
    nlohmann::json message;  // the parsed line (every kind but notJSON)
    // call and malformedCall:
    bool isRequest = false;
    nlohmann::json id;      // the request's id; null for a notification
    std::string method;     // call only
    nlohmann::json params;  // call only: always an array
    std::string why;        // malformedCall only: what is wrong
};

XPCIncomingLine classifyControlLine(std::string_view line);

// How an exported object took one call: code 0 when it accepted it, otherwise the JSON-RPC
// error code and its message.
struct XPCDispatchOutcome {
    int code = 0;
    std::string text;
};

// Runs the handler of `method` in `exported` (which may be null). Exceptions that a handler
// lets escape while reading its params become an outcome; none leaves this function.
XPCDispatchOutcome dispatchControlCall(const XPCMethodDispatcher* exported,
                                       const std::string& method, const nlohmann::json& params,
                                       const XPCReply& reply);

}  // namespace varnel
