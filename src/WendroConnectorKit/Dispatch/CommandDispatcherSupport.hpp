#pragma once

// Small helpers the command dispatcher's files share; nothing outside the dispatcher uses them.

#include "WendroProtocol/Command.hpp"
#include "WendroProtocol/TaskRecord.hpp"
#include "WendroConnectorKit/Platform/PlatformLogger.hpp"
#include "WendroConnectorKit/Runtime/TaskHandle.hpp"

#include <cstdlib>
#include <exception>
#include <string>
#include <sys/stat.h>

namespace wendro::dispatching {

inline const PlatformLogger& log() { return logger(LogArea::dispatcher); }

inline std::string kindName(ConnectorKind kind) { return std::string(rawValue(kind)); }

inline std::string kindName(Command::Kind kind) { return std::string(rawValue(kind)); }

// F lies below W: W + "/" is a proper prefix of F ("/" alone when W is "/").
inline bool liesBelow(const std::string& folder, const std::string& base) {
    const std::string prefix = base == "/" ? "/" : base + "/";
    return folder.size() > prefix.size() && folder.compare(0, prefix.size(), prefix) == 0;
}

inline bool atOrBelow(const std::string& folder, const std::string& base) { return folder == base || liesBelow(folder, base); }

inline bool pathExists(const std::string& path) {
    struct stat info {};
    return !path.empty() && ::lstat(path.c_str(), &info) == 0;
}

inline bool isDirectory(const std::string& path) {
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

inline std::string canonicalOrSelf(const std::string& path) {
    if (char* real = ::realpath(path.c_str(), nullptr)) {
        std::string result = real;
        std::free(real);
        return result;
    }
    return path;
}

inline bool isCancelled(const std::exception_ptr& error) { return isCancellation(error); }

inline const std::string& taskFolder(const TaskRecord& record) {
    return record.worktreePath ? *record.worktreePath : record.projectPath;
}

}  // namespace wendro::dispatching
