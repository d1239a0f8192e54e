#pragma once

// Tells the phone why an agent cannot work in a folder: it is gone, or the computer refuses
// access (and, for the well-known protected folders, which one). The file system can hang, so
// the whole check runs on one of a few shared threads under a time limit; the caller never
// touches it.

#include "WendroProtocol/FailureDiagnosis.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <system_error>

namespace wendro {

class Clock;

namespace asio = boost::asio;

class DirectoryProbe {
public:
    enum class Access { readable, missing, denied, unreadable };

    // Checks that run at once, process-wide; more wait for a thread.
    static constexpr std::size_t checksAtOnce = 4;
    // How long a connector waits on its task folder before it starts a task there.
    static constexpr double connectorCheckSeconds = 2.0;

    using AccessCheck = std::function<std::optional<Access>(const std::string& path)>;
    using FolderClassifier = std::function<FailureDiagnosis::Folder(const std::string& path)>;

    // The default listing check and the protected-folder classifier bound to `homeDirectory`.
    DirectoryProbe(double timeout, std::string homeDirectory, Clock& clock);
    DirectoryProbe(double timeout, AccessCheck access, FolderClassifier folder, Clock& clock);

    // None when the folder is fine, the answer is not known within the time limit, the caller
    // was cancelled, a check of the same path text is still running, or the path is empty.
    asio::awaitable<std::optional<FailureDiagnosis>> diagnose(std::string path) const;

    double timeout() const { return timeout_; }

    // Lists the folder; classifies a failure.
    static std::optional<Access> checkAccess(const std::string& path);
    // EPERM: denied; EACCES: unreadable; ENOENT, ENOTDIR: missing; anything else: no conclusion.
    static std::optional<Access> classifyAccessError(std::error_code error,
                                                     std::optional<std::error_code> underlying = std::nullopt);
    static FailureDiagnosis::Folder folder(const std::string& path, const std::string& home,
                                           const std::function<bool(const std::string&)>& isNetworkVolume);
    // True only when the volume holding `path` is known not to be local.
    static bool isNetworkVolume(const std::string& path);

private:
    double timeout_;
    AccessCheck access_;
    FolderClassifier folder_;
    Clock* clock_;
};

}  // namespace wendro
