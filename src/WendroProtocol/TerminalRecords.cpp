#include "WendroProtocol/TerminalRecords.hpp"

#include "WendroProtocol/ProtocolJSON.hpp"

namespace wendro {

void TerminalSessionInfo::Exit::toJSON(Encoder& e) const { e.field("code", code); }
TerminalSessionInfo::Exit TerminalSessionInfo::Exit::fromJSON(const Decoder& d) {
    TerminalSessionExit r;
    d.required("code", r.code);
    return r;
}

void TerminalSessionInfo::toJSON(Encoder& e) const {
    e.field("id", id);
    e.field("title", title);
    e.field("cwd", cwd);
    e.field("cols", cols);
    e.field("rows", rows);
    e.field("createdAt", createdAt);
    e.field("exited", exited);
}

TerminalSessionInfo TerminalSessionInfo::fromJSON(const Decoder& d) {
    TerminalSessionInfo r;
    d.required("id", r.id);
    d.required("title", r.title);
    d.required("cwd", r.cwd);
    d.required("cols", r.cols);
    d.required("rows", r.rows);
    d.required("createdAt", r.createdAt);
    d.optional("exited", r.exited);
    return r;
}

void TerminalList::toJSON(Encoder& e) const { e.field("sessions", sessions); }
TerminalList TerminalList::fromJSON(const Decoder& d) {
    TerminalList r;
    d.required("sessions", r.sessions);
    return r;
}

void TerminalCreated::toJSON(Encoder& e) const { e.field("id", id); }
TerminalCreated TerminalCreated::fromJSON(const Decoder& d) {
    TerminalCreated r;
    d.required("id", r.id);
    return r;
}

}  // namespace wendro
