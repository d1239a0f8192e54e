#include "WendroConnectors/Codex/CodexMessage.hpp"

#include <gtest/gtest.h>

#include <cmath>

namespace wendro {
namespace {

using Form = CodexIncomingMessage::Form;

TEST(CodexRequestID, KeysKeepNumbersAndTextsApart) {
    EXPECT_EQ(CodexRequestID::number(12).key(), "#12");
    EXPECT_EQ(CodexRequestID::number(-3).key(), "#-3");
    EXPECT_EQ(CodexRequestID::text("abc").key(), "$abc");
    EXPECT_NE(CodexRequestID::number(7), CodexRequestID::text("7"));
    EXPECT_EQ(CodexRequestID::fromJSON(JSONValue(5)), CodexRequestID::number(5));
    EXPECT_EQ(CodexRequestID::fromJSON(JSONValue("5")), CodexRequestID::text("5"));
    for (const JSONValue& bad : {JSONValue(1.5), JSONValue(true), JSONValue(nullptr), JSONValue::array({1})}) {
        EXPECT_EQ(CodexRequestID::fromJSON(bad), std::nullopt) << bad.serialized();
    }
}

TEST(CodexIncomingMessage, ClassifiesEveryLineForm) {
    struct Case {
        const char* line;
        std::optional<Form> form;
        const char* summary;
    };
    const Case cases[] = {
        {R"({"id":5,"result":{}})", Form::response, "response #5"},
        {R"({"id":5})", Form::response, "response #5"},
        {R"({"id":"5","result":1})", Form::response, "response $5"},
        {R"({"id":7,"error":{"code":-32601}})", Form::failure, "error #7 code=-32601"},
        {R"({"id":7,"error":{}})", Form::failure, "error #7 code=0"},
        {R"({"id":7,"error":{"code":1,"message":"m"},"result":3})", Form::failure, "error #7 code=1"},
        {R"({"id":1,"error":null})", Form::response, "response #1"},
        {R"({"id":3,"method":"item/tool/requestUserInput"})", Form::request, "request item/tool/requestUserInput #3"},
        {R"({"method":"turn/started","params":{"a":1}})", Form::notification, "notification turn/started"},
        {R"({"jsonrpc":"2.0","method":"x"})", Form::notification, "notification x"},
        {" {\"id\":2}\r", Form::response, "response #2"},
        {R"({"id":null,"error":{"code":1}})", std::nullopt, ""},
        {R"({"id":1.5})", std::nullopt, ""},
        {R"({"id":true})", std::nullopt, ""},
        {R"({"id":1,"error":"bad"})", std::nullopt, ""},
        {R"({"id":1,"error":{"code":1.5}})", std::nullopt, ""},
        {R"({"id":1,"error":{"message":3}})", std::nullopt, ""},
        {R"({"method":3})", std::nullopt, ""},
        {R"({"id":18446744073709551615})", std::nullopt, ""},
        {R"({"a":1})", std::nullopt, ""},
        {"", std::nullopt, ""},
        {"[1]", std::nullopt, ""},
        {"not json", std::nullopt, ""},
    };
    for (const auto& c : cases) {
        auto message = CodexIncomingMessage::decode(c.line);
        ASSERT_EQ(message.has_value(), c.form.has_value()) << c.line;
        if (!message) continue;
        EXPECT_EQ(message->form, *c.form) << c.line;
        EXPECT_EQ(message->summary(), c.summary) << c.line;
    }
    auto failure = CodexIncomingMessage::decode(R"({"id":7,"error":{"code":-32601}})");
    EXPECT_EQ(failure->message, "app-server 未说明原因");
    auto request = CodexIncomingMessage::decode(R"({"id":3,"method":"m"})");
    EXPECT_TRUE(request->params.isNull());
    EXPECT_TRUE(CodexIncomingMessage::decode(R"({"id":5})")->result.isNull());
}

TEST(CodexOutgoingMessage, WritesSortedCompactLinesWithoutJsonrpc) {
    EXPECT_EQ(CodexOutgoingMessage::request(CodexRequestID::number(1), "thread/start", std::nullopt).encoded(),
              R"({"id":1,"method":"thread/start"})");
    EXPECT_EQ(
        CodexOutgoingMessage::request(CodexRequestID::text("a"), "m", JSONValue::object({{"b", 1}, {"a", "é/"}})).encoded(),
        R"({"id":"a","method":"m","params":{"a":"é/","b":1}})");
    EXPECT_EQ(CodexOutgoingMessage::notification("initialized", std::nullopt).encoded(), R"({"method":"initialized"})");
    EXPECT_EQ(CodexOutgoingMessage::response(CodexRequestID::number(0), nullptr).encoded(), R"({"id":0,"result":null})");
    auto failure = CodexOutgoingMessage::failure(CodexRequestID::number(9), -32601, "Wendro 不实现 x");
    EXPECT_EQ(failure.encoded(), R"({"error":{"code":-32601,"message":"Wendro 不实现 x"},"id":9})");
    EXPECT_EQ(failure.summary(), "error #9 code=-32601");
    EXPECT_THROW(CodexOutgoingMessage::response(CodexRequestID::number(1), JSONValue(std::nan(""))).encoded(),
                 JSONValueEncodingError);
}

}  // namespace
}  // namespace wendro
