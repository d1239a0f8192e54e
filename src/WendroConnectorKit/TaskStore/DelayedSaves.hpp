#pragma once

// The batched writes of the task store's files: at most one write per file is pending, each
// known by the id it was scheduled with, so that a write flushed meanwhile is not done twice.
// Part of the task store: used on its executor only.

#include <chrono>
#include <cstdint>
#include <optional>

namespace wendro {

class DelayedSaves {
public:
    enum class File { artifacts, phoneTasks };

    explicit DelayedSaves(std::chrono::duration<double> delay) : delay_(delay) {}
    std::chrono::duration<double> delay() const { return delay_; }

    // The new write's id; none when one is pending already.
    std::optional<std::uint64_t> schedule(File file) {
        auto& pending = pendingFor(file);
        if (pending) return std::nullopt;
        pending = ++saveCounter_;
        return pending;
    }
    // True when the write `saveId` is still due; it is no longer pending then.
    bool takeDue(File file, std::uint64_t saveId) {
        auto& pending = pendingFor(file);
        if (pending != saveId) return false;
        pending.reset();
        return true;
    }
    // True when a write was pending; none is then.
    bool takePending(File file) {
        auto& pending = pendingFor(file);
        if (!pending) return false;
        pending.reset();
        return true;
    }
    void cancel(File file) { pendingFor(file).reset(); }

private:
    using Pending = std::optional<std::uint64_t>;
    Pending& pendingFor(File file) { return file == File::phoneTasks ? pendingPhoneTasksSave_ : pendingArtifactSave_; }

    std::chrono::duration<double> delay_;
    Pending pendingArtifactSave_;
    Pending pendingPhoneTasksSave_;
    std::uint64_t saveCounter_ = 0;
};

}  // namespace wendro
