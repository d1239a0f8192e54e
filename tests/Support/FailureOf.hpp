#pragma once

#include <functional>
#include <stdexcept>
#include <system_error>

namespace wendro::testsupport {

// The E that `f` throws; when it throws none, an error the test reports.
template <class E>
E failureOf(const std::function<void()>& f) {
    try {
        f();
    } catch (const E& e) {
        return e;
    }
    throw std::runtime_error("expected another failure");
}

// The code of the std::system_error that `f` throws; 0 when it throws none.
inline int errorCodeOf(const std::function<void()>& f) {
    try {
        f();
    } catch (const std::system_error& e) {
        return e.code().value();
    }
    return 0;
}

}  // namespace wendro::testsupport
