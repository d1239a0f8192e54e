#pragma once
// `wendro update`: the release manifest, the download base and its rules, the verified download
// and the swap of the installed program.

#include "WendroProtocol/URL.hpp"
#include "WendroHostKit/CLI/Commands.hpp"
#include "WendroHostKit/Daemon/HostPaths.hpp"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace wendro {

struct LinuxReleaseSigning {
    // Ed25519 public key of the release signing key, standard Base64.
    static constexpr std::string_view publicKey = "LJivMDvxg7xkJxuXis05QJc9PlayEt/UPFak/ghzR8E=";
};

struct Updater {
    using Environment = std::map<std::string, std::string>;
    static constexpr std::string_view defaultDownloadBase = "https://download.wendro.app";
    // release.json is a few hundred bytes; a download base cannot make us hold more than this of it.
    static constexpr std::size_t maxManifestBytes = 1u << 20;
    // The largest archive a manifest may announce; the download stops at the announced size.
    static constexpr std::int64_t maxArchiveBytes = std::int64_t(512) << 20;

    struct DownloadError : std::runtime_error {
        explicit DownloadError(const std::string& description) : std::runtime_error(description) {}
    };

    struct LinuxRelease {
        struct Artifact {
            std::string file{};
            std::int64_t size = 0;
            std::string sha256{};
            std::optional<std::string> signature{};
            bool operator==(const Artifact&) const = default;
        };
        bool available = false;
        std::optional<std::string> note{};
        std::optional<std::string> version{};
        std::optional<std::map<std::string, Artifact>> artifacts{};
        bool operator==(const LinuxRelease&) const = default;
    };

    HostPaths paths;
    Environment environment;
    // The key archives must be signed with. Tests sign with their own; verification itself
    // cannot be switched off.
    std::string publicKey = std::string(LinuxReleaseSigning::publicKey);
    // The installed program; the running one unless a test names another.
    std::function<std::string()> executablePath{};
    CommandIO io = CommandIO::standard();

    static std::string_view architectureKey();

    // Throws DownloadError for an invalid or insecure base.
    static URL downloadBase(const Environment& environment);
    // The body of a 2xx answer, of at most `maxBytes` after decompression. Throws DownloadError for
    // other statuses, for a longer body and for the transfer.
    static std::string fetch(const std::string& url, double timeoutSeconds, std::size_t maxBytes);
    // None when the manifest has no "linux" entry. Throws DownloadError or DecodingError.
    std::optional<LinuxRelease> fetchManifest(const URL& base, double timeoutSeconds) const;
    static std::optional<LinuxRelease> decodeManifest(std::string_view bytes);
    static std::string appendPath(const URL& base, std::string_view path);

    std::int32_t run() const;
    std::int32_t verifyAndInstall(const std::string& archive, const LinuxRelease::Artifact& artifact,
                                  const std::string& version) const;
    // Throws ServiceError or std::system_error; the temporary folder never survives it.
    void install(const std::string& archive, const std::string& executable, const std::string& version) const;
    std::int32_t restartDaemon(const std::string& executable, const std::string& version) const;

private:
    Commands printer() const { return Commands{paths, environment, io}; }
    std::string installedPath() const;
};

std::string sha256Hex(std::string_view bytes);

}  // namespace wendro
