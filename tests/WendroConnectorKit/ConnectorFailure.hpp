#pragma once

// What a connector's refusal tells the phone, for the tests that check it.

#include "WendroConnectorKit/AgentContract/ConnectorError.hpp"

#include "Support/RunAwaitable.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>

#include <string>

namespace wendro::testsupport {

// The message of the ConnectorError `work` ends with, or "no failure"; any other exception goes
// on to the test.
template <class T>
std::string connectorFailure(boost::asio::io_context& io, boost::asio::awaitable<T> work) {
    try {
        runAwaitable(io, std::move(work));
    } catch (const ConnectorError& error) {
        return error.message();
    }
    return "no failure";
}

}  // namespace wendro::testsupport
