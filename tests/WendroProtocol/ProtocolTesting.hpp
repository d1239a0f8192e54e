#pragma once
// Table helpers for record decoding tests.

#include "WendroProtocol/ProtocolJSON.hpp"

#include <gtest/gtest.h>

#include <string>

namespace wendro::testing {

struct DecodeFailure {
    std::string json;
    DecodingError::Kind kind;
    JSONPath path;
    std::string text;  // checked when not empty
};

// Decodes `c.json` as T and expects exactly the failure described.
template <class T>
void expectDecodeFailure(const DecodeFailure& c) {
    try {
        ProtocolJSON::decode<T>(c.json);
        ADD_FAILURE() << "decoded without error: " << c.json;
    } catch (const DecodingError& error) {
        EXPECT_EQ(error.kind(), c.kind) << c.json << "\n  got: " << error.what();
        EXPECT_EQ(error.path(), c.path) << c.json << "\n  got: " << error.what();
        if (!c.text.empty()) {
            EXPECT_EQ(error.text(), c.text) << c.json;
        }
    }
}

template <class T>
void expectDecodeFailures(std::initializer_list<DecodeFailure> cases) {
    for (const auto& c : cases) expectDecodeFailure<T>(c);
}

// Decodes and encodes again; returns the written text.
template <class T>
std::string reencode(const std::string& json) {
    return ProtocolJSON::encode(ProtocolJSON::decode<T>(json));
}

}  // namespace wendro::testing
