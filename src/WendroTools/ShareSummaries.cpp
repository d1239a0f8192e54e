#include "WendroTools/ShareSummaries.hpp"

#include "WendroProtocol/InternetDateTime.hpp"
#include "WendroProtocol/URL.hpp"

#include <cmath>
#include <cstdio>

namespace wendro::ShareSummaries {

namespace {

std::int64_t roundHalfAway(double value) { return static_cast<std::int64_t>(std::llround(value)); }

std::string joined(const std::vector<std::string>& parts, const std::string& separator) {
    std::string out;
    for (const auto& part : parts) out += (out.empty() ? "" : separator) + part;
    return out;
}

}  // namespace

std::string formatDuration(double seconds) {
    // Lengths that cannot be whole seconds show as nothing at all.
    if (!std::isfinite(seconds) || std::fabs(seconds) > 9.0e15) return "";
    std::int64_t total = std::max<std::int64_t>(0, roundHalfAway(seconds));
    char buffer[64];
    if (total < 3600)
        std::snprintf(buffer, sizeof buffer, "%lld:%02lld", static_cast<long long>(total / 60),
                      static_cast<long long>(total % 60));
    else
        std::snprintf(buffer, sizeof buffer, "%lld:%02lld:%02lld", static_cast<long long>(total / 3600),
                      static_cast<long long>(total / 60 % 60), static_cast<long long>(total % 60));
    return buffer;
}

std::string formatByteSize(std::int64_t bytes, bool english) {
    if (bytes <= 1023) {
        if (english) return bytes == 1 ? "1 byte" : std::to_string(bytes) + " bytes";
        return std::to_string(bytes) + " 字节";
    }
    double value = static_cast<double>(bytes) / 1024;
    const char* unit = "KB";
    if (value >= 1024) {
        value /= 1024;
        unit = "MB";
    }
    if (value >= 1024) {
        value /= 1024;
        unit = "GB";
    }
    std::string number;
    if (value < 10) {
        const double rounded = static_cast<double>(roundHalfAway(value * 10)) / 10;
        char buffer[32];
        if (rounded == std::floor(rounded)) std::snprintf(buffer, sizeof buffer, "%lld", static_cast<long long>(rounded));
        else std::snprintf(buffer, sizeof buffer, "%.1f", rounded);
        number = buffer;
    } else {
        number = std::to_string(roundHalfAway(value));
    }
    return number + " " + unit;
}

std::optional<std::string> expiryPhrase(const std::string& expiresAt, bool english, Time now) {
    auto expiry = parseInternetDateTimeWithFraction(expiresAt);
    if (!expiry) return std::nullopt;
    const double remaining = std::chrono::duration<double>(*expiry - now).count();
    if (remaining <= 0) return english ? "expired" : "已过期";
    const std::int64_t minutes = roundHalfAway(remaining / 60);
    if (minutes <= 59) {
        const std::int64_t n = std::max<std::int64_t>(1, minutes);
        if (english) return "expires in " + std::to_string(n) + " minute" + (minutes >= 2 ? "s" : "");
        return std::to_string(n) + " 分钟后过期";
    }
    const std::int64_t hours = roundHalfAway(remaining / 3600);
    if (hours <= 47) {
        if (english) return "expires in " + std::to_string(hours) + " hour" + (hours == 1 ? "" : "s");
        return std::to_string(hours) + " 小时后过期";
    }
    const std::int64_t days = roundHalfAway(remaining / 86400);
    if (english) return "expires in " + std::to_string(days) + " day" + (days == 1 ? "" : "s");
    return std::to_string(days) + " 天后过期";
}

std::vector<std::string> summaryDetails(const Artifact& artifact, bool english, Time now) {
    std::vector<std::string> details;
    switch (artifact.kind) {
    case ArtifactKind::image:
    case ArtifactKind::file:
    case ArtifactKind::video: {
        static const char* englishWords[] = {"image", "file", "video"};
        static const char* chineseWords[] = {"图片", "文件", "视频"};
        const auto index = static_cast<std::size_t>(artifact.kind);
        details.push_back(english ? englishWords[index] : chineseWords[index]);
        if (artifact.kind == ArtifactKind::video && artifact.duration) {
            std::string length = formatDuration(*artifact.duration);
            if (!length.empty()) details.push_back(std::move(length));
        }
        if (artifact.size) details.push_back(formatByteSize(*artifact.size, english));
        break;
    }
    case ArtifactKind::preview:
        if (artifact.port) details.push_back("localhost:" + std::to_string(*artifact.port));
        else details.push_back(english ? "static directory" : "静态目录");
        break;
    case ArtifactKind::link:
        if (artifact.url) {
            auto url = URL::parse(*artifact.url);
            details.push_back(url && url->host ? *url->host : *artifact.url);
        }
        break;
    }
    if (artifact.expiresAt)
        if (auto phrase = expiryPhrase(*artifact.expiresAt, english, now)) details.push_back(std::move(*phrase));
    return details;
}

std::string summaryLine(const Artifact& artifact, bool english, Time now) {
    const auto details = summaryDetails(artifact, english, now);
    if (english) {
        std::string line = "\"" + artifact.title + "\"";
        if (!details.empty()) line += " (" + joined(details, ", ") + ")";
        return line;
    }
    std::string line = artifact.title;
    if (!details.empty()) line += "（" + joined(details, "，") + "）";
    return line;
}

std::string shareConfirmation(const Artifact& artifact, Time now, bool stopsAnyShare) {
    std::string text = "已分享到手机：" + summaryLine(artifact, false, now);
    const std::string stop = "（停止分享：wendro stop " + artifact.id + "）";
    if (artifact.kind == ArtifactKind::preview) text += "\n预览 ID：" + artifact.id + stop;
    else text += "\nID：" + artifact.id + (stopsAnyShare ? stop : "");
    return text;
}

std::string listLine(const Artifact& artifact, Time now) {
    static const char* tags[] = {"图片", "文件", "视频", "预览", "链接"};
    return std::string("[") + tags[static_cast<std::size_t>(artifact.kind)] + "] " + summaryLine(artifact, false, now) +
           "  ID：" + artifact.id;
}

}  // namespace wendro::ShareSummaries
