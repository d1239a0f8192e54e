#pragma once

// The gate of the program's entry into the terminal trampoline. It must be the entry's first
// call: the trampoline has to run with exactly the signal state the spawn gave it.

namespace wendro {

struct PTYTrampoline {
    static constexpr const char* argument = "__pty-exec";

    // Marks the trampoline as available; when argument 1 is "__pty-exec", runs it and ends the
    // process with its status (never returns then).
    static void runIfRequested(int argc, char** argv);
    // Whether runIfRequested ran in this process (the default terminal factory needs it).
    static bool isInstalled();
};

}  // namespace wendro
