#pragma once

#include <exception>
#include <string>

namespace wendro {

// The one text for a caught error, wherever it is logged or shown: its what() when that says
// something, else its type's readable name, and "unknown error" for anything that is not a
// std::exception. A mangled type name never comes out.
std::string describeException(const std::exception_ptr& error);
std::string describeException(const std::exception& error);

}  // namespace wendro
