#include "WendroConnectorKit/StoreLog.hpp"

#include <string>
#include <unistd.h>

namespace wendro::storelog {
namespace {
void line(std::string_view area, std::string_view level, std::string_view message) {
    std::string s;
    s.reserve(area.size() + message.size() + 32);
    s.append("[wendro.agent:").append(area).append("] ").append(level).append(": ").append(message).push_back('\n');
    std::size_t off = 0;
    while (off < s.size()) {
        ssize_t n = ::write(2, s.data() + off, s.size() - off);
        if (n <= 0) return;
        off += static_cast<std::size_t>(n);
    }
}
}  // namespace

void warning(std::string_view area, std::string_view message) { line(area, "WARN", message); }
void error(std::string_view area, std::string_view message) { line(area, "ERROR", message); }

}  // namespace wendro::storelog
