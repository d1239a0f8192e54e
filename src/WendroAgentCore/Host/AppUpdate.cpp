#include "WendroAgentCore/Host/AppUpdate.hpp"

#include "WendroProtocol/UnicodeText.hpp"
#include "WendroProtocol/VersionOrder.hpp"

#include <nlohmann/json.hpp>

#include <charconv>
#include <cstdint>
#include <regex>
#include <vector>

namespace wendro {

namespace {

// A decimal integer with an optional sign, as a whole; none for anything else or an overflow.
std::optional<std::int64_t> integer(std::string_view text) {
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    std::int64_t value = 0;
    auto result = std::from_chars(text.data(), text.data() + text.size(), value);
    if (result.ec != std::errc() || result.ptr != text.data() + text.size()) return std::nullopt;
    return value;
}

std::vector<std::int64_t> versionParts(std::string_view version) {
    std::vector<std::int64_t> parts;
    while (true) {
        auto dot = version.find('.');
        auto part = version.substr(0, dot);
        if (!part.empty()) parts.push_back(integer(part).value_or(0));
        if (dot == std::string_view::npos) break;
        version.remove_prefix(dot + 1);
    }
    return parts;
}

bool realMoment(int year, int month, int day, int hour, int minute, int second) {
    if (year < 1 || month < 1 || month > 12 || day < 1) return false;
    static constexpr int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
    int inMonth = days[month - 1] + (month == 2 && leap ? 1 : 0);
    return day <= inMonth && hour < 24 && minute < 60 && second < 60;
}

std::optional<std::string> stringMember(const nlohmann::json& manifest, const char* key) {
    auto found = manifest.find(key);
    if (found == manifest.end() || !found->is_string()) return std::nullopt;
    std::string text(UnicodeText::trimmed(found->get_ref<const std::string&>()));
    if (text.empty()) return std::nullopt;
    return text;
}

}  // namespace

std::optional<AppRelease> AppUpdate::release(const nlohmann::json& manifest) {
    if (!manifest.is_object()) return std::nullopt;
    auto available = manifest.find("available");
    if (available == manifest.end() || !available->is_boolean() || !available->get<bool>()) return std::nullopt;

    AppRelease r;
    const std::pair<const char*, std::string*> fields[] = {{"version", &r.version},   {"build", &r.build},
                                                           {"fileName", &r.fileName}, {"size", &r.size},
                                                           {"sha256", &r.sha256},     {"publishedAt", &r.publishedAt}};
    for (const auto& [key, out] : fields) {
        auto text = stringMember(manifest, key);
        if (!text) return std::nullopt;
        *out = std::move(*text);
    }

    static const std::regex fileName{std::string(fileNamePattern)};
    static const std::regex size{R"(^(\d+(?:\.\d{1,2})?) (?:B|KB|MB|GB|KiB|MiB|GiB)$)"};
    static const std::regex digest{R"(^[0-9a-f]{64}$)"};
    static const std::regex published{R"(^(\d{4})-(\d{2})-(\d{2})T(\d{2}):(\d{2}):(\d{2})(?:\.\d+)?Z$)"};

    std::smatch match;
    if (!std::regex_search(r.fileName, match, fileName)) return std::nullopt;
    if (match[1].str() != r.version || match[2].str() != r.build) return std::nullopt;
    if (!std::regex_search(r.size, match, size) || !(std::stod(match[1].str()) > 0)) return std::nullopt;
    if (!std::regex_search(r.sha256, match, digest)) return std::nullopt;
    if (!std::regex_search(r.publishedAt, match, published)) return std::nullopt;
    int n[6];
    for (int i = 0; i < 6; ++i) n[i] = std::stoi(match[i + 1].str());
    if (!realMoment(n[0], n[1], n[2], n[3], n[4], n[5])) return std::nullopt;
    return r;
}

bool AppUpdate::isNewer(const AppRelease& release, std::string_view version, std::string_view build) {
    if (auto order = VersionOrder::compareNumbers(versionParts(release.version), versionParts(version)); order != 0)
        return order > 0;
    auto releaseBuild = integer(release.build);
    auto currentBuild = integer(build);
    if (!releaseBuild || !currentBuild) return false;
    return *currentBuild < *releaseBuild;
}

UpdateCheckResult AppUpdate::check(std::string_view manifest, std::string_view currentVersion, std::string_view currentBuild) {
    nlohmann::json json = nlohmann::json::parse(manifest, nullptr, false);
    if (json.is_discarded() || !json.is_object()) throw AppUpdateError();
    if (auto r = release(json)) {
        if (isNewer(*r, currentVersion, currentBuild)) return {UpdateCheckResult::Available{*r}};
        return {UpdateCheckResult::UpToDate{*r}};
    }
    return {UpdateCheckResult::NotPublished{stringMember(json, "message")}};
}

std::string AppUpdate::downloadURL(const AppRelease& release, std::string_view base) {
    std::string url(base);
    if (url.empty() || url.back() != '/') url += '/';
    return url + "downloads/" + release.fileName;
}

}  // namespace wendro
