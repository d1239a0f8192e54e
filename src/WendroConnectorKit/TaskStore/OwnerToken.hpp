#pragma once

#include <cstdint>

namespace wendro {

// A 128-bit random token of a live owner.
struct OwnerToken {
    std::uint64_t high = 0;
    std::uint64_t low = 0;
    static OwnerToken random();
    bool operator==(const OwnerToken&) const = default;
};

}  // namespace wendro
