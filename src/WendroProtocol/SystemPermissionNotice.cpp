#include "WendroProtocol/SystemPermissionNotice.hpp"

#include "WendroProtocol/ProtocolJSON.hpp"

namespace wendro {

void SystemPermissionNotice::toJSON(Encoder& e) const {
    e.field("id", id);
    e.field("detectedAt", detectedAt);
    e.field("dialogText", dialogText);
    e.field("screenshot", screenshot);
}

SystemPermissionNotice SystemPermissionNotice::fromJSON(const Decoder& d) {
    SystemPermissionNotice r;
    d.required("id", r.id);
    d.required("detectedAt", r.detectedAt);
    d.required("dialogText", r.dialogText);
    d.optional("screenshot", r.screenshot);
    return r;
}

}  // namespace wendro
