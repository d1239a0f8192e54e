#pragma once

// Shared by the Claude connector's tests: temporary folders, files, and running coroutines.

#include <gtest/gtest.h>

#include "Support/RunAwaitable.hpp"
#include "Support/TempFolder.hpp"
#include "WendroConnectorKit/StoreTestSupport.hpp"

#include <filesystem>
#include <string>

namespace wendro::claudetest {

namespace fs = std::filesystem;

// A fresh folder (its canonical path) removed with its contents.
class TempDir {
public:
    const std::string& path() const { return path_; }
    std::string operator/(const std::string& name) const { return path_ + "/" + name; }

private:
    testsupport::TempFolder folder_{"wendro-claude"};
    std::string path_ = folder_.str();
};

inline void writeFile(const std::string& path, const std::string& text) { storetest::writeText(path, text); }
inline std::string readFile(const std::string& path) { return storetest::readText(path); }
inline unsigned modeOf(const std::string& path) { return storetest::modeOf(path); }

using testsupport::runAwaitable;
using testsupport::runUntil;

// A JSON line of a transcript.
inline std::string jsonLine(const std::string& json) { return json + "\n"; }

}  // namespace wendro::claudetest
