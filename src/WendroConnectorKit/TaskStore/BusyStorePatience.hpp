#pragma once

// The rule for an agent's database another connection holds: a writer at work, whose passes are
// waited out (the last read kept), until it has lasted `patience`; only then is it a failure. The
// reason a failure gives is SQLite's own (or the reader's) where it is one, which names no user
// data. Every reader of an agent's database keeps one.

#include "WendroConnectorKit/Runtime/Clock.hpp"

#include <chrono>
#include <exception>
#include <optional>

namespace wendro {

class BusyStorePatience {
public:
    static constexpr std::chrono::seconds patience{30};

    struct Failure {
        bool busy = false;             // a writer holds the store: it passes
        bool namesNoUserData = false;  // SQLite's own text, or the reader's
    };
    static Failure kindOf(const std::exception_ptr& failure);

    // A read failed: true while a busy store is within the patience (wait it out). A failure
    // that is not busy starts the patience afresh next time.
    bool waitsOut(const Failure& kind, Clock::SteadyTime now);
    // A read went through.
    void succeeded() { since_.reset(); }

private:
    std::optional<Clock::SteadyTime> since_;  // the first of the busy reads in a row
};

}  // namespace wendro
