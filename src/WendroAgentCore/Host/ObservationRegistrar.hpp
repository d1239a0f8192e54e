#pragma once

// Announces changes of an object's observable properties. Observers hear each change twice,
// before and after the store, on the thread that writes (the main context for the host).

#include <functional>
#include <string_view>
#include <utility>
#include <vector>

namespace wendro {

class ObservationRegistrar {
public:
    enum class Phase { willChange, didChange };
    using Observer = std::function<void(std::string_view property, Phase phase)>;

    void addObserver(Observer observer) { observers_.push_back(std::move(observer)); }

    // A tracked read; the host's own readers need no bookkeeping, so nothing is recorded.
    void access(std::string_view) const {}

    template <class Mutation>
    void withMutation(std::string_view property, Mutation&& mutation) {
        tell(property, Phase::willChange);
        std::forward<Mutation>(mutation)();
        tell(property, Phase::didChange);
    }

    // Equal values are stored silently; anything else is announced.
    template <class T, class U>
    void assign(std::string_view property, T& field, U&& value) {
        if (field == value) {
            field = std::forward<U>(value);
            return;
        }
        withMutation(property, [&] { field = std::forward<U>(value); });
    }

    // For references to service objects: always announced.
    template <class T, class U>
    void assignAlways(std::string_view property, T& field, U&& value) {
        withMutation(property, [&] { field = std::forward<U>(value); });
    }

private:
    void tell(std::string_view property, Phase phase) const {
        for (const auto& observer : observers_) observer(property, phase);
    }

    std::vector<Observer> observers_;
};

}  // namespace wendro
