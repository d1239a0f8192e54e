#pragma once

#include <functional>
#include <stdexcept>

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

}  // namespace wendro::testsupport
