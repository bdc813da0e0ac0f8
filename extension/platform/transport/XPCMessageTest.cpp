/*
 * Tests the line classifier, the log quoting and the call dispatcher. A parameterised table checks
 * that each sample line gets the right kind. Separate tests check the fields a call carries, the
 * nesting limit at and beyond its edge, cutting of long peer texts at a character, and the error
 * code for each way a handler can fail.
 */
#include "platform/transport/XPCMessage.h"

#include <gtest/gtest.h>

#include <stdexcept>

#include "platform/transport/XPCConnection.h"

namespace varnel {
namespace {

using nlohmann::json;
using Kind = XPCIncomingLine::Kind;

// One table row. name becomes the test-name suffix through the generator lambda, so it must be a
// unique valid gtest identifier.
struct LineCase {
    const char* name;
    const char* line;
    Kind kind;
};

class ClassifyControlLineTest : public ::testing::TestWithParam<LineCase> {};

// Only the kind is compared here; the fields each kind carries are checked by the tests below.
TEST_P(ClassifyControlLineTest, SortsTheLineByWhatTheConnectionMustDoWithIt) {
    EXPECT_EQ(classifyControlLine(GetParam().line).kind, GetParam().kind);
}

// Empty and truncated lines fail the parser, and an array parses but is not an object.
// NumericVersion shows that 2.0 as a number is refused, and NullIdRequest shows that a null id
// still counts as a valid request.
INSTANTIATE_TEST_SUITE_P(
    Lines, ClassifyControlLineTest,
    ::testing::Values(
        LineCase{"Empty", "", Kind::notJSON}, LineCase{"Truncated", "{\"jsonrpc\":", Kind::notJSON},
        LineCase{"Array", "[1,2]", Kind::notJSONRPC},
        LineCase{"WrongVersion", R"({"jsonrpc":"1.0","method":"m"})", Kind::notJSONRPC},
        LineCase{"NumericVersion", R"({"jsonrpc":2.0,"method":"m"})", Kind::notJSONRPC},
        LineCase{"IdOnly", R"({"jsonrpc":"2.0","id":1})", Kind::neitherCallNorReply},
        LineCase{"MethodNotText", R"({"jsonrpc":"2.0","method":7})", Kind::malformedCall},
        LineCase{"ParamsObject", R"({"jsonrpc":"2.0","method":"m","params":{}})",
                 Kind::malformedCall},
        LineCase{"FractionalId", R"({"jsonrpc":"2.0","id":1.5,"method":"m"})", Kind::malformedCall},
        LineCase{"Notification", R"({"jsonrpc":"2.0","method":"m"})", Kind::call},
        LineCase{"NullIdRequest", R"({"jsonrpc":"2.0","id":null,"method":"m","params":[]})",
                 Kind::call},
        LineCase{"Result", R"({"jsonrpc":"2.0","id":3,"result":[true]})", Kind::reply},
        LineCase{"Error", R"({"jsonrpc":"2.0","id":3,"error":{"code":-1}})", Kind::reply}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ClassifyControlLineTest, CallCarriesMethodParamsAndId) {
    const XPCIncomingLine call =
        classifyControlLine(R"({"jsonrpc":"2.0","id":"a","method":"printRules","params":[1]})");
    ASSERT_EQ(call.kind, Kind::call);
    // The presence of an id, here a text, makes the line a request.
    EXPECT_TRUE(call.isRequest);
    EXPECT_EQ(call.id, json("a"));
    EXPECT_EQ(call.method, "printRules");
    EXPECT_EQ(call.params, json::array({1}));

    const XPCIncomingLine notification = classifyControlLine(R"({"jsonrpc":"2.0","method":"m"})");
    EXPECT_FALSE(notification.isRequest);
    // The notification sent no params, so the classifier filled in an empty array.
    EXPECT_EQ(notification.params, json::array());
}

// nested(3) gives "[[[]]]"; inner goes between the brackets.
std::string nested(size_t levels, const std::string& inner = "") {
    return std::string(levels, '[') + inner + std::string(levels, ']');
}

// Wraps params in a full request with integer id 4, which adds one level, the message object, to
// whatever nesting params holds.
std::string callWithParams(const std::string& params) {
    return R"({"jsonrpc":"2.0","id":4,"method":"sendInboundRulesToSysexWithInbound:","params":)" +
           params + "}";
}

// The deepest line of the protocol passes; one level more is refused before it is parsed, and
// so is a line of a million levels, well within the line limit, that a recursive copy of the
// parsed value could not survive.
TEST(ClassifyControlLineTest, RefusesLinesNestedDeeperThanTheProtocolNeeds) {
    struct Case {
        const char* name;
        std::string line;
        Kind kind;
    };
    // At the limit, params nested kMaxControlNesting - 1 deep plus the message object reach
    // exactly 8 levels, which pass; nested(8) reaches 9 and is refused. In the brackets case, the
    // hundred "[", the escaped quote and the "{" all sit inside one string, so depth stays at 2.
    // The non-JSON million braces are stopped by the depth check at the ninth brace, so they come
    // out malformedCall rather than notJSON.
    const Case cases[] = {
        {"deepest message of the protocol",
         callWithParams(R"([[{"localPorts":["22"],"remoteAddress":["any"]}]])"), Kind::call},
        {"at the limit", callWithParams(nested(kMaxControlNesting - 1)), Kind::call},
        {"one level beyond", callWithParams(nested(kMaxControlNesting)), Kind::malformedCall},
        {"brackets inside texts do not count",
         callWithParams("[\"" + std::string(100, '[') + "\\\"{\"]"), Kind::call},
        {"a million levels", callWithParams(nested(1'000'000)), Kind::malformedCall},
        {"a million levels that are not JSON", std::string(1'000'000, '{'), Kind::malformedCall},
    };
    for (const Case& c : cases) {
        const XPCIncomingLine incoming = classifyControlLine(c.line);
        EXPECT_EQ(incoming.kind, c.kind) << c.name;
        // Every refused case here comes from the depth check, so each must be a request with a
        // null id and the nesting reason.
        if (c.kind == Kind::malformedCall) {
            EXPECT_TRUE(incoming.isRequest) << c.name;
            EXPECT_TRUE(incoming.id.is_null()) << c.name;
            EXPECT_NE(incoming.why.find("nested deeper"), std::string::npos) << c.name;
        }
    }
}

TEST(QuotePeerTextTest, KeepsShortTextsAndCutsLongOnesAtACharacter) {
    EXPECT_EQ(quotePeerText("register:"), "register:");
    // Ten bytes are kept, then the original length of 1000 is appended.
    EXPECT_EQ(quotePeerText(std::string(1000, 'x'), 10), "xxxxxxxxxx... (1000 bytes)");
    // "é" is two bytes; a cut inside it backs up to its start.
    EXPECT_EQ(quotePeerText("abcdefghi\xc3\xa9z", 10), "abcdefghi... (12 bytes)");
}

// Each handler drives one branch of dispatchControlCall: accepted, missing, refused with a reason,
// a json error escaping, and any other exception escaping.
TEST(DispatchControlCallTest, ReportsUnknownMethodsRefusalsAndEscapingExceptions) {
    XPCMethodDispatcher dispatcher;
    int accepted = 0;
    dispatcher.setHandler("ok", [&](const json&, const XPCReply&) {
        ++accepted;
        return XPCCallStatus::accepted();
    });
    dispatcher.setHandler("refuses", [](const json&, const XPCReply&) {
        return XPCCallStatus::invalidParams("want a Boolean");
    });
    dispatcher.setHandler("readsBlindly", [](const json& params, const XPCReply&) {
        // get<bool>() on the text "x" throws a json type error, which must come out as invalid
        // params.
        params.at(0).get<bool>();
        return XPCCallStatus::accepted();
    });
    dispatcher.setHandler("fails", [](const json&, const XPCReply&) -> XPCCallStatus {
        throw std::runtime_error("broken");
    });
    // A default XPCReply, which none of these handlers calls.
    const XPCReply none;

    EXPECT_EQ(dispatchControlCall(&dispatcher, "ok", json::array(), none).code, 0);
    EXPECT_EQ(accepted, 1);
    EXPECT_EQ(dispatchControlCall(&dispatcher, "missing", json::array(), none).code,
              kXPCMethodNotFound);
    // A null dispatcher gives method-not-found as well.
    EXPECT_EQ(dispatchControlCall(nullptr, "ok", json::array(), none).code, kXPCMethodNotFound);
    const XPCDispatchOutcome refused =
        dispatchControlCall(&dispatcher, "refuses", json::array(), none);
    EXPECT_EQ(refused.code, kXPCInvalidParams);
    // The refusal's reason follows the "Invalid params: " prefix.
    EXPECT_EQ(refused.text, "Invalid params: want a Boolean");
    EXPECT_EQ(dispatchControlCall(&dispatcher, "readsBlindly", json::array({"x"}), none).code,
              kXPCInvalidParams);
    // A runtime_error is not a json exception, so it maps to an internal error.
    EXPECT_EQ(dispatchControlCall(&dispatcher, "fails", json::array(), none).code,
              kXPCInternalError);
}

}  // namespace
}  // namespace varnel
