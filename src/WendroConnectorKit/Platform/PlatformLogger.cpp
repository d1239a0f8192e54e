#include "WendroConnectorKit/Platform/PlatformLogger.hpp"

#include "WendroProtocol/ProtocolJSON.hpp"
#include "WendroConnectorKit/Platform/LogLineQueue.hpp"

#include <array>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <utility>
#include <sys/stat.h>
#include <unistd.h>

namespace wendro {

namespace {

constexpr std::array<std::string_view, 24> areaNames = {
    "taskstore",   "artifacts",  "phone-tasks", "hidden-tasks", "auto-approve", "sessionobserver", "worktrees", "dispatcher",
    "jsonrpc",     "hookserver", "acp",         "model",        "relayclient",  "terminal",        "workspace", "inbox",
    "attachments", "fetch-file", "tools",       "devserver",    "preview",      "preview-tunnel",  "daemon",    "settings",
};

static_assert(areaNames.size() == static_cast<std::size_t>(LogArea::settings) + 1);

void appendHex(std::string& out, const char* prefix, unsigned value, int digits) {
    static constexpr char hex[] = "0123456789abcdef";
    out += prefix;
    for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) {
        out += hex[(value >> shift) & 0xF];
    }
}

}  // namespace

std::string_view logAreaName(LogArea area) { return areaNames[static_cast<std::size_t>(area)]; }

namespace logdetail {

bool revealFlag() {
    static const bool reveal = [] {
        const char* value = std::getenv("WENDRO_LOG_PRIVATE");
        return value != nullptr && std::strcmp(value, "1") == 0;
    }();
    return reveal;
}

bool debugFlag() {
    static const bool debug = [] {
        const char* value = std::getenv("WENDRO_LOG_DEBUG");
        return value != nullptr && std::strcmp(value, "1") == 0;
    }();
    return debug;
}

void appendEscaped(std::string& out, std::string_view text) {
    // Values come from outside (a relay's ids, an agent's output): a line stays readable and the
    // log cannot be filled through one value.
    const std::size_t whole = text.size();
    if (whole > maxValueBytes) {
        std::size_t cut = maxValueBytes;
        while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;  // a whole UTF-8 sequence
        text = text.substr(0, cut);
    }
    std::size_t i = 0;
    const std::size_t n = text.size();
    while (i < n) {
        // Copy the run of bytes that need no escaping in one go.
        std::size_t start = i;
        while (i < n) {
            auto c = static_cast<unsigned char>(text[i]);
            if (c < 0x20 || c == 0x7F) break;
            if (c == 0xC2 && i + 1 < n && static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
                static_cast<unsigned char>(text[i + 1]) <= 0x9F)
                break;  // C1 control, NEL among them
            if (c == 0xE2 && i + 2 < n && static_cast<unsigned char>(text[i + 1]) == 0x80 &&
                (static_cast<unsigned char>(text[i + 2]) == 0xA8 || static_cast<unsigned char>(text[i + 2]) == 0xA9))
                break;  // line and paragraph separators
            ++i;
        }
        out.append(text.data() + start, i - start);
        if (i >= n) break;
        auto c = static_cast<unsigned char>(text[i]);
        switch (c) {
        case '\n':
            out += "\\n";
            ++i;
            break;
        case '\r':
            out += "\\r";
            ++i;
            break;
        case '\t':
            out += "\\t";
            ++i;
            break;
        case 0xC2:
            appendHex(out, "\\u", static_cast<unsigned char>(text[i + 1]), 4);
            i += 2;
            break;
        case 0xE2:
            appendHex(out, "\\u", 0x2000u + (static_cast<unsigned char>(text[i + 2]) - 0x80u), 4);
            i += 3;
            break;
        default:
            appendHex(out, "\\x", c, 2);
            ++i;
            break;
        }
    }
    if (whole > text.size()) {
        out += "…（共 ";
        out += std::to_string(whole);
        out += " 字节）";
    }
}

}  // namespace logdetail

PlatformLogger::PlatformLogger(std::string_view subsystemValue, std::string_view category) {
    prefix_.reserve(subsystemValue.size() + category.size() + 3);
    prefix_ += '[';
    prefix_ += subsystemValue;
    prefix_ += ':';
    prefix_ += category;
    prefix_ += ']';
}

