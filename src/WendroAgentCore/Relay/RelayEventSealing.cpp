#include "WendroAgentCore/Relay/RelayEventSealing.hpp"

#include "WendroProtocol/ProtocolJSON.hpp"
#include "WendroProtocol/RelayFrame.hpp"
#include "WendroProtocol/Sealing/Base64URL.hpp"
#include "WendroProtocol/Sealing/SealedEvent.hpp"
#include "WendroProtocol/Sealing/SealingContext.hpp"

#include <boost/asio/post.hpp>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <condition_variable>
#include <exception>
#include <memory>
#include <mutex>
#include <vector>

namespace wendro {
namespace {

// Tasks per slice that one thread seals into a text of its own.
constexpr std::size_t sliceTasks = 1024;

// What sealing one task after another reuses: the task's JSON and its envelope.
class TaskSealer {
public:
    explicit TaskSealer(const Sealer& sealer) : sealer_(sealer) {}

    // Appends the tasks [begin, end) as SealedTask JSON, comma-separated; each one's members in key
    // order: agentId, id, sealed, updatedAt.
    void append(std::string& out, TaskList::const_iterator begin, TaskList::const_iterator end) {
        for (auto it = begin; it != end; ++it) {
            if (it != begin) out += ',';
            const std::size_t before = out.size();
            append(out, *it);
            // After the first task, room for the rest of its kind: growing by doubling copies the
            // whole text again and again.
            if (it == begin) out.reserve(out.size() + (out.size() - before + 1) * static_cast<std::size_t>(end - it) * 5 / 4);
        }
    }

    void append(std::string& out, const TaskRecord& task) {
        json_.clear();
        encodeValue(json_, task);
        const std::string_view plaintext = json_.text();
        const std::size_t size = Sealer::overhead + plaintext.size();
        if (size > capacity_) {
            capacity_ = std::max(size, capacity_ * 2);
            envelope_.reset(new std::uint8_t[capacity_]);
        }
        sealer_.sealInto(asBytes(plaintext), SealingContext::task(task.agentId, task.id), envelope_.get());

        out += R"({"agentId":)";
        ProtocolJSON::writeString(out, task.agentId);
        out += R"(,"id":)";
        ProtocolJSON::writeString(out, task.id);
        // Base64URL needs no escaping in a JSON string.
        out += R"(,"sealed":")";
        const std::size_t at = out.size();
        out.resize(at + Base64URL::encodedLength(size));
        Base64URL::encode(ByteView(envelope_.get(), size), out.data() + at);
        out += R"(","updatedAt":)";
        ProtocolJSON::writeString(out, task.updatedAt);
        out += '}';
    }

private:
    const Sealer& sealer_;
    Encoder json_;
    std::unique_ptr<std::uint8_t[]> envelope_;
    std::size_t capacity_ = 0;
};

// The slices of one snapshot's tasks, taken by whichever thread comes first. A helper that comes
// after the last was taken touches nothing but this state.
struct Slices {
    const TaskList* tasks = nullptr;
    const Sealer* sealer = nullptr;
    std::vector<std::string> texts;
    std::atomic<std::size_t> next{0};
    std::mutex mutex;
    std::condition_variable allDone;
    std::size_t done = 0;
    std::exception_ptr failure;

    void work() {
        for (;;) {
            const std::size_t i = next.fetch_add(1);
            if (i >= texts.size()) return;
            std::exception_ptr error;
            try {
                const auto begin = tasks->begin() + static_cast<std::ptrdiff_t>(i * sliceTasks);
                const auto end = tasks->begin() + static_cast<std::ptrdiff_t>(std::min(tasks->size(), (i + 1) * sliceTasks));
                TaskSealer(*sealer).append(texts[i], begin, end);
            } catch (...) {
                error = std::current_exception();
            }
            std::lock_guard lock(mutex);
            if (error && !failure) failure = error;
            if (++done == texts.size()) allDone.notify_all();
        }
    }

    void wait() {
        std::unique_lock lock(mutex);
        allDone.wait(lock, [this] { return done == texts.size(); });
        if (failure) std::rethrow_exception(failure);
    }
};

void appendTasks(std::string& out, const TaskList& tasks, const Sealer& sealer, const SealingHelper& helper,
                 std::size_t helpers) {
    const std::size_t count = (tasks.size() + sliceTasks - 1) / sliceTasks;
    if (!helper || helpers == 0 || count < 2) {
        TaskSealer(sealer).append(out, tasks.begin(), tasks.end());
        return;
    }
    auto slices = std::make_shared<Slices>();
    slices->tasks = &tasks;
    slices->sealer = &sealer;
    slices->texts.resize(count);
    for (std::size_t i = 0; i < std::min(helpers, count - 1); ++i) helper([slices] { slices->work(); });
    slices->work();
    slices->wait();
    std::size_t size = out.size() + count;
    for (const auto& text : slices->texts) size += text.size();
    out.reserve(size);
    for (std::size_t i = 0; i < count; ++i) {
        if (i) out += ',';
        out += slices->texts[i];
    }
}

template <class T>
void appendEncoded(std::string& out, const T& value) {
    Encoder e;
    encodeValue(e, value);
    out += e.text();
}

// {"event":{"kind":"snapshot","snapshot":{…}},"type":"event"}, the snapshot's members in key order.
std::string snapshotFrameText(const Snapshot& snapshot, const Sealer& sealer, const SealingHelper& helper,
                              std::size_t helpers) {
    const SealedSnapshot rest = SealedSnapshot::sealLeavingOutTasks(snapshot, sealer);
    std::string out;
    out += R"({"event":{"kind":"snapshot","snapshot":{"agents":)";
    appendEncoded(out, rest.agents);
    out += R"(,"generatedAt":)";
    ProtocolJSON::writeString(out, rest.generatedAt);
    out += R"(,"projects":)";
    appendEncoded(out, rest.projects);
    out += R"(,"recentMessages":)";
    appendEncoded(out, rest.recentMessages);
    out += R"(,"recentResults":)";
    appendEncoded(out, rest.recentResults);
    out += R"(,"seq":)";
    char digits[24];
    out.append(digits, std::to_chars(digits, digits + sizeof digits, rest.seq).ptr);
    out += R"(,"tasks":[)";
    appendTasks(out, snapshot.tasks, sealer, helper, helpers);
    out += R"(]}},"type":"event"})";
    return out;
}

}  // namespace

std::string relayEventFrameText(const Event& event, const std::string& agentId, const PairSealer& sealer,
                                const SealingHelper& helper, std::size_t helpers) {
    if (const auto* snapshot = event.payload<Snapshot>()) return snapshotFrameText(*snapshot, sealer.content, helper, helpers);
    return ProtocolJSON::encode(AgentFrame{AgentFrame::FrameType::event, SealedEvent::seal(event, agentId, sealer)});
}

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
    SealingHelper helper = [executor = threads->executor()](std::function<void()> work) { asio::post(executor, std::move(work)); };
    auto job = [helper = std::move(helper), helpers = threads_ - 1, event = std::move(event), agentId = std::move(agentId),
                sealer = std::move(sealer)] { return relayEventFrameText(event, agentId, sealer, helper, helpers); };
    co_return co_await threads->run(std::move(job));
}

}  // namespace wendro
