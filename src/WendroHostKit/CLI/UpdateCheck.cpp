#include "WendroHostKit/CLI/UpdateCheck.hpp"

#include "WendroProtocol/InternetDateTime.hpp"
#include "WendroProtocol/ProtocolJSON.hpp"
#include "WendroProtocol/VersionOrder.hpp"
#include "WendroConnectorKit/Platform/AtomicFile.hpp"
#include "WendroHostKit/CLI/Updater.hpp"

#include "WendroVersion.hpp"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <filesystem>

namespace wendro {

namespace {}  // namespace

std::string_view WendroHostVersion::current() { return programVersion; }

UpdateCheck::ParsedVersion UpdateCheck::parseVersion(std::string_view text) {
    ParsedVersion parsed;
    std::vector<std::string_view> pieces;
    if (const auto dash = text.find('-'); dash != std::string_view::npos) {
        pieces = {text.substr(0, dash), text.substr(dash + 1)};
    } else {
        pieces = {text};
    }
    std::erase_if(pieces, [](std::string_view piece) { return piece.empty(); });
    if (pieces.empty()) return parsed;
    if (pieces.size() > 1) parsed.suffix = std::string(pieces[1]);
    std::string_view core = pieces[0];
    while (!core.empty()) {
        const auto dot = core.find('.');
        const std::string_view piece = core.substr(0, dot);
        core = dot == std::string_view::npos ? std::string_view() : core.substr(dot + 1);
        if (piece.empty()) continue;
        std::int64_t number = 0;
        auto [end, error] = std::from_chars(piece.data(), piece.data() + piece.size(), number);
        if (error != std::errc() || end != piece.data() + piece.size()) number = 0;
        parsed.numbers.push_back(number);
    }
    return parsed;
}

bool UpdateCheck::isVersionText(std::string_view text) {
    if (text.empty() || text.size() > 64 || !std::isdigit(static_cast<unsigned char>(text.front()))) return false;
    return std::all_of(text.begin(), text.end(), [](char c) {
        return std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '-' || c == '+' || c == '_';
    });
}

bool UpdateCheck::isNewer(std::string_view candidate, std::string_view current) {
    const ParsedVersion a = parseVersion(candidate), b = parseVersion(current);
    if (auto order = VersionOrder::compareNumbers(a.numbers, b.numbers); order != 0) return order > 0;
    if (!a.suffix) return b.suffix.has_value();
    if (!b.suffix) return false;
    return VersionOrder::compareNatural(*a.suffix, *b.suffix) > 0;
}

std::string UpdateCheck::encodeCache(const Cache& cache) {
    // Keys in this order, so not through the sorted protocol writer.
    std::string text = "{\"checkedAt\":\"" + ProtocolJSON::timestamp(cache.checkedAt) + "\"";
    if (cache.latest) text += ",\"latest\":" + ProtocolJSON::encode(nlohmann::json(*cache.latest));
    return text + "}";
}

std::optional<UpdateCheck::Cache> UpdateCheck::decodeCache(std::string_view bytes) {
    try {
        const nlohmann::json json = nlohmann::json::parse(bytes);
        if (!json.is_object()) return std::nullopt;
        const auto checkedAt = json.find("checkedAt");
        if (checkedAt == json.end() || !checkedAt->is_string()) return std::nullopt;
        auto instant = parseInternetDateTime(checkedAt->get<std::string>());
        if (!instant) return std::nullopt;
        Cache cache{*instant, std::nullopt};
        if (const auto latest = json.find("latest"); latest != json.end() && !latest->is_null()) {
            if (!latest->is_string()) return std::nullopt;
            if (isVersionText(latest->get_ref<const std::string&>())) cache.latest = latest->get<std::string>();
        }
        return cache;
    } catch (const nlohmann::json::exception&) {
        return std::nullopt;
    }
}

std::optional<UpdateCheck::Cache> UpdateCheck::readCache() const {
    const auto bytes = AtomicFile::read(paths.updateCheckFile());
    if (!bytes) return std::nullopt;
    return decodeCache(*bytes);
}

void UpdateCheck::writeCache(const std::optional<std::string>& latest, std::chrono::system_clock::time_point checkedAt) const {
    try {
        const Cache cache{std::chrono::floor<std::chrono::seconds>(checkedAt), latest};
        AtomicFile::write(paths.updateCheckFile(), encodeCache(cache));
    } catch (const std::exception&) {
        // A cache that cannot be written only means another check later.
    }
}

bool UpdateCheck::isFresh(const std::optional<Cache>& cache, std::chrono::system_clock::time_point now) {
    if (!cache) return false;
    // In seconds: a stamp read from the file may lie outside the range of nanoseconds.
    const auto nowSeconds = std::chrono::floor<std::chrono::seconds>(now);
    if (cache->checkedAt > nowSeconds) return false;
    return nowSeconds - cache->checkedAt < freshFor;
}

std::int32_t UpdateCheck::refresh() const {
    try {
        const Updater updater{paths, environment};
        const URL base = Updater::downloadBase(environment);
        const auto release = updater.fetchManifest(base, 15);
        if (!release) return 0;
        writeCache(release->available ? release->version : std::nullopt, std::chrono::system_clock::now());
    } catch (const std::exception&) {
        // Silent by design: the next status tries again.
    }
    return 0;
}

}  // namespace wendro