std::string PlatformLogger::line(std::string_view level, const LogMessage& message) const {
    std::string out;
    out.reserve(prefix_.size() + level.size() + message.text.size() + 4);
    out += prefix_;
    out += ' ';
    out += level;
    out += ": ";
    out += message.text;
    out += '\n';
    return out;
}

PlatformLogger::Sink PlatformLogger::sink() {
    static const Sink judged = [] {
        const char* stream = std::getenv("JOURNAL_STREAM");
        struct stat st {};
        if (!stream || ::fstat(STDERR_FILENO, &st) != 0) return Sink::stream;
        unsigned long long device = 0, inode = 0;
        if (std::sscanf(stream, "%llu:%llu", &device, &inode) != 2) return Sink::stream;
        return device == st.st_dev && inode == st.st_ino ? Sink::journal : Sink::stream;
    }();
    return judged;
}

std::string_view PlatformLogger::syslogPriority(std::string_view level) {
    if (level == "FAULT") return "<2>";
    if (level == "ERROR") return "<3>";
    if (level == "WARN") return "<4>";
    if (level == "NOTE") return "<5>";
    if (level == "DEBUG") return "<7>";
    return "<6>";
}

std::string PlatformLogger::sinkLine(std::string_view level, const LogMessage& message, Sink sink,
                                     std::chrono::system_clock::time_point now) const {
    if (sink == Sink::journal) return std::string(syslogPriority(level)) + line(level, message);
    return ProtocolJSON::timestamp(now) + " " + line(level, message);
}

namespace {
std::atomic<bool> silenced{false};
}  // namespace

void PlatformLogger::silence() { silenced.store(true, std::memory_order_relaxed); }

void PlatformLogger::write(std::string_view level, const LogMessage& message) const {
    if (silenced.load(std::memory_order_relaxed)) return;
    std::string out = sinkLine(level, message, sink(), std::chrono::system_clock::now());
    if (LogLineQueue* queue = LogLineQueue::standardError()) {
        queue->push(std::move(out));
        return;
    }
    // A pipe takes a short line whole; a long one may need more than one call.
    (void)LogLineQueue::writeWhole(STDERR_FILENO, out.data(), out.size());
}

std::optional<std::size_t> RepeatedFailureLog::failed(std::string_view failure) {
    std::lock_guard guard(mutex_);
    ++run_;
    if (failure != last_ || same_ == 0) {
        last_ = std::string(failure);
        same_ = 0;
    }
    ++same_;
    if ((same_ & (same_ - 1)) != 0) return std::nullopt;
    return same_;
}

std::optional<std::size_t> RepeatedFailureLog::recovered() {
    std::lock_guard guard(mutex_);
    const std::size_t run = run_;
    run_ = 0;
    same_ = 0;
    last_.clear();
    if (run == 0) return std::nullopt;
    return run;
}

LogRateLimiter::LogRateLimiter(std::size_t burst, std::chrono::steady_clock::duration period)
    : burst_(burst), period_(period) {}

std::optional<std::size_t> LogRateLimiter::admit(std::chrono::steady_clock::time_point now) {
    std::lock_guard lock(mutex_);
    if (!started_ || now - windowStart_ >= period_) {
        started_ = true;
        windowStart_ = now;
        admitted_ = 0;
    }
    if (admitted_ >= burst_) {
        ++suppressed_;
        return std::nullopt;
    }
    ++admitted_;
    return std::exchange(suppressed_, 0);
}

const PlatformLogger& logger(LogArea area) {
    static const std::array<PlatformLogger, areaNames.size()> loggers = [] {
        return [&]<std::size_t... I>(std::index_sequence<I...>) {
            return std::array<PlatformLogger, areaNames.size()>{PlatformLogger(PlatformLogger::subsystem, areaNames[I])...};
        }
        (std::make_index_sequence<areaNames.size()>{});
    }();
    return loggers[static_cast<std::size_t>(area)];
}

const PlatformLogger& logger(std::string_view area) {
    // Node-based, so a logger handed out stays where it is while others are added.
    static std::mutex mutex;
    static std::map<std::string, PlatformLogger, std::less<>> loggers;
    std::lock_guard lock(mutex);
    auto found = loggers.find(area);
    if (found == loggers.end())
        found = loggers.emplace(std::string(area), PlatformLogger(PlatformLogger::subsystem, area)).first;
    return found->second;
}

}  // namespace wendro
