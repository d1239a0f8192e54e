// The agents' own records, which the host reads for the phone's transcripts and task lists: any
// program of the user can write them. The first byte picks the reader (and its limit):
//   0 a Claude Code transcript file (transcript, history scan, turn end, title, model);
//   1 a Pi session file (transcript through the session folder, header);
//   2 a row of Hermes' state database, its fields split at 0xFF bytes (id, role, timestamp,
//     content, tool_calls);
//   3 a DeepSeek Harness session log, plain and as the zstd decoder's output;
//   4 an item of Codex's history database (its type picked by the next byte), and a last answer.
// Files are written under a folder of this process's own and read back by the real readers.

#include "WendroConnectorKit/AgentContract/ConnectorError.hpp"
#include "WendroConnectorKit/Platform/SQLiteDatabase.hpp"
#include "WendroConnectors/Claude/ClaudeMessageReader.hpp"
#include "WendroConnectors/Claude/ClaudeSessionHistory.hpp"
#include "WendroConnectors/Claude/ClaudeTranscriptLines.hpp"
#include "WendroConnectors/Codex/CodexMessageReader.hpp"
#include "WendroConnectors/Codex/CodexThreadReader.hpp"
#include "WendroConnectors/Dsh/DshSessionLog.hpp"
#include "WendroConnectors/Dsh/DshTranscriptParser.hpp"
#include "WendroConnectors/Hermes/HermesMessageReader.hpp"
#include "WendroConnectors/Pi/PiSessionFile.hpp"
#include "WendroConnectors/Pi/PiSessionSource.hpp"

#include "Support/RunAwaitable.hpp"
#include "Support/TempFolder.hpp"

#include <boost/asio/io_context.hpp>

#include <charconv>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string_view>
#include <vector>

using namespace wendro;
namespace fs = std::filesystem;

namespace {

constexpr std::string_view sessionID = "0b6c1d2e-3f40-4a5b-8c6d-7e8f90a1b2c3";

struct World {
    testsupport::TempFolder folder{"wendro-fuzz-sessions"};
    fs::path claudeProjects = folder.path() / "claude-projects";
    fs::path claudeFile = claudeProjects / "-home-user-project" / (std::string(sessionID) + ".jsonl");
    fs::path piAgent = folder.path() / "pi-agent";
    fs::path piFile;
    fs::path dshFile = folder.path() / "dsh" / "session.jsonl";
    boost::asio::io_context io;

