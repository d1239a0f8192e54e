#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace wendro {

// The associated-data texts that bind each sealed payload to its kind and ids. Ids are
// inserted as they are.
struct SealingContext {
    static std::string agent(std::string_view agentId);
    static std::string task(std::string_view agentId, std::string_view taskId);
    static std::string projects(std::string_view agentId);
    static std::string messages(std::string_view agentId, std::string_view taskId);
    static std::string result(std::string_view commandId);
    static std::string notify(std::string_view agentId, std::string_view taskId);
    static std::string command(std::string_view agentId, std::string_view commandId);
    static std::string artifact(std::string_view agentId, std::string_view artifactId);
    static std::string keyEnvelope(std::string_view agentId);
    static std::string client();
    static std::string remoteControl(std::string_view agentId);
    static std::string remoteControlResponse(std::string_view agentId, std::string_view channel, std::int64_t stamp);
    static std::string remoteControlStreamPacket(std::string_view agentId, std::string_view channel, std::int64_t stamp,
                                                 std::int64_t index);
};

}  // namespace wendro
