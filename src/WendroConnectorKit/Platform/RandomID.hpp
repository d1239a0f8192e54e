#pragma once

#include <cstddef>
#include <string>

namespace wendro {

struct RandomID {
    // n bytes from the system's secure random source, as URL-safe Base64
    // without padding: 43 characters for 32 bytes, 22 for 16.
    static std::string make(std::size_t n);
    static std::string base64URL(const unsigned char* data, std::size_t size);
};

}  // namespace wendro
