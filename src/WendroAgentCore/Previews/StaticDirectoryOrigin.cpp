#include "WendroAgentCore/Previews/StaticDirectoryOrigin.hpp"

#include "WendroProtocol/ProtocolJSON.hpp"
#include "WendroProtocol/URL.hpp"
#include "WendroConnectorKit/Platform/MediaType.hpp"
#include "WendroConnectorKit/Platform/PlatformPath.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>

#include <cerrno>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace wendro {

namespace asio = boost::asio;

namespace {

using Headers = PreviewHeaders;

// Opens the resolved real path beneath the root without following any link: a link swapped in
// after the path was resolved is refused rather than followed out of the folder. Non-blocking, so
// a FIFO in the folder cannot hold a request.
UniqueFd openBeneath(int rootFd, const std::string& relative) {
    open_how how{};
    how.flags = O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK;
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
    for (;;) {
        const long fd = ::syscall(SYS_openat2, rootFd, relative.c_str(), &how, sizeof how);
        if (fd >= 0) return UniqueFd(static_cast<int>(fd));
        if (errno != EINTR) return UniqueFd();
    }
}

// The real path of `candidate` relative to the root, when it lies inside it ("." for the root).
std::optional<std::string> insideRoot(const std::string& root, const std::string& candidate) {
    auto real = PlatformPath::realPath(candidate);
    if (!real) return std::nullopt;
    if (*real == root) return std::string(".");
    const std::string prefix = root.ends_with('/') ? root : root + "/";
    if (!real->starts_with(prefix)) return std::nullopt;
    return real->substr(prefix.size());
}

enum class FileKind { regular, directory, other };

FileKind kindOf(int fd) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) return FileKind::other;
    if (S_ISREG(st.st_mode)) return FileKind::regular;
    if (S_ISDIR(st.st_mode)) return FileKind::directory;
    return FileKind::other;
}

std::string escapeHTML(std::string_view text) {
    std::string out;
    for (char c : text) {
        switch (c) {
        case '&': out += "&amp;"; break;
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        case '"': out += "&quot;"; break;
        default: out += c;
        }
    }
    return out;
}

asio::awaitable<bool> isCancelled() {
    auto state = co_await asio::this_coro::cancellation_state;
    co_return state.cancelled() != asio::cancellation_type::none;
}

asio::awaitable<void> sendPage(std::shared_ptr<PreviewFrameSink> sink, std::int64_t id, int status, std::string message,
                               Headers extra, bool withBody) {
    Headers headers{{"content-type", "text/html; charset=utf-8"}, {"cache-control", "no-store"}};
    headers.insert(headers.end(), extra.begin(), extra.end());
    if (!co_await sink->send(PreviewTunnelFrame::response(id, status, std::move(headers)))) co_return;
    if (withBody) {
        for (auto& frame : PreviewTunnelFrame::dataFrames(id, StaticDirectoryOrigin::htmlPage(status, message)))
            if (!co_await sink->send(std::move(frame))) co_return;
    }
    co_await sink->send(PreviewTunnelFrame::end(id));
}

asio::awaitable<void> sendFile(std::shared_ptr<PreviewFrameSink> sink, std::int64_t id, StaticDirectoryOrigin::File file,
                               bool isGet) {
    Headers headers{{"content-type", StaticDirectoryOrigin::contentType(file.realPath)},
                    {"cache-control", "no-cache"},
                    {"x-content-type-options", "nosniff"}};
    if (!co_await sink->send(PreviewTunnelFrame::response(id, 200, std::move(headers)))) co_return;
    if (!isGet) {
        co_await sink->send(PreviewTunnelFrame::end(id));
        co_return;
    }
    std::string buffer;
    for (;;) {
        if (co_await isCancelled()) co_return;
        buffer.resize(PreviewTunnelFrame::maxChunkBytes);
        ssize_t n;
        do {
            n = ::read(file.fd.get(), buffer.data(), buffer.size());
        } while (n < 0 && errno == EINTR);
        if (n < 0) {
            co_await sink->send(PreviewTunnelFrame::error(id, "读取文件失败"));
            co_return;
        }
        if (n == 0) break;
        buffer.resize(static_cast<std::size_t>(n));
        if (!co_await sink->send(PreviewTunnelFrame::data(id, std::move(buffer)))) co_return;
        buffer = std::string();
    }
    if (co_await isCancelled()) co_return;
    co_await sink->send(PreviewTunnelFrame::end(id));
}

