#include "WendroAgentCore/Workspace/RemoteAccessibility.hpp"

#include "WendroProtocol/ProtocolJSON.hpp"

namespace wendro::RemoteAccessibility {

void FocusRect::toJSON(Encoder& e) const {
    e.field("x", x);
    e.field("y", y);
    e.field("width", width);
    e.field("height", height);
}

FocusRect FocusRect::fromJSON(const Decoder& d) {
    FocusRect r;
    d.required("x", r.x);
    d.required("y", r.y);
    d.required("width", r.width);
    d.required("height", r.height);
    return r;
}

void Focus::toJSON(Encoder& e) const {
    e.field("trusted", trusted);
    e.field("focused", focused);
    e.field("role", role);
    e.field("subrole", subrole);
    e.field("title", title);
    e.field("isTextField", isTextField);
    e.field("isSecure", isSecure);
    e.field("secureInput", secureInput);
    e.field("frame", frame);
}

Focus Focus::fromJSON(const Decoder& d) {
    Focus r;
    d.required("trusted", r.trusted);
    d.required("focused", r.focused);
    d.required("role", r.role);
    d.required("subrole", r.subrole);
    d.required("title", r.title);
    d.required("isTextField", r.isTextField);
    d.required("isSecure", r.isSecure);
    d.required("secureInput", r.secureInput);
    d.optional("frame", r.frame);
    return r;
}

void Element::toJSON(Encoder& e) const {
    e.field("role", role);
    e.field("subrole", subrole);
    e.field("label", label);
    e.field("x", x);
    e.field("y", y);
    e.field("width", width);
    e.field("height", height);
}

Element Element::fromJSON(const Decoder& d) {
    Element r;
    d.required("role", r.role);
    d.required("subrole", r.subrole);
    d.required("label", r.label);
    d.required("x", r.x);
    d.required("y", r.y);
    d.required("width", r.width);
    d.required("height", r.height);
    return r;
}

void Window::toJSON(Encoder& e) const {
    e.field("trusted", trusted);
    e.field("app", app);
    e.field("title", title);
    e.field("elements", elements);
}

Window Window::fromJSON(const Decoder& d) {
    Window r;
    d.required("trusted", r.trusted);
    d.required("app", r.app);
    d.required("title", r.title);
    d.required("elements", r.elements);
    return r;
}

Focus focusedElement() { return {}; }

Window frontWindow() { return {}; }

PressResult press(const Element&) { return PressResult::untrusted; }

}  // namespace wendro::RemoteAccessibility
