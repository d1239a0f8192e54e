#pragma once

// A failed relay REST call in the words of the program: what went wrong, with the relay's
// address and what to try next, then the library's or the relay's own text for detail.

#include "WendroProtocol/URL.hpp"

#include <exception>
#include <string>

namespace wendro {

struct RelayFailure {
    // For a transfer that gave no reply (URLSessionError) and a reply the relay refused
    // (RelayAPIError with an HTTP status); any other error's own text unchanged.
    static std::string describe(const std::exception_ptr& error, const URL& relay);
};

}  // namespace wendro
