#include "WendroHostKit/CLI/Commands.hpp"

#include "WendroProtocol/InternetDateTime.hpp"
#include "WendroProtocol/ProtocolJSON.hpp"
#include "WendroProtocol/UnicodeText.hpp"
#include "WendroHostKit/Admin/AdminSocket.hpp"
#include "WendroHostKit/CLI/CommandOptions.hpp"
#include "WendroHostKit/CLI/DaemonControl.hpp"

#include <optional>
#include <sstream>
#include <thread>
#include <signal.h>
#include <unistd.h>

namespace wendro {

namespace {

using Kind = AdminRequest::Kind;

constexpr std::chrono::seconds pollInterval{2};

// Ctrl-C during the wait ends the open last line of the pairing screen first, so that the
// shell's prompt starts on a line of its own; then the interrupt does what it always does.
struct EndLineOnInterrupt {
    struct sigaction previous {};
    EndLineOnInterrupt() {
        struct sigaction action {};
        action.sa_handler = &EndLineOnInterrupt::interrupted;
        sigemptyset(&action.sa_mask);
        action.sa_flags = SA_RESETHAND;
        ::sigaction(SIGINT, &action, &previous);
    }
    ~EndLineOnInterrupt() { ::sigaction(SIGINT, &previous, nullptr); }
    EndLineOnInterrupt(const EndLineOnInterrupt&) = delete;
    EndLineOnInterrupt& operator=(const EndLineOnInterrupt&) = delete;
    static void interrupted(int) {
        [[maybe_unused]] const ssize_t written = ::write(STDOUT_FILENO, "\n", 1);
        ::raise(SIGINT);
    }
};

}  // namespace

std::int32_t Commands::pair(bool json, bool wait) const {
    const DaemonControl control = DaemonControl::make(paths, environment);
    AdminResponse response;
    try {
        response = requestShowingWait(control, AdminRequest::make(Kind::pair), "正在向 Relay{relay}要配对码", json);
    } catch (const AdminClient::Failure& failure) {
        // Often the relay's own words: one line of them.
        printError(UnicodeText::printable(failure.what()));
        return 1;
    }
    if (!response.pairing) {
        printError("后台没有给出配对码");
        return 1;
    }
    const PairingInfo& pairing = *response.pairing;
    if (json) {
        printPairingJSON(pairing);
    } else {
        std::ostringstream screen;
        showPairing(pairing, screen, std::chrono::system_clock::now(), io.outputColumns(), !wait, io.outputIsTerminal(), wait);
        io.out(screen.str());
    }
    if (!wait) return 0;
    // The screen's last line stays open while the code waits for its scan.
    std::optional<EndLineOnInterrupt> endLine;
    if (!json) endLine.emplace();
    const std::int64_t startingPhones = response.status ? response.status->phones : 0;
    const auto expiry = parseInternetDateTime(pairing.expiresAt);
    const auto deadline = expiry ? std::chrono::system_clock::time_point(*expiry)
                                 : std::chrono::system_clock::now() + std::chrono::seconds(600);
    return waitForPairing(pairing, startingPhones, deadline, json);
}

std::int32_t Commands::waitForPairing(const PairingInfo& pairing, std::int64_t startingPhones,
                                      std::chrono::system_clock::time_point deadline, bool json) const {
    const auto candidates = paths.adminSocketCandidates();
    while (std::chrono::system_clock::now() < deadline) {
        std::this_thread::sleep_for(pollInterval);
        try {
            if (pairing.kind == "newPair") {
                const AdminResponse response = AdminClient::sendToCandidates(AdminRequest::make(Kind::status), candidates, 5);
                if (response.ok && response.status && response.status->pairingStage == "claimed") {
                    if (!json) {
                        io.out("\n");
                        printSuccess("已配对。手机上现在能看到这台电脑了。");
                    }
                    return 0;
                }
            } else {
                const AdminResponse response = AdminClient::sendToCandidates(AdminRequest::make(Kind::phones), candidates, 10);
                if (response.ok && response.phones && static_cast<std::int64_t>(response.phones->size()) > startingPhones) {
                    if (!json) {
                        io.out("\n");
                        printSuccess("新手机已加入：" + UnicodeText::printable(response.phones->back().name));
                    }
                    return 0;
                }
            }
        } catch (const AdminClient::Failure&) {
            // A daemon that restarts during the wait is asked again.
        }
    }
    if (!json) {
        io.out("\n");
        printError("配对码已过期。再运行 wendro pair 生成一个新的。");
    }
    return 1;
}

void Commands::printPairingJSON(const PairingInfo& pairing) const { printLine(ProtocolJSON::encode(pairing)); }

std::int32_t Commands::phones(const std::vector<std::string>& arguments) const {
    const DaemonControl control = DaemonControl::make(paths, environment);
    if (arguments.empty()) {
        AdminResponse response;
        try {
            response = requestShowingWait(control, AdminRequest::make(Kind::phones), "正在向 Relay{relay}取手机列表");
        } catch (const AdminClient::Failure& failure) {
            printError(failure.what());
            return 1;
        }
        const std::vector<PhoneInfo> list = response.phones.value_or(std::vector<PhoneInfo>{});
        if (list.empty()) {
            printLine("还没有配对的手机。运行 wendro pair");
            return 0;
        }
        for (const auto& phone : list) {
            // Ids, names and dates come from the relay's device list.
            using UnicodeText::printable;
            std::string line = printable(phone.id) + "  " + printable(phone.name);
            if (phone.watches > 0) line += " + " + std::to_string(phone.watches) + " 块手表";
            line += "  配对于 " + printable(phone.addedAt);
            if (phone.lastSeenAt) line += "  最近 " + printable(*phone.lastSeenAt);
            printLine(line);
        }
        return 0;
    }
    if (arguments.front() == "remove") {
        constexpr std::string_view removeUsage = "wendro phones remove <id>（id 见 wendro phones）";
        if (arguments.size() < 2) return usageError("wendro phones remove 后面要写一台手机的 id", "phones", removeUsage);
        if (arguments.size() > 2) return usageError("多余的参数：" + joinedFrom(arguments, 2), "phones", removeUsage);
        try {
            requestShowingWait(control, AdminRequest::removePhoneRequest(arguments[1]), "正在请 Relay{relay}移除这台手机");
        } catch (const AdminClient::Failure& failure) {
            printError(failure.what());
            return 1;
        }
        printSuccess("已移除这台手机");
        return 0;
    }
    return usageError("wendro phones 没有 " + arguments.front() + " 这个子命令", "phones");
}

std::int32_t Commands::unpair(bool yes) const {
    if (!yes && !confirm("解散配对后，组里所有手机都要重新扫码。确定吗？")) return 1;
    try {
        requestShowingWait(DaemonControl::make(paths, environment), AdminRequest::make(Kind::unpair),
                           "正在请 Relay{relay}解散配对组");
    } catch (const AdminClient::Failure& failure) {
        printError(failure.what());
        return 1;
    }
    printSuccess("已解散配对。运行 wendro pair 重新配对。");
    return 0;
}

std::int32_t Commands::terminals(const std::vector<std::string>& arguments) const {
    const DaemonControl control = DaemonControl::make(paths, environment);
    if (arguments.empty()) {
        const std::optional<HostStatus> status = runningStatus(control);
        if (!status) return 1;
        if (status->terminalSessions > 0) {
            printLine("手机开着的终端：" + std::to_string(status->terminalSessions) + " 个");
        } else {
            printLine("手机没有开着的终端");
        }
        return 0;
    }
    if (arguments.size() == 1 && arguments.front() == "end") {
        std::int64_t count = 0;
        try {
            const AdminResponse response = control.request(AdminRequest::make(Kind::status), 5);
            if (response.status) count = response.status->terminalSessions;
        } catch (const AdminClient::Failure&) {
            // Reported as none below.
        }
        try {
            control.request(AdminRequest::make(Kind::endTerminals), AdminClient::longRequestWait);
        } catch (const AdminClient::Failure& failure) {
            printError(failure.what());
            return 1;
        }
        // Nothing ended is no success to report.
        if (count > 0) {
            printSuccess("已结束手机开的 " + std::to_string(count) + " 个终端");
        } else {
            printLine("手机没有开着的终端");
        }
        return 0;
    }
    if (arguments.front() == "end") return usageError("多余的参数：" + joinedFrom(arguments, 1), "terminals");
    return usageError("wendro terminals 没有 " + arguments.front() + " 这个子命令", "terminals");
}

}  // namespace wendro
