// What a download base answers for release.json, and what update-check.json holds: decoded the
// way `wendro update` and `wendro status` read them, versions compared with ours and with each other,
// and an artifact's checksum and signature checked against a small archive the way a download is
// (never signed with the key it is checked with, so nothing is installed).
// The first byte picks the document; with its second bit the checksum is made to match, so the
// signature check runs too.

#include "WendroProtocol/ProtocolJSON.hpp"
#include "WendroHostKit/CLI/UpdateCheck.hpp"
#include "WendroHostKit/CLI/Updater.hpp"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

using namespace wendro;

namespace {

void versions(std::string_view version) {
    if (!UpdateCheck::isVersionText(version)) return;
    (void)UpdateCheck::parseVersion(version);
    const bool newer = UpdateCheck::isNewer(version, WendroHostVersion::current());
    const bool older = UpdateCheck::isNewer(WendroHostVersion::current(), version);
    // An order: never both ways, never newer than itself.
    if ((newer && older) || UpdateCheck::isNewer(version, version)) std::abort();
}

void verify(Updater::LinuxRelease::Artifact artifact, const std::string& version, bool matchChecksum) {
    static const std::string archive = "not an archive";
    if (matchChecksum) artifact.sha256 = sha256Hex(archive);
    Updater updater{};
    updater.io.out = [](std::string_view) {};
    updater.io.err = [](std::string_view) {};
    updater.executablePath = [] { return std::string("/nonexistent/wendro"); };
    if (updater.verifyAndInstall(archive, artifact, version) != 1) std::abort();
}

void manifest(std::string_view bytes, bool matchChecksum) {
    std::optional<Updater::LinuxRelease> release;
    try {
        release = Updater::decodeManifest(bytes);
    } catch (const DecodingError&) {
        return;
    }
    if (!release) return;
    if (release->version) versions(*release->version);
    if (release->artifacts)
        for (const auto& [architecture, artifact] : *release->artifacts)
            verify(artifact, release->version.value_or(architecture), matchChecksum);
}

void cache(std::string_view bytes) {
    auto decoded = UpdateCheck::decodeCache(bytes);
    if (!decoded) return;
    (void)UpdateCheck::isFresh(decoded, std::chrono::system_clock::now());
    if (decoded->latest) versions(*decoded->latest);
}

}  // namespace

// Undefined behaviour is a finding like a crash, not a line in the log.
extern "C" const char* __ubsan_default_options() { return "halt_on_error=1:print_stacktrace=1"; }

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const std::string_view bytes(reinterpret_cast<const char*>(data + 1), size - 1);
    if (data[0] & 1) cache(bytes);
    else manifest(bytes, data[0] & 2);
    return 0;
}
