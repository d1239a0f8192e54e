#include "WendroConnectorKit/Network/UncachedURLSession.hpp"

#include "WendroProtocol/UnicodeText.hpp"
#include "WendroConnectorKit/Network/CurlHandle.hpp"
#include "WendroConnectorKit/Runtime/AwaitOn.hpp"

#include <boost/asio/thread_pool.hpp>
#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>
#include <pthread.h>

namespace wendro {

namespace {

struct Transfer {
    URLResponse response;
    std::size_t cap = 0;
    bool overflow = false;
};

std::size_t onBody(char* data, std::size_t size, std::size_t count, void* user) {
    auto* t = static_cast<Transfer*>(user);
    std::size_t n = size * count;
    if (t->response.body.size() + n > t->cap) {
        t->overflow = true;
        return 0;  // aborts the transfer
    }
    t->response.body.append(data, n);
    return n;
}

std::size_t onHeader(char* data, std::size_t size, std::size_t count, void* user) {
    auto* t = static_cast<Transfer*>(user);
    std::size_t n = size * count;
    std::string_view line(data, n);
    if (line.starts_with("HTTP/")) {
        t->response.headers.clear();  // an interim reply (100 Continue) is followed by the real one
        return n;
    }
    auto colon = line.find(':');
    if (colon == std::string_view::npos) return n;
    std::string name = UnicodeText::asciiLowercased(line.substr(0, colon));
    std::string_view value = line.substr(colon + 1);
    if (value.ends_with('\n')) value.remove_suffix(1);
    if (value.ends_with('\r')) value.remove_suffix(1);
    t->response.headers[name] = std::string(UnicodeText::trimmedOfSpacesAndTabs(value));
    return n;
}

struct CurlEasy {
    CURL* handle = curl_easy_init();
    curl_slist* headers = nullptr;
    ~CurlEasy() {
        curl_slist_free_all(headers);
        if (handle) curl_easy_cleanup(handle);
    }
};

// What the session's transfers share: open connections (kept alive between requests, so a poll
// every half minute reuses one), name lookups and TLS sessions. Transfers on several threads take
// its locks through libcurl's callbacks.
struct CurlShare {
    CurlShare() {
        if (!handle) return;
        curl_share_setopt(handle, CURLSHOPT_LOCKFUNC, lock);
        curl_share_setopt(handle, CURLSHOPT_UNLOCKFUNC, unlock);
        curl_share_setopt(handle, CURLSHOPT_USERDATA, this);
        curl_share_setopt(handle, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT);
        curl_share_setopt(handle, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
        curl_share_setopt(handle, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
    }
    ~CurlShare() {
        if (handle) curl_share_cleanup(handle);
    }
    CurlShare(const CurlShare&) = delete;
    CurlShare& operator=(const CurlShare&) = delete;

    static void lock(CURL*, curl_lock_data data, curl_lock_access, void* user) {
        static_cast<CurlShare*>(user)->mutexes[slot(data)].lock();
    }
    static void unlock(CURL*, curl_lock_data data, void* user) { static_cast<CurlShare*>(user)->mutexes[slot(data)].unlock(); }
    static std::size_t slot(curl_lock_data data) {
        return std::min<std::size_t>(static_cast<std::size_t>(data), CURL_LOCK_DATA_LAST);
    }

    CURLSH* handle = curl_share_init();
    std::mutex mutexes[CURL_LOCK_DATA_LAST + 1];
};

URLSessionError::Kind failureKind(CURLcode code) {
    using Kind = URLSessionError::Kind;
    switch (code) {
    case CURLE_OPERATION_TIMEDOUT: return Kind::timedOut;
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY: return Kind::cannotResolve;
    case CURLE_COULDNT_CONNECT: return Kind::cannotConnect;
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH: return Kind::tls;
    default: return Kind::transport;
    }
}

URLResponse perform(const URLRequest& request, const UncachedURLSession::Configuration& config, CurlShare& share) {
    const std::string scheme = UnicodeText::asciiLowercased(request.url.scheme);
    if ((scheme != "http" && scheme != "https") || !request.url.host)
        throw URLSessionError(URLSessionError::Kind::badURL, "unsupported URL: " + request.url.text);

    CurlEasy easy;
    if (!easy.handle) throw URLSessionError(URLSessionError::Kind::transport, "curl_easy_init failed");
    CURL* c = easy.handle;
    Transfer transfer;
    transfer.cap = request.maxResponseBytes;
    char errors[CURL_ERROR_SIZE] = {};

    auto timeout = request.timeout;
    if (config.resourceTimeout) timeout = std::min(timeout, *config.resourceTimeout);

    configureCurlHandle(c, request.url, config.caFile);
    if (share.handle) curl_easy_setopt(c, CURLOPT_SHARE, share.handle);
    curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout.count()));
    curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(config.connectTimeout.count()));
    curl_easy_setopt(c, CURLOPT_ACCEPT_ENCODING, "");
    curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errors);
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, onBody);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &transfer);
    curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, onHeader);
    curl_easy_setopt(c, CURLOPT_HEADERDATA, &transfer);

    curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, request.method.c_str());
    const bool sendsBody = request.body.has_value() || request.method == "POST" || request.method == "PUT";
    if (sendsBody) {
        const std::string& body = request.body ? *request.body : std::string();
        curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
        curl_easy_setopt(c, CURLOPT_COPYPOSTFIELDS, body.c_str());
    } else if (request.method == "GET") {
        curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
    }
    // curl's own defaults for bodies are left out: the caller names the content type.
    easy.headers = curl_slist_append(easy.headers, "Expect:");
    if (!request.headers.contains("Content-Type")) easy.headers = curl_slist_append(easy.headers, "Content-Type:");
    for (const auto& [name, value] : request.headers) {
        std::string line = name + ": " + value;
        easy.headers = curl_slist_append(easy.headers, line.c_str());
    }
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, easy.headers);

    CURLcode code = curl_easy_perform(c);
    if (transfer.overflow)
        throw URLSessionError(URLSessionError::Kind::tooLarge,
                              "reply larger than " + std::to_string(request.maxResponseBytes) + " bytes, transfer aborted");
    if (code != CURLE_OK) {
        std::string text = errors[0] ? std::string(errors) : std::string(curl_easy_strerror(code));
        throw URLSessionError(failureKind(code), text);
    }
    long status = 0;
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
    transfer.response.status = static_cast<int>(status);
    return std::move(transfer.response);
}

}  // namespace

