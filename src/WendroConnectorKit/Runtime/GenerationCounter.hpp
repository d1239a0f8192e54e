#pragma once

// Guards background work against outdated results: take a generation when starting the
// work, check it when the result arrives, and drop the result when a newer generation began.
//
//     const auto generation = relayGeneration_.next();
//     ... co_await ...
//     if (!relayGeneration_.isCurrent(generation)) co_return;

#include <atomic>
#include <cstdint>

namespace wendro {

class GenerationCounter {
public:
    using Generation = std::uint64_t;

    // Starts a new generation (1, 2, ...) and returns it; earlier ones become outdated.
    Generation next() { return current_.fetch_add(1, std::memory_order_acq_rel) + 1; }
    // 0 before the first next().
    Generation current() const { return current_.load(std::memory_order_acquire); }
    bool isCurrent(Generation generation) const { return generation == current(); }

private:
    std::atomic<Generation> current_ = 0;
};

}  // namespace wendro
