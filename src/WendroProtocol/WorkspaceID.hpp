#pragma once

#include <string>
#include <string_view>

namespace wendro {

// The 22-character random ids of the workspace channel (channel ids, terminal session ids,
// client nonces): 16 random bytes in unpadded Base64URL.
std::string newWorkspaceID();
// True only for the canonical 22-character form of exactly 16 bytes.
bool isWorkspaceID(std::string_view text);

}  // namespace wendro