asio::awaitable<void> refuseWebSocket(std::shared_ptr<PreviewFrameSink> sink, std::int64_t id) {
    co_await sink->send(PreviewTunnelFrame::webSocketClose(id, 1011, "静态目录不支持 WebSocket"));
}

}  // namespace

StaticDirectoryOrigin::StaticDirectoryOrigin(const asio::any_io_executor& executor, std::shared_ptr<const Root> root,
                                             std::shared_ptr<PreviewFrameSink> sink)
    : Actor(executor), executor_(executor), root_(std::move(root)), sink_(std::move(sink)) {}

std::shared_ptr<StaticDirectoryOrigin> StaticDirectoryOrigin::make(const asio::any_io_executor& executor,
                                                                   const std::string& folder,
                                                                   std::shared_ptr<PreviewFrameSink> sink) {
    std::shared_ptr<Root> root;
    if (auto real = PlatformPath::realPath(folder)) {
        UniqueFd fd(::open(real->c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
        if (fd) root = std::make_shared<Root>(Root{*real, std::move(fd)});
    }
    return std::make_shared<StaticDirectoryOrigin>(executor, std::move(root), std::move(sink));
}

std::string StaticDirectoryOrigin::contentType(std::string_view path) {
    const auto slash = path.rfind('/');
    const std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
    const auto dot = name.rfind('.');
    if (dot == std::string_view::npos) return std::string(MediaType::fallback);
    std::string type = MediaType::contentType(name.substr(dot + 1));
    if (type.starts_with("text/") || type == "application/json" || type == "application/xml" ||
        type == "application/manifest+json")
        type += "; charset=utf-8";
    return type;
}

std::string StaticDirectoryOrigin::htmlPage(int status, std::string_view message) {
    return "<!doctype html><html lang=\"zh\"><meta charset=\"utf-8\"><meta name=\"viewport\" content=\"width=device-width\"><title>" +
           std::to_string(status) + "</title><body style=\"font:16px -apple-system,sans-serif;padding:24px;color:#333\"><p>" +
           escapeHTML(message) + "</p></body></html>";
}

StaticDirectoryOrigin::Resolution StaticDirectoryOrigin::resolveRequestPath(const Root& root, std::string_view path) {
    path = path.substr(0, path.find('#'));
    const auto question = path.find('?');
    const std::string_view pathPart = path.substr(0, question);
    const std::string query = question == std::string_view::npos ? std::string() : std::string(path.substr(question));
    if (!pathPart.starts_with('/')) return NotFound{};
    auto decoded = URL::percentDecoded(pathPart);
    if (!decoded || utf8Replacing(*decoded) != *decoded || decoded->find('\0') != std::string::npos) return NotFound{};

    std::string relative;
    std::string_view rest = *decoded;
    while (!rest.empty()) {
        const auto slash = rest.find('/');
        const std::string_view component = rest.substr(0, slash);
        rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
        if (component.empty() || component == ".") continue;
        if (component.starts_with('.') || component.find('\\') != std::string_view::npos) return NotFound{};
        if (!relative.empty()) relative += '/';
        relative += component;
    }
    const std::string candidate = relative.empty() ? root.path : root.path + "/" + relative;
    auto inside = insideRoot(root.path, candidate);
    if (!inside) return NotFound{};
    UniqueFd fd = openBeneath(root.fd.get(), *inside);
    if (!fd) return NotFound{};
    switch (kindOf(fd.get())) {
    case FileKind::regular: return File{std::move(fd), *inside == "." ? root.path : root.path + "/" + *inside};
    case FileKind::other: return NotFound{};
    case FileKind::directory: break;
    }
    if (pathPart.ends_with('/')) {
        auto index = insideRoot(root.path, (*inside == "." ? root.path : root.path + "/" + *inside) + "/index.html");
        if (!index) return NotFound{};
        UniqueFd indexFd = openBeneath(root.fd.get(), *index);
        if (!indexFd || kindOf(indexFd.get()) != FileKind::regular) return NotFound{};
        return File{std::move(indexFd), root.path + "/" + *index};
    }
    std::size_t leading = 0;
    while (leading < pathPart.size() && pathPart[leading] == '/') ++leading;
    return Redirect{"/" + std::string(pathPart.substr(leading)) + "/" + query};
}

asio::awaitable<void> StaticDirectoryOrigin::handle(PreviewTunnelFrame frame) { return onActor(handleHere(std::move(frame))); }
asio::awaitable<void> StaticDirectoryOrigin::shutdown() { return onActor(shutdownHere()); }

asio::awaitable<void> StaticDirectoryOrigin::handleHere(PreviewTunnelFrame frame) {
    using Kind = PreviewTunnelFrame::Kind;
    if (isShutDown_) co_return;
    switch (frame.kind) {
    case Kind::request: {
        if (auto it = responders_.find(frame.id); it != responders_.end()) it->second.second.cancel();
        const std::uint64_t generation = ++generation_;
        responders_[frame.id] = {
            generation, PreviewTask::spawn(executor_, "preview.static",
                                           serveRequest(weak_from_this(), frame.id, generation, std::move(frame.method),
                                                        std::move(frame.path), root_, sink_))};
        break;
    }
    case Kind::abort:
        if (auto it = responders_.find(frame.id); it != responders_.end()) {
            it->second.second.cancel();
            responders_.erase(it);
        }
        break;
    case Kind::webSocketOpen:
        // One frame on its own: it holds only the sink, and nothing here waits for its delivery.
        asio::co_spawn(executor_, refuseWebSocket(sink_, frame.id), asio::detached);
        break;
    default: break;
    }
}

asio::awaitable<void> StaticDirectoryOrigin::serveRequest(std::weak_ptr<StaticDirectoryOrigin> weak, std::int64_t id,
                                                          std::uint64_t generation, std::string method, std::string path,
                                                          std::shared_ptr<const Root> root,
                                                          std::shared_ptr<PreviewFrameSink> sink) {
    co_await asio::this_coro::throw_if_cancelled(false);
    const std::string upper = [&] {
        std::string u = method;
        for (auto& c : u) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        return u;
    }();
    if (upper != "GET" && upper != "HEAD") {
        Headers allow;
        allow.push_back(PreviewHeader{"allow", "GET, HEAD"});
        co_await sendPage(sink, id, 405, "静态目录只支持 GET 和 HEAD。", std::move(allow), true);
    } else if (!root) {
        co_await sendPage(sink, id, 404, "分享的目录已经不存在了。", Headers(), upper == "GET");
    } else {
        auto resolution = resolveRequestPath(*root, path);
        if (auto* file = std::get_if<File>(&resolution)) {
            co_await sendFile(sink, id, std::move(*file), upper == "GET");
        } else if (auto* redirect = std::get_if<Redirect>(&resolution)) {
            Headers location;
            location.push_back(PreviewHeader{"location", redirect->location});
            co_await sendPage(sink, id, 301, "已移动到 " + redirect->location, std::move(location), upper == "GET");
        } else {
            co_await sendPage(sink, id, 404, "找不到这个文件。", Headers(), upper == "GET");
        }
    }
    if (auto self = weak.lock()) {
        self->postToActor([self, id, generation] {
            auto it = self->responders_.find(id);
            if (it != self->responders_.end() && it->second.first == generation) self->responders_.erase(it);
        });
    }
}

asio::awaitable<void> StaticDirectoryOrigin::shutdownHere() {
    isShutDown_ = true;
    auto responders = std::exchange(responders_, {});
    for (auto& [id, responder] : responders) responder.second.cancel();
    co_return;
}

}  // namespace wendro
