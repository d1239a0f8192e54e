#include "WendroAgentCore/Workspace/RemoteControlSealing.hpp"

#include "WendroProtocol/Sealing/Base64URL.hpp"
#include "WendroProtocol/Sealing/SealingContext.hpp"
#include "WendroProtocol/WorkspaceEnvelope.hpp"
#include "WendroProtocol/WorkspaceID.hpp"
#include "WendroProtocol/WorkspacePacket.hpp"

#include <algorithm>
#include <limits>

namespace wendro {

namespace {

const char* rejectionText(RemoteControlSealing::Rejection r) {
    using R = RemoteControlSealing::Rejection;
    switch (r) {
    case R::noKey: return "noKey";
    case R::malformed: return "malformed";
    case R::cannotOpen: return "cannotOpen";
    case R::wrongPath: return "wrongPath";
    case R::replayed: return "replayed";
    case R::stale: return "stale";
    case R::badChannel: return "badChannel";
    case R::busy: return "busy";
    case R::floorUnreadable: return "floorUnreadable";
    case R::behind: return "behind";
    case R::ahead: return "ahead";
    }
    return "rejected";
}

[[noreturn]] void reject(RemoteControlSealing::Rejection r) { throw RemoteControlSealing::Rejected(r); }

}  // namespace

RemoteControlSealing::Rejected::Rejected(Rejection r, std::optional<std::int64_t> stamp)
    : std::runtime_error(rejectionText(r)), rejection(r), kept(stamp) {}

namespace {

// Takes the stamps older than `cutoff` out of `stamps`; answers the newest of them.
std::optional<std::int64_t> takeOlder(std::set<std::int64_t>& stamps, std::int64_t cutoff) {
    const auto old = stamps.lower_bound(cutoff);
    if (old == stamps.begin()) return std::nullopt;
    const std::int64_t newest = *std::prev(old);
    stamps.erase(stamps.begin(), old);
    return newest;
}

}  // namespace

std::int64_t RemoteControlSealing::Channel::newest() const {
    std::int64_t newest = std::numeric_limits<std::int64_t>::min();
    for (const auto* set : {&stamps, &refusedAhead})
        if (!set->empty()) newest = std::max(newest, *set->rbegin());
    return newest;
}

nlohmann::json OpenedRequest::jsonObject() const {
    auto json = nlohmann::json::parse(plaintext, nullptr, false);
    return json.is_object() ? json : nlohmann::json::object();
}

RemoteControlSealing::RemoteControlSealing(Clock& clock, std::optional<std::filesystem::path> floorFile) : clock_(clock) {
    if (!floorFile) return;
    floor_ = std::make_unique<WorkspaceReplayFloor>(std::move(*floorFile), clock, nowMilliseconds(),
                                                    freshnessWindowMilliseconds);
    lastInputAt_ = floor_->loaded();
    replayFloor_ = floor_->loaded();
    earlierFloor_ = floor_->loaded();
    unknownUntil_ = floor_->unknownUntil();
}

RemoteControlSealing::~RemoteControlSealing() = default;

std::int64_t RemoteControlSealing::nowMilliseconds() const {
    return std::chrono::duration_cast<std::chrono::milliseconds>(clock_.now().time_since_epoch()).count();
}

void RemoteControlSealing::update(std::optional<std::string> agentId, std::optional<PairKey> key) {
    std::lock_guard lock(mutex_);
    const bool keying = agentId && key;
    if (keying) {
        if (sealer_ && *agentId == agentId_ && key_ && *key == *key_) return;
    } else if (!sealer_) {
        return;
    }
    if (keying) {
        sealer_.emplace(*key, PairKey::Purpose::remoteControl);
        agentId_ = std::move(*agentId);
        key_ = std::move(key);
        aad_ = SealingContext::remoteControl(agentId_);
    } else {
        sealer_.reset();
        agentId_.clear();
        key_.reset();
        aad_.clear();
    }
    // Whatever was let through before the change stays refused, on every channel, should its key
    // come back. Not our clock: a phone behind it would be refused for as long as it is behind,
    // and what the old key sealed cannot open under a new one anyway.
    const std::int64_t floor = highestSeenLocked();
    lastInputAt_ = floor;
    replayFloor_ = floor;
    earlierFloor_ = floor;
    channels_.clear();
    ++generation_;
}

bool RemoteControlSealing::hasKey() const {
    std::lock_guard lock(mutex_);
    return sealer_.has_value();
}

std::uint64_t RemoteControlSealing::generation() const {
    std::lock_guard lock(mutex_);
    return generation_;
}

OpenedRequest RemoteControlSealing::open(std::string_view body, std::string_view path) { return accept(unseal(body, path)); }

RemoteControlSealing::Unsealed RemoteControlSealing::unseal(std::string_view body, std::string_view path) const {
    auto outer = nlohmann::json::parse(body, nullptr, false);
    if (!outer.is_object()) reject(Rejection::malformed);
    auto sealed = outer.find("sealed");
    if (sealed == outer.end() || !sealed->is_string()) reject(Rejection::malformed);
    std::optional<Sealer> sealer;
    std::string aad;
    std::uint64_t generation = 0;
    {
        std::lock_guard lock(mutex_);
        if (!sealer_) reject(Rejection::noKey);
        sealer = sealer_;
        aad = aad_;
        generation = generation_;
    }
    auto bytes = Base64URL::decode(sealed->get_ref<const std::string&>());
    if (!bytes) reject(Rejection::cannotOpen);
    Bytes opened;
    try {
        opened = sealer->open(*bytes, aad);
    } catch (const std::exception&) {
        reject(Rejection::cannotOpen);
    }
    std::string plaintext(opened.begin(), opened.end());
    auto inner = nlohmann::json::parse(plaintext, nullptr, false);
    if (!inner.is_object()) reject(Rejection::malformed);
    auto p = inner.find("p");
    auto t = inner.find("t");
    if (p == inner.end() || !p->is_string() || t == inner.end() || !t->is_number()) reject(Rejection::malformed);
    std::int64_t stamp = 0;
    if (t->is_number_unsigned()) {
        if (t->get<std::uint64_t>() > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
            reject(Rejection::malformed);
        stamp = static_cast<std::int64_t>(t->get<std::uint64_t>());
    } else if (t->is_number_integer()) {
        stamp = t->get<std::int64_t>();
    } else {
        // A fractional stamp is cut toward zero; one beyond the integer range is no stamp.
        const double value = t->get<double>();
        if (!(value > -9.2e18 && value < 9.2e18)) reject(Rejection::malformed);
        stamp = static_cast<std::int64_t>(value);
    }
    if (p->get_ref<const std::string&>() != path) reject(Rejection::wrongPath);
    Unsealed out;
    out.path = std::string(path);
    out.stamp = stamp;
    out.generation = generation;
    if (auto c = inner.find("c"); c != inner.end()) {
        if (c->is_string() && isWorkspaceID(c->get_ref<const std::string&>())) {
            out.channelField = ChannelField::valid;
            out.channel = c->get<std::string>();
        } else {
            out.channelField = ChannelField::invalid;
        }
    }
    out.plaintext = std::move(plaintext);
    return out;
}

OpenedRequest RemoteControlSealing::accept(Unsealed request) {
    std::lock_guard lock(mutex_);
    if (request.generation != generation_) reject(Rejection::cannotOpen);
    const std::int64_t now = nowMilliseconds();
    if (request.stamp < now - freshnessWindowMilliseconds || request.stamp > now + freshnessWindowMilliseconds) {
        keepOutsideWindowLocked(request, now);
        const auto refusal = request.stamp < now ? Rejection::stale : Rejection::ahead;
        if (request.channelField == ChannelField::invalid) reject(refusal);  // it can never run
        throw Rejected(refusal, request.stamp);
    }
    if (request.stamp <= unknownUntil_ && request.channelField != ChannelField::invalid &&
        request.stamp > (request.channelField == ChannelField::absent ? lastInputAt_ : replayFloor_))
        reject(Rejection::floorUnreadable);
    switch (request.channelField) {
    case ChannelField::invalid: reject(Rejection::badChannel);
    case ChannelField::absent:
        if (request.stamp <= lastInputAt_) refuseSeenLocked(request.stamp);
        if (auto old = takeOlder(refusedAheadWithout_, now - freshnessWindowMilliseconds))
            lastInputAt_ = std::max(lastInputAt_, *old);
        if (refusedAheadWithout_.contains(request.stamp)) reject(Rejection::replayed);
        lastInputAt_ = request.stamp;
        break;
    case ChannelField::valid: checkChannelLocked(request.channel, request.stamp, now); break;
    }
    if (floor_) floor_->note(request.stamp);
    OpenedRequest out{std::move(request.path), request.stamp, std::nullopt, std::move(request.plaintext)};
    if (request.channelField == ChannelField::valid) out.channel = std::move(request.channel);
    return out;
}

void RemoteControlSealing::keepOutsideWindowLocked(const Unsealed& request, std::int64_t now) {
    if (request.channelField == ChannelField::invalid) return;
    if (request.stamp < now) {
        // Older than the window: the floors may take it, as they take every stamp that old.
        replayFloor_ = std::max(replayFloor_, request.stamp);
        lastInputAt_ = std::max(lastInputAt_, request.stamp);
    } else {
        // Not the floor: that would refuse every fresh stamp until our clock got there.
        std::set<std::int64_t>* refused = &refusedAheadWithout_;
        if (request.channelField == ChannelField::valid) {
            Channel* entry = channelLocked(request.channel, now);
            if (!entry) reject(Rejection::busy);
            refused = &entry->refusedAhead;
        }
        if (refused->size() >= maxStampsPerChannel) reject(Rejection::busy);
        refused->insert(request.stamp);
    }
    if (floor_) floor_->note(request.stamp);
}

RemoteControlSealing::Channel* RemoteControlSealing::channelLocked(const std::string& channel, std::int64_t now) {
    const std::int64_t cutoff = now - freshnessWindowMilliseconds;
    if (!channels_.contains(channel) && channels_.size() >= maxChannels) {
        // Forget channels with nothing inside the window; the floor keeps their stamps refused.
        std::erase_if(channels_, [&](const auto& entry) {
            const std::int64_t newest = entry.second.newest();
            if (newest >= cutoff) return false;
            replayFloor_ = std::max(replayFloor_, newest);
            return true;
        });
        if (channels_.size() >= maxChannels) return nullptr;
    }
    Channel& entry = channels_[channel];
    for (auto* stamps : {&entry.stamps, &entry.refusedAhead})
        if (auto old = takeOlder(*stamps, cutoff)) replayFloor_ = std::max(replayFloor_, *old);
    return &entry;
}

void RemoteControlSealing::checkChannelLocked(const std::string& channel, std::int64_t stamp, std::int64_t now) {
    if (stamp <= replayFloor_) refuseSeenLocked(stamp);
    Channel* entry = channelLocked(channel, now);
    if (!entry) reject(Rejection::busy);
    if (entry->stamps.contains(stamp) || entry->refusedAhead.contains(stamp)) reject(Rejection::replayed);
    if (entry->stamps.size() >= maxStampsPerChannel) reject(Rejection::busy);
    entry->stamps.insert(stamp);
}

void RemoteControlSealing::refuseSeenLocked(std::int64_t stamp) const {
    reject(stamp <= earlierFloor_ ? Rejection::behind : Rejection::replayed);
}

std::int64_t RemoteControlSealing::highestSeenLocked(bool withRefused) const {
    std::int64_t highest = std::max(lastInputAt_, replayFloor_);
    if (withRefused && !refusedAheadWithout_.empty()) highest = std::max(highest, *refusedAheadWithout_.rbegin());
    for (const auto& [id, channel] : channels_) {
        if (!channel.stamps.empty()) highest = std::max(highest, *channel.stamps.rbegin());
        if (withRefused) highest = std::max(highest, channel.newest());
    }
    return highest;
}

asio::awaitable<void> RemoteControlSealing::kept(const OpenedRequest& request) { co_await kept(request.stamp); }

asio::awaitable<void> RemoteControlSealing::kept(std::int64_t stamp) {
    if (floor_) co_await floor_->keep(stamp);
}

asio::awaitable<void> RemoteControlSealing::close() {
    std::int64_t highest = 0;
    {
        std::lock_guard lock(mutex_);
        highest = highestSeenLocked(true);
    }
    update(std::nullopt, std::nullopt);
    if (floor_) co_await floor_->close(highest);
}

std::string RemoteControlSealing::sealReply(ByteView reply, const OpenedRequest* request) {
    std::optional<Sealer> sealer;
    std::string context;
    {
        std::lock_guard lock(mutex_);
        if (!sealer_) reject(Rejection::noKey);
        sealer = sealer_;
        context = request && request->channel
                      ? SealingContext::remoteControlResponse(agentId_, *request->channel, request->stamp)
                      : aad_;
    }
    return WorkspaceEnvelope::sealedBody(sealer->sealText(reply, context));
}

std::optional<std::string> RemoteControlSealing::streamPacketContext(const OpenedRequest& request, std::int64_t index) const {
    if (!request.channel) return std::nullopt;
    std::lock_guard lock(mutex_);
    return SealingContext::remoteControlStreamPacket(agentId_, *request.channel, request.stamp, index);
}

Bytes RemoteControlSealing::sealStreamPacket(ByteView packet, const std::string& context) const {
    std::optional<Sealer> sealer;
    {
        std::lock_guard lock(mutex_);
        if (!sealer_) reject(Rejection::noKey);
        sealer = sealer_;
    }
    return WorkspacePacket::frame(sealer->seal(packet, context));
}

std::size_t RemoteControlSealing::sealStreamPacketInPlace(std::span<std::uint8_t> frame, WorkspacePacket::Kind kind,
                                                          std::size_t bodyBytes, const std::string& context) const {
    std::optional<Sealer> sealer;
    {
        std::lock_guard lock(mutex_);
        if (!sealer_) reject(Rejection::noKey);
        sealer = sealer_;
    }
    return WorkspacePacket::sealInPlace(frame, kind, bodyBytes, *sealer, context);
}

std::optional<std::pair<TerminalCipher, std::uint64_t>> RemoteControlSealing::terminalCipher(
    const std::string& sessionId, const std::string& clientNonce) const {
    std::lock_guard lock(mutex_);
    if (!key_) return std::nullopt;
    try {
        const auto subkey = key_->subkey(PairKey::Purpose::remoteControl);
        return std::pair(TerminalCipher::make(subkey, agentId_, sessionId, clientNonce, TerminalCipher::Role::computer),
                         generation_);
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

}  // namespace wendro
