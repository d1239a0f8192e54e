#include "WendroProtocol/WorkspaceEnvelope.hpp"

#include "WendroProtocol/ProtocolJSON.hpp"
#include "WendroProtocol/Sealing/SealingError.hpp"

namespace wendro {

std::string WorkspaceEnvelope::requestBodyFromJSON(std::string_view payloadJSON, std::string_view path, std::int64_t stamp,
                                                   std::optional<std::string_view> channel) {
    nlohmann::json body = ProtocolJSON::parse(payloadJSON);
    if (!body.is_object() && !body.is_array())
        throw DecodingError(DecodingError::Kind::dataError, {}, "JSON text did not start with an array or object");
    if (body.is_array()) throw SealingError::malformed();
    if (body.contains("p") || body.contains("t") || body.contains("c"))
        throw SealingError::mismatch("request body uses reserved key p/t/c");
    body["p"] = std::string(path);
    body["t"] = stamp;
    if (channel) body["c"] = std::string(*channel);
    return ProtocolJSON::encode(body);
}

std::string WorkspaceEnvelope::sealedBody(const Sealed& sealed) {
    // Base64URL needs no escaping in a JSON string.
    return "{\"sealed\":\"" + sealed.text + "\"}";
}

}  // namespace wendro
