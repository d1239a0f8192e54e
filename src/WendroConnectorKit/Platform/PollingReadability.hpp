#pragma once

#include <functional>
#include <memory>
#include <string>

namespace wendro {

// A readable file descriptor (a child's pipe) that can be watched by its own polling thread.
// Handles are told apart by object identity, never by descriptor number.
class FileHandle : public std::enable_shared_from_this<FileHandle> {
public:
    using Handler = std::function<void(FileHandle& handle)>;

    static std::shared_ptr<FileHandle> adopt(int descriptor) { return std::make_shared<FileHandle>(descriptor); }
    explicit FileHandle(int descriptor) : descriptor_(descriptor) {}
    ~FileHandle();
    FileHandle(const FileHandle&) = delete;
    FileHandle& operator=(const FileHandle&) = delete;

    int descriptor() const { return descriptor_; }
    // One read of what is available (at most 64 KiB); empty at the end of the stream or on an error.
    std::string readAvailable();

    // Starts a thread that calls `handler` whenever the descriptor is readable (level-triggered, so a
    // handler must read, and clear itself at the end of the stream). Replaces the handler of a watched
    // handle; an empty handler stops the poller and leaves the handle open.
    void setPollingReadabilityHandler(Handler handler);
    // Stops watching and closes the handle: at once when not watched, otherwise by its poller.
    void clearPollingReadabilityHandler();
    // Closes the handle. A watched handle is closed by its poller, never under its feet.
    void close();

    static constexpr const char* threadLogName = "wendro.agent.readability";
    static constexpr const char* threadName = "wendro.readable";  // the kernel keeps 15 bytes

private:
    void closeNow();
    static void pollLoop(std::shared_ptr<FileHandle> handle);

    int descriptor_;
    bool closed_ = false;
};

}  // namespace wendro
