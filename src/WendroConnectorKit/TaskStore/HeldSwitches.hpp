#pragma once

// The events of the phone's connector switches, held until the host has saved the switch.
// Part of the task store: used on its executor only.

#include "WendroProtocol/Event.hpp"

#include <utility>
#include <vector>

namespace wendro {

class HeldSwitches {
public:
    void holdUntilSaved() { holds_ = true; }
    bool holds() const { return holds_; }
    void keep(const std::vector<Event>& events) { held_.insert(held_.end(), events.begin(), events.end()); }
    std::vector<Event> take() { return std::exchange(held_, {}); }

private:
    bool holds_ = false;
    std::vector<Event> held_;
};

}  // namespace wendro
