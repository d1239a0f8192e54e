#pragma once

// Diagnostic lines on standard error, one logger per source area:
//
//   static const PlatformLogger& log = logger(LogArea::taskstore);
//   log.error(logPublic(fileName), " 解析失败，忽略：", logPrivate(error));
//
// A message is a sequence of string literals and values wrapped with their
// privacy (logPublic, logPrivate, logAuto). Anything that is not a literal must
// be wrapped, so outside text always goes through escaping and the privacy rule.

#include <charconv>
#include <chrono>
#include <concepts>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <type_traits>
#include <utility>

namespace wendro {

enum class LogPrivacy { Public, Private, Auto };

// Every source area of the system outside the agents' folders, one logger each; an agent's
// own areas go by name (logger("claude")).
enum class LogArea {
    taskstore,
    artifacts,
    phoneTasks,
    hiddenTasks,
    autoApprove,
    sessionobserver,
    worktrees,
    dispatcher,
    jsonrpc,
    hookserver,
    acp,
    model,
    relayclient,
    terminal,
    workspace,
    inbox,
    attachments,
    fetchFile,
    tools,
    devserver,
    preview,
    previewTunnel,
    daemon,
    settings,
};

// The category text of an area, as it appears in the line prefix.
std::string_view logAreaName(LogArea area);

namespace logdetail {

// True when WENDRO_LOG_PRIVATE was exactly "1" at first use; never re-read.
bool revealFlag();

// True when WENDRO_LOG_DEBUG was exactly "1" at first use; never re-read.
bool debugFlag();

// Longest value written whole; a longer one is cut at a character boundary and its size noted.
inline constexpr std::size_t maxValueBytes = 1024;

// Appends text with control characters escaped, so a value can never break
// or forge a log line, and cut beyond maxValueBytes.
void appendEscaped(std::string& out, std::string_view text);

template <class T>
concept StringLike = std::convertible_to<const T&, std::string_view>;

template <class T>
concept HasToString = requires(const T& v) {
    { toString(v) } -> std::convertible_to<std::string_view>;
};

template <class T>
concept HasRawValue = requires(const T& v) {
    { rawValue(v) } -> std::convertible_to<std::string_view>;
};

template <class T>
concept HasDescription = requires(const T& v) {
    { v.description() } -> std::convertible_to<std::string>;
};

template <class T>
void describe(std::string& out, const T& value);

template <class T>
void describeOptional(std::string& out, const std::optional<T>& value) {
    if (value) {
        describe(out, *value);
    } else {
        out += "none";
    }
}

template <class T>
void describe(std::string& out, const T& value) {
    if constexpr (std::is_same_v<T, bool>) {
        out += value ? "true" : "false";
    } else if constexpr (std::is_same_v<T, char>) {
        appendEscaped(out, std::string_view(&value, 1));
    } else if constexpr (std::is_pointer_v<T> && StringLike<T>) {
        appendEscaped(out, value ? std::string_view(value) : std::string_view("null"));
    } else if constexpr (StringLike<T>) {
        appendEscaped(out, std::string_view(value));
    } else if constexpr (std::is_integral_v<T>) {
        char buf[24];
        auto res = std::to_chars(buf, buf + sizeof buf, value);
        out.append(buf, res.ptr);
    } else if constexpr (std::is_floating_point_v<T>) {
        char buf[32];
        auto res = std::to_chars(buf, buf + sizeof buf, value);
        out.append(buf, res.ptr);
    } else if constexpr (HasToString<T>) {
        appendEscaped(out, std::string_view(toString(value)));
    } else if constexpr (HasRawValue<T>) {
        appendEscaped(out, std::string_view(rawValue(value)));
    } else if constexpr (HasDescription<T>) {
        appendEscaped(out, value.description());
    } else if constexpr (std::is_enum_v<T>) {
        describe(out, static_cast<std::underlying_type_t<T>>(value));
    } else if constexpr (std::is_base_of_v<std::exception, T>) {
        appendEscaped(out, value.what());
    } else if constexpr (std::is_same_v<T, std::error_code>) {
        appendEscaped(out, value.message());
    } else if constexpr (std::is_same_v<T, std::filesystem::path>) {
        appendEscaped(out, value.native());
    } else if constexpr (requires { describeOptional(out, value); }) {
        describeOptional(out, value);
    } else {
        static_assert(sizeof(T) == 0, "no log description for this type: give it toString(), rawValue() or description()");
    }
}

}  // namespace logdetail

// A value with its privacy, made by logPublic / logPrivate / logAuto.
template <class T>
struct LogValue {
    const T& value;
    LogPrivacy privacy;
};

template <class T>
LogValue<T> logPublic(const T& value) {
    return {value, LogPrivacy::Public};
}
template <class T>
LogValue<T> logPrivate(const T& value) {
    return {value, LogPrivacy::Private};
}
template <class T>
LogValue<T> logAuto(const T& value) {
    return {value, LogPrivacy::Auto};
}

class LogMessage {
public:
    LogMessage() : revealsPrivate_(logdetail::revealFlag()) {}

    template <class... Parts>
    requires(sizeof...(Parts) > 0) explicit LogMessage(const Parts&... parts) : LogMessage() {
        text.reserve((literalSize(parts) + ... + 0));
        (append(parts), ...);
    }

    // Literal text is the developer's own and is written as it is.
    template <std::size_t N>
    void append(const char (&literal)[N]) {
        text.append(literal, N > 0 && literal[N - 1] == '\0' ? N - 1 : N);
    }

    void append(const LogMessage& other) { text += other.text; }

    template <class T>
    void append(const LogValue<T>& v) {
        appendValue(v.value, v.privacy);
    }

