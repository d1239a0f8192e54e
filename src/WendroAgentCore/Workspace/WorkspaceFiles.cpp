#include "WendroAgentCore/Workspace/WorkspaceFiles.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <vector>

namespace wendro {

std::string WorkspaceFiles::resolve(std::string_view path) {
    if (path.empty() || path.find('\0') != std::string_view::npos || path.front() != '/')
        throw WorkspaceFailure(WorkspaceFailure::Code::invalid);
    std::vector<std::string_view> stack;
    std::size_t start = 0;
    while (start <= path.size()) {
        auto end = path.find('/', start);
        if (end == std::string_view::npos) end = path.size();
        const std::string_view piece = path.substr(start, end - start);
        if (piece == "..") {
            if (!stack.empty()) stack.pop_back();
        } else if (!piece.empty() && piece != ".") {
            stack.push_back(piece);
        }
        start = end + 1;
    }
    if (stack.empty()) return "/";
    std::string out;
    for (auto piece : stack) {
        out += '/';
        out += piece;
    }
    return out;
}

void WorkspaceFiles::requireDirectory(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) throw errnoFailure(errno);
    if (!S_ISDIR(st.st_mode)) throw WorkspaceFailure(WorkspaceFailure::Code::notDirectory);
}

std::optional<WorkspaceFailure> WorkspaceFiles::workspaceFailure(int error) {
    using Code = WorkspaceFailure::Code;
    switch (error) {
    case EPERM:
    case EACCES:
    case EROFS: return WorkspaceFailure(Code::denied);
    case ENOENT: return WorkspaceFailure(Code::notFound);
    case EEXIST:
    case ENOTEMPTY: return WorkspaceFailure(Code::exists);
    case ENOTDIR: return WorkspaceFailure(Code::notDirectory);
    case EINVAL:
    case ENAMETOOLONG: return WorkspaceFailure(Code::invalid);
    case EFBIG: return WorkspaceFailure(Code::tooLarge);
    case ENOSPC: return WorkspaceFailure(Code::failed, "no space");
    default: return std::nullopt;
    }
}

WorkspaceFailure WorkspaceFiles::errnoFailure(int error) {
    if (auto mapped = workspaceFailure(error)) return *mapped;
    return WorkspaceFailure(WorkspaceFailure::Code::failed, "errno " + std::to_string(error));
}

}  // namespace wendro
