#include "WendroHostKit/CLI/ServiceInstaller.hpp"

#include "WendroProtocol/ProtocolJSON.hpp"
#include "WendroProtocol/UnicodeText.hpp"
#include "WendroConnectorKit/Platform/AtomicFile.hpp"
#include "WendroConnectorKit/Platform/PlatformPath.hpp"
#include "WendroConnectorKit/Platform/PlatformProcess.hpp"
#include "WendroConnectorKit/Platform/UniqueFd.hpp"
#include "WendroHostKit/Daemon/DaemonLog.hpp"

#include <cerrno>
#include <filesystem>
#include <system_error>
#include <fcntl.h>
#include <pwd.h>
#include <unistd.h>

namespace wendro {

namespace {

namespace fs = std::filesystem;

bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

std::string replaceAll(std::string text, std::string_view from, std::string_view to) {
    std::string out;
    out.reserve(text.size());
    std::size_t at = 0;
    for (std::size_t found; (found = text.find(from, at)) != std::string::npos; at = found + from.size()) {
        out.append(text, at, found - at);
        out.append(to);
    }
    out.append(text, at);
    return out;
}

bool needsQuotes(std::string_view raw, bool percentToo) {
    for (char c : raw) {
        if (isBlank(c) || c == '"' || c == '\\' || c == '\'' || (percentToo && c == '%')) return true;
    }
    return false;
}

// A unit file is UTF-8: bytes of a path that are not go in as "\xNN", which systemd decodes in
// a quoted word.
bool isUTF8(std::string_view raw) { return utf8Replacing(raw) == raw; }

std::string quoted(std::string escaped, bool escapeHighBytes) {
    escaped = replaceAll(std::move(escaped), "\\", "\\\\");
    escaped = replaceAll(std::move(escaped), "\"", "\\\"");
    if (escapeHighBytes) {
        static constexpr char hex[] = "0123456789abcdef";
        std::string out;
        for (char c : escaped) {
            const auto byte = static_cast<unsigned char>(c);
            if (byte < 0x80) {
                out += c;
            } else {
                out += "\\x";
                out += hex[byte >> 4];
                out += hex[byte & 0xF];
            }
        }
        escaped = std::move(out);
    }
    return "\"" + escaped + "\"";
}

std::string unitWord(std::string_view raw, std::string escaped, bool percentTriggersQuotes) {
    const bool utf8 = isUTF8(raw);
    if (!utf8 || needsQuotes(raw, percentTriggersQuotes)) return quoted(std::move(escaped), !utf8);
    return escaped;
}

// A line break or other control character would end the unit line early and let the rest of the
// value become a directive of its own.
void refuseControlCharacters(std::string_view value, const std::string& what) {
    for (char c : value) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte == 0x7F) throw ServiceError(what + "里有控制字符，写不进 systemd 服务文件");
    }
}

std::optional<std::string> value(const ServiceInstaller::Environment& environment, const std::string& name) {
    auto found = environment.find(name);
    if (found == environment.end()) return std::nullopt;
    return found->second;
}

}  // namespace

ProcessResult ServiceInstaller::runProcess(const std::string& program, const std::vector<std::string>& arguments) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) {
        return {127, std::error_code(errno, std::generic_category()).message()};
    }
    UniqueFd readEnd(fds[0]);
    UniqueFd writeEnd(fds[1]);
    SpawnOptions options;
    options.executable = "/usr/bin/env";
    options.argv0 = "/usr/bin/env";
    options.arguments.push_back(program);
    options.arguments.insert(options.arguments.end(), arguments.begin(), arguments.end());
    options.stdinMode = ChildStdio::null();
    options.stdoutMode = ChildStdio::from(writeEnd.get());
    options.stderrMode = ChildStdio::from(writeEnd.get());
    ChildProcess child;
    try {
        child = PlatformProcess::spawn(options);
    } catch (const SpawnError& error) {
        return {127, error.what()};
    }
    writeEnd.reset();
    std::string bytes;
    char buffer[4096];
    for (;;) {
        ssize_t n = ::read(readEnd.get(), buffer, sizeof buffer);
        if (n > 0) {
            bytes.append(buffer, static_cast<std::size_t>(n));
        } else if (n < 0 && errno == EINTR) {
            continue;
        } else {
            break;
        }
    }
    readEnd.reset();
    const ProcessExit exit = child.wait();
    // A program ended by a signal reports the shell's 128 + signal.
    const std::int32_t status = exit.exited ? exit.code : 128 + exit.code;
    return {status, utf8Replacing(bytes)};
}