    // Any value: shown under Auto only when it is a plain enumeration case.
    template <class T>
    void appendValue(const T& value, LogPrivacy privacy) {
        if constexpr (std::is_same_v<T, bool>) {
            appendBool(value, privacy);
        } else if constexpr (std::is_integral_v<T> && !std::is_same_v<T, char>) {
            appendInteger(value, privacy);
        } else {
            bool shown = privacy == LogPrivacy::Public || (privacy == LogPrivacy::Auto && std::is_enum_v<T>) || revealsPrivate_;
            if (shown) {
                logdetail::describe(text, value);
            } else {
                text += "<private>";
            }
        }
    }

    template <std::integral T>
    void appendInteger(T value, LogPrivacy privacy) {
        if (privacy == LogPrivacy::Private && !revealsPrivate_) {
            text += "<private>";
        } else {
            logdetail::describe(text, value);
        }
    }

    void appendBool(bool value, LogPrivacy privacy) {
        if (privacy == LogPrivacy::Private && !revealsPrivate_) {
            text += "<private>";
        } else {
            text += value ? "true" : "false";
        }
    }

    bool revealsPrivate() const { return revealsPrivate_; }

    std::string text;

private:
    template <class P>
    static constexpr std::size_t literalSize(const P&) {
        if constexpr (std::is_array_v<P>) {
            return std::extent_v<P>;
        } else {
            return 0;
        }
    }

    bool revealsPrivate_;
};

class PlatformLogger {
public:
    static constexpr std::string_view subsystem = "wendro.agent";

    PlatformLogger(std::string_view subsystem, std::string_view category);

    const std::string& prefix() const { return prefix_; }

    // DEBUG lines are written only when asked for (WENDRO_LOG_DEBUG=1): some come per message
    // on a busy path. A caller whose values cost something to make checks debugEnabled() first.
    static bool debugEnabled() { return logdetail::debugFlag(); }
    template <class... Parts>
    void debug(const Parts&... parts) const {
        if (debugEnabled()) write("DEBUG", LogMessage(parts...));
    }
    template <class... Parts>
    void info(const Parts&... parts) const {
        write("INFO", LogMessage(parts...));
    }
    template <class... Parts>
    void notice(const Parts&... parts) const {
        write("NOTE", LogMessage(parts...));
    }
    template <class... Parts>
    void warning(const Parts&... parts) const {
        write("WARN", LogMessage(parts...));
    }
    template <class... Parts>
    void error(const Parts&... parts) const {
        write("ERROR", LogMessage(parts...));
    }
    template <class... Parts>
    void fault(const Parts&... parts) const {
        write("FAULT", LogMessage(parts...));
    }

    // One write of the whole line; a failed write is dropped silently.
    void write(std::string_view level, const LogMessage& message) const;
    // From now on this process writes no lines: for a command whose standard error is the user's
    // screen, where the pieces it runs would otherwise log as they do in the daemon.
    static void silence();

    // "<prefix> <LEVEL>: <text>\n".
    std::string line(std::string_view level, const LogMessage& message) const;

    // Where standard error goes decides how each line starts: in a stream (terminal, pipe,
    // daemon.log) with the time, ISO 8601 UTC in whole seconds, and a blank; in the journal, which
    // stamps every line itself, with the level as a syslog priority ("<3>" for ERROR), so that
    // `journalctl -p err` finds the errors.
    enum class Sink { stream, journal };
    // The journal when JOURNAL_STREAM names the device and inode of standard error; judged once.
    static Sink sink();
    static std::string_view syslogPriority(std::string_view level);
    std::string sinkLine(std::string_view level, const LogMessage& message, Sink sink,
                         std::chrono::system_clock::time_point now) const;

private:
    std::string prefix_;
};

// Lets at most `burst` lines of one kind through per `period`, for lines that outside input can
// repeat at will. Thread-safe.
//
//     if (auto skipped = limiter.admit(clock.steadyNow())) log.error("…", logPublic(*skipped));
class LogRateLimiter {
public:
    LogRateLimiter(std::size_t burst, std::chrono::steady_clock::duration period);
    // None when the line is to be left out; else how many were left out since the last one let through.
    std::optional<std::size_t> admit(std::chrono::steady_clock::time_point now);

private:
    std::mutex mutex_;
    std::size_t burst_;
    std::chrono::steady_clock::duration period_;
    bool started_ = false;
    std::chrono::steady_clock::time_point windowStart_{};
    std::size_t admitted_ = 0;
    std::size_t suppressed_ = 0;
};

// For a peer that keeps failing the same way (a gateway that is not running): a failure is logged
// at its 1st, 2nd, 4th, 8th… time in a row, so the log grows ever slower; another failure starts
// over, and the end of a run of failures is worth a line of its own. Thread-safe.
//
//     if (auto count = failures.failed(text)) log.error("…失败（第 ", logPublic(*count), " 次）：", …);
//     if (auto count = failures.recovered()) log.info("…又好了：之前连着失败 ", logPublic(*count), " 次");
class RepeatedFailureLog {
public:
    // How many times in a row it failed this way, when this one is to be logged.
    std::optional<std::size_t> failed(std::string_view failure);
    // How many failures in a row end now; none when the last attempt did not fail.
    std::optional<std::size_t> recovered();

private:
    std::mutex mutex_;
    std::string last_;
    std::size_t same_ = 0;
    std::size_t run_ = 0;
};

// The shared logger of an area, built on first use.
const PlatformLogger& logger(LogArea area);
// The shared logger of an area named by its category text (an agent's own), built on first use
// and kept for the program's life.
const PlatformLogger& logger(std::string_view area);

}  // namespace wendro
