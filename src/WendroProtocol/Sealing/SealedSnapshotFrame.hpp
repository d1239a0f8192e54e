#pragma once

// The relay's event frame for a snapshot, written straight into one text with each task sealed as
// it is written, without a sealed record per task in between: the frame's head, then the tasks
// comma-separated in order, then its tail give byte for byte what
// ProtocolJSON::encode(AgentFrame{event, SealedEvent::seal(event, agentId, sealer)}) writes.
// The tasks may be written in slices on several threads, each with a writer of its own.

#include "WendroProtocol/Sealing/SealedSnapshot.hpp"
#include "WendroProtocol/Sealing/Sealer.hpp"
#include "WendroProtocol/TaskRecord.hpp"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace wendro {

class Encoder;

// Seals one task after another, its buffers kept from one to the next. Throws what sealing and
// encoding throw.
class SealedTaskWriter {
public:
    explicit SealedTaskWriter(const Sealer& sealer);
    ~SealedTaskWriter();
    SealedTaskWriter(const SealedTaskWriter&) = delete;
    SealedTaskWriter& operator=(const SealedTaskWriter&) = delete;

    // Appends the task's SealedTask JSON.
    void append(std::string& out, const TaskRecord& task);

private:
    const Sealer& sealer_;
    std::unique_ptr<Encoder> json_;
    std::unique_ptr<std::uint8_t[]> envelope_;
    std::size_t capacity_ = 0;
};

struct SnapshotFrameText {
    // Everything before the first task; `snapshot`'s own tasks are not written.
    static void appendHead(std::string& out, const SealedSnapshot& snapshot);
    // Everything after the last.
    static void appendTail(std::string& out);
};

}  // namespace wendro
