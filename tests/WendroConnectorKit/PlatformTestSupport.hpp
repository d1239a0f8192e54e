#pragma once

// File helpers shared by the platform tests; temporary folders and child processes live in
// tests/Support.

#include <string>

#include "Support/ChildProcess.hpp"
#include "Support/TempFolder.hpp"

namespace wendro::test {

void writeFile(const std::string& path, const std::string& content, unsigned mode = 0644);
std::string readFile(const std::string& path);

}  // namespace wendro::test
