#pragma once

// A fresh folder for one test, removed with everything in it.

#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <unistd.h>

namespace wendro::testsupport {

class TempFolder {
public:
    // Made with mkdtemp (mode 0700) below `parent`, the system temporary folder unless named.
    // The path is canonical, so it compares with what git and realpath report.
    explicit TempFolder(std::string_view prefix = "wendro-test",
                        const std::filesystem::path& parent = std::filesystem::temp_directory_path()) {
        std::string pattern = (parent / (std::string(prefix) + "-XXXXXX")).string();
        if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed for " + pattern);
        path_ = std::filesystem::canonical(pattern);
    }
    ~TempFolder() {
        std::error_code ec;
        // Make everything removable again, in case a test took permissions away.
        namespace fs = std::filesystem;
        for (auto it = fs::recursive_directory_iterator(path_, fs::directory_options::skip_permission_denied, ec);
             !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
            if (it->is_directory(ec) && !it->is_symlink(ec)) ::chmod(it->path().c_str(), 0755);
        }
        ::chmod(path_.c_str(), 0755);
        fs::remove_all(path_, ec);
    }
    TempFolder(const TempFolder&) = delete;
    TempFolder& operator=(const TempFolder&) = delete;

    const std::filesystem::path& path() const { return path_; }
    std::string str() const { return path_.string(); }
    std::filesystem::path operator/(std::string_view relative) const { return path_ / relative; }

    // Lets every user reach and write the folder, for parts of a test that run as another user.
    const TempFolder& openToEveryone() const {
        ::chmod(path_.c_str(), 0777);
        return *this;
    }

private:
    std::filesystem::path path_;
};

}  // namespace wendro::testsupport
