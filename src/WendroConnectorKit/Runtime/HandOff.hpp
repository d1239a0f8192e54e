#pragma once

// Handing work to an executor from another thread, so that this thread holds nothing of that
// executor once the work runs: a strand keeps its context's service, and the work (a resumed
// caller) may destroy that context at once. Work reached before this thread has let go waits one
// more turn on its own executor.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/detail/scheduler.hpp>
#include <boost/asio/detail/strand_executor_service.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/execution/context.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/strand.hpp>

#include <atomic>
#include <memory>
#include <mutex>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

namespace wendro {

namespace detail {

struct HandOffState {
    std::atomic<bool> released{false};
    std::thread::id from = std::this_thread::get_id();
};

// A strand held by an any_io_executor takes the work through its own type: posting through the
// type-erased one makes a heap copy of the strand for each preference asked of it.
template <class Executor, class Work>
void queueOn(const Executor& executor, Work&& work, bool mayRunHere) {
    if constexpr (std::is_same_v<Executor, boost::asio::any_io_executor>) {
        using Strand = boost::asio::strand<boost::asio::any_io_executor>;
        if (const Strand* strand = executor.template target<Strand>()) {
            if (mayRunHere) boost::asio::dispatch(*strand, std::forward<Work>(work));
            else boost::asio::post(*strand, std::forward<Work>(work));
            return;
        }
    }
    if (mayRunHere) boost::asio::dispatch(executor, std::forward<Work>(work));
    else boost::asio::post(executor, std::forward<Work>(work));
}

template <class Executor, class Function>
struct HandedOff {
    std::shared_ptr<HandOffState> state;
    Executor executor;
    Function function;

    void operator()() {
        if (state->from != std::this_thread::get_id() && !state->released.load(std::memory_order_acquire)) {
            Executor again = executor;
            queueOn(again, std::move(*this), false);
            return;
        }
        std::move(function)();
    }
};

}  // namespace detail

// Runs `function` on `executor`: posted, or at once when `mayRunHere` and this thread may run
// work of `executor` now.
template <class Executor, class Function>
void handOff(Executor executor, Function function, bool mayRunHere = false) {
    auto state = std::make_shared<detail::HandOffState>();
    {
        Executor target = executor;
        detail::HandedOff<Executor, Function> work{state, std::move(executor), std::move(function)};
        detail::queueOn(target, std::move(work), mayRunHere);
    }
    state->released.store(true, std::memory_order_release);
}

// Whether an execution context can still take work handed to it from another thread. Taken where
// an operation starts, on the context's side, while the context surely lives; the context's end
// waits for a hand-off under way, and after that nothing is handed to it. An owner may end its
// context while work of its own is still queued on a loop that outlives it (the shared network
// loop), and touching a freed context's executor, even to destroy the work, is a use after free.
class ContextPresence {
public:
    ContextPresence() = default;  // no context known: hands over as handOff does

    template <class Executor>
    static ContextPresence of(const Executor& executor) {
        auto& context = boost::asio::query(executor, boost::asio::execution::context);
        return ContextPresence(boost::asio::use_service<Service>(context).state);
    }

    // Hands `function` to the executor `executorOf(function)` gives (asked only while the context
    // lives), as handOff does. Once the context has ended, the function and everything it holds
    // are kept for the life of the process instead: running or destroying them would touch the
    // freed context.
    template <class Function, class ExecutorOf>
    void handOff(Function function, ExecutorOf executorOf, bool mayRunHere = false) const {
        if (!state_) {
            wendro::handOff(executorOf(std::as_const(function)), std::move(function), mayRunHere);
            return;
        }
        std::unique_lock lock(state_->mutex);
        if (state_->ended) {
            keepForever(std::move(function));
            return;
        }
        auto executor = executorOf(std::as_const(function));
        // This thread runs the context, so the context cannot end before the function has run.
        if (mayRunHere && state_->scheduler && state_->scheduler->can_dispatch()) {
            lock.unlock();
            wendro::handOff(std::move(executor), std::move(function), true);
            return;
        }
        wendro::handOff(std::move(executor), std::move(function));
    }

private:
    struct State {
        std::mutex mutex;
        bool ended = false;
        boost::asio::detail::scheduler* scheduler = nullptr;
    };

    class Service final : public boost::asio::execution_context::service {
    public:
        inline static boost::asio::execution_context::id id;

        explicit Service(boost::asio::execution_context& context) : boost::asio::execution_context::service(context) {
            // Strands must end after this service: work posted to an ended strand is destroyed
            // on the poster's thread, which may be the other thread.
            boost::asio::use_service<boost::asio::detail::strand_executor_service>(context);
            if (boost::asio::has_service<boost::asio::detail::scheduler>(context))
                state->scheduler = &boost::asio::use_service<boost::asio::detail::scheduler>(context);
        }

        std::shared_ptr<State> state = std::make_shared<State>();

    private:
        void shutdown() override {
            std::lock_guard lock(state->mutex);
            state->ended = true;
        }
    };

    struct Kept {
        virtual ~Kept() = default;
    };
    template <class T>
    struct KeptValue final : Kept {
        explicit KeptValue(T&& v) : value(std::move(v)) {}
        T value;
    };

    template <class T>
    static void keepForever(T&& value) {
        // Reachable from here, so the leak check does not count it; it only grows when a context
        // ends under work still running elsewhere.
        static auto* mutex = new std::mutex;
        static auto* kept = new std::vector<Kept*>;
        std::lock_guard lock(*mutex);
        kept->push_back(new KeptValue<std::decay_t<T>>(std::move(value)));
    }

    explicit ContextPresence(std::shared_ptr<State> state) : state_(std::move(state)) {}

    std::shared_ptr<State> state_;
};

}  // namespace wendro
