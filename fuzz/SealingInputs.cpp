// Everything the relay or a phone hands the host on the sealed channels: relay messages, sealed
// texts, key envelopes, terminal frames and workspace streams and replies. None may crash.

#include "WendroProtocol/RelayFrame.hpp"
#include "WendroProtocol/Sealing/Base64URL.hpp"
#include "WendroProtocol/Sealing/KeyEnvelope.hpp"
#include "WendroProtocol/Sealing/PairKey.hpp"
#include "WendroProtocol/Sealing/SealedCommand.hpp"
#include "WendroProtocol/Sealing/SealingError.hpp"
#include "WendroProtocol/Sealing/TerminalCipher.hpp"
#include "WendroProtocol/WorkspacePacket.hpp"
#include "WendroProtocol/WorkspaceRequest.hpp"

#include <cstddef>
#include <cstdint>
#include <string_view>

using namespace wendro;

namespace {

const PairKey pairKey(Bytes(32, 7));
const Sealer content(pairKey, PairKey::Purpose::content);
const Crypto::Key32 offerKey = [] {
    Crypto::Key32 k{};
    k.fill(9);
    return k;
}();

template <class F>
void quietly(F&& f) {
    try {
        f();
    } catch (const SealingError&) {
    } catch (const TerminalWireError&) {
    } catch (const DecodingError&) {
    } catch (const WorkspaceFailure&) {
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    std::uint8_t selector = data[0];
    ByteView bytes(data + 1, size - 1);
    std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
    switch (selector % 6) {
    case 0:
        if (auto incoming = classifyRelayMessage(text)) {
            if (auto* frame = std::get_if<RelayFrame>(&*incoming))
                quietly([&] { SealedCommand::open(frame->command, content); });
            if (auto* hello = std::get_if<RelayHelloFrame>(&*incoming); hello && hello->keyEnvelope)
                quietly([&] { KeyEnvelope::open(*hello->keyEnvelope, offerKey, "agent-1"); });
        }
        break;
    case 1: quietly([&] { content.openText(Sealed{std::string(text)}, "agent:a"); }); break;
    case 2: {
        auto cipher = TerminalCipher::make(pairKey.subkey(PairKey::Purpose::remoteControl), "a", "AAAAAAAAAAAAAAAAAAAAAA",
                                           "AAAAAAAAAAAAAAAAAAAAAA", TerminalCipher::Role::phone);
        quietly([&] { cipher.acceptHello(bytes); });
        quietly([&] { TerminalMessage::decode(selector, bytes); });
        quietly([&] { TerminalFrame::decode(bytes); });
        break;
    }
    case 3: {
        Bytes buffer(bytes.begin(), bytes.end());
        quietly([&] {
            for (const auto& frame : WorkspacePacket::deframe(buffer)) content.open(frame, "rc:a");
        });
        break;
    }
    case 4: quietly([&] { WorkspaceReply::decode<WorkspaceListing>(text); }); break;
    case 5:
        (void)Base64URL::decode(text);
        (void)Base64::decode(text);
        break;
    }
    return 0;
}
