// Arbitrary bytes into the decoders of what arrives from outside: phone commands and host events,
// and the two documents read back from files or uploads (list dismissals, working changes).
// Whatever decodes must encode, and the encoding must decode to an equal value.

#include "WendroProtocol/Command.hpp"
#include "WendroProtocol/Event.hpp"
#include "WendroProtocol/ListDismissals.hpp"
#include "WendroProtocol/ProtocolJSON.hpp"
#include "WendroProtocol/WorkingChanges.hpp"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

namespace {

template <class T>
void roundTrip(std::string_view bytes) {
    std::optional<T> value;
    try {
        value = wendro::ProtocolJSON::decode<T>(bytes);
    } catch (const wendro::DecodingError&) {
        return;
    }
    // A decoded command or event always holds its payload, and JSON has no NaN: encoding must succeed.
    const std::string text = wendro::ProtocolJSON::encode(*value);
    const T again = wendro::ProtocolJSON::decode<T>(text);
    if (!(again == *value)) std::abort();
    if (wendro::ProtocolJSON::encode(again) != text) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    roundTrip<wendro::Command>(bytes);
    roundTrip<wendro::Event>(bytes);
    roundTrip<wendro::ListDismissals>(bytes);
    roundTrip<wendro::WorkingChanges>(bytes);
    return 0;
}
