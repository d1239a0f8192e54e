#include "WendroConnectorKit/Platform/PrivateFile.hpp"

#include "WendroConnectorKit/Platform/AtomicFile.hpp"
#include "WendroConnectorKit/Platform/PlatformPath.hpp"

#include <cerrno>

namespace wendro {

namespace {

std::error_code lastError() { return std::error_code(errno, std::generic_category()); }

}  // namespace

std::error_code PrivateFile::makePrivateDirectory(const std::filesystem::path& directory) {
    std::error_code ec;
    std::filesystem::create_directories(directory, ec);
    if (ec) return ec;
    if (!PlatformPath::makeFolderPrivate(directory)) return lastError();
    return {};
}

std::error_code PrivateFile::writeAtomically(const std::filesystem::path& target, std::string_view bytes) {
    try {
        AtomicFile::write(target, bytes);
    } catch (const std::system_error& error) {
        return error.code();
    }
    return {};
}

}  // namespace wendro
