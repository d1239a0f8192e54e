#include "WendroHostKit/CLI/Updater.hpp"

#include "WendroProtocol/ProtocolJSON.hpp"
#include "WendroProtocol/Sealing/Base64URL.hpp"
#include "WendroProtocol/Sealing/Crypto.hpp"
#include "WendroProtocol/UnicodeText.hpp"
#include "WendroConnectorKit/Network/CurlHandle.hpp"
#include "WendroConnectorKit/Platform/RandomID.hpp"
#include "WendroHostKit/CLI/DaemonControl.hpp"
#include "WendroHostKit/CLI/HostCLI.hpp"
#include "WendroHostKit/CLI/ServiceInstaller.hpp"
#include "WendroHostKit/CLI/UpdateCheck.hpp"
#include "WendroHostKit/Daemon/InstanceLock.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <system_error>
#include <sys/stat.h>

namespace wendro {

namespace {

namespace fs = std::filesystem;

using Artifact = Updater::LinuxRelease::Artifact;

void decodeArtifact(const Decoder& d, Artifact& out) {
    d.required("file", out.file);
    d.required("size", out.size);
    d.required("sha256", out.sha256);
    d.optional("signature", out.signature);
}

struct ArtifactRecord {
    Artifact value{};
    static ArtifactRecord fromJSON(const Decoder& d) {
        ArtifactRecord r;
        decodeArtifact(d, r.value);
        return r;
    }
    void toJSON(Encoder&) const {}
};

struct ReleaseRecord {
    Updater::LinuxRelease value{};
    static ReleaseRecord fromJSON(const Decoder& d) {
        ReleaseRecord r;
        d.required("available", r.value.available);
        d.optional("note", r.value.note);
        d.optional("version", r.value.version);
        std::optional<std::map<std::string, ArtifactRecord>> artifacts;
        d.optional("artifacts", artifacts);
        if (artifacts) {
            auto& out = r.value.artifacts.emplace();
            for (auto& [arch, record] : *artifacts) out.emplace(arch, std::move(record.value));
        }
        return r;
    }
    void toJSON(Encoder&) const {}
};

struct ManifestRecord {
    std::optional<ReleaseRecord> linux_{};
    std::optional<ReleaseRecord> windows{};
    static ManifestRecord fromJSON(const Decoder& d) {
        ManifestRecord r;
        d.optional("linux", r.linux_);
        d.optional("windows", r.windows);
        return r;
    }
    void toJSON(Encoder&) const {}
};

// The body as it arrives, up to its limit; beyond it the transfer is stopped.
struct Body {
    std::string bytes;
    std::size_t limit = 0;
    bool tooLong = false;
};

std::size_t collect(char* data, std::size_t size, std::size_t count, void* target) {
    auto* body = static_cast<Body*>(target);
    const std::size_t n = size * count;
    if (n > body->limit - body->bytes.size()) {
        body->tooLong = true;
        return 0;
    }
    body->bytes.append(data, n);
    return n;
}

// Removes the temporary folder when the install ends, however it ends.
struct RemoveOnExit {
    fs::path folder;
    ~RemoveOnExit() {
        std::error_code ignored;
        fs::remove_all(folder, ignored);
    }
};

}  // namespace

std::string sha256Hex(std::string_view bytes) {
    const auto digest = Crypto::sha256(asBytes(bytes));
    static constexpr char hex[] = "0123456789abcdef";
    std::string out;
    out.reserve(64);
    for (auto byte : digest) {
        out += hex[byte >> 4];
        out += hex[byte & 0x0F];
    }
    return out;
}

std::string_view Updater::architectureKey() {
#if defined(__x86_64__)
    return "x86_64";
#elif defined(__aarch64__)
    return "aarch64";
#else
    return "unknown";
#endif
}

URL Updater::downloadBase(const Environment& environment) {
    std::string text(defaultDownloadBase);
    if (auto found = environment.find("WENDRO_DOWNLOAD_BASE"); found != environment.end() && !found->second.empty()) {
        text = found->second;
    }
    auto url = URL::parse(text);
    if (!url || url->scheme.empty() || !url->host || url->host->empty()) {
        throw DownloadError("WENDRO_DOWNLOAD_BASE 不是有效的网址：" + text);
    }
    const std::string scheme = UnicodeText::asciiLowercased(url->scheme);
    if (scheme == "https") return *url;
    auto insecure = environment.find("WENDRO_ALLOW_INSECURE_DOWNLOAD");
    if (scheme == "http" && insecure != environment.end() && insecure->second == "1") return *url;
    throw DownloadError("WENDRO_DOWNLOAD_BASE 必须是 https 网址（" + text +
                        "）；本机测试用 http 时另设 WENDRO_ALLOW_INSECURE_DOWNLOAD=1");
}

std::string Updater::appendPath(const URL& base, std::string_view path) {
    std::string text = base.scheme + "://";
    if (base.user) text += *base.user + "@";
    const std::string& host = *base.host;
    text += host.find(':') != std::string::npos ? "[" + host + "]" : host;
    if (base.port) text += ":" + std::to_string(*base.port);
    std::string basePath = base.path;
    if (basePath.empty() || basePath.back() != '/') basePath += "/";
    text += basePath;
    text += path;
    if (base.query) text += "?" + *base.query;
    return text;
}

std::string Updater::fetch(const std::string& url, double timeoutSeconds, std::size_t maxBytes) {
    std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), &curl_easy_cleanup);
    if (!curl) throw DownloadError("下载 " + url + " 失败（curl 起不来）");
    Body body;
    body.limit = maxBytes;
    const std::string agent = "wendro/" + std::string(WendroHostVersion::current());
    const auto parsed = URL::parse(url);
    if (!parsed) throw DownloadError("下载 " + url + " 失败（地址不对）");
    configureCurlHandle(curl.get(), *parsed);
    curl_easy_setopt(curl.get(), CURLOPT_HTTPGET, 1L);
    curl_easy_setopt(curl.get(), CURLOPT_USERAGENT, agent.c_str());
    curl_easy_setopt(curl.get(), CURLOPT_TIMEOUT_MS, static_cast<long>(timeoutSeconds * 1000));
    curl_easy_setopt(curl.get(), CURLOPT_ACCEPT_ENCODING, "");
    curl_easy_setopt(curl.get(), CURLOPT_WRITEFUNCTION, &collect);
    curl_easy_setopt(curl.get(), CURLOPT_WRITEDATA, &body);
    // An announced length beyond the limit is refused before the body comes; the limit itself
    // counts the decompressed bytes, so a small compressed body cannot grow without end.
    curl_easy_setopt(curl.get(), CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(maxBytes));
    char errorText[CURL_ERROR_SIZE] = {};
    curl_easy_setopt(curl.get(), CURLOPT_ERRORBUFFER, errorText);
    const CURLcode code = curl_easy_perform(curl.get());
    if (body.tooLong || code == CURLE_FILESIZE_EXCEEDED) {
        throw DownloadError("下载 " + url + " 失败：超过 " + std::to_string(maxBytes) + " 字节，已停下");
    }
    if (code != CURLE_OK) {
        throw DownloadError("下载 " + url + " 失败：" + (errorText[0] ? errorText : curl_easy_strerror(code)));
    }
    long status = 0;
    curl_easy_getinfo(curl.get(), CURLINFO_RESPONSE_CODE, &status);
    if (status >= 200 && status <= 299) return std::move(body.bytes);
    if (status == 404) throw DownloadError("找不到 " + url + "（404）");
    throw DownloadError("下载 " + url + " 失败（HTTP " + std::to_string(status) + "）");
}

