#pragma once

// Pointer and keyboard input from the phone's remote control. This computer injects no input:
// every operation does nothing and answers false.

#include "WendroProtocol/ProtocolCoding.hpp"

#include <array>
#include <cstdint>
#include <initializer_list>
#include <string_view>

namespace wendro::RemoteInput {

// A set of modifier keys over its raw bits.
struct Modifiers {
    std::int64_t rawValue = 0;

    static const Modifiers shift;
    static const Modifiers control;
    static const Modifiers alt;
    static const Modifiers super;

    constexpr Modifiers() = default;
    constexpr explicit Modifiers(std::int64_t raw) : rawValue(raw) {}
    constexpr Modifiers(std::initializer_list<Modifiers> members) {
        for (auto member : members) rawValue |= member.rawValue;
    }

    constexpr bool contains(Modifiers other) const { return (rawValue & other.rawValue) == other.rawValue; }
    constexpr bool isEmpty() const { return rawValue == 0; }
    constexpr Modifiers operator|(Modifiers other) const { return Modifiers(rawValue | other.rawValue); }
    constexpr Modifiers operator&(Modifiers other) const { return Modifiers(rawValue & other.rawValue); }
    constexpr Modifiers operator^(Modifiers other) const { return Modifiers(rawValue ^ other.rawValue); }
    constexpr Modifiers subtracting(Modifiers other) const { return Modifiers(rawValue & ~other.rawValue); }
    constexpr bool operator==(const Modifiers&) const = default;
};

inline constexpr Modifiers Modifiers::shift{std::int64_t{1}};
inline constexpr Modifiers Modifiers::control{std::int64_t{2}};
inline constexpr Modifiers Modifiers::alt{std::int64_t{4}};
inline constexpr Modifiers Modifiers::super{std::int64_t{8}};

enum class MouseButton { left, right };

inline bool moveMouse(std::int64_t, std::int64_t) { return false; }
inline bool click(std::int64_t, std::int64_t, MouseButton, Modifiers) { return false; }
inline bool drag(std::int64_t, std::int64_t, std::int64_t, std::int64_t) { return false; }
inline bool scroll(std::int64_t, std::int64_t) { return false; }
inline bool typeText(std::string_view) { return false; }
inline bool pressKey(std::string_view, Modifiers) { return false; }

}  // namespace wendro::RemoteInput

namespace wendro {

template <>
struct EnumInfo<RemoteInput::MouseButton> {
    static constexpr std::string_view typeName = "MouseButton";
    static constexpr std::array<std::string_view, 2> rawValues = {"left", "right"};
};

}  // namespace wendro
