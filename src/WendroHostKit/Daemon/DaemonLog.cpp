#include "WendroHostKit/Daemon/DaemonLog.hpp"

#include <cerrno>
#include <system_error>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace wendro {

UniqueFd DaemonLog::openForAppend(const std::string& path) {
    // Else someone else would choose which file grows.
    UniqueFd log(::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0600));
    if (!log) throw std::system_error(errno, std::generic_category(), path);
    struct stat st {};
    if (::fstat(log.get(), &st) != 0) throw std::system_error(errno, std::generic_category(), path);
    if (S_ISREG(st.st_mode) && st.st_uid != ::geteuid())
        throw std::system_error(EPERM, std::generic_category(),
                                path + " 属于另一个用户（uid " + std::to_string(st.st_uid) + "）");
    return log;
}

void DaemonLog::rotate(const std::string& path, std::uintmax_t limit) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || static_cast<std::uintmax_t>(st.st_size) <= limit) return;
    // rename moves a link itself, never what it points at.
    (void)::rename(path.c_str(), (path + ".1").c_str());
}

bool DaemonLog::standardErrorIs(const std::string& path) {
    struct stat err {
    }, file{};
    if (::fstat(STDERR_FILENO, &err) != 0 || !S_ISREG(err.st_mode)) return false;
    if (::lstat(path.c_str(), &file) != 0 || !S_ISREG(file.st_mode)) return false;
    return err.st_dev == file.st_dev && err.st_ino == file.st_ino;
}

bool DaemonLog::rotateStandardError(const std::string& path, std::uintmax_t limit) {
    if (!standardErrorIs(path)) return false;
    struct stat err {};
    if (::fstat(STDERR_FILENO, &err) != 0 || static_cast<std::uintmax_t>(err.st_size) <= limit) return false;
    if (::rename(path.c_str(), (path + ".1").c_str()) != 0) return false;
    UniqueFd fresh;
    try {
        fresh = openForAppend(path);
    } catch (const std::system_error&) {
        return false;  // the old file, now daemon.log.1, stays in use
    }
    struct stat out {};
    if (::fstat(STDOUT_FILENO, &out) == 0 && out.st_dev == err.st_dev && out.st_ino == err.st_ino)
        ::dup2(fresh.get(), STDOUT_FILENO);
    ::dup2(fresh.get(), STDERR_FILENO);
    return true;
}

}  // namespace wendro
