#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace wendro {

// An absolute URL split into its parts. Equality is by the text, as it was given.
struct URL {
    std::string text;
    std::string scheme;               // as written; compare lowercased
    std::optional<std::string> user;  // user information before "@"
    std::optional<std::string> host;  // without brackets for IPv6; absent without "//"
    std::optional<int> port;
    std::string path;
    std::optional<std::string> query;
    std::optional<std::string> fragment;

    // Needs a scheme; refuses spaces, control characters and a port that is not 0 to 65535.
    static std::optional<URL> parse(std::string_view text);

    // Percent-encoding, the one codec: each byte that is not kept becomes "%" and two upper-case
    // hexadecimal digits. percentEncoded keeps the unreserved characters (A-Z, a-z, 0-9 and
    // "-._~") and `alsoKept`: nothing more in a path segment or a relay query, queryValueKept in a
    // query value of a link.
    static std::string percentEncoded(std::string_view text, std::string_view alsoKept = {});
    // The characters of the query set that mean nothing inside a value: no "&", "=", "+" or "#".
    static constexpr std::string_view queryValueKept = ":/@!$'()*,;?";
    // Only the bytes in `escaped` encoded, all others as they are: for formats that read a raw
    // path and give meaning to a few characters, such as SQLite's file names ("?", "#", "%").
    static std::string percentEscaping(std::string_view text, std::string_view escaped);

    // The bytes behind "%XY" escapes (either case); none for a "%" without two hexadecimal digits.
    static std::optional<std::string> percentDecoded(std::string_view text);
    // "a=1&b=%20" as its items in order, names and values decoded, a missing "=" giving an empty
    // value; none when an escape does not decode. "+" stays "+".
    static std::optional<std::vector<std::pair<std::string, std::string>>> queryItems(std::string_view query);

    friend bool operator==(const URL& a, const URL& b) { return a.text == b.text; }
};

}  // namespace wendro
