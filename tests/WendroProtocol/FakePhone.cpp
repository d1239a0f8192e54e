#include "WendroProtocol/FakePhone.hpp"

#include <nlohmann/json.hpp>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <stdexcept>
#include <sys/wait.h>
#include <unistd.h>

namespace wendro::test {
namespace {

std::string capture(const std::string& command, int& status) {
    FILE* pipe = ::popen(command.c_str(), "r");
    if (!pipe) throw std::runtime_error("cannot start: " + command);
    std::string out;
    char buffer[65536];
    std::size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
    int raw = ::pclose(pipe);
    status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
    return out;
}

}  // namespace

std::string phoneDirectory() { return std::string(WENDRO_SOURCE_DIR) + "/tests/fixtures/phone"; }

int runPhoneCommand(const std::string& argument, std::string& output) {
    int status = 0;
    output = capture("node '" + phoneDirectory() + "/phone.mjs' " + argument + " 2>&1", status);
    return status;
}

nlohmann::json runPhone(const nlohmann::json& requests) {
    char path[] = "/tmp/wendro-phone-XXXXXX";
    int fd = ::mkstemp(path);
    if (fd < 0) throw std::runtime_error("mkstemp");
    ::close(fd);
    std::ofstream(path) << requests.dump();
    int status = 0;
    std::string out = capture("node '" + phoneDirectory() + "/phone.mjs' < '" + std::string(path) + "'", status);
    ::unlink(path);
    if (status != 0) throw std::runtime_error("fake phone exited with " + std::to_string(status) + ": " + out);
    return nlohmann::json::parse(out);
}

}  // namespace wendro::test
