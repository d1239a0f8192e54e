#pragma once

// The phone's view of a Hermes session: its messages read from Hermes' state database, newest
// first in pages of 100, each with one short entry per tool call, cut to the recent window.

#include "WendroConnectorKit/AgentContract/TaskConnector.hpp"
#include "WendroConnectorKit/AgentEnvironment/AgentBinary.hpp"
#include "WendroConnectorKit/Platform/SQLiteDatabase.hpp"
#include "WendroConnectors/Hermes/HermesPaths.hpp"

#include <functional>
#include <memory>

namespace wendro {

class BlockingPool;

class HermesMessageReader final : public MessageReader {
public:
    static constexpr std::int64_t pageRows = 100;

    // Reads run on `pool`; without one, on the caller's thread.
    explicit HermesMessageReader(std::function<HermesPaths()> paths, std::shared_ptr<BlockingPool> pool = nullptr)
        : paths_(std::move(paths)), pool_(std::move(pool)) {}

    ConnectorKind kind() const override { return ConnectorKind::hermes; }
    asio::awaitable<Transcript> transcript(std::string taskId, std::int64_t limit) override;

    // The blocking body of transcript(); throws ConnectorError or SQLiteError.
    static Transcript readTranscript(const HermesPaths& paths, const std::string& taskId, std::int64_t limit);
    static std::vector<TranscriptEntry> entries(const SQLiteRow& row);

private:
    std::function<HermesPaths()> paths_;
    std::shared_ptr<BlockingPool> pool_;
};

}  // namespace wendro
