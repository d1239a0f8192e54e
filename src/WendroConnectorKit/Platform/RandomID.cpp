#include "WendroConnectorKit/Platform/RandomID.hpp"

#include "WendroProtocol/Sealing/Base64URL.hpp"
#include "WendroProtocol/Sealing/Crypto.hpp"

namespace wendro {

namespace {

void appendHex(std::string& out, std::uint8_t byte, const char* digits) {
    out += digits[byte >> 4];
    out += digits[byte & 0x0F];
}

}  // namespace

// Drawn again when the text would start with "-": ids come back on command lines, where such a word
// is an option (one draw in 64).
std::string RandomID::make(std::size_t n) {
    for (;;) {
        std::string id = Base64URL::encode(Crypto::randomBytes(n));
        if (id.empty() || id.front() != '-') return id;
    }
}

std::string RandomID::uuid() {
    auto bytes = Crypto::randomBytes(16);
    bytes[6] = static_cast<std::uint8_t>((bytes[6] & 0x0F) | 0x40);
    bytes[8] = static_cast<std::uint8_t>((bytes[8] & 0x3F) | 0x80);
    std::string out;
    out.reserve(36);
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
        appendHex(out, bytes[i], "0123456789ABCDEF");
    }
    return out;
}

std::string RandomID::hex(std::size_t n) {
    std::string out;
    out.reserve(n * 2);
    for (std::uint8_t byte : Crypto::randomBytes(n)) appendHex(out, byte, "0123456789abcdef");
    return out;
}

bool RandomID::isUUID(std::string_view text) {
    if (text.size() != 36) return false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (i == 8 || i == 13 || i == 18 || i == 23) {
            if (c != '-') return false;
        } else if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) {
            return false;
        }
    }
    return true;
}

}  // namespace wendro
