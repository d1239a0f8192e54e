#pragma once

// What the phone's remote control asks of the accessibility tree. This computer reads no
// accessibility tree: the queries give their fixed "nothing there" answers.

#include "WendroProtocol/ProtocolCoding.hpp"

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace wendro {

class Encoder;
class Decoder;

namespace RemoteAccessibility {

// Outside Focus: clang does not see a nested struct's member defaults as default-constructible
// while the enclosing struct is still open, so an optional of it could not be decoded.
struct FocusRect {
    std::int64_t x = 0;
    std::int64_t y = 0;
    std::int64_t width = 0;
    std::int64_t height = 0;

    bool operator==(const FocusRect&) const = default;
    void toJSON(Encoder& e) const;
    static FocusRect fromJSON(const Decoder& d);
};

struct Focus {
    using Rect = FocusRect;

    bool trusted = false;
    bool focused = false;
    std::string role;
    std::string subrole;
    std::string title;
    bool isTextField = false;
    bool isSecure = false;
    bool secureInput = false;
    std::optional<Rect> frame;

    bool operator==(const Focus&) const = default;
    void toJSON(Encoder& e) const;
    static Focus fromJSON(const Decoder& d);
};

struct Element {
    std::string role;
    std::string subrole;
    std::string label;
    std::int64_t x = 0;
    std::int64_t y = 0;
    std::int64_t width = 0;
    std::int64_t height = 0;

    bool operator==(const Element&) const = default;
    void toJSON(Encoder& e) const;
    static Element fromJSON(const Decoder& d);
};

struct Window {
    bool trusted = false;
    std::string app;
    std::string title;
    std::vector<Element> elements;

    bool operator==(const Window&) const = default;
    void toJSON(Encoder& e) const;
    static Window fromJSON(const Decoder& d);
};

enum class PressResult { pressed, clicked, untrusted };

// No accessibility access here: nothing focused, an untrusted empty window, and no press.
Focus focusedElement();
Window frontWindow();
PressResult press(const Element& element);

}  // namespace RemoteAccessibility

template <>
struct EnumInfo<RemoteAccessibility::PressResult> {
    static constexpr std::string_view typeName = "PressResult";
    static constexpr std::array<std::string_view, 3> rawValues = {"pressed", "clicked", "untrusted"};
};

}  // namespace wendro
