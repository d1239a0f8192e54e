#pragma once
// The desktop edition's release manifest: is a well-formed release announced, and is it newer?

#include <nlohmann/json_fwd.hpp>

#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <variant>

namespace wendro {

struct AppRelease {
    std::string version{};
    std::string build{};
    std::string fileName{};
    std::string size{};
    std::string sha256{};
    std::string publishedAt{};
    bool operator==(const AppRelease&) const = default;
};

struct UpdateCheckResult {
    struct UpToDate {
        AppRelease latest;
        bool operator==(const UpToDate&) const = default;
    };
    struct Available {
        AppRelease release;
        bool operator==(const Available&) const = default;
    };
    struct NotPublished {
        std::optional<std::string> message;
        bool operator==(const NotPublished&) const = default;
    };
    std::variant<UpToDate, Available, NotPublished> value;
    bool operator==(const UpdateCheckResult&) const = default;
};

struct AppUpdateError : std::runtime_error {
    enum class Kind { malformedManifest };
    AppUpdateError() : std::runtime_error("malformed release manifest") {}
    Kind kind = Kind::malformedManifest;
};

struct AppUpdate {
    static constexpr std::string_view latestDownloadPath = "downloads/Wendro-latest.dmg";
    static constexpr std::string_view fileNamePattern = R"(^Wendro-Mac-(\d+(?:\.\d+)+)-(\d+)\.(?:dmg|zip)$)";

    // Throws AppUpdateError for bytes that are not a JSON object.
    static UpdateCheckResult check(std::string_view manifest, std::string_view currentVersion, std::string_view currentBuild);
    static std::optional<AppRelease> release(const nlohmann::json& manifest);
    static bool isNewer(const AppRelease& release, std::string_view version, std::string_view build);
    // base + "/downloads/" + fileName.
    static std::string downloadURL(const AppRelease& release, std::string_view base);
};

}  // namespace wendro
