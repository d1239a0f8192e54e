#pragma once

// The host's form of one entry of an agent's session history: a protocol
// message plus the images and file-path candidates found with it.

#include "WendroProtocol/Message.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace wendro {

// An image of a message: a file the agent stored, or bytes carried inline.
struct ImageSource {
    struct File {
        std::string path;
        bool operator==(const File&) const = default;
    };
    struct Data {
        std::vector<std::uint8_t> bytes;
        std::string contentType;  // lower case, "image/..."
        bool operator==(const Data&) const = default;
    };
    std::variant<File, Data> value;

    static ImageSource file(std::string path) { return {File{std::move(path)}}; }
    static ImageSource data(std::vector<std::uint8_t> bytes, std::string contentType) {
        return {Data{std::move(bytes), std::move(contentType)}};
    }
    bool operator==(const ImageSource&) const = default;

    // "data:<image type>[;...];base64,<payload>", any case in the header.
    static std::optional<ImageSource> fromDataURL(std::string_view text);
    // Standard padded base64 with white space ignored, for an image/* type.
    static std::optional<ImageSource> fromBase64(std::string_view base64, std::string_view contentType);
};

struct TranscriptEntry {
    // Tool texts longer than this many characters are cut and end in "…".
    static constexpr std::size_t toolTextLimit = 200;

    Message message;  // attachments and files stay absent here
    std::vector<ImageSource> images;
    std::vector<std::string> pathCandidates;

    bool operator==(const TranscriptEntry&) const = default;

    // Nothing for an entry without text and without images.
    static std::optional<TranscriptEntry> make(std::string id, Message::Role role, std::optional<std::string_view> text,
                                               std::string createdAt, std::vector<ImageSource> images, bool extractPaths);
};

}  // namespace wendro
