#include "WendroAgentCore/Host/PairedDevice.hpp"

#include "WendroProtocol/ProtocolJSON.hpp"
#include "WendroProtocol/Sealing/Sealer.hpp"
#include "WendroProtocol/Sealing/SealingContext.hpp"

#include <gtest/gtest.h>

namespace wendro {
namespace {

using Platform = DeviceRegistration::Platform;

Sealed sealedName(const PairKey& key, const std::string& name, const std::string& context = SealingContext::client()) {
    return Sealer(key, PairKey::Purpose::content).sealValue(name, context);
}

TEST(PairedDevices, WithoutKeyEveryNameFallsBackByPlatform) {
    const PairKey key = PairKey::random();
    AgentDevicesResponse reply;
    reply.devices = {{sealedName(key, "A"), Platform::ios, "t1", "c1"},
                     {sealedName(key, "B"), Platform::watchos, "t2", "c1"},
                     {sealedName(key, "C"), Platform::android, "t3", "c2"}};
    reply.clients = {{"c1", sealedName(key, "Phone"), "a1"}, {"c2", std::nullopt, "a2"}, {"c3", std::nullopt, "a3"}};

    const auto lists = pairedDevices(reply, std::nullopt);
    ASSERT_EQ(lists.devices.size(), 3u);
    EXPECT_EQ(lists.devices[0], (PairedDevice{"iPhone", Platform::ios, "t1", "c1"}));
    EXPECT_EQ(lists.devices[1].name, "Apple Watch");
    EXPECT_EQ(lists.devices[2].name, "Android");
    ASSERT_EQ(lists.clients.size(), 3u);
    EXPECT_EQ(lists.clients[0], (PairedClient{"c1", "iPhone", "a1"}));
    // A client follows its phone's platform; one without devices reads as an iPhone.
    EXPECT_EQ(lists.clients[1].name, "Android");
    EXPECT_EQ(lists.clients[2].name, "iPhone");
}

TEST(PairedDevices, OpensNamesAndFallsBackOnEmptyForeignOrMisboundSeals) {
    const PairKey key = PairKey::random();
    const PairKey other = PairKey::random();
    AgentDevicesResponse reply;
    reply.devices = {{sealedName(key, "Lin 的手机"), Platform::android, "t1", "c1"},
                     {sealedName(key, ""), Platform::ios, "t2", "c1"},
                     {sealedName(other, "Stranger"), Platform::ios, "t3", std::nullopt},
                     {sealedName(key, "Misbound", SealingContext::agent("a")), Platform::watchos, "t4", "c2"},
                     {Sealed{"not base64 !"}, Platform::android, "t5", "c2"}};
    reply.clients = {{"c1", sealedName(key, "Lin"), "a1"}, {"c2", std::nullopt, "a2"}};

    const auto lists = pairedDevices(reply, key);
    std::vector<std::string> names;
    for (const auto& d : lists.devices) names.push_back(d.name);
    EXPECT_EQ(names, (std::vector<std::string>{"Lin 的手机", "iPhone", "iPhone", "Apple Watch", "Android"}));
    EXPECT_EQ(lists.clients[0].name, "Lin");
    // c2 has a watch and an Android phone: named after the phone.
    EXPECT_EQ(lists.clients[1].name, "Android");
    EXPECT_TRUE(pairedDevices({}, key).devices.empty());
}

TEST(PairedDevices, PhonesGroupDevicesByClientInOrder) {
    const std::vector<PairedClient> clients = {{"c1", "A", "x"}, {"c2", "B", "y"}};
    const std::vector<PairedDevice> devices = {{"w", Platform::watchos, "2026-01-02", "c1"},
                                               {"p", Platform::ios, "2026-01-03", "c1"},
                                               {"lost", Platform::ios, "2026-01-04", "c9"},
                                               {"none", Platform::ios, "2026-01-05", std::nullopt}};
    const auto phones = pairedPhones(clients, devices);
    ASSERT_EQ(phones.size(), 2u);
    EXPECT_EQ(phones[0].devices.size(), 2u);
    EXPECT_EQ(phones[0].lastSeenAt(), "2026-01-03");
    ASSERT_EQ(phones[0].watches().size(), 1u);
    EXPECT_EQ(phones[0].watches()[0].name, "w");
    EXPECT_TRUE(phones[1].devices.empty());
    EXPECT_EQ(phones[1].lastSeenAt(), std::nullopt);
    EXPECT_NE((PairedDevice{"a", Platform::ios, "t", std::nullopt}), (PairedDevice{"a", Platform::ios, "t", "c"}));
}

}  // namespace
}  // namespace wendro
