#pragma once

// Which program a phone's terminal runs (the user's login shell), how it is started and with
// which environment.

#include "WendroAgentCore/Terminals/PseudoTerminal.hpp"

#include <functional>
#include <map>
#include <optional>
#include <string>

namespace wendro {

struct TerminalShell {
    enum class Flavor { posix, windows };
    using Environment = std::map<std::string, std::string>;
    using IsExecutable = std::function<bool(const std::string&)>;

    // The login shell of the current user from the password database.
    static std::optional<std::string> passwdShell();
    // The first absolute, executable candidate that is not "nologin" or "false" among the
    // password shell, $SHELL, /bin/zsh and /bin/sh; else "/bin/sh".
    static std::string posixShell(const std::optional<std::string>& passwdShell, const Environment& environment,
                                  const IsExecutable& isExecutable = executableFile);
    static std::string userShell();
    // The program file's name: argument 0 of the shell.
    static std::string processName(const std::string& path, Flavor flavor = Flavor::posix);
    static PseudoTerminalLaunch launch(const std::string& shell, const std::string& directory, Environment environment,
                                       std::uint16_t cols, std::uint16_t rows, Flavor flavor = Flavor::posix);
    // The base without the daemon's own WENDRO_ variables, with TERM, COLORTERM and SHELL set and a
    // UTF-8 locale ensured.
    static Environment environment(Environment base, const std::string& shell, Flavor flavor = Flavor::posix);

    static bool executableFile(const std::string& path);
};

}  // namespace wendro