    World() {
        fs::create_directories(claudeFile.parent_path());
        piFile = fs::path(PiPaths(piAgent.string()).sessionsDirectory()) / "--home-user-project--" /
                 ("2026-01-01T00-00-00-000Z_" + std::string(sessionID) + ".jsonl");
        fs::create_directories(piFile.parent_path());
        fs::create_directories(dshFile.parent_path());
    }
};

World& world() {
    // Never destroyed, as the last input's work may still hold it; its folder goes at exit.
    static World* w = [] {
        auto* made = new World;
        std::atexit([] {
            std::error_code ignored;
            fs::remove_all(world().folder.path(), ignored);
        });
        return made;
    }();
    return *w;
}

void writeFile(const fs::path& path, std::string_view bytes) {
    std::ofstream(path, std::ios::binary | std::ios::trunc).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

template <class F>
void quietly(F&& f) {
    try {
        f();
    } catch (const ConnectorError&) {
    }
}

void claude(World& w, std::string_view bytes, std::int64_t limit) {
    writeFile(w.claudeFile, bytes);
    const std::string file = w.claudeFile.string();
    quietly([&] {
        (void)ClaudeMessageReader::readTranscript(w.claudeProjects.string(), "claude:" + std::string(sessionID), limit);
    });
    (void)ClaudeSessionHistory::scanFile(file, bytes.size(), std::chrono::system_clock::now());
    (void)ClaudeSessionHistory::turnEnding(file);
    (void)ClaudeSessionHistory::tailTitle(file);
    (void)ClaudeSessionHistory::lastModel(file, bytes.size());
    (void)ClaudeSessionHistory::hasToolResult("toolu_01", file);
    (void)lastAssistantText(file);
}

void pi(World& w, std::string_view bytes, std::int64_t limit) {
    writeFile(w.piFile, bytes);
    quietly([&] { (void)PiMessageReader::readTranscript(PiPaths(w.piAgent.string()), "pi:" + std::string(sessionID), limit); });
    (void)PiSessionFile::readHeader(w.piFile.string());
}

void hermes(std::string_view bytes) {
    std::vector<std::string_view> fields;
    for (;;) {
        const auto cut = bytes.find('\xff');
        fields.push_back(bytes.substr(0, cut));
        if (cut == std::string_view::npos) break;
        bytes.remove_prefix(cut + 1);
    }
    static const char* const names[] = {"id", "role", "timestamp", "content", "tool_calls"};
    SQLiteRow row;
    for (std::size_t i = 0; i < fields.size() && i < std::size(names); ++i) {
        const std::string_view field = fields[i];
        double number = 0;
        auto [end, error] = std::from_chars(field.data(), field.data() + field.size(), number);
        // The database may hold any type in any column.
        if (field.empty()) row.emplace(names[i], SQLiteValue::null());
        else if (error == std::errc() && end == field.data() + field.size()) row.emplace(names[i], SQLiteValue::real(number));
        else if (field.front() == '\x01') row.emplace(names[i], SQLiteValue::blob({field.begin() + 1, field.end()}));
        else row.emplace(names[i], SQLiteValue::text(std::string(field)));
    }
    (void)HermesMessageReader::entries(row);
}

void dsh(World& w, std::string_view bytes, std::int64_t limit) {
    writeFile(w.dshFile, bytes);
    const auto show = [&](const DshSessionLog& log) {
        (void)DshTranscriptParser::messages(log.events, limit, log.truncated);
        (void)DshTranscriptParser::hasOpenTurn(log.events);
        for (const auto& event : log.events) {
            (void)event.turnEndReason();
            (void)event.sourceKind();
            (void)event.sessionTitle();
        }
    };
    quietly([&] { show(DshTranscriptDecoder::readPlain(w.dshFile.string(), limit * 64)); });
    // A compressed log reaches the host as the decoder program's output.
    DshTranscriptDecoder decoder;
    decoder.node = "node";
    decoder.runner = [&](std::string, std::vector<std::string>, double) -> boost::asio::awaitable<std::string> {
        co_return std::string(bytes);
    };
    quietly([&] { show(testsupport::runAwaitable(w.io, decoder.read(w.dshFile.string() + ".zstd", limit * 64))); });
    (void)testsupport::runAwaitable(w.io, decoder.headers({w.dshFile.string() + ".zstd"}));
}

void codex(World& w, std::string_view bytes) {
    if (bytes.empty()) return;
    const std::string_view type = CodexMessageReader::itemTypes[std::uint8_t(bytes[0]) % CodexMessageReader::itemTypes.size()];
    bytes.remove_prefix(1);
    const auto item = JSONValue::tryParse(bytes);
    (void)CodexMessageReader::itemContent(type, item ? &*item : nullptr, w.folder.path().string());
    if (item) (void)CodexMessageReader::itemSummary(type, *item);
    (void)CodexThreadReader::lastMessageText(bytes);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    World& w = world();
    const std::uint8_t selector = data[0];
    const std::string_view bytes(reinterpret_cast<const char*>(data + 1), size - 1);
    // Small windows too, so the cuts of a window meet the fuzzer's lines.
    const std::int64_t limit = 1 + (selector / 5) % 8;
    switch (selector % 5) {
    case 0: claude(w, bytes, limit); break;
    case 1: pi(w, bytes, limit); break;
    case 2: hermes(bytes); break;
    case 3: dsh(w, bytes, limit); break;
    case 4: codex(w, bytes); break;
    }
    return 0;
}
