#pragma once

// The frames of a preview tunnel: one binary WebSocket message each, a 4-byte big-endian header
// length, a small JSON header and the raw payload. Bodies go as `data` frames of at most
// maxChunkBytes; incoming payloads may be as large as maxPayloadBytes.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace wendro {

struct PreviewHeader {
    std::string name;
    std::string value;
    friend bool operator==(const PreviewHeader&, const PreviewHeader&) = default;
};
using PreviewHeaders = std::vector<PreviewHeader>;

struct PreviewTunnelFrame {
    enum class Kind {
        request,
        data,
        end,
        abort,
        response,
        error,
        webSocketOpen,
        webSocketAccept,
        webSocketMessage,
        webSocketClose
    };

    static constexpr std::size_t maxHeaderBytes = 65'536;
    static constexpr std::size_t maxPayloadBytes = 16'777'216;
    static constexpr std::size_t maxChunkBytes = 262'144;

    // Only the fields of the frame's kind are meaningful; the others keep their defaults, so
    // equality compares what the frame carries.
    Kind kind = Kind::end;
    std::int64_t id = 0;
    std::string method{};
    std::string path{};
    PreviewHeaders headers{};
    std::string payload{};  // bytes of `data` and `webSocketMessage`
    int status = 0;
    std::string message{};
    std::vector<std::string> protocols{};
    std::optional<std::string> protocol{};
    bool text = false;
    std::optional<int> code{};
    std::optional<std::string> reason{};

    friend bool operator==(const PreviewTunnelFrame&, const PreviewTunnelFrame&) = default;

    static PreviewTunnelFrame request(std::int64_t id, std::string method, std::string path, PreviewHeaders headers);
    static PreviewTunnelFrame data(std::int64_t id, std::string payload);
    static PreviewTunnelFrame end(std::int64_t id);
    static PreviewTunnelFrame abort(std::int64_t id);
    static PreviewTunnelFrame response(std::int64_t id, int status, PreviewHeaders headers);
    static PreviewTunnelFrame error(std::int64_t id, std::string message);
    static PreviewTunnelFrame webSocketOpen(std::int64_t id, std::string path, PreviewHeaders headers,
                                            std::vector<std::string> protocols);
    static PreviewTunnelFrame webSocketAccept(std::int64_t id, std::optional<std::string> protocol);
    static PreviewTunnelFrame webSocketMessage(std::int64_t id, bool text, std::string payload);
    static PreviewTunnelFrame webSocketClose(std::int64_t id, std::optional<int> code, std::optional<std::string> reason);

    // The kind word of the header's "t".
    static std::string_view kindName(Kind kind);
    std::string_view kindName() const { return kindName(kind); }

    // The payload cut into `data` frames of at most `chunkBytes` (> 0) each; none for an empty one.
    static std::vector<PreviewTunnelFrame> dataFrames(std::int64_t id, std::string_view payload,
                                                      std::size_t chunkBytes = maxChunkBytes);
};

// Consecutive pieces of at most `size` (> 0) bytes covering the input; none for empty input.
std::vector<std::string_view> chunked(std::string_view bytes, std::size_t size);

class PreviewTunnelFrameError : public std::runtime_error {
public:
    enum class Case { headerTooLarge, payloadTooLarge, malformedHeader, unknownType, truncated };

    static PreviewTunnelFrameError headerTooLarge(std::size_t length);
    static PreviewTunnelFrameError payloadTooLarge(std::size_t length);
    static PreviewTunnelFrameError malformedHeader(std::string what);
    static PreviewTunnelFrameError unknownType(std::string word);
    static PreviewTunnelFrameError truncated();

    Case errorCase() const { return case_; }
    std::size_t length() const { return length_; }
    const std::string& text() const { return text_; }
    // The case and its value, as logged: "headerTooLarge(65537)", "malformedHeader(req 缺少 method)".
    std::string description() const { return what(); }

    friend bool operator==(const PreviewTunnelFrameError& a, const PreviewTunnelFrameError& b) {
        return a.case_ == b.case_ && a.length_ == b.length_ && a.text_ == b.text_;
    }

private:
    PreviewTunnelFrameError(Case c, std::size_t length, std::string text, const std::string& description)
        : std::runtime_error(description), case_(c), length_(length), text_(std::move(text)) {}
    Case case_;
    std::size_t length_;
    std::string text_;
};

// Throws PreviewTunnelFrameError (payloadTooLarge, headerTooLarge).
std::string encodeTunnelFrame(const PreviewTunnelFrame& frame);
// What encodeTunnelFrame gives for PreviewTunnelFrame::data(id, payload), without the copy of the
// payload into a frame first.
std::string encodeTunnelDataFrame(std::int64_t id, std::string_view payload);
// The bytes that come before a payload of `payloadBytes` in that frame: head + payload is the frame.
std::string encodeTunnelDataFrameHead(std::int64_t id, std::size_t payloadBytes);
// Throws PreviewTunnelFrameError.
PreviewTunnelFrame decodeTunnelFrame(std::string_view message);

}  // namespace wendro
