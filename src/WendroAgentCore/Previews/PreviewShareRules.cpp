#include "WendroAgentCore/Previews/PreviewShareRules.hpp"

#include "WendroProtocol/UnicodeText.hpp"
#include "WendroConnectorKit/Network/URLSession.hpp"
#include "WendroConnectorKit/Platform/ExceptionText.hpp"
#include "WendroConnectorKit/Platform/PlatformPath.hpp"
#include "WendroConnectorKit/Runtime/TaskHandle.hpp"
#include "WendroConnectorKit/Transport/WebSocketTransport.hpp"
#include "WendroAgentCore/Relay/RelayAPIError.hpp"

#include <filesystem>
#include <sys/stat.h>

namespace wendro {

namespace {

constexpr const char* portRange = "端口必须在 1–65535 之间";

bool validPort(std::int64_t port) { return port >= 1 && port <= 65535; }

bool exists(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0;
}

std::string lastComponent(const std::string& path) {
    std::string trimmedPath = PlatformPath::trimTrailingSlashes(path);
    const auto slash = trimmedPath.rfind('/');
    return slash == std::string::npos ? trimmedPath : trimmedPath.substr(slash + 1);
}

}  // namespace

std::pair<PreviewOrigin, PreviewTarget> PreviewShareRules::resolveOrigin(const PreviewOrigin& origin) {
    using Kind = PreviewTarget::Kind;
    if (const auto* p = std::get_if<PreviewOrigin::Port>(&origin.value)) {
        if (!validPort(p->port)) throw PreviewError(portRange);
        return {origin, {Kind::port, p->port, {}}};
    }
    if (const auto* c = std::get_if<PreviewOrigin::Command>(&origin.value)) {
        if (UnicodeText::trimmed(c->command).empty()) throw PreviewError("托管命令不能为空");
        if (!validPort(c->port)) throw PreviewError(portRange);
        if (!PlatformPath::isAbsolute(c->cwd) || !PlatformPath::isDirectory(c->cwd))
            throw PreviewError("工作目录不存在：" + c->cwd);
        return {origin, {Kind::port, c->port, {}}};
    }
    if (const auto* d = std::get_if<PreviewOrigin::Directory>(&origin.value)) {
        if (!PlatformPath::isAbsolute(d->path) || !exists(d->path)) throw PreviewError("目录不存在：" + d->path);
        if (!PlatformPath::isDirectory(d->path)) throw PreviewError("不是目录：" + d->path);
        std::string resolved = PlatformPath::realPath(d->path).value_or(std::string());
        if (resolved.empty()) {
            resolved = std::filesystem::path(d->path).lexically_normal().string();
            while (resolved.size() > 1 && resolved.back() == '/') resolved.pop_back();
        }
        return {PreviewOrigin::directory(resolved), {Kind::directory, 0, resolved}};
    }
    const auto& inProcess = std::get<InProcessOrigin>(origin.value);
    if (inProcess.key.empty()) throw PreviewError("进程内来源缺少 key");
    return {origin, {Kind::inProcess, 0, inProcess.key}};
}

std::string PreviewShareRules::previewTitle(const std::optional<std::string>& title, const PreviewOrigin& origin) {
    std::string text;
    if (title && !UnicodeText::trimmed(*title).empty()) {
        text = std::string(UnicodeText::trimmed(*title));
    } else if (auto port = origin.servedPort()) {
        text = "localhost:" + std::to_string(*port);
    } else if (const auto* d = std::get_if<PreviewOrigin::Directory>(&origin.value)) {
        text = lastComponent(d->path);
        if (text.empty() || text == "/") text = "静态目录";
    } else {
        text = "Wendro";
    }
    // An agent's title is shown on the phone: no control character reaches its screen.
    return UnicodeText::printable(UnicodeText::characterPrefix(text, 80));
}

std::exception_ptr PreviewShareRules::previewErrorMessage(std::exception_ptr failure) {
    if (isCancellation(failure)) return failure;
    try {
        std::rethrow_exception(failure);
    } catch (const PreviewError&) {
        return failure;
    } catch (const ProtocolIncompatibilityError& e) {
        return std::make_exception_ptr(PreviewError(e.verdict == ProtocolIncompatibility::relayOutdated
                                                        ? "Relay 版本太旧，低于这版 Wendro 的要求，请先升级 Relay"
                                                        : "电脑上的 Wendro 版本太旧，Relay 已不再接受，请先升级 Wendro"));
    } catch (const RelayAPIError& e) {
        if (e.status() == 429) return std::make_exception_ptr(PreviewError("创建预览太频繁（每小时最多 60 次），请稍后再试"));
        if (e.status() == 401) return std::make_exception_ptr(PreviewError("手机配对已失效，请在 Wendro 里重新配对后再分享"));
        return std::make_exception_ptr(PreviewError("Relay 创建预览失败（HTTP " + std::to_string(e.status()) + "）"));
    } catch (const URLSessionError& e) {
        return std::make_exception_ptr(PreviewError(std::string("连不上 Relay：") + e.what()));
    } catch (...) {
        return std::make_exception_ptr(PreviewError("创建预览失败：" + describeException(failure)));
    }
}

std::string PreviewShareRules::endReasonMessage(PreviewTunnel::EndReason reason) {
    switch (reason) {
    case PreviewTunnel::EndReason::stopped: return "预览已停止";
    case PreviewTunnel::EndReason::expired: return "预览已过期";
    case PreviewTunnel::EndReason::replaced: return "这个预览被另一个连接接管了";
    case PreviewTunnel::EndReason::revoked: return "手机配对已失效，请在 Wendro 里重新配对后再分享";
    case PreviewTunnel::EndReason::gone: return "Relay 上找不到这个预览（可能已过期或被删除）";
    }
    return "预览已停止";
}

}  // namespace wendro
