#pragma once

// One request of the phone's workspace channel as the tunnel hands it over, and the three
// forms of its answer: a JSON body, a plain refusal with its own status, or a stream of bytes
// produced while the answer goes out.

#include "WendroProtocol/Sealing/Crypto.hpp"
#include "WendroConnectorKit/Transport/SharedBytes.hpp"

#include <boost/asio/awaitable.hpp>

#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <variant>

namespace wendro {

namespace asio = boost::asio;

struct WorkspaceHTTPRequest {
    std::string method;  // upper case
    std::string path;    // without the query
    std::map<std::string, std::string> query;
    std::string body;
};

struct WorkspaceHTTPResponse {
    struct JSON {
        std::string body;
    };
    struct Text {
        int status = 0;
        std::string message;
    };
    // Passes one piece on towards the phone (which may keep it until it is written, never
    // changing it); false once the stream should stop.
    using StreamSend = std::function<asio::awaitable<bool>(SharedBytes)>;
    struct Stream {
        std::function<asio::awaitable<void>(StreamSend)> producer;
    };

    std::variant<JSON, Text, Stream> value;

    static WorkspaceHTTPResponse json(std::string body) { return {JSON{std::move(body)}}; }
    static WorkspaceHTTPResponse text(int status, std::string message) { return {Text{status, std::move(message)}}; }
    static WorkspaceHTTPResponse stream(std::function<asio::awaitable<void>(StreamSend)> producer) {
        return {Stream{std::move(producer)}};
    }
};

}  // namespace wendro
