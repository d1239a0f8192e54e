#include "WendroAgentCore/Relay/RelayEventSealing.hpp"

#include "WendroProtocol/ProtocolJSON.hpp"
#include "WendroProtocol/RelayFrame.hpp"
#include "WendroProtocol/Sealing/SealedEvent.hpp"
#include "WendroProtocol/Sealing/SealedSnapshotFrame.hpp"
#include "WendroConnectorKit/Runtime/Prefetch.hpp"

#include <boost/asio/post.hpp>

#include <algorithm>
#include <condition_variable>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>
#include <sys/mman.h>

namespace wendro {
namespace {

// Tasks per slice that one thread seals into a text of its own.
constexpr std::size_t sliceTasks = 256;

// A big text's pages as huge pages where the kernel offers them on asking: a 100,000-task
// snapshot is tens of MiB, and a fault per 4 KiB page (each zeroed) costs more than writing it.
void askHugePages(std::string& text) {
    constexpr std::uintptr_t huge = std::uintptr_t{2} << 20;
    const auto begin = (reinterpret_cast<std::uintptr_t>(text.data()) + huge - 1) & ~(huge - 1);
    const auto end = (reinterpret_cast<std::uintptr_t>(text.data()) + text.capacity()) & ~(huge - 1);
    if (end > begin) ::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
}

// A big list's records and their texts lie scattered in the heap, and waiting for them was a
// third of sealing it: asked for a few tasks ahead, they are in the cache when their turn comes.
constexpr std::ptrdiff_t recordsAhead = 4, textsAhead = 2;

void prefetchText(const std::string& text) { prefetch(text.data()); }
void prefetchText(const std::optional<std::string>& text) {
    if (text) prefetch(text->data());
}

void prefetchAhead(TaskList::const_iterator it, TaskList::const_iterator end) {
    const std::ptrdiff_t left = end - it;
    if (left > recordsAhead) {
        const char* record = reinterpret_cast<const char*>(&*(it + recordsAhead));
        for (std::size_t at = 0; at < sizeof(TaskRecord); at += 64) prefetch(record + at);
        prefetch(record + sizeof(TaskRecord) - 1);  // the line the record may only begin
    }
    if (left > textsAhead) {
        // Its fields were asked for two tasks ago: reading where its texts lie waits for nothing.
        const TaskRecord& task = *(it + textsAhead);
        prefetchText(task.id);
        prefetchText(task.agentId);
        prefetchText(task.title);
        prefetchText(task.projectPath);
        prefetchText(task.lastMessage);
        if (task.lastMessage && task.lastMessage->size() > 64) prefetch(task.lastMessage->data() + 64);
        prefetchText(task.startedAt);
        prefetchText(task.updatedAt);
        prefetchText(task.worktreePath);
        prefetchText(task.connectorId);
    }
}

// Appends the tasks [begin, end), comma-separated.
void appendTaskRange(std::string& out, SealedTaskWriter& writer, TaskList::const_iterator begin, TaskList::const_iterator end) {
    for (auto it = begin; it != end; ++it) {
        prefetchAhead(it, end);
        if (it != begin) out += ',';
        const std::size_t before = out.size();
        writer.append(out, *it);
        // After the first task, room for the rest of its kind: growing by doubling copies the
        // whole text again and again.
        if (it == begin) {
            out.reserve(out.size() + (out.size() - before + 1) * static_cast<std::size_t>(end - it) * 5 / 4);
            askHugePages(out);
        }
    }
}

// The slices of one snapshot's tasks, taken by whichever thread comes first. A helper that comes
// after the last was taken touches nothing but this state.
struct Slices {
    const TaskList* tasks = nullptr;
    const Sealer* sealer = nullptr;
    std::vector<std::string> texts;
    std::unique_ptr<bool[]> written;
    std::mutex mutex;
    std::condition_variable changed;
    std::size_t next = 0;  // the first slice nobody took
    std::size_t busy = 0;  // slices being written
    std::exception_ptr failure;

    explicit Slices(std::size_t count) : texts(count), written(new bool[count]()) {}

    // Seals slices until none is left, calling `between` after each one.
    template <class Between>
    void work(Between&& between) {
        std::optional<SealedTaskWriter> sealing;  // one per thread, its buffers kept from slice to slice
        for (;;) {
            std::size_t i = 0;
            {
                std::lock_guard lock(mutex);
                if (next >= texts.size()) return;
                i = next++;
                ++busy;
            }
            std::exception_ptr error;
            std::string text;
            try {
                const auto begin = tasks->begin() + static_cast<std::ptrdiff_t>(i * sliceTasks);
                const auto end = tasks->begin() + static_cast<std::ptrdiff_t>(std::min(tasks->size(), (i + 1) * sliceTasks));
                if (!sealing) sealing.emplace(*sealer);
                // Written apart and moved in under the lock: the texts' lengths lie side by side
                // in `texts`, and a length stored after every write would bounce their cache line
                // between the threads.
                appendTaskRange(text, *sealing, begin, end);
            } catch (...) {
                error = std::current_exception();
            }
            {
                std::lock_guard lock(mutex);
                --busy;
                if (error && !failure) failure = error;
                texts[i] = std::move(text);
                written[i] = true;
            }
            changed.notify_all();
            between();
        }
    }
    void work() {
        work([] {});
    }

