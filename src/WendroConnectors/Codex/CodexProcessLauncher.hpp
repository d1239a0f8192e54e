#pragma once

// How a Codex app-server process is reached: the connector kit's agent process launcher and
// handle, under the names the Codex client uses. A launcher starts one (or attaches to a running
// one, the desktop bridge) and answers a handle to it.

#include "WendroConnectorKit/Platform/AgentProcess.hpp"

namespace wendro {

using CodexProcessExit = AgentProcessExit;
using CodexProcessHandle = AgentProcessHandle;
using CodexProcessLauncher = AgentProcessLauncher;

}  // namespace wendro
