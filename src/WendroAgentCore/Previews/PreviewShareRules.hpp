#pragma once

// The checks and texts of a share: the origin to serve and the target it occupies, the title
// shown on the phone, and the words for a failed relay call or a tunnel that ended early.

#include "WendroAgentCore/Previews/PreviewOrigin.hpp"
#include "WendroAgentCore/Previews/PreviewTunnel.hpp"

#include <exception>
#include <optional>
#include <string>
#include <utility>
#include <variant>

namespace wendro {

// What a preview occupies: two shares of one task with equal targets are the same preview.
struct PreviewTarget {
    enum class Kind { port, directory, inProcess };
    Kind kind = Kind::port;
    std::int64_t port = 0;
    std::string text;  // the real path of a folder, the key of an in-process origin
    friend bool operator==(const PreviewTarget&, const PreviewTarget&) = default;
};

struct PreviewShareRules {
    // Throws PreviewError with the refusal text.
    static std::pair<PreviewOrigin, PreviewTarget> resolveOrigin(const PreviewOrigin& origin);
    static std::string previewTitle(const std::optional<std::string>& title, const PreviewOrigin& origin);
    // The failure of the relay's create call as the agent and the phone get it.
    static std::exception_ptr previewErrorMessage(std::exception_ptr failure);
    static std::string endReasonMessage(PreviewTunnel::EndReason reason);
};

}  // namespace wendro
