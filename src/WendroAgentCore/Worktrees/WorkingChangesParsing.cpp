#include "WendroAgentCore/Worktrees/WorkingChangesParsing.hpp"

#include "WendroProtocol/ProtocolJSON.hpp"
#include "WendroConnectorKit/Platform/UniqueFd.hpp"

#include <charconv>
#include <map>
#include <set>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace wendro::WorkingChangesParsing {

namespace {

// Every piece between NUL bytes, empty ones kept.
std::vector<std::string> splitNulKeepingEmpty(std::string_view bytes) {
    std::vector<std::string> pieces;
    std::size_t start = 0;
    for (;;) {
        const auto end = bytes.find('\0', start);
        pieces.push_back(utf8Replacing(bytes.substr(start, end == std::string_view::npos ? end : end - start)));
        if (end == std::string_view::npos) break;
        start = end + 1;
    }
    return pieces;
}

std::optional<std::int64_t> count(std::string_view text) {
    std::int64_t value = 0;
    if (text.empty()) return std::nullopt;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

struct Numstat {
    std::optional<std::int64_t> added;
    std::optional<std::int64_t> removed;
};

bool isValidUTF8(std::string_view text) { return utf8Replacing(text) == text; }

}  // namespace

std::vector<std::string> splitNulRecords(std::string_view bytes) {
    std::vector<std::string> records;
    for (auto& piece : splitNulKeepingEmpty(bytes))
        if (!piece.empty()) records.push_back(std::move(piece));
    return records;
}

std::vector<std::string> filterOverrideArguments(std::string_view name) {
    const std::string filter = "filter." + std::string(name);
    return {"-c", filter + ".clean=", "-c", filter + ".process=", "-c", filter + ".required=false"};
}

std::vector<std::string> driverNames(std::string_view bytes, std::string_view section) {
    std::vector<std::string> names;
    std::set<std::string> seen;
    for (const auto& record : splitNulRecords(bytes)) {
        const std::string_view key = std::string_view(record).substr(0, record.find('\n'));
        if (!key.starts_with(section)) continue;
        const std::string_view rest = key.substr(section.size());
        const auto dot = rest.rfind('.');
        if (dot == std::string_view::npos) continue;
        std::string name(rest.substr(0, dot));
        if (seen.insert(name).second) names.push_back(std::move(name));
    }
    return names;
}

std::optional<std::vector<std::string>> filterOverrides(std::string_view bytes) {
    const std::vector<std::string> names = driverNames(bytes, "filter.");
    if (names.size() > maxFilterNames) return std::nullopt;
    std::vector<std::string> arguments;
    for (const auto& name : names) {
        if (name.find('=') != std::string::npos) return std::nullopt;
        for (auto& argument : filterOverrideArguments(name)) arguments.push_back(std::move(argument));
    }
    return arguments;
}

std::vector<ChangedFile> parseChangedFiles(std::string_view numstat, std::string_view nameStatus) {
    std::map<std::string, Numstat> counts;  // the first entry of a path counts
    const auto tokens = splitNulKeepingEmpty(numstat);
    for (std::size_t i = 0; i < tokens.size();) {
        const std::string& token = tokens[i];
        if (token.empty()) {
            ++i;
            continue;
        }
        const auto firstTab = token.find('\t');
        const auto secondTab = firstTab == std::string::npos ? std::string::npos : token.find('\t', firstTab + 1);
        if (secondTab == std::string::npos) {
            ++i;
            continue;
        }
        std::string path = token.substr(secondTab + 1);
        bool last = false;
        if (!path.empty()) {
            ++i;
        } else {
            // A rename: the old and the new path follow as records of their own.
            if (i + 2 < tokens.size()) {
                path = tokens[i + 2];
            } else {
                last = true;
            }
            i += 3;
        }
        Numstat entry{count(std::string_view(token).substr(0, firstTab)),
                      count(std::string_view(token).substr(firstTab + 1, secondTab - firstTab - 1))};
        counts.emplace(std::move(path), entry);
        if (last) break;
    }

    std::vector<ChangedFile> files;
    const auto records = splitNulRecords(nameStatus);
    auto at = [&](std::size_t index) { return index < records.size() ? records[index] : std::string(); };
    for (std::size_t i = 0; i < records.size();) {
        ChangedFile file;
        const char letter = records[i].front();
        std::size_t next = 0;
        if (letter == 'R') {
            file.status = ChangedFile::Status::renamed;
            file.oldPath = at(i + 1);
            file.path = at(i + 2);
            next = i + 3;
        } else if (letter == 'C') {
            file.status = ChangedFile::Status::added;
            file.path = at(i + 2);
            next = i + 3;
        } else {
            file.status = letter == 'A'   ? ChangedFile::Status::added
                          : letter == 'D' ? ChangedFile::Status::deleted
                          : letter == 'U' ? ChangedFile::Status::conflicted
                                          : ChangedFile::Status::modified;
            file.path = at(i + 1);
            next = i + 2;
        }
        if (auto found = counts.find(file.path); found != counts.end()) {
            if (!found->second.added && !found->second.removed) {
                file.binary = true;
            } else {
                file.added = found->second.added.value_or(0);
                file.removed = found->second.removed.value_or(0);
            }
        } else {
            file.added = 0;
            file.removed = 0;
        }
        const bool ends = next > records.size();
        files.push_back(std::move(file));
        if (ends) break;
        i = next;
    }
    return files;
}

void attachPatches(std::string_view diff, std::vector<ChangedFile>& files) {
    constexpr std::string_view marker = "\ndiff --git ";
    constexpr std::string_view head = "diff --git ";
    std::vector<std::string_view> pieces;
    std::size_t start = 0;
    for (;;) {
        const auto end = diff.find(marker, start);
        pieces.push_back(diff.substr(start, end == std::string_view::npos ? end : end - start));
        if (end == std::string_view::npos) break;
        start = end + marker.size();
    }
    if (!pieces.empty() && pieces.front().starts_with(head)) pieces.front().remove_prefix(head.size());

    std::map<std::string, std::string, std::less<>> patches;
    for (std::string_view piece : pieces) {
        const auto hunk = piece.find("\n@@ ");
        if (hunk == std::string_view::npos) continue;
        std::optional<std::string_view> newPath;
        std::optional<std::string_view> oldPath;
        const std::string_view header = piece.substr(0, hunk);
        std::size_t lineStart = 0;
        while (lineStart <= header.size()) {
            auto lineEnd = header.find('\n', lineStart);
            if (lineEnd == std::string_view::npos) lineEnd = header.size();
            std::string_view line = header.substr(lineStart, lineEnd - lineStart);
            auto take = [&](std::string_view prefix, std::optional<std::string_view>& into) {
                if (!line.starts_with(prefix)) return;
                std::string_view value = line.substr(prefix.size());
                if (value.ends_with('\t')) value.remove_suffix(1);  // git's mark of a name with a blank
                into = value;
            };
            take("+++ b/", newPath);
            take("--- a/", oldPath);
            lineStart = lineEnd + 1;
        }
        const auto key = newPath ? newPath : oldPath;
        if (!key) continue;
        std::string patch(piece.substr(hunk + 1));
        if (!patch.ends_with('\n')) patch.push_back('\n');
        patches.insert_or_assign(std::string(*key), std::move(patch));
    }
    for (auto& file : files) {
        auto found = patches.find(file.path);
        if (found == patches.end()) {
            file.patch.reset();
        } else {
            file.patch = found->second;
        }
    }
}

ChangedFile renderUntracked(const std::string& path, const std::string& directory) {
    ChangedFile file;
    file.path = path;
    file.status = ChangedFile::Status::untracked;
    const std::string location = directory + "/" + path;
    // Without following a link, and the checks on the descriptor that is read.
    UniqueFd fd(::open(location.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
    struct stat st {};
    if (!fd) {
        // A regular file that cannot be opened is one whose contents cannot be read.
        if (::lstat(location.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
            file.truncated = true;
        } else {
            file.binary = true;
        }
        return file;
    }
    if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
        file.binary = true;
        return file;
    }
    if (static_cast<std::uint64_t>(st.st_size) > maxUntrackedBytes) {
        file.truncated = true;
        return file;
    }
    std::string text;
    text.resize(maxUntrackedBytes + 1);
    std::size_t have = 0;
    for (;;) {
        const ssize_t got = ::read(fd.get(), text.data() + have, text.size() - have);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) {
            file.truncated = true;
            return file;
        }
        if (got == 0) break;
        have += static_cast<std::size_t>(got);
        if (have > maxUntrackedBytes) {  // grew since the check
            file.truncated = true;
            return file;
        }
    }
    text.resize(have);
    if (std::string_view(text).substr(0, binaryScanBytes).find('\0') != std::string_view::npos || !isValidUTF8(text)) {
        file.binary = true;
        return file;
    }
    std::vector<std::string_view> lines;
    std::size_t start = 0;
    for (;;) {
        const auto end = text.find('\n', start);
        lines.emplace_back(std::string_view(text).substr(start, end == std::string::npos ? end : end - start));
        if (end == std::string::npos) break;
        start = end + 1;
    }
    const bool endsWithLineFeed = !text.empty() && text.back() == '\n';
    if (lines.back().empty()) lines.pop_back();
    file.added = static_cast<std::int64_t>(lines.size());
    file.removed = 0;
    if (lines.empty()) return file;
    std::string patch = "@@ -0,0 +1," + std::to_string(lines.size()) + " @@\n";
    patch.reserve(patch.size() + text.size() + lines.size() + 32);
    for (auto line : lines) {
        patch.push_back('+');
        patch.append(line);
        patch.push_back('\n');
    }
    if (!endsWithLineFeed) patch.append("\\ No newline at end of file\n");
    file.patch = std::move(patch);
    return file;
}

std::vector<ChangedFile> applyPatchBudget(std::vector<ChangedFile> files) {
    std::size_t budget = WorkingChanges::maxTotalPatchBytes;
    for (auto& file : files) {
        if (!file.patch) continue;
        std::size_t size = file.patch->size();
        if (size > WorkingChanges::maxPatchBytes) {
            const auto lastLineFeed = std::string_view(*file.patch).substr(0, WorkingChanges::maxPatchBytes).rfind('\n');
            file.patch->resize(lastLineFeed == std::string::npos ? 0 : lastLineFeed + 1);
            file.truncated = true;
            size = file.patch->size();
        }
        if (size > budget) {
            file.patch.reset();
            file.truncated = true;
            budget = 0;
        } else {
            budget -= size;
        }
    }
    return files;
}

}  // namespace wendro::WorkingChangesParsing
