#pragma once
// The daemon's single-instance lock: an exclusive flock on daemon.lock, which also holds the pid.

#include <optional>
#include <stdexcept>
#include <string>
#include <sys/types.h>

namespace wendro {

class InstanceLock {
public:
    struct State {
        bool held = false;
        std::optional<pid_t> pid;
        bool operator==(const State&) const = default;
        static State free() { return {}; }
        static State heldBy(std::optional<pid_t> pid) { return {true, pid}; }
    };

    struct Failure : std::runtime_error {
        enum class Kind { alreadyRunning, io };
        Failure(Kind kindValue, std::optional<pid_t> pidValue, const std::string& text)
            : std::runtime_error(text), kind(kindValue), pid(pidValue) {}
        static Failure alreadyRunning(std::optional<pid_t> pid);
        static Failure io(const std::string& message) { return Failure(Kind::io, std::nullopt, message); }
        Kind kind;
        std::optional<pid_t> pid;
    };

    // Throws Failure, or the folder's std::system_error unchanged. Polls every 50 ms up to `timeout`.
    static InstanceLock acquire(const std::string& path, double timeoutSeconds);
    // Neither creates the file nor keeps anything open.
    static State probe(const std::string& path);
    static std::optional<pid_t> readPid(int descriptor);

    InstanceLock(InstanceLock&& other) noexcept;
    InstanceLock& operator=(InstanceLock&& other) noexcept;
    InstanceLock(const InstanceLock&) = delete;
    InstanceLock& operator=(const InstanceLock&) = delete;
    ~InstanceLock() { release(); }

    int descriptor() const { return descriptor_; }
    void release();

private:
    explicit InstanceLock(int descriptor) : descriptor_(descriptor) {}
    int descriptor_ = -1;
};

}  // namespace wendro
