#pragma once

// Runs the Node fake phone of tests/fixtures/phone on one batch of requests.

#include <nlohmann/json.hpp>

#include <string>

namespace wendro::test {

std::string phoneDirectory();
// One result per request: {"ok": value} or {"error": code, "detail": ...}. Fails the test
// (throws) when node cannot run.
nlohmann::json runPhone(const nlohmann::json& requests);
// Runs `node phone.mjs <argument>`; returns the exit status and fills `output`.
int runPhoneCommand(const std::string& argument, std::string& output);

}  // namespace wendro::test
