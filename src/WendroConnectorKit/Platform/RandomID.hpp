#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace wendro {

// Random ids and UUIDs, all from the system's secure random source. Each throws CryptoError
// when that source fails: no id is ever made from anything weaker.
struct RandomID {
    // n random bytes as URL-safe Base64 without padding: 43 characters for 32 bytes, 22 for 16.
    // Never starts with "-".
    static std::string make(std::size_t n);
    // A version 4 UUID in its usual upper-case form, 8-4-4-4-12.
    static std::string uuid();
    // n random bytes as lower-case hex.
    static std::string hex(std::size_t n);
    // Whether text is a UUID in its standard form: 8-4-4-4-12 hexadecimal digits of
    // either case and nothing else. The check for every session id an agent gets from
    // outside input before it becomes an argument or a file name.
    static bool isUUID(std::string_view text);
};

}  // namespace wendro
