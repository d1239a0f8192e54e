#pragma once

#include "WendroProtocol/Sealing/SealingError.hpp"

#include <gtest/gtest.h>

namespace wendro::testsupport {

// The SealingError that `f` throws; a test failure when it throws none.
template <class F>
SealingError sealingErrorOf(F&& f) {
    try {
        f();
    } catch (const SealingError& e) {
        return e;
    }
    ADD_FAILURE() << "no SealingError";
    return SealingError::badKey();
}

}  // namespace wendro::testsupport
