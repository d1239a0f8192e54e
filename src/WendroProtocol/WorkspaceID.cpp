#include "WendroProtocol/WorkspaceID.hpp"

#include "WendroProtocol/Sealing/Base64URL.hpp"
#include "WendroProtocol/Sealing/Crypto.hpp"

namespace wendro {
namespace {

int urlValue(char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '-') return 62;
    if (c == '_') return 63;
    return -1;
}

}  // namespace

std::string newWorkspaceID() { return Base64URL::encode(Crypto::randomBytes(16)); }

bool isWorkspaceID(std::string_view text) {
    if (text.size() != 22) return false;
    for (char c : text)
        if (urlValue(c) < 0) return false;
    if ((urlValue(text.back()) & 0x0f) != 0) return false;
    auto bytes = Base64URL::decode(text);
    return bytes && bytes->size() == 16;
}

}  // namespace wendro
