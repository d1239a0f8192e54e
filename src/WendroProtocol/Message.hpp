#pragma once
// A task's conversation: messages with their attachments and file references, and one page of
// them as the phone fetches it.

#include "WendroProtocol/ProtocolCoding.hpp"

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace wendro {

// A file or image attached to a message and stored as an artifact.
struct MessageAttachment {
    std::string artifactId{};
    std::string contentType{};
    std::int64_t size = 0;
    std::optional<std::int64_t> width{};
    std::optional<std::int64_t> height{};

    bool operator==(const MessageAttachment&) const = default;
    void toJSON(Encoder& e) const;
    static MessageAttachment fromJSON(const Decoder& d);
};

// A file on the host that a message refers to; the phone fetches it by `path`.
struct MessageFileRef {
    std::string path{};
    std::string name{};
    std::string contentType{};
    std::int64_t size = 0;
    std::optional<std::string> artifactId{};

    bool operator==(const MessageFileRef&) const = default;
    void toJSON(Encoder& e) const;
    static MessageFileRef fromJSON(const Decoder& d);
};

struct Message {
    enum class Role { user, agent, tool };

    std::string id{};  // identity within its task
    Role role = Role::user;
    std::string text{};
    std::string createdAt{};
    std::optional<std::vector<MessageAttachment>> attachments{};
    std::optional<std::vector<MessageFileRef>> files{};

    bool operator==(const Message&) const = default;
    void toJSON(Encoder& e) const;
    static Message fromJSON(const Decoder& d);
};

template <>
struct EnumInfo<Message::Role> {
    static constexpr std::string_view typeName = "Role";
    static constexpr std::array<std::string_view, 3> rawValues = {"user", "agent", "tool"};
};

// One page of a task's transcript.
struct TaskMessages {
    // The most user and agent messages in a page (also what a fetch without a number gets).
    static constexpr std::int64_t messageLimit = 40;
    static constexpr std::int64_t toolMessageLimit = 160;
    // Longer tool texts are cut to their first 200 characters followed by "…".
    static constexpr std::int64_t toolTextLimit = 200;
    static constexpr std::int64_t fileRefLimit = 4;

    std::string taskId{};
    std::string agentId{};
    std::vector<Message> messages{};
    bool hasMore = false;  // the transcript holds earlier messages than the page
    std::string fetchedAt{};

    bool operator==(const TaskMessages&) const = default;
    void toJSON(Encoder& e) const;
    static TaskMessages fromJSON(const Decoder& d);
};

}  // namespace wendro
