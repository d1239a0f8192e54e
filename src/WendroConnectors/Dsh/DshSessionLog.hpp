#pragma once

// DeepSeek Harness session logs: one JSON-lines file per log generation in a session folder
// ("session.jsonl", "session.v<N>.jsonl", each possibly ".zstd"-compressed as a run of zstd
// frames). A plain log is read from its head (for the header) and its tail; a compressed one
// through a small decoder run with node, which has zstd built in.

#include "WendroConnectors/Dsh/DshSessionRecords.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace wendro {

class BlockingPool;

namespace DshSessionFiles {

struct Generation {
    std::int64_t generation = 0;
    bool compressed = false;
    std::string name;
    bool operator==(const Generation&) const = default;
};

// None for a name that is no log file.
std::optional<Generation> generation(std::string_view name);
// The newest generation in the folder, compressed before plain at equal generations; none when
// the folder cannot be listed or holds no log.
std::optional<std::string> logFile(const std::string& folder);

}  // namespace DshSessionFiles

struct DshSessionLog {
    std::optional<DshSessionHeader> header;
    std::vector<DshSessionEvent> events;
    bool truncated = false;  // older content was not read
    bool operator==(const DshSessionLog&) const = default;
};

struct DshTranscriptDecoder {
    // Runs a program and gives its standard output; throws ConnectorError.
    using Runner = std::function<boost::asio::awaitable<std::string>(std::string executable, std::vector<std::string> arguments,
                                                                     double timeoutSeconds)>;

    static constexpr double timeout = 10;
    static constexpr std::int64_t tailBytes = 4'194'304;
    static constexpr std::size_t headChunk = 65'536;
    // The decoder's own output is bounded too: the tail plus at most one frame more.
    static constexpr std::size_t maxOutputBytes = 64u << 20;
    static const std::string_view script;

    std::optional<std::string> node;  // a node of 22.15 or newer
    Runner runner;

    // Throws ConnectorError when the file cannot be opened, std::system_error on a read error.
    static DshSessionLog readPlain(const std::string& path, std::int64_t maxBytes);
    boost::asio::awaitable<DshSessionLog> read(std::string path, std::int64_t maxBytes) const;
    // Headers of many logs; the compressed ones in one decoder run. Never throws.
    boost::asio::awaitable<std::map<std::string, DshSessionHeader>> headers(std::vector<std::string> paths) const;

    // The program on `pool`, killed after the timeout.
    static Runner defaultRunner(std::shared_ptr<BlockingPool> pool);
};

}  // namespace wendro
