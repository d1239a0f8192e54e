#include "WendroAgentCore/Terminals/TerminalSession.hpp"

#include "WendroConnectorKit/Runtime/DelayedCall.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include <algorithm>

namespace wendro {

namespace {

constexpr std::size_t deliveryBytes = 65'536;
constexpr std::size_t snapshotLookahead = 4'096;

bool isContinuationByte(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

}  // namespace

void TerminalReplayBuffer::append(std::string_view bytes) {
    storage_.append(bytes);
    if (storage_.size() > 2 * capacity_) {
        storage_ = storage_.substr(storage_.size() - capacity_);
        trimmed_ = true;
    }
}

std::string TerminalReplayBuffer::snapshot() const {
    if (!trimmed_ && storage_.size() <= capacity_) return storage_;
    std::string_view tail(storage_);
    if (tail.size() > capacity_) tail.remove_prefix(tail.size() - capacity_);
    const std::string_view head = tail.substr(0, snapshotLookahead);
    if (auto lf = head.find('\n'); lf != std::string_view::npos) return std::string(tail.substr(lf + 1));
    if (auto esc = head.find('\x1b'); esc != std::string_view::npos) return std::string(tail.substr(esc));
    std::size_t start = 0;
    while (start < 3 && start < tail.size() && isContinuationByte(tail[start])) ++start;
    return std::string(tail.substr(start));
}

TerminalSession::TerminalSession(const asio::any_io_executor& executor, std::string id, TerminalSessionInfo info,
                                 std::shared_ptr<PseudoTerminal> pty, std::size_t replayCapacity, Clock::Duration coalesce,
                                 Clock& clock)
    : Actor(executor), id_(std::move(id)), info_(std::move(info)), pty_(std::move(pty)), replay_(replayCapacity),
      coalesce_(coalesce), clock_(clock) {
    idleSince_ = clock_.now();
}

void TerminalSession::start(std::function<void()> onEnd) {
    std::weak_ptr<TerminalSession> weak = weak_from_this();
    // Both hold the session weakly and end with the terminal, which close() and the owner's shutdown end.
    asio::co_spawn(strand(), pump(weak, pty_), asio::detached);
    asio::co_spawn(strand(), watchExit(weak, pty_, std::move(onEnd)), asio::detached);
}

asio::awaitable<void> TerminalSession::pump(std::weak_ptr<TerminalSession> weak, std::shared_ptr<PseudoTerminal> pty) {
    // Output keeps being read after the session is gone, so the terminal's reader never stalls.
    while (auto piece = co_await pty->output().receive()) {
        if (auto self = weak.lock()) self->ingest(std::move(*piece));
    }
    if (auto self = weak.lock()) self->outputEnded_ = true;
}

asio::awaitable<void> TerminalSession::watchExit(std::weak_ptr<TerminalSession> weak, std::shared_ptr<PseudoTerminal> pty,
                                                 std::function<void()> onEnd) {
    const std::int32_t code = co_await pty->waitExit();
    if (auto self = weak.lock()) co_await self->exited(code);
    if (onEnd) onEnd();
}

void TerminalSession::ingest(std::string piece) {
    replay_.append(piece);
    pending_ += piece;
    if (pending_.size() >= deliveryBytes) {
        flush();
    } else if (timer_ == 0) {
        // Output after a quiet window goes at once (a keystroke's echo waits for no timer); within
        // a window of the previous flush it waits for the window's end, so continuous output still
        // reaches a phone at most once a window. Later pieces do not re-arm a scheduled flush.
        const auto now = clock_.steadyNow();
        if (!lastFlush_ || now - *lastFlush_ >= coalesce_) {
            flush();
            return;
        }
        timer_ = ++timersMade_;
        // Outdated once a flush came first.
        auto flush = [timer = timer_](TerminalSession& self) {
            if (self.timer_ != timer) return;
            self.timer_ = 0;
            self.flush();
        };
        // Left to itself: it holds the session weakly and a later flush makes it outdated.
        asio::co_spawn(strand(),
                       callAt(weak_from_this(), clock_, *lastFlush_ + coalesce_, std::move(flush), CutWait::countsAsOver),
                       asio::detached);
    }
}

void TerminalSession::flush() {
    timer_ = 0;  // a scheduled flush that wakes later finds itself outdated
    if (pending_.empty()) return;
    std::string pending = std::move(pending_);
    pending_.clear();
    lastFlush_ = clock_.steadyNow();
    for (auto& [id, listener] : listeners_) {
        for (std::size_t at = 0; at < pending.size(); at += deliveryBytes)
            listener->deliver(TerminalEvent::output(pending.substr(at, deliveryBytes)));
    }
}

asio::awaitable<void> TerminalSession::exited(std::int32_t code) {
    // Output read before the exit reaches the phones first, unless the terminal stays open
    // (a background job holding it) for more than a second.
    const auto deadline = clock_.steadyNow() + std::chrono::seconds(1);
    while (!outputEnded_ && clock_.steadyNow() < deadline) {
        try {
            co_await clock_.sleepFor(std::chrono::milliseconds(50));
        } catch (const std::exception&) {
        }
    }
    flush();
    info_.exited = TerminalSessionExit{code};
    for (auto& [id, listener] : listeners_) listener->deliver(TerminalEvent::exit(code));
    pty_->close();
}

asio::awaitable<std::optional<TerminalSession::Attached>> TerminalSession::attach(std::shared_ptr<TerminalListener> listener) {
    auto self = shared_from_this();
    auto body = [](std::shared_ptr<TerminalSession> s,
                   std::shared_ptr<TerminalListener> l) -> asio::awaitable<std::optional<Attached>> {
        const std::string& key = l->listenerId();
        // Every attached phone takes a place, proven or not: a phone that only watches need never
        // send. But a place never proven is given up to the next phone rather than held for
        // ever by sockets that cannot open a message (a relay's).
        if (!s->listeners_.contains(key) && s->listeners_.size() >= maxListeners) {
            std::optional<std::pair<std::uint64_t, std::string>> oldest;
            for (const auto& [id, order] : s->attachedAs_)
                if (!s->verified_.contains(id) && (!oldest || order < oldest->first)) oldest.emplace(order, id);
            if (!oldest) co_return std::nullopt;
            auto displaced = std::move(s->listeners_[oldest->second]);
            s->listeners_.erase(oldest->second);
            s->attachedAs_.erase(oldest->second);
            displaced->displaced();
        }
        s->flush();  // everything so far goes to the listeners attached before
        s->attachedAs_[key] = ++s->attachments_;
        s->listeners_[key] = std::move(l);
        Attached attached{s->replay_.snapshot(), std::nullopt};
        if (s->info_.exited) attached.exitCode = s->info_.exited->code;
        co_return attached;
    };
    co_return co_await onActor(body(self, std::move(listener)));
}

asio::awaitable<void> TerminalSession::markVerified(std::string listenerId) {
    auto body = [](std::shared_ptr<TerminalSession> s, std::string key) -> asio::awaitable<void> {
        if (s->listeners_.contains(key) && s->verified_.insert(key).second) s->idleSince_.reset();
        co_return;
    };
    co_await onActor(body(shared_from_this(), std::move(listenerId)));
}

asio::awaitable<void> TerminalSession::detach(std::string listenerId) {
    auto body = [](std::shared_ptr<TerminalSession> s, std::string key) -> asio::awaitable<void> {
        if (s->listeners_.erase(key) == 0) co_return;
        s->attachedAs_.erase(key);
        if (s->verified_.erase(key) > 0 && s->verified_.empty()) s->idleSince_ = s->clock_.now();
    };
    co_await onActor(body(shared_from_this(), std::move(listenerId)));
}

asio::awaitable<bool> TerminalSession::write(std::string bytes) {
    auto body = [](std::shared_ptr<TerminalSession> s, std::string data) -> asio::awaitable<bool> {
        if (s->info_.exited) co_return true;
        co_return s->pty_->write(std::move(data));
    };
    co_return co_await onActor(body(shared_from_this(), std::move(bytes)));
}

asio::awaitable<void> TerminalSession::resize(std::int64_t cols, std::int64_t rows) {
    auto body = [](std::shared_ptr<TerminalSession> s, std::int64_t c, std::int64_t r) -> asio::awaitable<void> {
        if (s->info_.exited) co_return;
        s->info_.cols = TerminalLimits::clampDimension(c);
        s->info_.rows = TerminalLimits::clampDimension(r);
        s->pty_->resize(static_cast<std::uint16_t>(s->info_.cols), static_cast<std::uint16_t>(s->info_.rows));
    };
    co_await onActor(body(shared_from_this(), cols, rows));
}

asio::awaitable<void> TerminalSession::close() {
    auto body = [](std::shared_ptr<TerminalSession> s) -> asio::awaitable<void> {
        s->flush();
        s->pty_->close();
        auto listeners = std::move(s->listeners_);
        s->listeners_.clear();
        s->verified_.clear();
        s->attachedAs_.clear();
        for (auto& [id, listener] : listeners) listener->ended();
        co_return;
    };
    co_await onActor(body(shared_from_this()));
}

asio::awaitable<TerminalSessionInfo> TerminalSession::info() {
    auto body = [](std::shared_ptr<TerminalSession> s) -> asio::awaitable<TerminalSessionInfo> { co_return s->info_; };
    co_return co_await onActor(body(shared_from_this()));
}

asio::awaitable<std::optional<Clock::WallTime>> TerminalSession::idleSince() {
    auto body = [](std::shared_ptr<TerminalSession> s) -> asio::awaitable<std::optional<Clock::WallTime>> {
        co_return s->idleSince_;
    };
    co_return co_await onActor(body(shared_from_this()));
}

}  // namespace wendro
