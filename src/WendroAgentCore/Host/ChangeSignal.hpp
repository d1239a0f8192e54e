#pragma once

// A service's word that its state changed. Listeners hear it after each change, on the thread
// that made it (the main context for the host's services); they are not told what changed and
// read what they need.

#include <memory>
#include <utility>
#include <vector>

namespace wendro {

class ChangeListener {
public:
    virtual void changed() = 0;

protected:
    ~ChangeListener() = default;
};

class ChangeSignal {
public:
    // Kept as long as the signal.
    void subscribe(std::shared_ptr<ChangeListener> listener) { listeners_.push_back(std::move(listener)); }

    void notify() const {
        for (const auto& listener : listeners_) listener->changed();
    }

    // Stores `value`; an equal value is stored without a word.
    template <class T, class U>
    void assign(T& field, U&& value) {
        const bool same = field == value;
        field = std::forward<U>(value);
        if (!same) notify();
    }

private:
    std::vector<std::shared_ptr<ChangeListener>> listeners_;
};

}  // namespace wendro
