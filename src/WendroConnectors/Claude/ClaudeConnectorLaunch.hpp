#pragma once

// One launch of claude for a phone turn, shared by the connector's turn, control and end-of-output
// code. Touched only on the connector's strand, apart from the thread-safe members it holds.

#include "WendroConnectorKit/Platform/ErrorOutputTail.hpp"
#include "WendroConnectorKit/Runtime/DoneSignal.hpp"
#include "WendroConnectors/Claude/ClaudeConnector.hpp"

#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace wendro {

struct ClaudeConnector::Launch {
    struct Line {
        std::string text;
        std::optional<std::string> sessionID;
        bool overlong = false;  // `text` is then only the first bytes of a line that was dropped
    };

    std::string projectPath;
    std::shared_ptr<ClaudeControlChannel> channel;
    std::shared_ptr<StreamJSONReader> reader;
    std::shared_ptr<ClaudeProcess> process;
    // claude's error output, read on a poller of its own: why a claude failed that said nothing
    // on its output. Ended at the pipe's end, or a while after the exit when a descendant holds it.
    std::shared_ptr<FileHandle> errorOutput;
    std::shared_ptr<ErrorOutputTail> errorTail = std::make_shared<ErrorOutputTail>();
    DoneSignal errorEnded;
    std::shared_ptr<OneShotContinuation<std::string>> sessionWaiter = OneShotContinuation<std::string>::create();
    // Completed once the session is registered (or the launch failed): the turn cannot end before.
    std::shared_ptr<OneShotContinuation<void>> gate = OneShotContinuation<void>::create();
    // The session id was known in time and the launch handed its process to the connector.
    bool registered = false;

    // Control lines in the order claude wrote them, handled one at a time.
    std::deque<Line> lines;
    bool draining = false;
    std::vector<std::shared_ptr<OneShotContinuation<void>>> drainedWaiters;
};

}  // namespace wendro
