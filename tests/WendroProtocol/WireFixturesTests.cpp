// The fuzz seeds of the protocol decoders are whole commands and events as a phone and a host send
// them: each decodes, and writing it again gives the document in the protocol style, less the
// payloads of other kinds that a seed carries to try the decoder.

#include "WendroProtocol/Command.hpp"
#include "WendroProtocol/Event.hpp"
#include "WendroProtocol/ProtocolJSON.hpp"

#include "Support/Files.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <iterator>
#include <set>
#include <string>

namespace wendro {
namespace {

const std::filesystem::path seeds = std::filesystem::path(WENDRO_SOURCE_DIR) / "tests/fixtures/fuzz/ProtocolDecoders";

// The members a value of the document's kind keeps: the envelope's and its kind's payload.
using KeptMembers = std::set<std::string> (*)(const std::string& kind);

// Each seed named prefix-*.json written again after decoding as T; returns the kinds seen.
template <class T>
std::set<std::string> expectSeedsRoundTrip(const std::string& prefix, KeptMembers kept) {
    std::set<std::string> kinds;
    for (const auto& entry : std::filesystem::directory_iterator(seeds)) {
        const std::string name = entry.path().filename().string();
        if (!name.starts_with(prefix + "-") || entry.path().extension() != ".json") continue;
        SCOPED_TRACE(name);
        const std::string text = testsupport::readFile(entry.path());
        const T value = ProtocolJSON::decode<T>(text);
        const std::string written = ProtocolJSON::encode(value);
        nlohmann::json document = ProtocolJSON::parse(text);
        const std::string kind = document.at("kind").template get<std::string>();
        const auto members = kept(kind);
        for (auto it = document.begin(); it != document.end();)
            it = members.contains(it.key()) ? std::next(it) : document.erase(it);
        EXPECT_EQ(written, ProtocolJSON::encode(document));
        EXPECT_EQ(ProtocolJSON::decode<T>(written), value);
        kinds.insert(kind);
    }
    return kinds;
}

TEST(WireFixtures, EveryCommandKindWritesBackItsDocument) {
    const auto kinds = expectSeedsRoundTrip<Command>("command", [](const std::string& kind) {
        return std::set<std::string>{"id", "createdAt", "agentId", "kind", kind};
    });
    EXPECT_EQ(kinds.size(), EnumInfo<Command::Kind>::rawValues.size());
}

TEST(WireFixtures, EveryEventKindWritesBackItsDocument) {
    const auto kinds = expectSeedsRoundTrip<Event>("event", [](const std::string& kind) {
        const std::string payload = kind == "taskUpdated" ? "task" : kind == "taskRemoved" ? "taskId" : kind;
        return std::set<std::string>{"kind", payload};
    });
    EXPECT_EQ(kinds.size(), EnumInfo<Event::Kind>::rawValues.size());
}

}  // namespace
}  // namespace wendro
