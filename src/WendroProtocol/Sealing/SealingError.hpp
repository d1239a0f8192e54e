#pragma once

#include <cstdint>
#include <exception>
#include <string>

namespace wendro {

// Why a sealed value did not open (or a key was refused). It carries no user text: callers
// log or close with their own words.
class SealingError : public std::exception {
public:
    enum class Kind { unsupportedVersion, mismatch, malformed, cannotOpen, badKey };

    static SealingError unsupportedVersion(std::uint8_t byte) { return {Kind::unsupportedVersion, byte, {}}; }
    static SealingError mismatch(std::string text) { return {Kind::mismatch, 0, std::move(text)}; }
    static SealingError malformed() { return {Kind::malformed, 0, {}}; }
    static SealingError cannotOpen() { return {Kind::cannotOpen, 0, {}}; }
    static SealingError badKey() { return {Kind::badKey, 0, {}}; }

    Kind kind() const { return kind_; }
    // The first byte of an envelope of another version.
    std::uint8_t byte() const { return byte_; }
    // What disagreed, for a mismatch.
    const std::string& text() const { return text_; }

    const char* what() const noexcept override { return description_.c_str(); }
    friend bool operator==(const SealingError& a, const SealingError& b) {
        return a.kind_ == b.kind_ && a.byte_ == b.byte_ && a.text_ == b.text_;
    }

private:
    SealingError(Kind kind, std::uint8_t byte, std::string text);

    Kind kind_;
    std::uint8_t byte_;
    std::string text_;
    std::string description_;
};

}  // namespace wendro