std::optional<std::string> URLResponse::header(std::string_view name) const {
    const std::string key = UnicodeText::asciiLowercased(name);
    auto it = headers.find(key);
    if (it == headers.end()) return std::nullopt;
    return it->second;
}

// Transfers run on threads started only when every started one is busy, up to maxConcurrent, and
// kept: a daemon that polls now and then holds one thread, not the whole set. Not a BlockingPool:
// a fixed one starts every thread at once, and one with limits refuses a transfer past its limit
// where this one queues it; and the pool owns the curl share every transfer uses, so it waits
// for all of them before that goes.
struct UncachedURLSession::Impl {
    explicit Impl(Configuration c) : config(std::move(c)), limit(std::max<std::size_t>(1, config.maxConcurrent)) {}
    // Waits for the transfers in progress, then ends the threads.
    ~Impl() {
        {
            std::unique_lock lock(mutex);
            idle.wait(lock, [this] { return busy == 0; });
        }
        pool.stop();
        for (auto& thread : threads) thread.join();
    }

    void transferBegins() {
        std::lock_guard lock(mutex);
        if (++busy > threads.size() && threads.size() < limit)
            threads.emplace_back([this] {
                ::pthread_setname_np(::pthread_self(), "wendro-url");
                pool.attach();
            });
    }
    void transferEnded() {
        std::lock_guard lock(mutex);
        if (--busy == 0) idle.notify_all();
    }
    // Runs on a pool thread; ends the transfer's count also when it fails.
    static boost::asio::awaitable<URLResponse> transfer(Impl* impl, URLRequest request) {
        struct Ended {
            Impl* impl;
            ~Ended() { impl->transferEnded(); }
        } ended{impl};
        co_return perform(request, impl->config, impl->share);
    }

    Configuration config;
    const std::size_t limit;
    CurlShare share;                   // outlives every transfer: the destructor waits for them first
    boost::asio::thread_pool pool{0};  // threads join it through attach()
    std::mutex mutex;
    std::condition_variable idle;
    std::size_t busy = 0;
    std::vector<std::thread> threads;
};

UncachedURLSession& UncachedURLSession::shared() {
    static std::once_flag once;
    static UncachedURLSession* session = nullptr;
    std::call_once(once, [] {
        curl_global_init(CURL_GLOBAL_DEFAULT);
        session = new UncachedURLSession(makeConfiguration());  // never destroyed: used until exit
    });
    return *session;
}

namespace {
// Before the session's share handle is made.
UncachedURLSession::Configuration withCurlReady(UncachedURLSession::Configuration configuration) {
    static std::once_flag global;
    std::call_once(global, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
    return configuration;
}
}  // namespace

UncachedURLSession::UncachedURLSession(Configuration configuration)
    : impl_(std::make_unique<Impl>(withCurlReady(std::move(configuration)))) {}

UncachedURLSession::~UncachedURLSession() = default;

boost::asio::awaitable<URLResponse> UncachedURLSession::data(URLRequest request) {
    Impl* impl = impl_.get();
    impl->transferBegins();
    auto body = Impl::transfer(impl, std::move(request));
    co_return co_await awaitOnIgnoringCancellation(impl->pool.get_executor(), std::move(body));
}

}  // namespace wendro
