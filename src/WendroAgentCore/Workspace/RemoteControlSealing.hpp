#pragma once

// The one door of the workspace channel: opens the phone's sealed requests (made for this path,
// stamped within two minutes of our clock, never seen before) and seals every reply, under the
// remote-control subkey of the pair key. Re-keyed whenever the host's credentials change.
// With a floor file, a request runs only once the floor on disk covers its stamp, so that a
// restart, which forgets the stamps it saw, cannot make it new again, whatever our clock says.

#include "WendroProtocol/Sealing/PairKey.hpp"
#include "WendroProtocol/Sealing/Sealer.hpp"
#include "WendroProtocol/Sealing/TerminalCipher.hpp"
#include "WendroProtocol/WorkspacePacket.hpp"
#include "WendroConnectorKit/Runtime/Clock.hpp"
#include "WendroAgentCore/Workspace/WorkspaceReplayFloor.hpp"

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <stdexcept>
#include <string>
#include <utility>
#include <variant>

namespace wendro {

struct OpenedRequest {
    std::string path;
    std::int64_t stamp = 0;  // the phone's clock, milliseconds since 1970
    std::optional<std::string> channel;
    std::string plaintext;  // the whole opened JSON text, envelope keys included

    // The top-level object; empty when the text is not one.
    nlohmann::json jsonObject() const;
};

class RemoteControlSealing {
public:
    static constexpr std::int64_t freshnessWindowMilliseconds = 120'000;
    static constexpr std::size_t maxChannels = 64;
    static constexpr std::size_t maxStampsPerChannel = 4'096;

    // stale: more than the window behind our clock; ahead: more than the window ahead of it.
    // floorUnreadable: the stamp may have been let through by a run whose floor file cannot be read.
    // behind: inside the window, but at or below a stamp let through before this key's time began
    // (by the last run, or under an earlier key): a phone whose clock is behind, as far as we can tell.
    enum class Rejection {
        noKey,
        malformed,
        cannotOpen,
        wrongPath,
        replayed,
        stale,
        badChannel,
        busy,
        floorUnreadable,
        behind,
        ahead
    };
    struct Rejected : std::runtime_error {
        explicit Rejected(Rejection r, std::optional<std::int64_t> stamp = std::nullopt);
        Rejection rejection;
        // A stamp refused for the clocks, which stays refused once kept(*kept) returns, whatever our
        // clock says by then: answer no sooner.
        std::optional<std::int64_t> kept;
    };

    // Every stamp up to the one `floorFile` holds is a replay; a present file that cannot be read
    // refuses the whole window ahead of the clock (floorUnreadable).
    explicit RemoteControlSealing(Clock& clock, std::optional<std::filesystem::path> floorFile = std::nullopt);
    ~RemoteControlSealing();

    // Configures, replaces or removes the key; both present to key, either missing to clear.
    void update(std::optional<std::string> agentId, std::optional<PairKey> key);
    bool hasKey() const;
    std::uint64_t generation() const;

    // Throws Rejected.
    OpenedRequest open(std::string_view body, std::string_view path);
    // Returns once the request's stamp is on disk, at once without a floor file or when a write
    // ahead put it there already; throws WorkspaceReplayFloor::NotKept. Run nothing before it.
    asio::awaitable<void> kept(const OpenedRequest& request);
    asio::awaitable<void> kept(std::int64_t stamp);
    // The orderly end: unkeys, and leaves the highest stamp seen as the next run's floor.
    asio::awaitable<void> close();
    // {"sealed":"..."} for the request (none: a plain status query). Throws Rejected(noKey).
    std::string sealReply(ByteView reply, const OpenedRequest* request);
    // Nothing for a request without channel: streams exist only for those.
    std::optional<std::string> streamPacketContext(const OpenedRequest& request, std::int64_t index) const;
    // The sealed packet framed with its 4-byte big-endian length.
    Bytes sealStreamPacket(ByteView packet, const std::string& context) const;
    // The same frame for a packet of `kind` whose body (`bodyBytes` of it) already lies in `frame`
    // at WorkspacePacket::framedBodyOffset: sealed where it lies, so a file's chunk is read straight
    // into its frame and never copied. `frame` has room for the whole frame; answers its size.
    std::size_t sealStreamPacketInPlace(std::span<std::uint8_t> frame, WorkspacePacket::Kind kind, std::size_t bodyBytes,
                                        const std::string& context) const;
    // The computer's cipher for an attaching phone, with the key generation it belongs to.
    std::optional<std::pair<TerminalCipher, std::uint64_t>> terminalCipher(const std::string& sessionId,
                                                                           const std::string& clientNonce) const;

private:
    enum class ChannelField { absent, invalid, valid };
    struct Unsealed {
        std::string path;
        std::int64_t stamp = 0;
        ChannelField channelField = ChannelField::absent;
        std::string channel;
        std::string plaintext;
        std::uint64_t generation = 0;
    };
    struct Channel {
        std::set<std::int64_t> stamps;  // let through, inside the window
        // Refused for being ahead of the window, kept until old enough for the floor.
        std::set<std::int64_t> refusedAhead;
        std::int64_t newest() const;
    };
    Unsealed unseal(std::string_view body, std::string_view path) const;
    OpenedRequest accept(Unsealed request);
    // Keeps a stamp refused for the clocks refused once our clock would let it in.
    void keepOutsideWindowLocked(const Unsealed& request, std::int64_t now);
    // The channel's entry, made when there is room (older channels forgotten); none when 64 hold
    // stamps inside the window. The entry's stale stamps go into the floor.
    Channel* channelLocked(const std::string& channel, std::int64_t now);
    void checkChannelLocked(const std::string& channel, std::int64_t stamp, std::int64_t now);
    // The refusal of a stamp that is not new.
    [[noreturn]] void refuseSeenLocked(std::int64_t stamp) const;
    // Refused stamps ahead of the window count only for the disk: a new key must not wait for them.
    std::int64_t highestSeenLocked(bool withRefused = false) const;
    std::int64_t nowMilliseconds() const;

    Clock& clock_;
    mutable std::mutex mutex_;  // never held across a seal or an open
    std::optional<Sealer> sealer_;
    std::string agentId_;
    std::optional<PairKey> key_;
    std::string aad_;
    std::int64_t lastInputAt_ = 0;
    std::int64_t replayFloor_ = 0;
    std::int64_t earlierFloor_ = 0;  // see Rejection::behind
    // Channel::refusedAhead of the requests without channel.
    std::set<std::int64_t> refusedAheadWithout_;
    std::map<std::string, Channel> channels_;
    std::uint64_t generation_ = 0;
    std::unique_ptr<WorkspaceReplayFloor> floor_;
    std::int64_t unknownUntil_ = 0;  // see Rejection::floorUnreadable
};

}  // namespace wendro
