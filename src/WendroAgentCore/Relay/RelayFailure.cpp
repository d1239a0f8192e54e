#include "WendroAgentCore/Relay/RelayFailure.hpp"

#include "WendroProtocol/UnicodeText.hpp"
#include "WendroConnectorKit/Network/URLSession.hpp"
#include "WendroConnectorKit/Platform/ExceptionText.hpp"
#include "WendroAgentCore/Relay/RelayAPIError.hpp"

namespace wendro {

namespace {

constexpr std::size_t detailLimit = 200;
constexpr std::string_view otherRelay = "，或者用 wendro relay 换一个 Relay";

std::string detail(std::string_view text) {
    const std::string_view trimmed = UnicodeText::trimmed(text);
    if (trimmed.empty()) return {};
    std::string shown(UnicodeText::characterPrefix(trimmed, detailLimit));
    if (shown.size() < trimmed.size()) shown += "…";
    return "（详情：" + shown + "）";
}

std::string forTransfer(const URLSessionError& error, const std::string& where, const URL& relay) {
    using Kind = URLSessionError::Kind;
    std::string text;
    switch (error.kind()) {
    case Kind::cannotConnect:
        text = "连不上 Relay（" + where + "）：那里没有服务在应答。检查网络和代理设置" + std::string(otherRelay);
        break;
    case Kind::cannotResolve:
        text = "找不到 Relay 的主机 " + relay.host.value_or(where) + "：检查网络和 DNS 设置" + std::string(otherRelay);
        break;
    case Kind::timedOut:
        text = "Relay（" + where + "）没有及时回应：稍后再试；一直这样就检查网络和代理设置" + std::string(otherRelay);
        break;
    case Kind::tls:
        text = "Relay（" + where +
               "）的 HTTPS 证书验证不通过：它用的是自己的 CA 的话，把 SSL_CERT_FILE 设成那个 CA "
               "的证书文件，再运行 wendro up 让后台读到它";
        break;
    case Kind::transport:
    case Kind::tooLarge:
    case Kind::badURL: text = "和 Relay（" + where + "）的连接出错：检查网络和代理设置后再试" + std::string(otherRelay); break;
    }
    return text + detail(error.what());
}

std::string forRefusal(const RelayAPIError& error, const std::string& where) {
    const int status = error.status();
    // Refusals found on this side carry no status and a text of their own.
    if (status == 0) return error.what();
    const std::string code = "（HTTP " + std::to_string(status) + "）";
    if (status >= 500) return "Relay（" + where + "）暂时出了问题" + code + "：稍后再试" + detail(error.body());
    if (status == 401 || status == 403) {
        return "Relay（" + where + "）不认这台电脑的凭据" + code + "：运行 wendro pair 重新配对" + detail(error.body());
    }
    return "Relay（" + where + "）拒绝了这个请求" + code + detail(error.body());
}

}  // namespace

std::string RelayFailure::describe(const std::exception_ptr& error, const URL& relay) {
    try {
        std::rethrow_exception(error);
    } catch (const URLSessionError& failure) {
        return forTransfer(failure, relay.text, relay);
    } catch (const RelayAPIError& refusal) {
        return forRefusal(refusal, relay.text);
    } catch (...) {
        return describeException(error);
    }
}

}  // namespace wendro
