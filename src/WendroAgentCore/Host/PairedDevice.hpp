#pragma once

// The paired phones and their devices as the host keeps them, made from the relay's device
// list with the end-to-end sealed names opened under the group key.

#include "WendroProtocol/RelayBodies.hpp"
#include "WendroProtocol/Sealing/PairKey.hpp"

#include <optional>
#include <string>
#include <vector>

namespace wendro {

struct PairedDevice {
    std::string name;
    DeviceRegistration::Platform platform = DeviceRegistration::Platform::ios;
    std::string lastSeenAt;
    std::optional<std::string> clientId{};

    friend bool operator==(const PairedDevice&, const PairedDevice&) = default;
};

struct PairedClient {
    std::string id;
    std::string name;
    std::string addedAt;

    friend bool operator==(const PairedClient&, const PairedClient&) = default;
};

struct PairedPhone {
    PairedClient client;
    std::vector<PairedDevice> devices;

    // The greatest device lastSeenAt by plain text comparison; none without devices.
    std::optional<std::string> lastSeenAt() const;
    std::vector<PairedDevice> watches() const;

    friend bool operator==(const PairedPhone&, const PairedPhone&) = default;
};

struct PairedDeviceLists {
    std::vector<PairedDevice> devices;
    std::vector<PairedClient> clients;
};

// A device's name when its sealed name cannot be read.
std::string fallbackDeviceName(DeviceRegistration::Platform platform);

// Never fails: a name that does not open, or opens empty, falls back. A client's fallback
// follows the platform of its devices (a phone of watches and Androids is not an "iPhone").
PairedDeviceLists pairedDevices(const AgentDevicesResponse& reply, const std::optional<PairKey>& pairKey);

// One phone per client, in client order, with its devices in device order.
std::vector<PairedPhone> pairedPhones(const std::vector<PairedClient>& clients, const std::vector<PairedDevice>& devices);

}  // namespace wendro
