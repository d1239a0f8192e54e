#include "WendroProtocol/InternetDateTime.hpp"

namespace wendro {

namespace {

// Whole seconds the system clock holds, with room for a fraction on either side.
constexpr std::chrono::sys_seconds earliest = std::chrono::ceil<std::chrono::seconds>(
                                                  std::chrono::system_clock::time_point::min()) +
                                              std::chrono::seconds(1);
constexpr std::chrono::sys_seconds latest = std::chrono::floor<std::chrono::seconds>(
                                                std::chrono::system_clock::time_point::max()) -
                                            std::chrono::seconds(1);

}  // namespace

std::optional<std::chrono::sys_seconds> parseInternetDateTime(std::string_view text) {
    if (text.size() != 20 && text.size() != 25) return std::nullopt;
    auto number = [&](std::size_t at, std::size_t length) -> std::optional<int> {
        int value = 0;
        for (std::size_t i = at; i < at + length; ++i) {
            if (text[i] < '0' || text[i] > '9') return std::nullopt;
            value = value * 10 + (text[i] - '0');
        }
        return value;
    };
    if (text[4] != '-' || text[7] != '-' || text[10] != 'T' || text[13] != ':' || text[16] != ':') return std::nullopt;
    const auto year = number(0, 4), month = number(5, 2), day = number(8, 2);
    const auto hour = number(11, 2), minute = number(14, 2), second = number(17, 2);
    if (!year || !month || !day || !hour || !minute || !second) return std::nullopt;
    if (*hour > 23 || *minute > 59 || *second > 59) return std::nullopt;
    const std::chrono::year_month_day date{std::chrono::year(*year), std::chrono::month(static_cast<unsigned>(*month)),
                                           std::chrono::day(static_cast<unsigned>(*day))};
    if (!date.ok()) return std::nullopt;

    std::chrono::seconds offset{0};
    if (text.size() == 20) {
        if (text[19] != 'Z') return std::nullopt;
    } else {
        if ((text[19] != '+' && text[19] != '-') || text[22] != ':') return std::nullopt;
        const auto offsetHours = number(20, 2), offsetMinutes = number(23, 2);
        if (!offsetHours || !offsetMinutes || *offsetHours > 23 || *offsetMinutes > 59) return std::nullopt;
        offset = std::chrono::hours(*offsetHours) + std::chrono::minutes(*offsetMinutes);
        if (text[19] == '-') offset = -offset;
    }
    const std::chrono::sys_seconds instant = std::chrono::sys_days(date) + std::chrono::hours(*hour) +
                                             std::chrono::minutes(*minute) + std::chrono::seconds(*second) - offset;
    if (instant < earliest || instant > latest) return std::nullopt;
    return instant;
}

std::optional<std::chrono::sys_time<std::chrono::milliseconds>> parseInternetDateTimeWithFraction(std::string_view text) {
    if (text.size() <= 19 || text[19] != '.') {
        auto whole = parseInternetDateTime(text);
        if (!whole) return std::nullopt;
        return std::chrono::time_point_cast<std::chrono::milliseconds>(*whole);
    }
    std::size_t end = 20;
    int millis = 0;
    while (end < text.size() && text[end] >= '0' && text[end] <= '9') {
        if (end < 23) millis = millis * 10 + (text[end] - '0');
        ++end;
    }
    if (end == 20) return std::nullopt;
    for (std::size_t digits = end - 20; digits < 3; ++digits) millis *= 10;
    std::string rest(text.substr(0, 19));
    rest += text.substr(end);
    auto whole = parseInternetDateTime(rest);
    if (!whole) return std::nullopt;
    return std::chrono::time_point_cast<std::chrono::milliseconds>(*whole) + std::chrono::milliseconds(millis);
}

std::optional<std::chrono::system_clock::time_point> systemTimeFromSeconds(double seconds) {
    if (!(seconds >= static_cast<double>(earliest.time_since_epoch().count()) &&
          seconds <= static_cast<double>(latest.time_since_epoch().count())))
        return std::nullopt;
    return std::chrono::system_clock::time_point(
        std::chrono::duration_cast<std::chrono::system_clock::duration>(std::chrono::duration<double>(seconds)));
}

}  // namespace wendro
