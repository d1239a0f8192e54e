#include "WendroConnectorKit/TaskStore/BusyStorePatience.hpp"

#include "WendroConnectorKit/Platform/SQLiteDatabase.hpp"
#include "WendroConnectorKit/TaskStore/SessionObserver.hpp"

namespace wendro {

BusyStorePatience::Failure BusyStorePatience::kindOf(const std::exception_ptr& failure) {
    try {
        std::rethrow_exception(failure);
    } catch (const SessionSourceBusy&) {
        return {true, true};
    } catch (const SQLiteError& error) {
        return {error.isBusy(), true};
    } catch (...) {
        return {};
    }
}

bool BusyStorePatience::waitsOut(const Failure& kind, Clock::SteadyTime now) {
    if (!kind.busy) {
        since_.reset();
        return false;
    }
    if (!since_) since_ = now;
    return now - *since_ < patience;
}

}  // namespace wendro
