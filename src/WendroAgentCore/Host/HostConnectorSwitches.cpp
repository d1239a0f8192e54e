#include "WendroAgentCore/Host/HostConnectorSwitches.hpp"

#include "WendroAgentCore/Host/AgentHostSupport.hpp"

#include <utility>

namespace wendro {

using namespace hosting;

HostConnectorSwitches::Choices HostConnectorSwitches::choices() const {
    if (!store_) return {};
    const auto& registry = store_->connectors();
    return {registry.enabledFlags(), registry.acpEnabledFlags()};
}

asio::awaitable<std::optional<std::string>> HostConnectorSwitches::persist(Choices before) {
    if (!store_ || !settings_) co_return std::nullopt;
    auto& registry = store_->connectors();
    auto write = settings_->stageConnectorChoices(registry.enabledKinds(), registry.acpEnabledFlags());
    // Each write replaces the whole file, so its outcome tells whether all of it is stored.
    auto failure = co_await runBlocking(pool_.get(), std::move(write));
    if (!failure) co_return std::nullopt;
    log().error("开关没能存进设置文件，已改回：", logPublic(*failure));
    const auto now = choices();
    for (const auto& [kind, enabled] : before.builtIn)
        if (auto it = now.builtIn.find(kind); it != now.builtIn.end() && it->second != enabled)
            store_->setConnector(kind, enabled);
    for (const auto& [id, enabled] : before.acp)
        if (auto it = now.acp.find(id); it != now.acp.end() && it->second != enabled) store_->setAcpAgent(id, enabled);
    auto undo = settings_->stageConnectorChoices(registry.enabledKinds(), registry.acpEnabledFlags());
    co_await runBlocking(pool_.get(), std::move(undo));
    co_return "设置没能保存（" + *failure + "），开关没有改";
}

asio::awaitable<std::optional<std::string>> HostConnectorSwitches::persistPhoneSwitch(Choices before) {
    ++unsavedPhoneSwitches_;
    auto failure = co_await persist(std::move(before));
    if (--unsavedPhoneSwitches_ == 0 && store_) store_->publishHeldSwitches();
    co_return failure;
}

}  // namespace wendro
