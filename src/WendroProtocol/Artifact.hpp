#pragma once
// One item a task shares with the phone: an image, file, video, web preview or link. Which
// optional fields are set for which kind is the builder's business; a decoded artifact holds
// exactly what was received.

#include "WendroProtocol/ProtocolCoding.hpp"

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace wendro {

enum class ArtifactKind { image, file, video, preview, link };

template <>
struct EnumInfo<ArtifactKind> {
    static constexpr std::string_view typeName = "ArtifactKind";
    static constexpr std::array<std::string_view, 5> rawValues = {"image", "file", "video", "preview", "link"};
};

struct Artifact {
    std::string id{};  // the artifact's identity
    ArtifactKind kind = ArtifactKind::file;
    std::string title{};
    std::string createdAt{};
    std::optional<std::string> contentType{};
    std::optional<std::int64_t> size{};
    std::optional<std::string> url{};
    std::optional<std::int64_t> port{};
    std::optional<std::string> expiresAt{};
    std::optional<std::string> posterId{};  // a video's still image, by artifact id
    std::optional<double> duration{};
    std::optional<bool> remoteControl{};  // true on previews the workspace remote control shares

    bool operator==(const Artifact&) const = default;
    void toJSON(Encoder& e) const;
    static Artifact fromJSON(const Decoder& d);
};

}  // namespace wendro
