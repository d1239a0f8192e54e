#pragma once

#include "WendroProtocol/ProtocolCoding.hpp"

#include <functional>
#include <string>

namespace wendro {

// A sealed envelope as Base64URL text. In JSON it is a bare string.
struct Sealed {
    std::string text;

    friend bool operator==(const Sealed&, const Sealed&) = default;
    void encodeJSONValue(Encoder& e) const;
    static Sealed decodeJSONValue(const Decoder& d);
};

}  // namespace wendro

template <>
struct std::hash<wendro::Sealed> {
    std::size_t operator()(const wendro::Sealed& s) const noexcept { return std::hash<std::string>{}(s.text); }
};
