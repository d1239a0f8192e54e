#include "WendroAgentCore/Relay/RelayAnswerStore.hpp"

#include "WendroProtocol/ProtocolJSON.hpp"
#include "WendroConnectorKit/Platform/AtomicFile.hpp"
#include "WendroConnectorKit/Platform/PlatformLogger.hpp"
#include "WendroConnectorKit/Platform/WholeWrite.hpp"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <system_error>
#include <fcntl.h>
#include <unistd.h>

namespace wendro {

namespace {

const PlatformLogger& log() { return logger(LogArea::relayclient); }

}  // namespace

RelayAnswerStore::RelayAnswerStore() = default;

RelayAnswerStore::RelayAnswerStore(std::filesystem::path file)
    : file_(std::move(file)), writer_(std::make_unique<BlockingPool>(1)) {
    auto text = AtomicFile::read(*file_);
    if (!text) return;
    endsWhole_ = text->empty() || text->back() == '\n';
    for (auto& result : decode(*text)) {
        std::string id = result.commandId;
        if (auto found = entries_.find(id); found != entries_.end()) {
            order_.erase(found->second.place);
            entries_.erase(found);
        }
        order_.push_back(id);
        entries_.emplace(id, Entry{std::move(result), true, true, std::prev(order_.end())});
    }
    while (entries_.size() > capacity) {
        entries_.erase(order_.front());
        order_.pop_front();
    }
}

RelayAnswerStore::~RelayAnswerStore() = default;

void RelayAnswerStore::keep(const CommandResult& result) {
    std::lock_guard lock(mutex_);
    keepLocked(result, true);
}

void RelayAnswerStore::keepLocked(const CommandResult& result, bool sent) {
    ++changes_;
    if (auto found = entries_.find(result.commandId); found != entries_.end()) {
        found->second.result = result;
        found->second.earlier = false;
        found->second.sent = sent;
        order_.splice(order_.end(), order_, found->second.place);
        return;
    }
    order_.push_back(result.commandId);
    entries_.emplace(result.commandId, Entry{result, false, sent, std::prev(order_.end())});
    if (entries_.size() <= capacity) return;
    if (auto skipped = overflowLines_.admit(std::chrono::steady_clock::now())) {
        std::string more = *skipped == 0 ? std::string() : "（此前还有 " + std::to_string(*skipped) + " 条没记下）";
        log().warning("没确认 relay 读到的回复超过 ", logPublic(static_cast<std::int64_t>(capacity)), " 条，最旧的不再留着：",
                      logPublic(order_.front()), logPublic(more));
    }
    entries_.erase(order_.front());
    order_.pop_front();
}

void RelayAnswerStore::forget(const std::string& id) {
    std::lock_guard lock(mutex_);
    auto found = entries_.find(id);
    if (found == entries_.end()) return;
    ++changes_;
    order_.erase(found->second.place);
    entries_.erase(found);
}

std::vector<RelayAnswerStore::Kept> RelayAnswerStore::kept() const {
    std::lock_guard lock(mutex_);
    std::vector<Kept> out;
    out.reserve(order_.size());
    for (const auto& id : order_) {
        const auto& entry = entries_.at(id);
        out.push_back(Kept{entry.result, entry.earlier, entry.sent});
    }
    return out;
}

asio::awaitable<void> RelayAnswerStore::save() {
    if (!file_) co_return;
    std::string text;
    std::uint64_t changes = 0;
    {
        std::lock_guard lock(mutex_);
        if (changes_ == saved_) co_return;
        changes = changes_;
        std::vector<CommandResult> results;
        results.reserve(order_.size());
        for (const auto& id : order_) results.push_back(entries_.at(id).result);
        text = encode(results);
    }
    auto job = [this, file = *file_, text = std::move(text)] {
        // Nothing kept: no file, so a start with nothing to give again reads nothing.
        if (text.empty()) {
            std::error_code ignored;
            std::filesystem::remove(file, ignored);
            appendTo_.reset();
            endsWhole_ = true;
            return;
        }
        AtomicFile::write(file, text);
        // The lines after it go to the new file.
        appendTo_.reset();
        endsWhole_ = true;
    };
    auto written = writer_->run(std::move(job));
    co_await std::move(written);
    std::lock_guard lock(mutex_);
    saved_ = std::max(saved_, changes);
}

asio::awaitable<void> RelayAnswerStore::keepBeforeSending(const CommandResult& result) {
    // Without a file nothing outlives a kill: it is kept once it is handed over, as ever.
    if (!file_) co_return;
    {
        std::lock_guard lock(mutex_);
        keepLocked(result, false);
        unwritten_.push_back(result);
    }
    auto written = writer_->run([this] { appendUnwritten(); });
    co_await std::move(written);
}

// On the writer. The reader takes the last line of an id, so a line added here stands until the
// next whole write, which holds it or knows it was read.
void RelayAnswerStore::appendUnwritten() {
    std::vector<CommandResult> results;
    {
        std::lock_guard lock(mutex_);
        results.swap(unwritten_);
    }
    if (results.empty()) return;
    // After a torn line the new ones start on a line of their own.
    std::string text = endsWhole_ ? std::string() : std::string("\n");
    text += encode(results);
    if (!appendTo_) {
        appendTo_.reset(::open(file_->c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY, 0600));
        if (!appendTo_) throw std::system_error(errno, std::generic_category(), "打开 " + file_->string() + " 失败");
    }
    std::size_t wrote = 0;
    if (const int err = writeWhole(appendTo_.get(), text, wrote)) {
        endsWhole_ = wrote == 0 && endsWhole_;
        throw std::system_error(err, std::generic_category(), "写 " + file_->string() + " 失败");
    }
    endsWhole_ = true;
}

std::string RelayAnswerStore::encode(const std::vector<CommandResult>& results) {
    std::string text;
    for (const auto& result : results) {
        text += ProtocolJSON::encode(result);
        text += '\n';
    }
    return text;
}

std::vector<CommandResult> RelayAnswerStore::decode(std::string_view text) {
    std::vector<CommandResult> out;
    while (!text.empty()) {
        const auto end = std::min(text.find('\n'), text.size());
        const auto line = text.substr(0, end);
        text.remove_prefix(std::min(end + 1, text.size()));
        try {
            out.push_back(ProtocolJSON::decode<CommandResult>(line));
        } catch (const std::exception&) {
            continue;
        }
        if (out.back().commandId.empty()) out.pop_back();
    }
    return out;
}

}  // namespace wendro
