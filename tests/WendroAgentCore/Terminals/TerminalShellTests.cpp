#include "WendroAgentCore/Terminals/TerminalShell.hpp"

#include <gtest/gtest.h>

#include <set>

namespace wendro {
namespace {

using Environment = TerminalShell::Environment;

TEST(TerminalShell, TheFirstUsableLoginShellIsChosen) {
    const std::set<std::string> executable{"/bin/bash", "/bin/zsh", "/usr/sbin/nologin", "/bin/false"};
    auto isExecutable = [&](const std::string& path) { return executable.contains(path); };
    auto none = [](const std::string&) { return false; };
    struct Case {
        std::optional<std::string> passwd;
        Environment environment;
        TerminalShell::IsExecutable test;
        std::string expected;
    } cases[] = {
        {"/usr/sbin/nologin", {{"SHELL", "/bin/bash"}}, isExecutable, "/bin/bash"},
        {"/bin/false", {}, isExecutable, "/bin/zsh"},
        {std::nullopt, {{"SHELL", "bash"}}, isExecutable, "/bin/zsh"},  // not absolute
        {"/bin/bash", {{"SHELL", "/bin/zsh"}}, isExecutable, "/bin/bash"},
        {"/bin/bash", {}, none, "/bin/sh"},
    };
    for (const auto& c : cases) EXPECT_EQ(TerminalShell::posixShell(c.passwd, c.environment, c.test), c.expected);
    auto launch = TerminalShell::launch("/bin/bash", "/tmp", {}, 80, 24);
    EXPECT_EQ(launch.arguments, (std::vector<std::string>{"bash", "-l"}));
}

TEST(TerminalShell, TheEnvironmentIsTheUsersWithATerminalAndUTF8) {
    struct Case {
        const char* name;
        Environment base;
        Environment expected;
    } cases[] = {
        {"UTF-8 already",
         {{"LANG", "en_US.UTF-8"}, {"TERM", "dumb"}},
         {{"LANG", "en_US.UTF-8"}, {"TERM", "xterm-256color"}, {"COLORTERM", "truecolor"}, {"SHELL", "/bin/sh"}}},
        {"empty LC_ALL, LANG decides",
         {{"LC_ALL", ""}, {"LANG", "de_DE.utf8"}},
         {{"LC_ALL", ""},
          {"LANG", "de_DE.utf8"},
          {"TERM", "xterm-256color"},
          {"COLORTERM", "truecolor"},
          {"SHELL", "/bin/sh"}}},
        {"LC_ALL decides and is not UTF-8",
         {{"LC_ALL", "POSIX"}, {"LC_CTYPE", "en_US.UTF-8"}},
         {{"LC_CTYPE", "en_US.UTF-8"},
          {"LANG", "C.UTF-8"},
          {"TERM", "xterm-256color"},
          {"COLORTERM", "truecolor"},
          {"SHELL", "/bin/sh"}}},
        {"no locale, and the daemon's own variables",
         {{"WENDRO_TOOLS_URL", "http://127.0.0.1:1"}, {"wendro_lower", "kept"}, {"HOME", "/root"}},
         {{"wendro_lower", "kept"},
          {"HOME", "/root"},
          {"LANG", "C.UTF-8"},
          {"TERM", "xterm-256color"},
          {"COLORTERM", "truecolor"},
          {"SHELL", "/bin/sh"}}},
    };
    for (const auto& c : cases) EXPECT_EQ(TerminalShell::environment(c.base, "/bin/sh"), c.expected) << c.name;
}

}  // namespace
}  // namespace wendro