    // Slice i's text, once written. On a failure nobody takes another slice, and it is thrown
    // once no thread reads the tasks any more.
    std::string take(std::size_t i) {
        std::unique_lock lock(mutex);
        changed.wait(lock, [&] { return written[i] || failure; });
        throwOnFailure(lock);
        return std::move(texts[i]);
    }
    // The same without waiting: none while slice i is not written yet.
    std::optional<std::string> takeIfWritten(std::size_t i) {
        std::unique_lock lock(mutex);
        throwOnFailure(lock);
        if (!written[i]) return std::nullopt;
        return std::move(texts[i]);
    }

private:
    void throwOnFailure(std::unique_lock<std::mutex>& lock) {
        if (!failure) return;
        next = texts.size();
        changed.wait(lock, [&] { return busy == 0; });
        std::rethrow_exception(failure);
    }
};

void appendTasks(std::string& out, const TaskList& tasks, const Sealer& sealer, const SealingHelper& helper,
                 std::size_t helpers) {
    const std::size_t count = (tasks.size() + sliceTasks - 1) / sliceTasks;
    if (!helper || helpers == 0 || count < 2) {
        SealedTaskWriter writer(sealer);
        appendTaskRange(out, writer, tasks.begin(), tasks.end());
        return;
    }
    auto slices = std::make_shared<Slices>(count);
    slices->tasks = &tasks;
    slices->sealer = &sealer;
    for (std::size_t i = 0; i < std::min(helpers, count - 1); ++i) helper([slices] { slices->work(); });
    // Laid out in order as they come: between its own slices this thread copies those written
    // by then, so little is left to copy once the last one is written. Each slice's text is let go
    // once copied.
    std::size_t laid = 0;
    auto place = [&](const std::string& text) {
        if (laid == 0) {
            // The slices are alike: room for all of them at the first one's size, and a tenth more.
            out.reserve(out.size() + (text.size() + 1) * count * 11 / 10 + 64);
            askHugePages(out);
        } else {
            out += ',';
        }
        out += text;
        ++laid;
    };
    slices->work([&] {
        while (laid < count) {
            const std::optional<std::string> text = slices->takeIfWritten(laid);
            if (!text) return;
            place(*text);
        }
    });
    while (laid < count) place(slices->take(laid));
}

std::string snapshotFrameText(const Snapshot& snapshot, const Sealer& sealer, const SealingHelper& helper,
                              std::size_t helpers) {
    std::string out;
    SnapshotFrameText::appendHead(out, SealedSnapshot::sealLeavingOutTasks(snapshot, sealer));
    appendTasks(out, snapshot.tasks, sealer, helper, helpers);
    SnapshotFrameText::appendTail(out);
    return out;
}

}  // namespace

std::string relayEventFrameText(const Event& event, const std::string& agentId, const PairSealer& sealer,
                                const SealingHelper& helper, std::size_t helpers) {
    if (const auto* snapshot = event.payload<Snapshot>()) return snapshotFrameText(*snapshot, sealer.content, helper, helpers);
    return ProtocolJSON::encode(AgentFrame{AgentFrame::FrameType::event, SealedEvent::seal(event, agentId, sealer)});
}

RelayEventSealing::RelayEventSealing()
    : RelayEventSealing(std::clamp<std::size_t>(std::thread::hardware_concurrency() / 2, 1, maxThreads)) {}

RelayEventSealing::RelayEventSealing(std::size_t threads) : threads_(std::max<std::size_t>(threads, 1)) {}

RelayEventSealing::RelayEventSealing(std::shared_ptr<BlockingPool> pool, std::size_t threads)
    : pool_(std::move(pool)), threads_(std::max<std::size_t>(threads, 1)) {}

std::shared_ptr<BlockingPool> RelayEventSealing::pool() {
    std::lock_guard lock(mutex_);
    if (!pool_) pool_ = std::make_shared<BlockingPool>(threads_);
    return pool_;
}

bool RelayEventSealing::isBig(const Event& event) {
    const auto* snapshot = event.payload<Snapshot>();
    return snapshot && snapshot->tasks.size() >= bigSnapshotTasks;
}

asio::awaitable<std::string> RelayEventSealing::frameText(Event event, std::string agentId, PairSealer sealer) {
    if (!isBig(event)) co_return relayEventFrameText(event, agentId, sealer);
    // The job owns what it reads; the pool's threads are both the job's and its helpers'.
    const std::shared_ptr<BlockingPool> threads = pool();
    SealingHelper helper = [executor = threads->executor()](std::function<void()> work) {
        asio::post(executor, std::move(work));
    };
    auto job = [helper = std::move(helper), helpers = threads_ - 1, event = std::make_shared<Event>(std::move(event)),
                agentId = std::move(agentId), sealer = std::move(sealer)]() mutable {
        std::string text = relayEventFrameText(*event, agentId, sealer, helper, helpers);
        // Letting go of a big list's records costs a cache miss for each one's count: done on
        // another thread, after the text is on its way.
        helper([records = std::move(event)] {});
        return text;
    };
    co_return co_await threads->run(std::move(job));
}

}  // namespace wendro
