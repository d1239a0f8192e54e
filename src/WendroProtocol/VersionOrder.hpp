#pragma once

// Version order, the one comparison for versions: of the relay's protocol, of releases of this
// program, of the agents' installed versions. Each caller reads its own texts into numbers by
// its own rules; the order is here.

#include <compare>
#include <cstdint>
#include <span>
#include <string_view>

namespace wendro::VersionOrder {

// Version numbers position by position, a missing position counting as 0: 1.2 equals 1.2.0.
std::strong_ordering compareNumbers(std::span<const std::int64_t> a, std::span<const std::int64_t> b);

// Natural text order: runs of ASCII digits compare by their value ("v10" after "v9"), other bytes
// by their value, and a text that ends first orders first. Leading zeros do not count, so "rc01"
// and "rc1" are equal; a sort that needs a total order breaks that tie itself.
std::strong_ordering compareNatural(std::string_view a, std::string_view b);

}  // namespace wendro::VersionOrder
