#include "WendroProtocol/Sealing/SealedCommand.hpp"

namespace wendro {

void SealedCommand::toJSON(Encoder& e) const {
    e.field("id", id);
    e.field("agentId", agentId);
    e.field("createdAt", createdAt);
    e.field("sealed", sealed);
}

SealedCommand SealedCommand::fromJSON(const Decoder& d) {
    SealedCommand r;
    d.required("id", r.id);
    d.required("agentId", r.agentId);
    d.required("createdAt", r.createdAt);
    d.required("sealed", r.sealed);
    return r;
}

}  // namespace wendro
