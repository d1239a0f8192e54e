#include "WendroConnectorKit/Network/TLSTrustRoots.hpp"

#include <boost/asio/ssl/context.hpp>

#include <cstdlib>
#include <sys/stat.h>

namespace wendro {

namespace {

bool isFile(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
}

bool isDirectory(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool systemStore(const TLSTrustRoots::Probe& probe) {
    return probe.isFile("/etc/ssl/certs/ca-certificates.crt") || probe.isFile("/etc/pki/tls/certs/ca-bundle.crt") ||
           probe.isDirectory("/etc/ssl/certs");
}

std::mutex sharedTLSContextLock;
std::shared_ptr<boost::asio::ssl::context> sharedContext;

}  // namespace

const std::vector<std::string>& TLSTrustRoots::commonCABundlePaths() {
    static const std::vector<std::string> paths = {"/etc/ssl/certs/ca-certificates.crt", "/etc/pki/tls/certs/ca-bundle.crt",
                                                   "/usr/share/ssl/certs/ca-bundle.crt", "/etc/ssl/cert.pem"};
    return paths;
}

const std::vector<std::string>& TLSTrustRoots::caBundleSearchPaths() {
    static const std::vector<std::string> paths = [] {
        auto all = commonCABundlePaths();
        all.push_back("/etc/pki/ca-trust/extracted/pem/tls-ca-bundle.pem");
        all.push_back("/etc/ssl/ca-bundle.pem");
        return all;
    }();
    return paths;
}

bool TLSTrustRoots::systemTrustStoreAvailable() { return systemStore(systemProbe()); }

TLSTrustRoots::Probe TLSTrustRoots::systemProbe() {
    Probe probe{&isFile, &isDirectory, std::nullopt};
    if (const char* file = std::getenv("SSL_CERT_FILE"); file && *file) probe.sslCertFile = file;
    return probe;
}

std::optional<std::string> TLSTrustRoots::chooseBundle(const Probe& probe) {
    if (probe.sslCertFile && !probe.sslCertFile->empty() && probe.isFile(*probe.sslCertFile)) return probe.sslCertFile;
    if (systemStore(probe)) return std::nullopt;
    for (const auto& path : caBundleSearchPaths())
        if (probe.isFile(path)) return path;
    return std::nullopt;
}

std::shared_ptr<boost::asio::ssl::context> TLSTrustRoots::sharedClientTLSContext() {
    std::lock_guard guard(sharedTLSContextLock);
    if (sharedContext) return sharedContext;
    auto context = std::make_shared<boost::asio::ssl::context>(boost::asio::ssl::context::tls_client);
    if (auto bundle = chooseBundle(systemProbe())) context->load_verify_file(*bundle);
    else context->set_default_verify_paths();
    context->set_verify_mode(boost::asio::ssl::verify_peer);
    sharedContext = context;
    return context;
}

}  // namespace wendro
