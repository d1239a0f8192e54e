#pragma once
// Shared pieces of the host command tests: a private temporary home, a folder of fake programs
// put in front of PATH, and output captured from the commands.

#include "WendroConnectorKit/Platform/PlatformProcess.hpp"
#include "WendroHostKit/CLI/Commands.hpp"
#include "WendroHostKit/Daemon/HostPaths.hpp"

#include "Support/Files.hpp"
#include "Support/TempFolder.hpp"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>
#include <fcntl.h>
#include <unistd.h>

namespace wendro::hostkittest {

namespace fs = std::filesystem;

using testsupport::readFile;

// Host files are private unless a test says otherwise.
inline void writeFile(const fs::path& path, const std::string& text,
                      fs::perms perms = fs::perms::owner_read | fs::perms::owner_write) {
    testsupport::writeFile(path, text, static_cast<mode_t>(perms));
}

// A fresh home folder, removed at the end.
struct TemporaryHome {
    testsupport::TempFolder folder{"wendro-hostkit"};
    fs::path root = folder.path();
    HostPaths paths() const {
        return HostPaths::resolve({{"XDG_RUNTIME_DIR", (root / "runtime").string()}}, root.string(), ::getuid());
    }
};

// Puts a folder of fake programs in front of PATH for the test's lifetime. Each fake appends
// its name and arguments, one line per call, to calls.log.
struct FakePrograms {
    fs::path folder;
    std::string savedPath;
    explicit FakePrograms(const fs::path& where) : folder(where / "fake-bin") {
        fs::create_directories(folder);
        const char* path = std::getenv("PATH");
        savedPath = path ? path : "";
        ::setenv("PATH", (folder.string() + ":" + savedPath).c_str(), 1);
    }
    ~FakePrograms() { ::setenv("PATH", savedPath.c_str(), 1); }

    // `body` runs after the call is recorded; "$@" are the arguments.
    void add(const std::string& name, const std::string& body) const {
        writeFile(folder / name,
                  "#!/bin/sh\nprintf '%s' \"" + name + "\" >> \"" + (folder / "calls.log").string() +
                      "\"\nfor a in \"$@\"; do printf ' %s' \"$a\" >> \"" + (folder / "calls.log").string() +
                      "\"; done\necho >> \"" + (folder / "calls.log").string() + "\"\n" + body + "\n",
                  fs::perms::owner_all);
    }
    std::vector<std::string> calls() const { return testsupport::readLines(folder / "calls.log"); }
    void clearCalls() const {
        std::error_code ignored;
        fs::remove(folder / "calls.log", ignored);
    }
};

// What a command printed, and answers for its questions.
struct CapturedIO {
    std::string out, err;
    std::vector<std::string> answers;
    bool terminal = false;

    CommandIO io() {
        CommandIO io;
        io.out = [this](std::string_view text) { out += text; };
        io.err = [this](std::string_view text) { err += text; };
        io.readLine = [this]() -> std::optional<std::string> {
            if (answers.empty()) return std::nullopt;
            std::string answer = answers.front();
            answers.erase(answers.begin());
            return answer;
        };
        io.inputIsTerminal = [this] { return terminal; };
        io.outputIsTerminal = [this] { return terminal; };
        io.outputColumns = [] { return std::size_t{80}; };
        return io;
    }
};

struct ProgramRun {
    ProcessExit exit;
    std::string out, err;
};

// Runs the built wendro with the arguments; stdin from /dev/null unless `input` names a file.
inline ProgramRun runWendro(const std::vector<std::string>& arguments,
                            std::optional<std::map<std::string, std::string>> environment = std::nullopt,
                            const fs::path& scratch = fs::temp_directory_path(),
                            const std::string& executable = WENDRO_EXECUTABLE) {
    const fs::path outFile = scratch / ("wendro-out-" + std::to_string(::getpid()));
    const fs::path errFile = scratch / ("wendro-err-" + std::to_string(::getpid()));
    UniqueFd out(::open(outFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    UniqueFd err(::open(errFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    SpawnOptions options;
    options.executable = executable;
    options.arguments = arguments;
    options.environment = std::move(environment);
    options.stdinMode = ChildStdio::null();
    options.stdoutMode = ChildStdio::from(out.get());
    options.stderrMode = ChildStdio::from(err.get());
    ProgramRun run;
    run.exit = PlatformProcess::spawn(options).wait();
    run.out = readFile(outFile);
    run.err = readFile(errFile);
    fs::remove(outFile);
    fs::remove(errFile);
    return run;
}

}  // namespace wendro::hostkittest
