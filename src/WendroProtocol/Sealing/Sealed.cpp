#include "WendroProtocol/Sealing/Sealed.hpp"

#include "WendroProtocol/ProtocolJSON.hpp"

namespace wendro {

void Sealed::encodeJSONValue(Encoder& e) const { e.writeString(text); }

Sealed Sealed::decodeJSONValue(const Decoder& d) { return Sealed{detail::decodeStringRef(d)}; }

}  // namespace wendro
