#include "WendroConnectorKit/Transport/LoopbackSocket.hpp"

#include <cerrno>
#include <cstring>
#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace wendro {

LoopbackSocket::Failure::Failure(std::string callValue, int codeValue)
    : std::runtime_error(callValue + ": " + std::strerror(codeValue) + " (errno " + std::to_string(codeValue) + ")"),
      call(std::move(callValue)), code(codeValue) {}

LoopbackSocket::Listening LoopbackSocket::listen(std::uint16_t port, int backlog) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) throw Failure("socket", errno);
    auto fail = [fd](const char* call) {
        int code = errno;
        ::close(fd);
        throw Failure(call, code);
    };
    int one = 1;
    if (::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0) fail("setsockopt(SO_REUSEADDR)");
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) fail("bind");
    if (::listen(fd, backlog) != 0) fail("listen");
    socklen_t length = sizeof address;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) fail("getsockname");
    int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) fail("fcntl(O_NONBLOCK)");
    return {fd, ntohs(address.sin_port)};
}

std::string LoopbackSocket::peerAddress(const sockaddr_storage& address) {
    char buffer[47];
    const char* text = nullptr;
    if (address.ss_family == AF_INET6)
        text = ::inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6&>(address).sin6_addr, buffer, sizeof buffer);
    else if (address.ss_family == AF_INET)
        text = ::inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in&>(address).sin_addr, buffer, sizeof buffer);
    return text ? std::string(text) : std::string();
}

LoopbackSocket::ReadResult LoopbackSocket::receive(int descriptor, std::size_t maxBytes) {
    std::string buffer(maxBytes, '\0');
    for (;;) {
        ssize_t n = ::recv(descriptor, buffer.data(), maxBytes, 0);
        if (n > 0) {
            buffer.resize(static_cast<std::size_t>(n));
            return buffer;
        }
        if (n == 0) return Closed{};
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) return WouldBlock{};
        return Failed{errno};
    }
}

bool LoopbackSocket::waitReady(int descriptor, short events, double timeoutSeconds) {
    pollfd p{descriptor, events, 0};
    double ms = timeoutSeconds * 1000.0;
    int timeout = ms >= 2147483647.0 ? 2147483647 : (ms <= 0 ? 0 : static_cast<int>(ms));
    for (;;) {
        int r = ::poll(&p, 1, timeout);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) return false;
        return (p.revents & (events | POLLERR | POLLHUP)) != 0;
    }
}

bool LoopbackSocket::sendAll(int descriptor, std::string_view bytes, double timeoutSeconds) {
    std::size_t sent = 0;
    while (sent < bytes.size()) {
        ssize_t n = ::send(descriptor, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (n > 0) {
            sent += static_cast<std::size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            if (!waitReady(descriptor, POLLOUT, timeoutSeconds)) return false;
            continue;
        }
        return false;
    }
    return true;
}

std::optional<uid_t> LoopbackSocket::peerUser(int descriptor) {
    sockaddr_storage peer{}, local{};
    socklen_t peerLength = sizeof peer, localLength = sizeof local;
    if (::getpeername(descriptor, reinterpret_cast<sockaddr*>(&peer), &peerLength) != 0 ||
        ::getsockname(descriptor, reinterpret_cast<sockaddr*>(&local), &localLength) != 0 || peer.ss_family != local.ss_family)
        return std::nullopt;
    struct {
        nlmsghdr header;
        inet_diag_req_v2 request;
    } message{};
    message.header.nlmsg_len = sizeof message;
    message.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    message.header.nlmsg_flags = NLM_F_REQUEST;
    message.request.sdiag_family = static_cast<std::uint8_t>(peer.ss_family);
    message.request.sdiag_protocol = IPPROTO_TCP;
    message.request.idiag_states = ~0u;
    // The peer's socket: its local end is our remote one.
    auto& id = message.request.id;
    if (peer.ss_family == AF_INET) {
        const auto& p = reinterpret_cast<const sockaddr_in&>(peer);
        const auto& l = reinterpret_cast<const sockaddr_in&>(local);
        id.idiag_sport = p.sin_port;
        id.idiag_dport = l.sin_port;
        std::memcpy(id.idiag_src, &p.sin_addr, sizeof p.sin_addr);
        std::memcpy(id.idiag_dst, &l.sin_addr, sizeof l.sin_addr);
    } else if (peer.ss_family == AF_INET6) {
        const auto& p = reinterpret_cast<const sockaddr_in6&>(peer);
        const auto& l = reinterpret_cast<const sockaddr_in6&>(local);
        id.idiag_sport = p.sin6_port;
        id.idiag_dport = l.sin6_port;
        std::memcpy(id.idiag_src, &p.sin6_addr, sizeof p.sin6_addr);
        std::memcpy(id.idiag_dst, &l.sin6_addr, sizeof l.sin6_addr);
    } else {
        return std::nullopt;
    }
    id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
    id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;

    const int diag = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
    if (diag < 0) return std::nullopt;
    std::optional<uid_t> owner;
    alignas(nlmsghdr) char answer[8192];
    if (::send(diag, &message, sizeof message, 0) == static_cast<ssize_t>(sizeof message) && waitReady(diag, POLLIN, 1.0)) {
        const ssize_t length = ::recv(diag, answer, sizeof answer, MSG_DONTWAIT);
        auto* reply = reinterpret_cast<const nlmsghdr*>(answer);
        if (length > 0 && NLMSG_OK(reply, static_cast<unsigned>(length)) && reply->nlmsg_type == SOCK_DIAG_BY_FAMILY &&
            reply->nlmsg_len >= NLMSG_LENGTH(sizeof(inet_diag_msg))) {
            const auto* found = static_cast<const inet_diag_msg*>(NLMSG_DATA(reply));
            if (found->id.idiag_sport == id.idiag_sport && found->id.idiag_dport == id.idiag_dport) owner = found->idiag_uid;
        }
    }
    ::close(diag);
    return owner;
}

}  // namespace wendro
