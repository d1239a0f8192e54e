#pragma once

#include "WendroProtocol/ProtocolJSON.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace wendro::test {

// The DecodingError of decoding `text` as T, or nothing when it decodes.
template <class T>
std::optional<DecodingError> decodingErrorOf(std::string_view text) {
    try {
        ProtocolJSON::decode<T>(text);
    } catch (const DecodingError& e) {
        return e;
    }
    return std::nullopt;
}

template <class T>
void expectRefused(std::string_view text, std::optional<DecodingError::Kind> kind = std::nullopt,
                   std::optional<std::string> message = std::nullopt) {
    auto error = decodingErrorOf<T>(text);
    ASSERT_TRUE(error) << "decoded: " << text;
    if (kind) {
        EXPECT_EQ(error->kind(), *kind) << text << ": " << error->what();
    }
    if (message) {
        EXPECT_EQ(error->text(), *message) << text;
    }
}

template <class T>
T roundTrip(std::string_view text, std::string_view written) {
    T value = ProtocolJSON::decode<T>(text);
    EXPECT_EQ(ProtocolJSON::encode(value), written) << text;
    EXPECT_EQ(ProtocolJSON::decode<T>(ProtocolJSON::encode(value)), value);
    return value;
}

}  // namespace wendro::test
