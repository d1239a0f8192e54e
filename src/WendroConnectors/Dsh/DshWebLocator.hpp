#pragma once

// Finding the DeepSeek Harness web hosts that serve one dsh home, through /proc alone: this user's
// processes whose command line is a dsh web host (or the desktop host) and whose environment names
// that home, with the TCP ports they listen on at a loopback or wildcard address. Nothing here
// writes, raises or logs; whatever cannot be read simply drops out. The reads block: callers run
// them away from their actors.

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace wendro {

struct DshProcessInfo {
    std::int32_t pid = 0;
    std::vector<std::string> arguments;  // the program itself first
    std::map<std::string, std::string> environment;
    bool operator==(const DshProcessInfo&) const = default;
};

struct DshWebInstance {
    std::int32_t pid = 0;
    std::vector<int> ports;  // ascending, never empty
    bool isDesktopHost = false;
    bool operator==(const DshWebInstance&) const = default;
};

class DshProcessListing {
public:
    virtual ~DshProcessListing() = default;
    // The processes that may be examined, by ascending pid.
    virtual std::vector<DshProcessInfo> processes() const = 0;
    virtual std::vector<int> listeningPorts(std::int32_t pid) const = 0;
};

// This user's processes as /proc shows them.
class SystemDshProcessListing final : public DshProcessListing {
public:
    std::vector<DshProcessInfo> processes() const override;
    std::vector<int> listeningPorts(std::int32_t pid) const override;
};

namespace DshWebLocator {

// The hosts to try, in order: desktop hosts first, then by ascending pid.
std::vector<DshWebInstance> locate(const std::string& home, const DshProcessListing& listing);
bool classify(const std::vector<std::string>& arguments);
bool isDesktopHost(const std::vector<std::string>& arguments);
// Whether a process with this environment serves the dsh home `home`.
bool homeMatches(const std::map<std::string, std::string>& environment, const std::string& home);
std::vector<int> listeningPorts(std::int32_t pid);
// The ports of the LISTEN rows of one /proc/net/tcp{,6} table whose socket is one of `inodes`
// and whose address is loopback or the wildcard.
std::set<int> listeningPortsInTable(std::string_view table, const std::set<std::string>& inodes);

}  // namespace DshWebLocator

}  // namespace wendro
