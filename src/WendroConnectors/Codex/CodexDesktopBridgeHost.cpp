#include "WendroConnectors/Codex/CodexDesktopBridgeHost.hpp"

#include "WendroProtocol/Sealing/Crypto.hpp"
#include "WendroConnectorKit/Platform/AtomicFile.hpp"
#include "WendroConnectorKit/Platform/PlatformPath.hpp"
#include "WendroConnectorKit/Platform/PlatformProcess.hpp"
#include "WendroConnectorKit/Platform/RandomID.hpp"
#include "WendroConnectorKit/Runtime/Channel.hpp"
#include "WendroConnectorKit/Runtime/TaskHandle.hpp"
#include "WendroConnectors/Codex/CodexSubprocess.hpp"

#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <stdexcept>
#include <system_error>
#include <sys/stat.h>
#include <unistd.h>

namespace wendro {

namespace fs = std::filesystem;
using Response = LocalHookServer::Response;
using Delivery = CodexBridgeRouter::Delivery;

namespace {

Response jsonAnswer(const JSONValue& value) {
    try {
        return Response::json(value.serialized());
    } catch (const JSONValueEncodingError&) {
        return Response::text(500, "encode failed");
    }
}

// Owned by this user and closed to everybody else.
bool isPrivate(const fs::path& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && st.st_uid == ::geteuid() && (st.st_mode & (S_IRWXG | S_IRWXO)) == 0;
}

std::shared_ptr<boost::asio::posix::stream_descriptor> descriptorOf(const boost::asio::any_io_executor& executor, int fd) {
    const int own = ::dup(fd);
    if (own < 0) throw std::system_error(errno, std::generic_category(), "dup");
    return std::make_shared<boost::asio::posix::stream_descriptor>(executor, own);
}

}  // namespace

std::vector<std::string> CodexBridgeLineAssembler::feed(std::string_view bytes) {
    std::vector<std::string> lines;
    // A whole line over the limit goes too, not only one that had to be kept in pieces.
    lines_.feed(bytes, [&](std::string_view line) {
        if (line.size() <= limit_) lines.emplace_back(line);
    });
    return lines;
}

struct CodexDesktopBridgeHost::Impl {
    std::shared_ptr<boost::asio::posix::stream_descriptor> desktopIn;
    std::shared_ptr<boost::asio::posix::stream_descriptor> desktopOut;
    // Lines to the desktop app, written one at a time in order.
    Channel<std::string> desktopLines{Channel<std::string>::unbounded};
    TaskHandle desktopReader;
    TaskHandle desktopWriter;
    TaskHandle upstreamReader;
};

std::shared_ptr<CodexDesktopBridgeHost> CodexDesktopBridgeHost::create(boost::asio::any_io_executor executor, Options options) {
    if (!options.clock) throw std::invalid_argument("the Codex bridge host needs a clock");
    return std::shared_ptr<CodexDesktopBridgeHost>(new CodexDesktopBridgeHost(std::move(executor), std::move(options)));
}

CodexDesktopBridgeHost::CodexDesktopBridgeHost(boost::asio::any_io_executor executor, Options options)
    : executor_(std::move(executor)), options_(std::move(options)), instance_(RandomID::uuid()),
      token_(RandomID::uuid() + RandomID::uuid()), impl_(std::make_unique<Impl>()) {}

CodexDesktopBridgeHost::~CodexDesktopBridgeHost() {
    impl_->desktopReader.cancel();
    impl_->desktopWriter.cancel();
    impl_->upstreamReader.cancel();
    server_.reset();  // its only owner: the server stops as it goes
}

fs::path CodexDesktopBridgeHost::defaultDirectory() {
    return LocalHookServer::defaultSupportDirectory() / "codex-desktop-bridge";
}

std::map<std::string, std::string> CodexDesktopBridgeHost::cleanedEnvironment(std::map<std::string, std::string> environment) {
    for (auto name : removedVariables) environment.erase(std::string(name));
    return environment;
}

void CodexDesktopBridgeHost::prepareDirectory() const {
    const fs::path& directory = options_.directory;
    std::error_code ec;
    if (!fs::exists(directory, ec) && !PlatformPath::makeFolderPrivate(directory.string()))
        throw std::system_error(errno, std::generic_category(), "cannot create " + directory.string());
    // An existing folder is never loosened or tightened here: one that others can reach is refused.
    if (!isPrivate(directory))
        throw std::runtime_error("Codex bridge folder is not private to this user: " + directory.string());
}

boost::asio::awaitable<std::int32_t> CodexDesktopBridgeHost::run() {
    auto self = shared_from_this();
    prepareDirectory();

    CodexSubprocessLauncher launcher;
    launcher.executablePath = options_.executable;
    launcher.arguments = options_.arguments;
    launcher.environment = cleanedEnvironment(options_.environment);
    launcher.forwardStderr = true;
    launcher.clock = options_.clock;
    process_ = CodexSubprocess::start(executor_, launcher);

    LocalHookServer::Settings settings;
    settings.supportDirectory = options_.directory;
    settings.portFileName = std::nullopt;
    settings.maxBodyBytes = maxBodyBytes;
    settings.requestedPort = std::nullopt;
    settings.sharedSecret = std::nullopt;
    settings.errorResponder = [](int status, const std::string& message) { return Response::text(status, message); };
    std::weak_ptr<CodexDesktopBridgeHost> weak = self;
    auto handler = [weak](LocalHookServer::Request request) -> boost::asio::awaitable<LocalHookServer::Reply> {
        auto host = weak.lock();
        if (!host) co_return Response::text(503, "bridge closed");
        co_return co_await host->handle(std::move(request));
    };
    server_ = LocalHookServer::create(executor_, std::move(settings), std::move(handler));
    std::exception_ptr serverFailure;
    try {
        port_ = server_->start();
    } catch (...) {
        serverFailure = std::current_exception();
    }
    if (serverFailure) {
        // No daemon could reach it: the real command is not left running behind a dead bridge.
        process_->terminate();
        (void)co_await process_->waitForExit();
        std::rethrow_exception(serverFailure);
    }

    impl_->desktopIn = descriptorOf(executor_, options_.desktopInput);
    impl_->desktopOut = descriptorOf(executor_, options_.desktopOutput);
    impl_->desktopWriter = spawnTask(executor_, "codexbridge.desktopOut", writeDesktop());
    impl_->desktopReader = spawnTask(executor_, "codexbridge.desktopIn", readDesktop());
    impl_->upstreamReader = spawnTask(executor_, "codexbridge.upstream", readUpstream(process_));

    const CodexProcessExit exit = co_await process_->waitForExit();

    impl_->desktopReader.cancel();
    impl_->upstreamReader.cancel();
    if (auto hold = std::move(pollHold_)) hold->resolve(Response::text(503, "bridge closed"));
    co_await server_->stop();
    server_.reset();
    removeDescriptor();
    impl_->desktopLines.close();
    co_return exit.status;
}

boost::asio::awaitable<void> CodexDesktopBridgeHost::writeDesktop() {
    auto out = impl_->desktopOut;
    while (auto line = co_await impl_->desktopLines.receive()) {
        boost::system::error_code ignored;
        co_await boost::asio::async_write(*out, boost::asio::buffer(*line),
                                          boost::asio::redirect_error(boost::asio::use_awaitable, ignored));
    }
}

boost::asio::awaitable<void> CodexDesktopBridgeHost::readDesktop() {
    auto self = shared_from_this();
    auto in = impl_->desktopIn;
    CodexBridgeLineAssembler lines;
    std::string chunk(65'536, '\0');
    for (;;) {
        boost::system::error_code error;
        const std::size_t n = co_await in->async_read_some(boost::asio::buffer(chunk),
                                                           boost::asio::redirect_error(boost::asio::use_awaitable, error));
        if (error || n == 0) break;
        for (const auto& line : lines.feed(std::string_view(chunk).substr(0, n))) {
            auto message = JSONValue::tryParse(line);
            if (!message) continue;
            auto deliveries = router_.routeFromDesktop(*message);
            if (!co_await deliver(std::move(deliveries))) {
                if (process_) process_->terminate();
                continue;
            }
            publishIfReady();
        }
    }
    // The desktop app closed its end: the real command ends, and with it the run.
    if (process_) process_->terminate();
}

boost::asio::awaitable<void> CodexDesktopBridgeHost::readUpstream(std::shared_ptr<CodexProcessHandle> process) {
    auto self = shared_from_this();
    CodexBridgeLineAssembler lines;
    for (;;) {
        std::optional<std::string> piece;
        try {
            piece = co_await process->nextLine();
        } catch (...) {
            break;
        }
        if (!piece) break;
        for (const auto& line : lines.feed(*piece)) {
            auto message = JSONValue::tryParse(line);
            if (!message) continue;
            auto deliveries = router_.routeFromUpstream(*message);
            if (!co_await deliver(std::move(deliveries))) {
                process->terminate();
                continue;
            }
            publishIfReady();
        }
    }
}

boost::asio::awaitable<bool> CodexDesktopBridgeHost::deliver(std::vector<Delivery> deliveries) {
    for (auto& delivery : deliveries) {
        std::string line;
        try {
            line = delivery.message.serialized() + "\n";
        } catch (const JSONValueEncodingError&) {
            co_return false;
        }
        switch (delivery.to) {
        case Delivery::To::upstream: {
            auto process = process_;
            if (!process) co_return false;
            try {
                co_await process->writeStdin(std::move(line));
            } catch (...) {
                co_return false;
            }
            break;
        }
        case Delivery::To::desktop: impl_->desktopLines.send(std::move(line)); break;
        case Delivery::To::agent: enqueueForAgent(delivery.message, line.size()); break;
        }
    }
    co_return true;
}

void CodexDesktopBridgeHost::enqueueForAgent(const JSONValue& message, std::size_t size) {
    if (auto hold = std::move(pollHold_)) {
        if (hold->resolve(jsonAnswer(JSONValue::array({message})))) return;
    }
    if (agentQueue_.size() < maxQueuedMessages && agentQueueBytes_ + size <= maxQueuedBytes) {
        agentQueue_.push_back(message);
        agentQueueBytes_ += size;
        return;
    }
    // A daemon that stopped polling loses its session rather than the bridge its memory.
    router_.disconnectAgent();
    agentQueue_.clear();
    agentQueueBytes_ = 0;
}

void CodexDesktopBridgeHost::publishIfReady() {
    if (!router_.initializeResult() || published_ || !port_) return;
    const JSONValue descriptor = JSONValue::object({{"port", static_cast<int>(*port_)},
                                                    {"token", token_},
                                                    {"pid", PlatformProcess::currentPID()},
                                                    {"parentPID", PlatformProcess::parentPID()},
                                                    {"instance", instance_}});
    try {
        // Created 0600 before a byte is written; the token is never readable by others.
        AtomicFile::write(options_.directory / "connection.json", descriptor.serialized(), 0600);
        published_ = true;
    } catch (...) {
    }
}

void CodexDesktopBridgeHost::removeDescriptor() const {
    auto current = readDescriptor(options_.directory);
    if (!current || current->instance != instance_) return;
    std::error_code ignored;
    fs::remove(options_.directory / "connection.json", ignored);
}

boost::asio::awaitable<LocalHookServer::Reply> CodexDesktopBridgeHost::handle(LocalHookServer::Request request) {
    auto self = shared_from_this();
    const std::string expected = "Bearer " + token_;
    auto authorization = request.header("authorization");
    if (!authorization || !Crypto::equalConstantTime(asBytes(*authorization), asBytes(expected)))
        co_return Response::text(401, "unauthorized");
    if (request.path == "/status") {
        co_return jsonAnswer(JSONValue::object({{"ready", router_.initializeResult().has_value()}, {"instance", instance_}}));
    }
    if (request.path == "/connect") co_return connect();
    if (request.path == "/send") co_return co_await send(request.body);
    if (request.path == "/poll") co_return poll(request.body);
    co_return Response::text(404, "unknown route");
}

LocalHookServer::Reply CodexDesktopBridgeHost::connect() {
    if (!router_.initializeResult()) return Response::text(503, "desktop handshake pending");
    const std::string session = RandomID::uuid();
    std::vector<JSONValue> replay = router_.connectAgent(session);
    agentQueue_.clear();
    agentQueueBytes_ = 0;
    for (auto& message : replay) {
        try {
            agentQueueBytes_ += message.serialized().size() + 1;
        } catch (const JSONValueEncodingError&) {
        }
        agentQueue_.push_back(std::move(message));
    }
    if (auto hold = std::move(pollHold_)) hold->resolve(Response::text(409, "replaced"));
    return jsonAnswer(JSONValue::object({{"session", session}, {"initialize", *router_.initializeResult()}}));
}

boost::asio::awaitable<LocalHookServer::Reply> CodexDesktopBridgeHost::send(const std::string& body) {
    auto parsed = JSONValue::tryParse(body);
    const JSONValue* session = parsed ? (*parsed)["session"] : nullptr;
    const JSONValue* message = parsed ? (*parsed)["message"] : nullptr;
    if (!session || !session->stringValue() || !message) co_return Response::text(400, "invalid message");
    auto routed = router_.routeFromAgent(*message, *session->stringValue());
    auto* deliveries = std::get_if<std::vector<Delivery>>(&routed);
    if (!deliveries) co_return Response::text(409, "stale or unsupported command");
    if (!co_await deliver(std::move(*deliveries))) {
        if (process_) process_->terminate();
        co_return Response::text(503, "Codex upstream unavailable");
    }
    publishIfReady();
    co_return Response::json("{}");
}

LocalHookServer::Reply CodexDesktopBridgeHost::poll(const std::string& body) {
    auto parsed = JSONValue::tryParse(body);
    if (!parsed) return Response::text(409, "stale session");
    const JSONValue* sessionValue = (*parsed)["session"];
    std::optional<std::string> session;
    if (sessionValue && sessionValue->stringValue()) session = *sessionValue->stringValue();
    if (session != router_.agentSession()) return Response::text(409, "stale session");
    if (!agentQueue_.empty()) {
        JSONValue::Array messages(std::make_move_iterator(agentQueue_.begin()), std::make_move_iterator(agentQueue_.end()));
        agentQueue_.clear();
        agentQueueBytes_ = 0;
        return jsonAnswer(JSONValue(std::move(messages)));
    }
    if (auto earlier = std::move(pollHold_)) earlier->resolve(Response::json("[]"));
    pollHold_ = LocalHookServer::Hold::make(pollHoldSeconds, [] { return Response::json("[]"); });
    return pollHold_;
}

}  // namespace wendro
