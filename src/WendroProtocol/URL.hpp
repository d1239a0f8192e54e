#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace wendro {

// An absolute URL split into its parts. Equality is by the text, as it was given.
struct URL {
    std::string text;
    std::string scheme;              // as written; compare lowercased
    std::optional<std::string> user;  // user information before "@"
    std::optional<std::string> host;  // without brackets for IPv6; absent without "//"
    std::optional<int> port;
    std::string path;
    std::optional<std::string> query;
    std::optional<std::string> fragment;

    // Needs a scheme; refuses spaces, control characters and a port that is not 0 to 65535.
    static std::optional<URL> parse(std::string_view text);

    friend bool operator==(const URL& a, const URL& b) { return a.text == b.text; }
};

}  // namespace wendro
