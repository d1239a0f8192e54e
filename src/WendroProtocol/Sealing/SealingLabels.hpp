#pragma once

// Every fixed text that enters the cryptography, in one place. Both ends of a pair must use
// exactly these bytes; tests export them for the phone fixture, so a change here is a
// protocol change.

#include <string_view>

namespace wendro::SealingLabels {

// HKDF info of the pair key's subkeys: one versioned prefix, then the purpose.
inline constexpr std::string_view subkeyPrefix = "wendro-v1/";
inline constexpr std::string_view contentSubkey = "wendro-v1/content";
inline constexpr std::string_view notifySubkey = "wendro-v1/notify";
inline constexpr std::string_view remoteControlSubkey = "wendro-v1/remote-control";
inline constexpr std::string_view artifactIdSubkey = "wendro-v1/artifact-id";

// HKDF info of a key envelope's key.
inline constexpr std::string_view keyEnvelopeDerivation = "wendro-v1/key-envelope";

// Associated-data markers; a context is marker ":" ids (the client marker stands alone).
inline constexpr std::string_view agent = "agent";
inline constexpr std::string_view task = "task";
inline constexpr std::string_view projects = "projects";
inline constexpr std::string_view messages = "messages";
inline constexpr std::string_view result = "result";
inline constexpr std::string_view notify = "notify";
inline constexpr std::string_view command = "command";
inline constexpr std::string_view artifact = "artifact";
inline constexpr std::string_view keyEnvelope = "key-envelope";
inline constexpr std::string_view client = "client";
inline constexpr std::string_view remoteControl = "rc";
inline constexpr std::string_view response = "rsp";
inline constexpr std::string_view terminal = "term";
inline constexpr std::string_view hello = "hello";

// Direction words of terminal frames, by sender.
inline constexpr std::string_view computerToPhone = "c2p";
inline constexpr std::string_view phoneToComputer = "p2c";

static_assert(contentSubkey.size() == 17 && notifySubkey.size() == 16 && remoteControlSubkey.size() == 24 &&
              artifactIdSubkey.size() == 21 && keyEnvelopeDerivation.size() == 22);
static_assert(agent.size() == 5 && task.size() == 4 && projects.size() == 8 && messages.size() == 8 && result.size() == 6 &&
              notify.size() == 6 && command.size() == 7 && artifact.size() == 8 && keyEnvelope.size() == 12 &&
              client.size() == 6 && remoteControl.size() == 2 && response.size() == 3 && terminal.size() == 4 &&
              hello.size() == 5 && computerToPhone.size() == 3 && phoneToComputer.size() == 3);

}  // namespace wendro::SealingLabels
