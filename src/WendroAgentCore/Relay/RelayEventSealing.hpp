#pragma once

// The text of the relay's event frame for one host event, sealed for the phones: byte for byte
// what ProtocolJSON::encode(AgentFrame{event, SealedEvent::seal(event, agentId, sealer)}) writes.
// A snapshot's tasks are sealed and written straight into the text, without a sealed record per
// task in between, and a snapshot of many tasks is sealed off the relay client's executor with its
// tasks spread over a few threads: a switch to a big task list does not hold up the main context
// (a terminal's echo) while it is sealed.
//
// Both throw what sealing and encoding throw (SealingError, EncodingError, CryptoError).

#include "WendroProtocol/Event.hpp"
#include "WendroProtocol/Sealing/PairSealer.hpp"
#include "WendroConnectorKit/Runtime/BlockingPool.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

namespace wendro {

// Runs one job on another thread.
using SealingHelper = std::function<void(std::function<void()>)>;

// Here, on the calling thread; with `helper`, up to `helpers` more threads take slices of a big
// snapshot's tasks (the caller takes them too, so a helper that starts late finds nothing to do).
std::string relayEventFrameText(const Event& event, const std::string& agentId, const PairSealer& sealer,
                                const SealingHelper& helper = {}, std::size_t helpers = 0);

// The threads that seal the relay client's big events.
class RelayEventSealing {
public:
    // A snapshot of fewer tasks is sealed where it is sent: the hand-over would cost more.
    static constexpr std::size_t bigSnapshotTasks = 64;
    // By default half the machine's cores, up to this many: a big list is sealed in a few
    // milliseconds without taking the machine.
    static constexpr std::size_t maxThreads = 8;

    // The threads start with the first big event: a host that never sees one runs none.
    RelayEventSealing();
    explicit RelayEventSealing(std::size_t threads);
    // On a pool of `threads` fixed threads that the caller shares.
    RelayEventSealing(std::shared_ptr<BlockingPool> pool, std::size_t threads);

    static bool isBig(const Event& event);

    // The frame's text: a big event sealed on these threads, any other here at once. Resumes on
    // the caller's executor.
    asio::awaitable<std::string> frameText(Event event, std::string agentId, PairSealer sealer);

private:
    std::shared_ptr<BlockingPool> pool();

    std::mutex mutex_;
    std::shared_ptr<BlockingPool> pool_;
    std::size_t threads_;
};

}  // namespace wendro
