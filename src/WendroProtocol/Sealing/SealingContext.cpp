#include "WendroProtocol/Sealing/SealingContext.hpp"

#include "WendroProtocol/Sealing/SealingLabels.hpp"

#include <initializer_list>

namespace wendro {
namespace {

std::string join(std::initializer_list<std::string_view> parts) {
    std::string out;
    std::size_t size = parts.size();
    for (auto p : parts) size += p.size();
    out.reserve(size);
    for (auto p : parts) {
        if (!out.empty()) out += ':';
        out += p;
    }
    return out;
}

}  // namespace

namespace L = SealingLabels;

std::string SealingContext::agent(std::string_view a) { return join({L::agent, a}); }
std::string SealingContext::task(std::string_view a, std::string_view t) { return join({L::task, a, t}); }
std::string SealingContext::projects(std::string_view a) { return join({L::projects, a}); }
std::string SealingContext::messages(std::string_view a, std::string_view t) { return join({L::messages, a, t}); }
std::string SealingContext::result(std::string_view c) { return join({L::result, c}); }
std::string SealingContext::notify(std::string_view a, std::string_view t) { return join({L::notify, a, t}); }
std::string SealingContext::command(std::string_view a, std::string_view c) { return join({L::command, a, c}); }
std::string SealingContext::artifact(std::string_view a, std::string_view id) { return join({L::artifact, a, id}); }
std::string SealingContext::keyEnvelope(std::string_view a) { return join({L::keyEnvelope, a}); }
std::string SealingContext::client() { return std::string(L::client); }
std::string SealingContext::remoteControl(std::string_view a) { return join({L::remoteControl, a}); }

std::string SealingContext::remoteControlResponse(std::string_view a, std::string_view channel, std::int64_t stamp) {
    return join({L::remoteControl, a, L::response, channel, std::to_string(stamp)});
}

std::string SealingContext::remoteControlStreamPacket(std::string_view a, std::string_view channel, std::int64_t stamp,
                                                      std::int64_t index) {
    return remoteControlResponse(a, channel, stamp) + ":" + std::to_string(index);
}

}  // namespace wendro
