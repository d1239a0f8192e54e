#include "WendroConnectorKit/Runtime/TaskHandle.hpp"

#include "WendroConnectorKit/Platform/ExceptionText.hpp"
#include "WendroConnectorKit/Platform/PlatformLogger.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/system/system_error.hpp>

#include <atomic>

namespace wendro {

struct TaskHandle::State {
    std::string name;
    asio::any_io_executor executor;
    // Emitted only on the task's executor: cancellation signals are not thread-safe.
    asio::cancellation_signal signal;
    std::atomic<bool> finished = false;
    TaskFailureHandler onFailure;
};

void reportTaskFailure(std::string_view name, std::exception_ptr error) {
    const std::string what = describeException(error);
    static const PlatformLogger log(PlatformLogger::subsystem, "runtime");
    log.error("task ", logPublic(name), " failed: ", logPrivate(what));
}

bool isCancellation(std::exception_ptr error) {
    if (!error) {
        return false;
    }
    try {
        std::rethrow_exception(error);
    } catch (const boost::system::system_error& e) {
        return e.code() == asio::error::operation_aborted;
    } catch (...) {
    }
    return false;
}

void TaskHandle::cancel() const {
    if (!state_ || state_->finished) {
        return;
    }
    asio::dispatch(state_->executor, [state = state_] {
        if (!state->finished) {
            state->signal.emit(asio::cancellation_type::terminal);
        }
    });
}

bool TaskHandle::finished() const { return !state_ || state_->finished; }

const std::string& TaskHandle::name() const {
    static const std::string empty;
    return state_ ? state_->name : empty;
}

namespace {

struct TaskCompletion {
    std::shared_ptr<TaskHandle::State> state;

    void operator()(std::exception_ptr error) const {
        state->finished = true;
        if (error && !isCancellation(error)) {
            if (state->onFailure) {
                state->onFailure(state->name, error);
            } else {
                reportTaskFailure(state->name, error);
            }
        }
    }
};

}  // namespace

TaskHandle spawnTask(const asio::any_io_executor& executor, std::string name, asio::awaitable<void> task,
                     TaskFailureHandler onFailure) {
    auto state = std::make_shared<TaskHandle::State>();
    state->name = std::move(name);
    state->executor = executor;
    state->onFailure = std::move(onFailure);
    asio::co_spawn(executor, std::move(task), asio::bind_cancellation_slot(state->signal.slot(), TaskCompletion{state}));
    return TaskHandle(std::move(state));
}

}  // namespace wendro
