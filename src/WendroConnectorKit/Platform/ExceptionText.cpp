#include "WendroConnectorKit/Platform/ExceptionText.hpp"

#include <cstdlib>
#include <memory>
#include <typeinfo>
#include <cxxabi.h>

namespace wendro {

std::string describeException(const std::exception& error) {
    if (const char* text = error.what(); text && *text) return text;
    const char* mangled = typeid(error).name();
    int status = -1;
    std::unique_ptr<char, decltype(&std::free)> readable(abi::__cxa_demangle(mangled, nullptr, nullptr, &status), &std::free);
    return status == 0 && readable ? std::string(readable.get()) : std::string("unknown error");
}

std::string describeException(const std::exception_ptr& error) {
    if (!error) return "unknown error";
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        return describeException(e);
    } catch (...) {
        return "unknown error";
    }
}

}  // namespace wendro
