#pragma once

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <variant>
#include <sys/types.h>

struct sockaddr_storage;

namespace wendro {

// Socket operations under the loopback HTTP server.
struct LoopbackSocket {
    // A failed system call: "<call>: <strerror(code)> (errno <code>)".
    class Failure : public std::runtime_error {
    public:
        Failure(std::string call, int code);
        std::string call;
        int code;
    };

    struct Closed {};
    struct WouldBlock {};
    struct Failed {
        int code;
    };
    using ReadResult = std::variant<std::string, Closed, WouldBlock, Failed>;

    struct Listening {
        int descriptor;
        std::uint16_t port;
    };

    // An IPv4 stream socket bound to 127.0.0.1, non-blocking and close-on-exec. Throws Failure.
    static Listening listen(std::uint16_t port, int backlog);
    static std::string peerAddress(const sockaddr_storage& address);
    static ReadResult receive(int descriptor, std::size_t maxBytes);
    static bool waitReady(int descriptor, short events, double timeoutSeconds);
    // True when every byte was sent; the timeout bounds each wait for writability.
    static bool sendAll(int descriptor, std::string_view bytes, double timeoutSeconds);
    // The user who owns the other end of an accepted loopback TCP connection, as the kernel's
    // socket table says; none when it cannot tell (the peer already gone, another network namespace).
    static std::optional<uid_t> peerUser(int descriptor);
};

}  // namespace wendro