std::optional<Updater::LinuxRelease> Updater::decodeManifest(std::string_view bytes) {
    auto manifest = ProtocolJSON::decode<ManifestRecord>(bytes);
    if (!manifest.linux_) return std::nullopt;
    return std::move(manifest.linux_->value);
}

std::optional<Updater::LinuxRelease> Updater::fetchManifest(const URL& base, double timeoutSeconds) const {
    auto release = decodeManifest(fetch(appendPath(base, "release.json"), timeoutSeconds, maxManifestBytes));
    // Shown by status and compared with ours: only a version goes on.
    if (release && release->version && !UpdateCheck::isVersionText(*release->version))
        throw DownloadError("release.json 里的版本号不对：" +
                            UnicodeText::printable(UnicodeText::characterPrefix(*release->version, 64)));
    return release;
}

std::string Updater::installedPath() const { return executablePath ? executablePath() : HostCLI::executablePath(); }

std::int32_t Updater::run() const {
    const Commands out = printer();
    std::optional<LinuxRelease> release;
    URL base;
    try {
        base = downloadBase(environment);
        release = fetchManifest(base, 60);
    } catch (const std::exception& error) {
        out.printError(std::string("更新失败：") + error.what());
        return 1;
    }
    if (!release) {
        out.printError("release.json 里没有 Linux 版的信息");
        return 1;
    }
    if (!release->available || !release->version) {
        out.printWarning(release->note.value_or("Linux 版还没有发布"));
        return 0;
    }
    const std::string version = *release->version;
    UpdateCheck{paths, environment}.writeCache(version, std::chrono::system_clock::now());
    if (!UpdateCheck::isNewer(version, WendroHostVersion::current())) {
        out.printSuccess("已经是最新版本（" + std::string(WendroHostVersion::current()) + "）");
        return 0;
    }
    const Artifact* artifact = nullptr;
    if (release->artifacts) {
        if (auto found = release->artifacts->find(std::string(architectureKey())); found != release->artifacts->end()) {
            artifact = &found->second;
        }
    }
    if (!artifact) {
        out.printError("没有这台机器架构的安装包");
        return 1;
    }
    if (!artifact->signature || artifact->signature->empty()) {
        out.printError("release.json 里 " + artifact->file + " 没有签名，没有替换");
        return 1;
    }
    if (artifact->size <= 0 || artifact->size > maxArchiveBytes) {
        out.printError("release.json 里 " + artifact->file + " 的大小不对（" + std::to_string(artifact->size) + "），没有下载");
        return 1;
    }
    const std::int64_t megabytes = artifact->size < 1'000'000 ? 1 : artifact->size / 1'000'000;
    out.printLine("正在下载 wendro " + version + "（" + std::to_string(megabytes) + " MB）…");
    std::string archive;
    try {
        archive = fetch(appendPath(base, "downloads/linux/" + artifact->file), 300, static_cast<std::size_t>(artifact->size));
    } catch (const std::exception& error) {
        out.printError(std::string("更新失败：") + error.what());
        return 1;
    }
    return verifyAndInstall(archive, *artifact, version);
}

