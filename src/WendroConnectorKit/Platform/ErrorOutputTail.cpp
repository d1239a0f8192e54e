#include "WendroConnectorKit/Platform/ErrorOutputTail.hpp"

#include "WendroProtocol/ProtocolJSON.hpp"
#include "WendroProtocol/UnicodeText.hpp"

#include <deque>

namespace wendro {

namespace {

bool isContinuation(char byte) { return (static_cast<unsigned char>(byte) & 0xC0) == 0x80; }

// Past an escape sequence that starts at `at` (its ESC, or the one-character CSI U+009B): CSI
// with parameters up to its final byte, OSC, DCS and the like up to BEL or ST, else ESC and the
// characters of a two-character sequence.
std::size_t pastEscape(std::string_view text, std::size_t at) {
    std::size_t i = at;
    bool csi = false;
    if (text.compare(i, 2, "\xC2\x9B") == 0) {
        csi = true;
        i += 2;
    } else {
        ++i;  // ESC
        if (i >= text.size()) return i;
        const char kind = text[i];
        if (kind == '[') {
            csi = true;
            ++i;
        } else if (kind == ']' || kind == 'P' || kind == 'X' || kind == '^' || kind == '_') {
            for (++i; i < text.size(); ++i) {
                if (text[i] == '\a') return i + 1;
                if (text[i] == '\x1b' && i + 1 < text.size() && text[i + 1] == '\\') return i + 2;
            }
            return i;
        } else {
            while (i < text.size() && text[i] >= 0x20 && text[i] <= 0x2F) ++i;  // intermediates
            return i < text.size() && text[i] >= 0x30 && text[i] <= 0x7E ? i + 1 : i;
        }
    }
    if (csi) {
        while (i < text.size() && text[i] >= 0x20 && text[i] <= 0x3F) ++i;  // parameters, intermediates
        if (i < text.size() && text[i] >= 0x40 && text[i] <= 0x7E) ++i;     // the final byte
    }
    return i;
}

bool isC1(std::string_view text, std::size_t at) {
    if (at + 1 >= text.size() || text[at] != '\xC2') return false;
    const auto second = static_cast<unsigned char>(text[at + 1]);
    return second >= 0x80 && second <= 0x9F;
}

}  // namespace

void ErrorOutputTail::append(std::string_view bytes) {
    std::lock_guard guard(lock_);
    tail_.append(bytes);
    if (tail_.size() <= byteLimit) return;
    std::size_t cut = tail_.size() - byteLimit;
    // Not in the middle of a character.
    while (cut < tail_.size() && isContinuation(tail_[cut])) ++cut;
    tail_.erase(0, cut);
}

std::optional<std::string> ErrorOutputTail::reason() const {
    std::string bytes;
    {
        std::lock_guard guard(lock_);
        bytes = tail_;
    }
    return reasonOf(bytes);
}

std::optional<std::string> ErrorOutputTail::reasonOf(std::string_view bytes) {
    const std::string text = utf8Replacing(bytes);
    std::deque<std::string> lines;
    std::string line;
    const auto endLine = [&] {
        std::string_view kept = UnicodeText::trimmed(line);
        if (!kept.empty()) {
            lines.emplace_back(kept);
            if (lines.size() > lineLimit) lines.pop_front();
        }
        line.clear();
    };
    for (std::size_t at = 0; at < text.size();) {
        const char c = text[at];
        if (c == '\x1b' || text.compare(at, 2, "\xC2\x9B") == 0) {
            at = pastEscape(text, at);
        } else if (c == '\n' || c == '\r') {
            endLine();
            ++at;
        } else if (c == '\t') {
            line += ' ';
            ++at;
        } else if ((static_cast<unsigned char>(c) < 0x20) || c == '\x7F') {
            ++at;
        } else if (isC1(text, at)) {
            at += 2;
        } else {
            line += c;
            ++at;
        }
    }
    endLine();
    if (lines.empty()) return std::nullopt;
    // The last lines count most: earlier ones go first while the whole is too long.
    const auto joined = [&] {
        std::string reason;
        for (const std::string& kept : lines) {
            if (!reason.empty()) reason += '\n';
            reason += kept;
        }
        return reason;
    };
    std::string reason = joined();
    while (lines.size() > 1 && UnicodeText::characterCount(reason) > characterLimit) {
        lines.pop_front();
        reason = joined();
    }
    return std::string(UnicodeText::characterPrefix(reason, characterLimit));
}

}  // namespace wendro
