#include "platform/transport/XPCMessage.h"

#include <exception>

#include "platform/transport/XPCConnection.h"

namespace varnel {

using nlohmann::json;

XPCIncomingLine classifyControlLine(std::string_view line) {
    XPCIncomingLine result;
    json message = json::parse(line, nullptr, false);
    if (message.is_discarded()) {
        result.kind = XPCIncomingLine::Kind::notJSON;
        return result;
    }
    result.message = std::move(message);
    const json& parsed = result.message;
    if (!parsed.is_object() || parsed.value("jsonrpc", json()) != "2.0") {
        result.kind = XPCIncomingLine::Kind::notJSONRPC;
        return result;
    }
    if (!parsed.contains("method")) {
        const bool isReply =
            parsed.contains("id") && (parsed.contains("result") || parsed.contains("error"));
        result.kind =
            isReply ? XPCIncomingLine::Kind::reply : XPCIncomingLine::Kind::neitherCallNorReply;
        return result;
    }
    result.isRequest = parsed.contains("id");
    result.id = result.isRequest ? parsed["id"] : json();
    const json& method = parsed["method"];
    json params = parsed.value("params", json::array());
    if (!method.is_string() || !params.is_array() ||
        (result.isRequest &&
         !(result.id.is_number_integer() || result.id.is_string() || result.id.is_null()))) {
        result.kind = XPCIncomingLine::Kind::malformedCall;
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
    return {};
}

}  // namespace varnel
