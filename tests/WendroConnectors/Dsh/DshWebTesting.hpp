#pragma once

#include "WendroConnectors/Dsh/DshWebClient.hpp"

#include "Support/RunAwaitable.hpp"

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

namespace wendro::testing {

// The DshWebError that `work` ends with; a test failure when it ends otherwise.
inline DshWebError dshWebFailure(boost::asio::io_context& io, boost::asio::awaitable<void> work) {
    try {
        testsupport::runAwaitable(io, std::move(work));
    } catch (const DshWebError& error) {
        return error;
    }
    ADD_FAILURE() << "no DshWebError";
    return DshWebError::timeout();
}

}  // namespace wendro::testing
