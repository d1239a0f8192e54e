#include "WendroConnectorKit/Platform/LogLineQueue.hpp"

#include "WendroConnectorKit/Platform/UniqueFd.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <thread>
#include <fcntl.h>
#include <unistd.h>

namespace wendro {
namespace {

std::string numbered(int i) {
    std::string line = "line " + std::to_string(i) + " ";
    line.resize(999, 'x');
    return line + "\n";
}

// A descriptor that takes nothing (a pipe nobody reads, a disk that hangs) holds up no one who
// logs: lines past the queue's room are counted and dropped, and once the descriptor takes again
// every line kept goes out in order, then the count.
TEST(LogLineQueue, LinesPastItsRoomAreCountedAndTheCountFollowsOnceItCatchesUp) {
    int ends[2];
    ASSERT_EQ(::pipe2(ends, O_CLOEXEC), 0);
    UniqueFd reader(ends[0]), writer(ends[1]);
    // The pipe full before the queue writes to it: its first write waits until the drain below.
    ASSERT_EQ(::fcntl(writer.get(), F_SETFL, O_NONBLOCK), 0);
    std::string expected;
    while (::write(writer.get(), "f", 1) == 1) expected += 'f';
    ASSERT_EQ(::fcntl(writer.get(), F_SETFL, 0), 0);
    std::optional<LogLineQueue> queue;
    queue.emplace(writer.get(), 8 * 1024, [](std::size_t count) { return "dropped " + std::to_string(count) + "\n"; });
    int kept = 0;
    while (queue->push(numbered(kept))) expected += numbered(kept++);
    EXPECT_EQ(kept, 8);
    EXPECT_FALSE(queue->push(numbered(kept + 1)));
    EXPECT_FALSE(queue->push(numbered(kept + 2)));
    EXPECT_EQ(queue->droppedUnreported(), 3u);

    std::string out;
    std::thread drain([&] {
        char chunk[4096];
        for (ssize_t n; (n = ::read(reader.get(), chunk, sizeof chunk)) > 0;) out.append(chunk, static_cast<std::size_t>(n));
    });
    queue->flush();
    EXPECT_EQ(queue->droppedUnreported(), 0u);
    EXPECT_TRUE(queue->push("after\n"));
    queue.reset();  // writes what is left
    writer.reset();
    drain.join();
    EXPECT_EQ(out, expected + "dropped 3\nafter\n");
}

}  // namespace
}  // namespace wendro
