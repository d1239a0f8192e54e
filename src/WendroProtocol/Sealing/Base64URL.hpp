#pragma once

#include "WendroProtocol/Sealing/Crypto.hpp"

#include <optional>
#include <string>
#include <string_view>

namespace wendro {

// The encoder's ways, the widest the processor has chosen at run time; all give the same text.
enum class Base64Encoder { plain, avx2, avx512vbmi };

// URL-safe Base64 without padding. Decoding also takes the padded and the standard
// alphabet, and nothing else: white space or a stray "=" gives no result.
struct Base64URL {
    static std::string encode(ByteView bytes);
    static std::optional<Bytes> decode(std::string_view text);

    // For writing into a buffer the caller holds: the text's length for `size` bytes, and the
    // encoding written to `out` (encodedLength(bytes.size()) characters); returns its end.
    static std::size_t encodedLength(std::size_t size);
    static char* encode(ByteView bytes, char* out);
    // As encode(), by the given way, which this processor must have.
    static char* encode(ByteView bytes, char* out, Base64Encoder way);
    static bool has(Base64Encoder way);
};

// Standard Base64 (RFC 4648, with padding), as the workspace channel carries file contents.
struct Base64 {
    static std::string encode(ByteView bytes);
    // Strict: the length must be a multiple of 4 and "=" may only close the text.
    static std::optional<Bytes> decode(std::string_view text);
};

}  // namespace wendro
