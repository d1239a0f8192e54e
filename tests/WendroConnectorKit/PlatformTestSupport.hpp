#pragma once

// What the platform tests share; files, temporary folders and child processes live in
// tests/Support.

#include "Support/ChildProcess.hpp"
#include "Support/Files.hpp"
#include "Support/TempFolder.hpp"

namespace wendro::test {

using testsupport::readFile;
using testsupport::writeFile;

}  // namespace wendro::test
