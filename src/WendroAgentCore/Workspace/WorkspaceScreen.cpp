#include "WendroAgentCore/Workspace/WorkspaceScreen.hpp"

#include "WendroProtocol/ProtocolJSON.hpp"
#include "WendroAgentCore/Workspace/WorkspaceArm.hpp"

namespace wendro {

void RemoteControlStatus::toJSON(Encoder& e) const {
    e.field("accessibility", accessibility);
    e.field("screenCapture", screenCapture);
    e.field("secureInput", secureInput);
    e.field("armed", armed);
    e.field("streaming", streaming);
    e.field("frontmost", frontmost);
    e.field("displays", displays);
}

RemoteControlStatus RemoteControlStatus::fromJSON(const Decoder& d) {
    RemoteControlStatus r;
    d.required("accessibility", r.accessibility);
    d.required("screenCapture", r.screenCapture);
    d.required("secureInput", r.secureInput);
    d.required("armed", r.armed);
    d.required("streaming", r.streaming);
    d.required("frontmost", r.frontmost);
    d.required("displays", r.displays);
    return r;
}

RemoteControlStatus RemoteControlServer::status() const {
    RemoteControlStatus status;
    status.armed = arm_->isArmed();
    return status;
}

}  // namespace wendro
