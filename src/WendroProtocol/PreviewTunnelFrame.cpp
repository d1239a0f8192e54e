#include "WendroProtocol/PreviewTunnelFrame.hpp"

#include "WendroProtocol/ProtocolJSON.hpp"

#include <array>
#include <cassert>
#include <cstring>
#include <limits>
#include <utility>

namespace wendro {

namespace {

using Kind = PreviewTunnelFrame::Kind;

constexpr std::array<std::pair<Kind, std::string_view>, 10> kindWords = {{
    {Kind::request, "req"},
    {Kind::data, "data"},
    {Kind::end, "end"},
    {Kind::abort, "abort"},
    {Kind::response, "res"},
    {Kind::error, "error"},
    {Kind::webSocketOpen, "wsopen"},
    {Kind::webSocketAccept, "wsaccept"},
    {Kind::webSocketMessage, "wsmsg"},
    {Kind::webSocketClose, "wsclose"},
}};

const char* unparsableHeader = "头部无法解析（不是合法 JSON 或字段类型不对）";

class HeaderWriter {
public:
    explicit HeaderWriter(std::string& out) : out_(out) { out_ += '{'; }
    ~HeaderWriter() { out_ += '}'; }
    void key(std::string_view name) {
        if (!first_) out_ += ',';
        first_ = false;
        ProtocolJSON::writeString(out_, name);
        out_ += ':';
    }
    void string(std::string_view name, std::string_view value) {
        key(name);
        ProtocolJSON::writeString(out_, value);
    }
    void integer(std::string_view name, std::int64_t value) {
        key(name);
        out_ += std::to_string(value);
    }
    void headers(const PreviewHeaders& headers) {
        key("headers");
        out_ += '[';
        for (std::size_t i = 0; i < headers.size(); ++i) {
            if (i) out_ += ',';
            out_ += '[';
            ProtocolJSON::writeString(out_, headers[i].name);
            out_ += ',';
            ProtocolJSON::writeString(out_, headers[i].value);
            out_ += ']';
        }
        out_ += ']';
    }
    void strings(std::string_view name, const std::vector<std::string>& values) {
        key(name);
        out_ += '[';
        for (std::size_t i = 0; i < values.size(); ++i) {
            if (i) out_ += ',';
            ProtocolJSON::writeString(out_, values[i]);
        }
        out_ += ']';
    }

private:
    std::string& out_;
    bool first_ = true;
};

void writeHeader(std::string& out, const PreviewTunnelFrame& f) {
    HeaderWriter w(out);
    w.string("t", f.kindName());
    w.integer("id", f.id);
    switch (f.kind) {
    case Kind::request:
        w.string("method", f.method);
        w.string("path", f.path);
        w.headers(f.headers);
        break;
    case Kind::response:
        w.integer("status", f.status);
        w.headers(f.headers);
        break;
    case Kind::error: w.string("message", f.message); break;
    case Kind::webSocketOpen:
        w.string("path", f.path);
        w.headers(f.headers);
        w.strings("protocols", f.protocols);
        break;
    case Kind::webSocketAccept:
        if (f.protocol) w.string("protocol", *f.protocol);
        break;
    case Kind::webSocketMessage:
        w.key("text");
        out += f.text ? "true" : "false";
        break;
    case Kind::webSocketClose:
        if (f.code) w.integer("code", *f.code);
        if (f.reason) w.string("reason", *f.reason);
        break;
    case Kind::data:
    case Kind::end:
    case Kind::abort: break;
    }
}

// The twelve keys, read whatever the kind; a listed key of the wrong type fails the header.
struct WireHeader {
    std::string t;
    std::int64_t id = 0;
    std::optional<std::string> method, path, message, protocol, reason;
    std::optional<std::vector<std::vector<std::string>>> headers;
    std::optional<int> status, code;
    std::optional<std::vector<std::string>> protocols;
    std::optional<bool> text;
};

struct BadHeader {};

const nlohmann::json* member(const nlohmann::json& object, const char* key) {
    auto it = object.find(key);
    if (it == object.end() || it->is_null()) return nullptr;
    return &*it;
}

std::optional<std::string> optionalString(const nlohmann::json& object, const char* key) {
    const auto* v = member(object, key);
    if (!v) return std::nullopt;
    if (!v->is_string()) throw BadHeader{};
    return v->get<std::string>();
}

template <class Int>
std::optional<Int> optionalInteger(const nlohmann::json& object, const char* key) {
    const auto* v = member(object, key);
    if (!v) return std::nullopt;
    if (v->is_number_unsigned()) {
        auto u = v->get<std::uint64_t>();
        if (u > static_cast<std::uint64_t>(std::numeric_limits<Int>::max())) throw BadHeader{};
        return static_cast<Int>(u);
    }
    if (!v->is_number_integer()) throw BadHeader{};
    auto i = v->get<std::int64_t>();
    if (i < std::numeric_limits<Int>::min() || i > std::numeric_limits<Int>::max()) throw BadHeader{};
    return static_cast<Int>(i);
}

std::optional<std::vector<std::string>> optionalStrings(const nlohmann::json& value) {
    if (!value.is_array()) throw BadHeader{};
    std::vector<std::string> out;
    out.reserve(value.size());
    for (const auto& item : value) {
        if (!item.is_string()) throw BadHeader{};
        out.push_back(item.get<std::string>());
    }
    return out;
}

WireHeader parseHeader(std::string_view text) {
    auto doc = nlohmann::json::parse(text.begin(), text.end(), nullptr, false);
    if (doc.is_discarded() || !doc.is_object()) throw BadHeader{};
    WireHeader h;
    auto t = optionalString(doc, "t");
    auto id = optionalInteger<std::int64_t>(doc, "id");
    if (!t || !id) throw BadHeader{};
    h.t = std::move(*t);
    h.id = *id;
    h.method = optionalString(doc, "method");
    h.path = optionalString(doc, "path");
    if (const auto* v = member(doc, "headers")) {
        if (!v->is_array()) throw BadHeader{};
        std::vector<std::vector<std::string>> items;
        items.reserve(v->size());
        for (const auto& item : *v) items.push_back(*optionalStrings(item));
        h.headers = std::move(items);
    }
    h.status = optionalInteger<int>(doc, "status");
    h.message = optionalString(doc, "message");
    if (const auto* v = member(doc, "protocols")) h.protocols = optionalStrings(*v);
    h.protocol = optionalString(doc, "protocol");
    if (const auto* v = member(doc, "text")) {
        if (!v->is_boolean()) throw BadHeader{};
        h.text = v->get<bool>();
    }
    h.code = optionalInteger<int>(doc, "code");
    h.reason = optionalString(doc, "reason");
    return h;
}

PreviewTunnelFrameError missing(const std::string& word, const char* key) {
    return PreviewTunnelFrameError::malformedHeader(word + " 缺少 " + key);
}

PreviewHeaders convertHeaders(const WireHeader& h) {
    PreviewHeaders out;
    if (!h.headers) return out;
    out.reserve(h.headers->size());
    for (const auto& item : *h.headers) {
        if (item.size() != 2) throw PreviewTunnelFrameError::malformedHeader("headers 项必须是 [name, value]");
        out.push_back({item[0], item[1]});
    }
    return out;
}

}  // namespace

// ---- construction ---------------------------------------------------------------------------

PreviewTunnelFrame PreviewTunnelFrame::request(std::int64_t id, std::string method, std::string path, PreviewHeaders headers) {
    return {
        .kind = Kind::request, .id = id, .method = std::move(method), .path = std::move(path), .headers = std::move(headers)};
}
PreviewTunnelFrame PreviewTunnelFrame::data(std::int64_t id, std::string payload) {
    return {.kind = Kind::data, .id = id, .payload = std::move(payload)};
}
PreviewTunnelFrame PreviewTunnelFrame::end(std::int64_t id) { return {.kind = Kind::end, .id = id}; }
PreviewTunnelFrame PreviewTunnelFrame::abort(std::int64_t id) { return {.kind = Kind::abort, .id = id}; }
PreviewTunnelFrame PreviewTunnelFrame::response(std::int64_t id, int status, PreviewHeaders headers) {
    return {.kind = Kind::response, .id = id, .headers = std::move(headers), .status = status};
}
PreviewTunnelFrame PreviewTunnelFrame::error(std::int64_t id, std::string message) {
    return {.kind = Kind::error, .id = id, .message = std::move(message)};
}
PreviewTunnelFrame PreviewTunnelFrame::webSocketOpen(std::int64_t id, std::string path, PreviewHeaders headers,
                                                     std::vector<std::string> protocols) {
    return {.kind = Kind::webSocketOpen,
            .id = id,
            .path = std::move(path),
            .headers = std::move(headers),
            .protocols = std::move(protocols)};
}
PreviewTunnelFrame PreviewTunnelFrame::webSocketAccept(std::int64_t id, std::optional<std::string> protocol) {
    return {.kind = Kind::webSocketAccept, .id = id, .protocol = std::move(protocol)};
}
PreviewTunnelFrame PreviewTunnelFrame::webSocketMessage(std::int64_t id, bool text, std::string payload) {
    return {.kind = Kind::webSocketMessage, .id = id, .payload = std::move(payload), .text = text};
}
PreviewTunnelFrame PreviewTunnelFrame::webSocketClose(std::int64_t id, std::optional<int> code,
                                                      std::optional<std::string> reason) {
    return {.kind = Kind::webSocketClose, .id = id, .code = code, .reason = std::move(reason)};
}

std::string_view PreviewTunnelFrame::kindName(Kind kind) {
    for (const auto& [k, word] : kindWords)
        if (k == kind) return word;
    return "end";
}

std::vector<std::string_view> chunked(std::string_view bytes, std::size_t size) {
    assert(size > 0);
    std::vector<std::string_view> pieces;
    pieces.reserve((bytes.size() + size - 1) / size);
    for (std::size_t at = 0; at < bytes.size(); at += size) pieces.push_back(bytes.substr(at, size));
    return pieces;
}

std::vector<PreviewTunnelFrame> PreviewTunnelFrame::dataFrames(std::int64_t id, std::string_view payload,
                                                               std::size_t chunkBytes) {
    std::vector<PreviewTunnelFrame> frames;
    for (auto piece : chunked(payload, chunkBytes)) frames.push_back(data(id, std::string(piece)));
    return frames;
}

// ---- errors ---------------------------------------------------------------------------------

PreviewTunnelFrameError PreviewTunnelFrameError::headerTooLarge(std::size_t length) {
    return {Case::headerTooLarge, length, {}, "headerTooLarge(" + std::to_string(length) + ")"};
}
PreviewTunnelFrameError PreviewTunnelFrameError::payloadTooLarge(std::size_t length) {
    return {Case::payloadTooLarge, length, {}, "payloadTooLarge(" + std::to_string(length) + ")"};
}
PreviewTunnelFrameError PreviewTunnelFrameError::malformedHeader(std::string what) {
    std::string description = "malformedHeader(" + what + ")";
    return {Case::malformedHeader, 0, std::move(what), description};
}
PreviewTunnelFrameError PreviewTunnelFrameError::unknownType(std::string word) {
    std::string description = "unknownType(" + word + ")";
    return {Case::unknownType, 0, std::move(word), description};
}
PreviewTunnelFrameError PreviewTunnelFrameError::truncated() { return {Case::truncated, 0, {}, "truncated"}; }

// ---- codec ----------------------------------------------------------------------------------

namespace {

// The frame's header, then room reserved for `payloadBytes` that the caller appends (or writes
// after it).
std::string encodeHead(const PreviewTunnelFrame& frame, std::size_t payloadBytes) {
    if (payloadBytes > PreviewTunnelFrame::maxChunkBytes) throw PreviewTunnelFrameError::payloadTooLarge(payloadBytes);

    // The header is written after a 4-byte gap and the payload after it, so the frame is built in
    // one buffer; the reserve is a guess that holds for nearly every header.
    std::string out;
    out.reserve(4 + 256 + payloadBytes);
    out.append(4, '\0');
    writeHeader(out, frame);
    const std::size_t headerLength = out.size() - 4;
    if (headerLength > PreviewTunnelFrame::maxHeaderBytes) throw PreviewTunnelFrameError::headerTooLarge(headerLength);
    out[0] = static_cast<char>((headerLength >> 24) & 0xff);
    out[1] = static_cast<char>((headerLength >> 16) & 0xff);
    out[2] = static_cast<char>((headerLength >> 8) & 0xff);
    out[3] = static_cast<char>(headerLength & 0xff);
    return out;
}

// The frame's header, then `payload`.
std::string encodeWithPayload(const PreviewTunnelFrame& frame, std::string_view payload) {
    std::string out = encodeHead(frame, payload.size());
    out.append(payload);
    return out;
}

}  // namespace

std::string encodeTunnelFrame(const PreviewTunnelFrame& frame) {
    const bool carriesPayload = frame.kind == Kind::data || frame.kind == Kind::webSocketMessage;
    return encodeWithPayload(frame, carriesPayload ? std::string_view(frame.payload) : std::string_view());
}

std::string encodeTunnelDataFrame(std::int64_t id, std::string_view payload) {
    return encodeWithPayload(PreviewTunnelFrame::data(id, {}), payload);
}

std::string encodeTunnelDataFrameHead(std::int64_t id, std::size_t payloadBytes) {
    if (payloadBytes > PreviewTunnelFrame::maxChunkBytes) throw PreviewTunnelFrameError::payloadTooLarge(payloadBytes);
    return encodeHead(PreviewTunnelFrame::data(id, {}), 0);
}

PreviewTunnelFrame decodeTunnelFrame(std::string_view message) {
    if (message.size() < 4) throw PreviewTunnelFrameError::truncated();
    const auto* b = reinterpret_cast<const unsigned char*>(message.data());
    const std::size_t length = (std::size_t(b[0]) << 24) | (std::size_t(b[1]) << 16) | (std::size_t(b[2]) << 8) | b[3];
    if (length > PreviewTunnelFrame::maxHeaderBytes) throw PreviewTunnelFrameError::headerTooLarge(length);
    if (message.size() < 4 + length) throw PreviewTunnelFrameError::truncated();
    const std::string_view payload = message.substr(4 + length);
    if (payload.size() > PreviewTunnelFrame::maxPayloadBytes) throw PreviewTunnelFrameError::payloadTooLarge(payload.size());

    WireHeader h;
    try {
        h = parseHeader(message.substr(4, length));
    } catch (const BadHeader&) {
        throw PreviewTunnelFrameError::malformedHeader(unparsableHeader);
    } catch (const nlohmann::json::exception&) {
        throw PreviewTunnelFrameError::malformedHeader(unparsableHeader);
    }

    if (h.t == "req") {
        if (!h.method) throw missing(h.t, "method");
        if (!h.path) throw missing(h.t, "path");
        return PreviewTunnelFrame::request(h.id, std::move(*h.method), std::move(*h.path), convertHeaders(h));
    }
    if (h.t == "data") return PreviewTunnelFrame::data(h.id, std::string(payload));
    if (h.t == "end") return PreviewTunnelFrame::end(h.id);
    if (h.t == "abort") return PreviewTunnelFrame::abort(h.id);
    if (h.t == "res") {
        if (!h.status) throw missing(h.t, "status");
        return PreviewTunnelFrame::response(h.id, *h.status, convertHeaders(h));
    }
    if (h.t == "error") return PreviewTunnelFrame::error(h.id, h.message.value_or(""));
    if (h.t == "wsopen") {
        if (!h.path) throw missing(h.t, "path");
        return PreviewTunnelFrame::webSocketOpen(h.id, std::move(*h.path), convertHeaders(h),
                                                 h.protocols.value_or(std::vector<std::string>{}));
    }
    if (h.t == "wsaccept") return PreviewTunnelFrame::webSocketAccept(h.id, std::move(h.protocol));
    if (h.t == "wsmsg") return PreviewTunnelFrame::webSocketMessage(h.id, h.text.value_or(false), std::string(payload));
    if (h.t == "wsclose") return PreviewTunnelFrame::webSocketClose(h.id, h.code, std::move(h.reason));
    throw PreviewTunnelFrameError::unknownType(h.t);
}

}  // namespace wendro
