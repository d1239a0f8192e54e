#pragma once

// Serves one shared folder read-only through a tunnel: GET and HEAD of files beneath it (a
// directory through its index.html), never a hidden name, never a file reached through a link
// that leads out of the folder; every refusal a small Chinese page.

#include "WendroConnectorKit/Platform/UniqueFd.hpp"
#include "WendroConnectorKit/Runtime/Actor.hpp"
#include "WendroAgentCore/Previews/PreviewTask.hpp"
#include "WendroAgentCore/Previews/PreviewTunnelHandler.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

namespace wendro {

class StaticDirectoryOrigin final : public PreviewTunnelHandler,
                                    public Actor,
                                    public std::enable_shared_from_this<StaticDirectoryOrigin> {
public:
    // The folder is resolved to its real path once, now.
    static std::shared_ptr<StaticDirectoryOrigin> make(const boost::asio::any_io_executor& executor, const std::string& folder,
                                                       std::shared_ptr<PreviewFrameSink> sink);

    boost::asio::awaitable<void> handle(PreviewTunnelFrame frame) override;
    boost::asio::awaitable<void> shutdown() override;

    // The folder's opened form: every request is resolved beneath this descriptor.
    struct Root {
        std::string path;  // real path
        UniqueFd fd;       // O_PATH of the folder
    };

    struct File {
        UniqueFd fd;
        std::string realPath;
    };
    struct Redirect {
        std::string location;
    };
    struct NotFound {};
    using Resolution = std::variant<File, Redirect, NotFound>;
    // The request path (as the browser sent it) resolved beneath the root.
    static Resolution resolveRequestPath(const Root& root, std::string_view path);
    // The content type of a file by its name, from the one media-type table.
    static std::string contentType(std::string_view path);
    static std::string htmlPage(int status, std::string_view message);

    StaticDirectoryOrigin(const boost::asio::any_io_executor& executor, std::shared_ptr<const Root> root,
                          std::shared_ptr<PreviewFrameSink> sink);

private:
    boost::asio::awaitable<void> handleHere(PreviewTunnelFrame frame);
    boost::asio::awaitable<void> shutdownHere();
    static boost::asio::awaitable<void> serveRequest(std::weak_ptr<StaticDirectoryOrigin> weak, std::int64_t id,
                                                     std::uint64_t generation, std::string method, std::string path,
                                                     std::shared_ptr<const Root> root, std::shared_ptr<PreviewFrameSink> sink);

    boost::asio::any_io_executor executor_;
    std::shared_ptr<const Root> root_;  // none when the folder could not be resolved
    std::shared_ptr<PreviewFrameSink> sink_;
    // The running request of each id, with the generation that tells a replaced one apart.
    std::map<std::int64_t, std::pair<std::uint64_t, PreviewTask>> responders_;
    std::uint64_t generation_ = 0;
    bool isShutDown_ = false;
};

}  // namespace wendro