void ServiceInstaller::check(const ProcessResult& result, const std::string& command) {
    if (result.status == 0) return;
    std::string message = command + " 失败（退出码 " + std::to_string(result.status) + "）";
    const std::string output(UnicodeText::trimmed(result.output));
    if (!output.empty()) message += "：" + output;
    throw ServiceError(message);
}

std::string ServiceInstaller::quoteExecArgument(std::string_view value) {
    return unitWord(value, replaceAll(replaceAll(std::string(value), "%", "%%"), "$", "$$"), false);
}

std::string ServiceInstaller::quoteExecPath(std::string_view value) {
    // systemd expands specifiers in the program path but no variables: "$" stays as it is.
    return unitWord(value, replaceAll(std::string(value), "%", "%%"), false);
}

std::string ServiceInstaller::execStart(std::string_view executable) {
    // systemd refuses a program path with quotes or a backslash, however they are escaped; the
    // shell takes such a path as an argument and replaces itself with the program.
    if (executable.find_first_of("\"'\\") == std::string_view::npos) return quoteExecPath(executable) + " daemon";
    return "/bin/sh -c \"exec \\\"$$0\\\" daemon\" " + quoteExecArgument(executable);
}

std::string ServiceInstaller::quoteEnvironmentAssignment(std::string_view assignment) {
    return unitWord(assignment, replaceAll(std::string(assignment), "%", "%%"), true);
}

const std::vector<std::string_view>& ServiceInstaller::serviceEnvironmentNames() {
    // What the daemon reads of its environment beyond what systemd gives every service: the
    // relay, the trust roots of its TLS connections, the proxies of libcurl, whether log lines
    // reveal private values and whether DEBUG lines are written.
    static const std::vector<std::string_view> names = {
        "PATH",         "WENDRO_RELAY_URL",   "WENDRO_DOWNLOAD_BASE", "SSL_CERT_FILE",
        "SSL_CERT_DIR", "http_proxy",         "https_proxy",          "all_proxy",
        "no_proxy",     "HTTP_PROXY",         "HTTPS_PROXY",          "ALL_PROXY",
        "NO_PROXY",     "WENDRO_LOG_PRIVATE", "WENDRO_LOG_DEBUG",
    };
    return names;
}

std::string ServiceInstaller::unitText(const std::string& executable, const Environment& environment) {
    refuseControlCharacters(executable, "程序路径");
    std::string text;
    text += "[Unit]\n";
    text += "Description=Wendro — phone access to Codex / Claude Code on this machine\n";
    text += "\n";
    text += "[Service]\n";
    text += "Type=simple\n";
    text += "ExecStart=" + execStart(executable) + "\n";
    text += "Restart=on-failure\n";
    text += "RestartSec=3\n";
    text += "RestartPreventExitStatus=2\n";
    text += "TimeoutStopSec=15\n";
    text += "Environment=WENDRO_SERVICE=systemd\n";
    for (std::string_view name : serviceEnvironmentNames()) {
        auto found = value(environment, std::string(name));
        if (!found || found->empty()) continue;
        const std::string assignment = std::string(name) + "=" + *found;
        refuseControlCharacters(assignment, "环境变量 " + std::string(name));
        text += "Environment=" + quoteEnvironmentAssignment(assignment) + "\n";
    }
    text += "\n";
    text += "[Install]\n";
    text += "WantedBy=default.target\n";
    return text;
}

ServiceInstaller::Mode ServiceInstaller::mode() const {
    if (environment.count("WENDRO_NO_SYSTEMD")) return Mode::nohup;
    return run("systemctl", {"--user", "show-environment"}).status == 0 ? Mode::systemd : Mode::nohup;
}

