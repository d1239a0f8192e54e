#include "WendroProtocol/FailureDiagnosis.hpp"

#include "WendroProtocol/ProtocolJSON.hpp"

namespace wendro {

void FailureDiagnosis::toJSON(Encoder& e) const {
    e.field("kind", kind);
    e.field("folder", folder);
    e.field("resetsAt", resetsAt);
}

FailureDiagnosis FailureDiagnosis::fromJSON(const Decoder& d) {
    FailureDiagnosis r;
    d.required("kind", r.kind);
    d.optional("folder", r.folder);
    d.optional("resetsAt", r.resetsAt);
    return r;
}

}  // namespace wendro
