#pragma once
// Checks of decoding outcomes shared by the record suites.

#include "WendroProtocol/ProtocolJSON.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>

namespace wendro::testing {

struct ExpectedError {
    DecodingError::Kind kind;
    JSONPath path;
    std::optional<std::string> text;  // only where the record fixes the wording
};

inline ExpectedError dataError(JSONPath path, std::string text) {
    return {DecodingError::Kind::dataError, std::move(path), std::move(text)};
}

template <class T>
::testing::AssertionResult decodingFails(std::string_view json, const ExpectedError& expected) {
    try {
        (void)ProtocolJSON::decode<T>(json);
    } catch (const DecodingError& error) {
        if (error.kind() != expected.kind || error.path() != expected.path ||
            (expected.text && error.text() != *expected.text)) {
            return ::testing::AssertionFailure() << "got " << error.what() << ", expected " << toString(expected.kind) << " at "
                                                 << formatPath(expected.path) << ": " << expected.text.value_or("(any text)");
        }
        return ::testing::AssertionSuccess();
    }
    return ::testing::AssertionFailure() << "decoded without error: " << json;
}

// Decodes, encodes again and decodes that; the two decoded values must agree.
template <class T>
T decodeRoundTrip(std::string_view json) {
    T value = ProtocolJSON::decode<T>(json);
    EXPECT_EQ(ProtocolJSON::decode<T>(ProtocolJSON::encode(value)), value) << json;
    return value;
}

}  // namespace wendro::testing