std::int32_t Updater::verifyAndInstall(const std::string& archive, const Artifact& artifact, const std::string& version) const {
    const Commands out = printer();
    if (sha256Hex(archive) != UnicodeText::asciiLowercased(artifact.sha256)) {
        out.printError("下载的文件校验不通过（SHA-256 不符），没有替换");
        return 1;
    }
    const auto signature = Base64::decode(artifact.signature.value_or(""));
    const auto key = Base64::decode(publicKey);
    if (!signature || signature->size() != 64 || !key || key->size() != 32 ||
        !Crypto::ed25519Verify(*key, asBytes(archive), *signature)) {
        out.printError("下载的文件签名不对（不是 Wendro 发布的包），没有替换");
        return 1;
    }
    // A signed but older (or equal) release would be a downgrade; only a newer one replaces us.
    if (!UpdateCheck::isNewer(version, WendroHostVersion::current())) {
        out.printError("更新失败：" + version + " 不比现在的 " + std::string(WendroHostVersion::current()) + " 新，没有替换");
        return 1;
    }
    const std::string executable = installedPath();
    try {
        install(archive, executable, version);
    } catch (const std::exception& error) {
        out.printError(std::string("更新失败：") + error.what());
        return 1;
    }
    out.printSuccess("已更新到 " + version);
    return restartDaemon(executable, version);
}

void Updater::install(const std::string& archive, const std::string& executable, const std::string& version) const {
    const fs::path target = fs::path(executable).parent_path();
    const fs::path folder = target / (".wendro-update-" + RandomID::uuid());
    fs::create_directories(folder);
    RemoveOnExit cleanup{folder};

    const fs::path archivePath = folder / "wendro.tar.gz";
    {
        std::ofstream file(archivePath, std::ios::binary | std::ios::trunc);
        file.write(archive.data(), static_cast<std::streamsize>(archive.size()));
        file.close();
        if (!file) throw std::system_error(errno ? errno : EIO, std::generic_category(), archivePath.string());
    }
    const ProcessResult unpacked = ServiceInstaller::runProcess(
        "tar", {"-xzf", archivePath.string(), "-C", folder.string(), "wendro"});
    if (unpacked.status != 0) throw ServiceError("解包失败：" + unpacked.output);

    // A link or a folder named wendro would make the steps below act on something else.
    const fs::path program = folder / "wendro";
    struct stat st {};
    if (::lstat(program.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
        throw ServiceError("解包失败：安装包里的 wendro 不是普通文件");
    }
    fs::permissions(program, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec | fs::perms::others_read |
                                 fs::perms::others_exec);

    const ProcessResult trial = ServiceInstaller::runProcess(program.string(), {"--version"});
    if (trial.status != 0) throw ServiceError("新版本在这台机器上跑不起来：" + trial.output);
    const std::string reported(UnicodeText::trimmed(trial.output));
    if (reported != "wendro " + version) {
        throw ServiceError("新版本报的是「" + reported + "」，不是 wendro " + version + "，没有替换");
    }
    if (::rename(program.c_str(), executable.c_str()) != 0) {
        throw ServiceError("替换 " + executable + " 失败：" + std::strerror(errno));
    }
}

std::int32_t Updater::restartDaemon(const std::string& executable, const std::string& version) const {
    const Commands out = printer();
    if (!InstanceLock::probe(paths.lockFile()).held) {
        out.printWarning("后台没有在运行：运行 wendro up 启动");
        return 0;
    }
    const DaemonControl control = DaemonControl::make(paths, environment);
    auto outcome = control.restart(executable, version);
    if (auto* failure = std::get_if<ServiceError>(&outcome)) {
        out.printError("二进制已更新，但后台没能换成新版本：" + failure->message() + "。运行 wendro down && wendro up 再试");
        return 1;
    }
    const bool systemd = control.installer.isInstalled() && control.installer.systemdAvailable();
    out.printSuccess((systemd ? "后台服务已重启，现在是 " : "后台已重启，现在是 ") + version);
    return 0;
}

}  // namespace wendro
