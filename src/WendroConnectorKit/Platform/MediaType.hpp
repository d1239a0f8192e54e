#pragma once

// Content types by file extension, shared by transcripts, artifacts and file fetches.

#include <optional>
#include <string>
#include <string_view>

namespace wendro {

struct MediaType {
    static constexpr std::string_view fallback = "application/octet-stream";

    // The content type of an extension (without the dot, any case), if known.
    static std::optional<std::string> lookup(std::string_view extension);
    // lookup, else "application/octet-stream".
    static std::string contentType(std::string_view extension);
    // Equal ignoring case, or two known extensions of one content type; never for an empty one.
    static bool sameType(std::string_view a, std::string_view b);
};

}  // namespace wendro
