#pragma once

#include <filesystem>
#include <string_view>
#include <system_error>

namespace wendro {

// Files that hold secrets or host state.
struct PrivateFile {
    // Creates the folder with its missing parents and makes it (also when it existed) mode 0700.
    static std::error_code makePrivateDirectory(const std::filesystem::path& directory);
    // Writes `bytes` through a temporary file in the same folder (created exclusively, mode 0600,
    // no symbolic link followed, synced) that then takes the target's place in one rename.
    static std::error_code writeAtomically(const std::filesystem::path& target, std::string_view bytes);
};

}  // namespace wendro
