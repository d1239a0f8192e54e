#pragma once

// The end of an agent's error output, kept while it runs. An agent that fails before it wrote
// anything else down (no login, no model, a crash on start) says why only there; its last lines,
// cleaned for the phone, are then the reason the task shows.

#include <cstddef>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace wendro {

class ErrorOutputTail {
public:
    static constexpr std::size_t byteLimit = 4096;
    static constexpr std::size_t lineLimit = 8;
    static constexpr std::size_t characterLimit = 500;

    // From any thread: keeps the last byteLimit bytes.
    void append(std::string_view bytes);
    // reasonOf what was kept.
    std::optional<std::string> reason() const;

    // The last lineLimit lines that hold text, each trimmed, joined with line feeds, and no more
    // of them than fit in characterLimit characters (a last line alone is cut); terminal escape sequences (colours, titles) and other control
    // characters are dropped, a tab is a blank, a carriage return ends a line, ill-formed UTF-8
    // becomes U+FFFD. None when no line holds text.
    static std::optional<std::string> reasonOf(std::string_view bytes);

private:
    mutable std::mutex lock_;
    std::string tail_;
};

}  // namespace wendro
