#pragma once
// Whether a newer release exists: version order, the cache update-check.json and its refresh
// (`wendro update --refresh-cache`).

#include "WendroHostKit/Daemon/HostPaths.hpp"

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace wendro {

struct WendroHostVersion {
    static std::string_view current();
};

struct UpdateCheck {
    using Environment = std::map<std::string, std::string>;
    static constexpr std::chrono::seconds freshFor{86400};

    struct Cache {
        std::chrono::sys_seconds checkedAt{};
        std::optional<std::string> latest{};
        bool operator==(const Cache&) const = default;
    };

    struct ParsedVersion {
        std::vector<std::int64_t> numbers{};
        std::optional<std::string> suffix{};
        bool operator==(const ParsedVersion&) const = default;
    };

    HostPaths paths;
    Environment environment;

    // None when the file is missing or does not decode.
    std::optional<Cache> readCache() const;
    // Never fails; errors are ignored.
    void writeCache(const std::optional<std::string>& latest, std::chrono::system_clock::time_point checkedAt) const;
    static bool isFresh(const std::optional<Cache>& cache, std::chrono::system_clock::time_point now);
    // Always 0; prints nothing.
    std::int32_t refresh() const;

    static bool isNewer(std::string_view candidate, std::string_view current);
    // What a release version looks like: a digit, then up to 63 of letters, digits, ".", "-", "+", "_".
    static bool isVersionText(std::string_view text);
    static ParsedVersion parseVersion(std::string_view text);

    static std::string encodeCache(const Cache& cache);
    static std::optional<Cache> decodeCache(std::string_view bytes);
};

}  // namespace wendro
