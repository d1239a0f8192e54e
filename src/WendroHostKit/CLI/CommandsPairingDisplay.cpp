#include "WendroHostKit/CLI/Commands.hpp"

#include "WendroProtocol/InternetDateTime.hpp"
#include "WendroProtocol/UnicodeText.hpp"
#include "WendroQR/QRCode.hpp"
#include "WendroQR/QRTerminal.hpp"

#include <algorithm>
#include <optional>
#include <ostream>
#include <vector>

namespace wendro {
namespace {

constexpr std::string_view joinHeading = "用要加入的手机上的 Wendro app 扫码（加入本电脑所在的组，组里已有的手机不受影响）：";
constexpr std::string_view pairHeading = "用手机上的 Wendro app 扫码配对：";
constexpr std::string_view cannotScan = "扫不了的话，在手机上打开这个配对链接（复制到手机的剪贴板后在 Wendro app 里粘贴）：";
constexpr std::string_view encryptionNote = "内容端到端加密，密钥只在这个二维码和链接里，不经过服务器。";
constexpr std::string_view waiting = "过期。等待扫码中…（Ctrl-C 可以先离开，之后运行 wendro pair）";

}  // namespace

std::string Commands::expiryText(std::string_view expiresAt, std::chrono::system_clock::time_point now) {
    const auto expiry = parseInternetDateTime(expiresAt);
    if (!expiry) return std::string(expiresAt);
    const auto minutes = std::chrono::duration_cast<std::chrono::minutes>(*expiry - now).count();
    if (minutes <= 0) return "马上";
    return std::to_string(minutes) + " 分钟后";
}

void Commands::showPairing(const PairingInfo& info, std::ostream& out, std::chrono::system_clock::time_point now,
                           std::size_t columns, bool endLine, bool terminal, bool waits) {
    const std::string_view heading = info.kind == "joinExisting" ? joinHeading : pairHeading;
    const std::string link = "  " + UnicodeText::printable(info.link);
    // A command that does not wait says only when the code expires.
    const std::string expiry = UnicodeText::printable(expiryText(info.expiresAt, now)) +
                               std::string(waits ? waiting : "过期。");
    std::vector<std::string> code;
    std::size_t codeWidth = 0;
    try {
        const QRCode symbol = QRCode::encodeText(info.link, ErrorCorrection::low);
        if (terminal) {
            code = QRTerminal::renderOnLight(symbol, 2);
        } else {
            const std::string plain = QRTerminal::render(symbol, 2, false);
            for (std::size_t at = 0; at <= plain.size();) {
                const std::size_t end = std::min(plain.find('\n', at), plain.size());
                code.push_back(plain.substr(at, end - at));
                at = end + 1;
            }
        }
        codeWidth = static_cast<std::size_t>(symbol.size()) + 4;
    } catch (const QRCodeError&) {
        // Too long for any symbol: the link below is still there to copy.
    }

    // Beside the code when there is room, so that the code, its texts and the link fit a 80×24
    // terminal for the usual link: the texts on top, the hint about the link at the bottom, right
    // above the link.
    if (terminal && !code.empty() && columns >= codeWidth + 2 + 16) {
        const std::size_t width = columns - codeWidth - 2;
        std::vector<std::string> top;
        for (std::string_view paragraph : {heading, std::string_view(), encryptionNote, std::string_view()}) {
            for (auto& line : UnicodeText::wrapToColumns(paragraph, width)) top.push_back(std::move(line));
        }
        for (auto& line : UnicodeText::wrapToColumns(expiry, width)) top.push_back(std::move(line));
        const auto bottom = UnicodeText::wrapToColumns(cannotScan, width);
        if (top.size() + 1 + bottom.size() <= code.size()) {
            std::vector<std::string> column(code.size());
            std::copy(top.begin(), top.end(), column.begin());
            std::copy(bottom.begin(), bottom.end(), column.end() - static_cast<std::ptrdiff_t>(bottom.size()));
            for (std::size_t i = 0; i < code.size(); ++i) {
                out << code[i];
                if (!column[i].empty()) out << "  " << column[i];
                out << '\n';
            }
            out << link << (endLine ? "\n" : "");
            out.flush();
            return;
        }
    }

    out << heading << '\n';
    out << '\n';
    for (const auto& line : code) out << line << '\n';
    out << cannotScan << '\n';
    out << link << '\n';
    out << '\n';
    out << encryptionNote << '\n';
    out << expiry << (endLine ? "\n" : "");
    out.flush();
}

}  // namespace wendro
