#pragma once

// What the host's admin settings show of one agent, each under its key on the admin socket (the
// key the settings file keeps it by, where it keeps it); a slot extension. The host answers what
// it keeps itself (the agent home, the hooks switch), the agent the texts of its own.

#include "WendroConnectorKit/AgentContract/AgentSlot.hpp"

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace wendro {

struct AgentSettingKeys final : SlotExtension {
    struct Entry {
        enum class Shows {
            // The agent home folder the host's settings keep (ConnectorParts::agentHome), as they
            // name it; a change sets it. A text.
            agentHome,
            // Whether this program's hooks are in the agent's settings (the slot's AgentHooks); a
            // change installs or removes them. A switch.
            hooksInstalled,
            // `value`, always there. A text.
            text,
            // `value`, left out when it has none (a program not found). A text.
            optionalText,
        };

        std::string key;
        Shows shows = Shows::text;
        // A text of its own; blocks on file-system look-ups.
        std::function<std::optional<std::string>()> value{};
    };

    std::vector<Entry> entries;
};

}  // namespace wendro
