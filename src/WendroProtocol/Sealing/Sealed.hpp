#pragma once

#include "WendroProtocol/ProtocolJSON.hpp"

#include <functional>
#include <string>

namespace wendro {

// A sealed envelope as Base64URL text. In JSON it is a bare string.
struct Sealed {
    std::string text;

    friend bool operator==(const Sealed&, const Sealed&) = default;
    void encodeJSONValue(Encoder& e) const { e.writeString(text); }
    static Sealed decodeJSONValue(const Decoder& d) { return Sealed{detail::decodeStringRef(d)}; }
};

}  // namespace wendro

template <>
struct std::hash<wendro::Sealed> {
    std::size_t operator()(const wendro::Sealed& s) const noexcept { return std::hash<std::string>{}(s.text); }
};
