#include "WendroProtocol/Sealing/SealedCommand.hpp"

#include "WendroProtocol/ProtocolJSON.hpp"
#include "WendroProtocol/Sealing/SealingContext.hpp"
#include "WendroProtocol/Sealing/SealingError.hpp"

namespace wendro {

SealedCommand SealedCommand::seal(const Command& c, const Sealer& sealer) {
    return {c.id, c.agentId, c.createdAt, sealer.sealValue(c, SealingContext::command(c.agentId, c.id))};
}

Command SealedCommand::open(const SealedCommand& s, const Sealer& sealer) {
    auto c = sealer.openValue<Command>(s.sealed, SealingContext::command(s.agentId, s.id));
    if (c.id != s.id || c.agentId != s.agentId) throw SealingError::mismatch("command id");
    if (c.createdAt != s.createdAt) throw SealingError::mismatch("createdAt");
    return c;
}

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
