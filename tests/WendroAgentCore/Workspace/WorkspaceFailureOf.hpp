#pragma once

#include "WendroProtocol/WorkspaceRequest.hpp"

#include <gtest/gtest.h>

#include <functional>

namespace wendro::testsupport {

// The WorkspaceFailure that `run` throws; a test failure when it throws none.
inline WorkspaceFailure failureOf(const std::function<void()>& run) {
    try {
        run();
    } catch (const WorkspaceFailure& failure) {
        return failure;
    }
    ADD_FAILURE() << "no failure";
    return {};
}

}  // namespace wendro::testsupport
