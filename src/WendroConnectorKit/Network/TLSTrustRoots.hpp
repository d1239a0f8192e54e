#pragma once
// The certificate authorities that secure WebSocket connections trust, chosen once per process, and
// the one TLS client context that every connection without a context of its own shares.

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace boost::asio::ssl {
class context;
}

namespace wendro {

struct TLSTrustRoots {
    // The bundle files the start-up warning looks for.
    static const std::vector<std::string>& commonCABundlePaths();
    // commonCABundlePaths and two more places.
    static const std::vector<std::string>& caBundleSearchPaths();
    // One of the default bundle files, or the certificate folder, exists.
    static bool systemTrustStoreAvailable();

    struct Probe {
        std::function<bool(const std::string&)> isFile;  // exists and is not a folder
        std::function<bool(const std::string&)> isDirectory;
        std::optional<std::string> sslCertFile;  // SSL_CERT_FILE
    };
    // The bundle file to load; none: the TLS library's default trust roots.
    static std::optional<std::string> chooseBundle(const Probe& probe);
    static Probe systemProbe();

    // Built on first success and shared for the life of the process; a failed build leaves nothing
    // behind. Verification of the peer stays on in every connection that uses it. Throws the TLS
    // library's error. Takes sharedTLSContextLock itself.
    static std::shared_ptr<boost::asio::ssl::context> sharedClientTLSContext();
};

}  // namespace wendro
