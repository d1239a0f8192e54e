#include "WendroConnectorKit/Platform/ResidentPages.hpp"

#include <cstdint>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <sys/mman.h>

namespace wendro {

namespace {

struct Mapping {
    std::uintptr_t start = 0;
    std::uintptr_t end = 0;
    bool releasable = false;  // file-backed, never writable
    std::size_t resident = 0;
    std::size_t privateCopies = 0;
};

std::size_t kBValue(std::string_view line) {
    std::size_t value = 0;
    for (char c : line)
        if (c >= '0' && c <= '9') value = value * 10 + static_cast<std::size_t>(c - '0');
    return value;
}

std::size_t release(const Mapping& mapping) {
    // A page this process changed (Anonymous) would be lost: such a mapping is left alone.
    if (!mapping.releasable || mapping.privateCopies > 0 || mapping.resident == 0) return 0;
    if (::madvise(reinterpret_cast<void*>(mapping.start), mapping.end - mapping.start, MADV_DONTNEED) != 0) return 0;
    return mapping.resident;
}

}  // namespace

std::size_t ResidentPages::releaseUnchangedFilePages() {
    std::ifstream smaps("/proc/self/smaps");
    std::size_t released = 0;
    std::optional<Mapping> current;
    for (std::string line; std::getline(smaps, line);) {
        // A mapping's header: "start-end perms offset device inode [path]".
        const auto dash = line.find('-');
        const auto space = line.find(' ');
        if (dash != std::string::npos && space != std::string::npos && dash < space &&
            line.find_first_not_of("0123456789abcdef") == dash) {
            if (current) released += release(*current);
            std::istringstream fields(line);
            std::string range, perms, offset, device, inode, path;
            fields >> range >> perms >> offset >> device >> inode >> path;
            Mapping next;
            next.start = std::stoull(range.substr(0, dash), nullptr, 16);
            next.end = std::stoull(range.substr(dash + 1), nullptr, 16);
            // "[vdso]" and the like are no files, a replaced file is left as it is, and a mapping that
            // may be written is never released.
            next.releasable = path.starts_with("/") && !line.ends_with(" (deleted)") && perms.size() >= 4 && perms[1] != 'w' &&
                              perms[3] == 'p';
            current = next;
        } else if (current && line.starts_with("Rss:")) {
            current->resident = kBValue(line);
        } else if (current && line.starts_with("Anonymous:")) {
            current->privateCopies = kBValue(line);
        }
    }
    if (current) released += release(*current);
    return released;
}

}  // namespace wendro