std::optional<std::string> ServiceInstaller::userName() const {
    // USER when present, even empty, else LOGNAME.
    const std::string named = value(environment, "USER").value_or(value(environment, "LOGNAME").value_or(""));
    if (!named.empty()) return named;
    // A shell without them (cron, some su forms, a service): the system knows whose process this is.
    if (const passwd* entry = ::getpwuid(::getuid()); entry && entry->pw_name && *entry->pw_name) return entry->pw_name;
    return std::nullopt;
}

std::optional<bool> ServiceInstaller::lingerEnabled() const {
    const auto user = userName();
    if (!user) return std::nullopt;
    const ProcessResult result = run("loginctl", {"show-user", *user, "--property=Linger", "--value"});
    if (result.status != 0) return std::nullopt;
    return UnicodeText::trimmed(result.output) == "yes";
}

bool ServiceInstaller::isInstalled() const {
    std::error_code error;
    return fs::exists(paths.unitFile(), error);
}

void ServiceInstaller::installSystemd(const std::string& executable) const {
    const std::string text = unitText(executable, environment);
    const std::optional<std::string> previous = AtomicFile::read(paths.unitFile());
    fs::create_directories(paths.systemdUserDirectory);
    if (previous != text) {
        try {
            AtomicFile::write(paths.unitFile(), text);
        } catch (const std::system_error& error) {
            throw std::system_error(error.code(), paths.unitFile());
        }
    }
    check(run("systemctl", {"--user", "daemon-reload"}), "systemctl --user daemon-reload");
    check(run("systemctl", {"--user", "enable", "wendro.service"}), "systemctl --user enable wendro.service");
    const std::string verb = previous && *previous != text ? "restart" : "start";
    check(run("systemctl", {"--user", verb, "wendro.service"}), "systemctl --user " + verb + " wendro.service");
}

void ServiceInstaller::restartService() const {
    check(run("systemctl", {"--user", "restart", "wendro.service"}), "systemctl --user restart wendro.service");
}

void ServiceInstaller::stopService() const { run("systemctl", {"--user", "stop", "wendro.service"}); }

bool ServiceInstaller::isServiceActive() const {
    return run("systemctl", {"--user", "is-active", "--quiet", "wendro.service"}).status == 0;
}

bool ServiceInstaller::uninstall() const {
    run("systemctl", {"--user", "disable", "--now", "wendro.service"});
    std::error_code ignored;
    const bool removed = fs::remove(paths.unitFile(), ignored);
    run("systemctl", {"--user", "daemon-reload"});
    return removed;
}

void ServiceInstaller::startBackground(const std::string& executable) const {
    // The daemon's own folder: made private when missing (the log goes there before the daemon
    // first closes it); an existing one keeps its mode. A failure reads as create_directories's.
    int failure = PlatformPath::createPrivateFolders(paths.dataDirectory) ? 0 : errno;
    if (failure == 0 && !PlatformPath::isDirectory(paths.dataDirectory)) failure = ENOTDIR;
    if (failure != 0)
        throw fs::filesystem_error("cannot create directories", fs::path(paths.dataDirectory),
                                   std::error_code(failure, std::generic_category()));
    rotateLog(paths.logFile(), logSizeLimit);
    spawnDetached(executable, {"daemon"}, paths.logFile());
}

void ServiceInstaller::rotateLog(const std::string& file, std::uintmax_t limit) { DaemonLog::rotate(file, limit); }

void spawnDetached(const std::string& program, const std::vector<std::string>& arguments, const std::string& logFile) {
    UniqueFd log = DaemonLog::openForAppend(logFile);
    SpawnOptions options;
    // A bare name would be looked up in PATH; the caller's path is meant as given.
    options.executable = program.find('/') == std::string::npos ? "./" + program : program;
    options.argv0 = program;
    options.arguments = arguments;
    options.stdinMode = ChildStdio::null();
    options.stdoutMode = ChildStdio::from(log.get());
    options.stderrMode = ChildStdio::from(log.get());
    options.grouping = SpawnOptions::Grouping::newSession;
    options.dieWithParent = false;  // the background daemon outlives the command that starts it
    try {
        PlatformProcess::spawn(options).release();
    } catch (const SpawnError& error) {
        throw std::system_error(error.error ? error.error : EIO, std::generic_category(), program);
    }
}

}  // namespace wendro
