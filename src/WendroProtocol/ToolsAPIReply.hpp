#pragma once

// The bodies the loopback tool API answers an agent's tool with: {"artifact":…} for a share,
// {"artifacts":[…]} for the list, {} for a stop and {"error":"…"} for a refusal, with the same in
// English beside it where the refusal has it ("english"), and how the tool reads them.

#include "WendroProtocol/Artifact.hpp"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace wendro {

struct ToolsAPIReply {
    static constexpr std::string_view stopped = "{}";
    // What a refusal says when its own text cannot be written.
    static constexpr std::string_view internalError = R"({"error":"internal error"})";

    // Throw EncodingError for what the writer refuses (a NaN duration).
    static std::string artifact(const Artifact& artifact);
    static std::string artifacts(const std::vector<Artifact>& artifacts);
    static std::string error(std::string_view message, std::string_view english = {});

    // Read with the plain JSON reader; throw a std::exception for a body that is not the reply's shape.
    static Artifact readArtifact(std::string_view body);
    static std::vector<Artifact> readArtifacts(std::string_view body);
    // Any JSON text: the stop's answer carries nothing.
    static void readStopped(std::string_view body);
    // The refusal's text; none when the body is no {"error": string}.
    static std::optional<std::string> readError(std::string_view body);
    // The refusal's English text; none when the body carries none.
    static std::optional<std::string> readEnglishError(std::string_view body);
};

}  // namespace wendro
