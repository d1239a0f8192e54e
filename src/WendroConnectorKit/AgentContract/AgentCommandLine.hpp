#pragma once

// What an agent's slot offers the host's command line, which runs without the daemon: a command
// of its own, and where its setup for the user goes (the slot's AgentHooks). Used on the command
// line's one thread.

#include "WendroConnectorKit/AgentContract/AgentSlot.hpp"

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace wendro {

// Where the command line sets an agent up for the user, and how it tells them.
struct CommandLineSetup {
    // The command's environment (the user's shell's), not the daemon's.
    std::map<std::string, std::string> environment;
    std::string home;        // the user's home folder
    std::string dataFolder;  // the host data folder the daemon uses
    // One line each: a step done, a warning.
    std::function<void(std::string_view)> success;
    std::function<void(std::string_view)> warning;
    // Whether the user's shell finds that program.
    std::function<bool(const std::string& program)> finds;
};

// A command of the agent's own, `wendro <word> …`; a slot extension.
struct AgentCommand final : SlotExtension {
    struct Context {
        // The user's switches of the agents found rather than listed, by id, as the settings
        // file keeps them.
        std::function<std::map<std::string, bool>()> enabledOverrides;
        // A failure, one line for the user.
        std::function<void(const std::string&)> error;
    };

    std::string word;
    // Its exit status: 0 success, 1 a failure, 2 a usage error.
    std::function<std::int32_t(const std::vector<std::string>& arguments, Context context)> run;
};

}  // namespace wendro
