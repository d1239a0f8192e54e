#pragma once

// Helpers shared by the platform tests: temporary folders, running a child and
// collecting its output.

#include "WendroConnectorKit/Platform/PlatformProcess.hpp"

#include <filesystem>
#include <string>

namespace wendro::test {

// A fresh folder below the system temporary folder, removed with its contents.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::string& path() const { return path_; }
    std::string operator/(const std::string& name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

struct CapturedRun {
    ProcessExit exit;
    std::string out;
    std::string err;
};

// Runs the child to its end with stdout and stderr piped; stdin is /dev/null
// unless the options say otherwise.
CapturedRun runCaptured(SpawnOptions options, const std::string& input = {});

void writeFile(const std::string& path, const std::string& content, unsigned mode = 0644);
std::string readFile(const std::string& path);

// The path of this test executable, for re-running it as a child.
std::string selfExecutable();

// Whether commands can run as the unprivileged user nobody via setpriv.
bool canDropPrivileges();
// setpriv's argument list that runs the rest as nobody.
std::vector<std::string> setprivArguments();

}  // namespace wendro::test
