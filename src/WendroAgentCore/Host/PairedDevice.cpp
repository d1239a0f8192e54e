#include "WendroAgentCore/Host/PairedDevice.hpp"

#include "WendroProtocol/ProtocolJSON.hpp"
#include "WendroProtocol/Sealing/Sealer.hpp"
#include "WendroProtocol/Sealing/SealingContext.hpp"

#include <algorithm>

namespace wendro {

std::optional<std::string> PairedPhone::lastSeenAt() const {
    std::optional<std::string> latest;
    for (const auto& device : devices) {
        if (!latest || device.lastSeenAt > *latest) latest = device.lastSeenAt;
    }
    return latest;
}

std::vector<PairedDevice> PairedPhone::watches() const {
    std::vector<PairedDevice> result;
    std::copy_if(devices.begin(), devices.end(), std::back_inserter(result),
                 [](const PairedDevice& d) { return d.platform == DeviceRegistration::Platform::watchos; });
    return result;
}

std::string fallbackDeviceName(DeviceRegistration::Platform platform) {
    switch (platform) {
    case DeviceRegistration::Platform::ios: return "iPhone";
    case DeviceRegistration::Platform::watchos: return "Apple Watch";
    case DeviceRegistration::Platform::android: return "Android";
    }
    return "iPhone";
}

namespace {

std::string openedName(const std::optional<Sealer>& sealer, const Sealed& sealed, std::string fallback) {
    if (!sealer) return fallback;
    try {
        auto name = sealer->openValue<std::string>(sealed, SealingContext::client());
        if (!name.empty()) return name;
    } catch (const std::exception&) {
        // A name sealed under another key or context reads as the fallback.
    }
    return fallback;
}

// A client is named after its phone: the first non-watch device it owns, else its first device.
std::string clientFallbackName(const std::string& clientId, const std::vector<AgentDevicesResponse::Device>& devices) {
    const AgentDevicesResponse::Device* chosen = nullptr;
    for (const auto& device : devices) {
        if (device.clientId != clientId) continue;
        if (device.platform != DeviceRegistration::Platform::watchos) return fallbackDeviceName(device.platform);
        if (!chosen) chosen = &device;
    }
    return chosen ? fallbackDeviceName(chosen->platform) : fallbackDeviceName(DeviceRegistration::Platform::ios);
}

}  // namespace

PairedDeviceLists pairedDevices(const AgentDevicesResponse& reply, const std::optional<PairKey>& pairKey) {
    std::optional<Sealer> sealer;
    if (pairKey) sealer.emplace(*pairKey, PairKey::Purpose::content);

    PairedDeviceLists lists;
    lists.devices.reserve(reply.devices.size());
    for (const auto& device : reply.devices) {
        lists.devices.push_back(PairedDevice{openedName(sealer, device.sealedName, fallbackDeviceName(device.platform)),
                                             device.platform, device.lastSeenAt, device.clientId});
    }
    lists.clients.reserve(reply.clients.size());
    for (const auto& client : reply.clients) {
        auto fallback = clientFallbackName(client.id, reply.devices);
        auto name = client.sealedName ? openedName(sealer, *client.sealedName, fallback) : fallback;
        lists.clients.push_back(PairedClient{client.id, std::move(name), client.addedAt});
    }
    return lists;
}

std::vector<PairedPhone> pairedPhones(const std::vector<PairedClient>& clients, const std::vector<PairedDevice>& devices) {
    std::vector<PairedPhone> phones;
    phones.reserve(clients.size());
    for (const auto& client : clients) {
        PairedPhone phone{client, {}};
        for (const auto& device : devices) {
            if (device.clientId == client.id) phone.devices.push_back(device);
        }
        phones.push_back(std::move(phone));
    }
    return phones;
}

}  // namespace wendro
