#include "WendroConnectorKit/Platform/ResidentPages.hpp"

#include "Support/TempFolder.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <sstream>
#include <string>
#include <sys/mman.h>

namespace wendro {
namespace {

// Resident kB of the mapping that starts at `start`, from /proc/self/smaps.
std::size_t residentKB(const void* start) {
    std::ifstream smaps("/proc/self/smaps");
    std::ostringstream prefix;
    prefix << std::hex << reinterpret_cast<std::uintptr_t>(start) << '-';
    bool inside = false;
    for (std::string line; std::getline(smaps, line);) {
        if (line.find('-') != std::string::npos && line.find('-') < line.find(' ') &&
            line.find_first_not_of("0123456789abcdef") == line.find('-'))
            inside = line.starts_with(prefix.str());
        else if (inside && line.starts_with("Rss:")) return std::stoul(line.substr(4));
    }
    return 0;
}

TEST(ResidentPages, UnchangedFilePagesGoAndComeBackUnchangedWhileChangedOnesStay) {
    testsupport::TempFolder tmp;
    constexpr std::size_t size = 64 * 4096;
    std::string content(size, '\0');
    for (std::size_t i = 0; i < size; ++i) content[i] = static_cast<char>('a' + i % 26);
    const auto file = tmp.path() / "pages";
    std::ofstream(file, std::ios::binary) << content;
    std::FILE* opened = std::fopen(file.c_str(), "r");
    ASSERT_TRUE(opened);
    const int fd = ::fileno(opened);

    // Read-only, as program code is mapped.
    auto* clean = static_cast<char*>(::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0));
    // Written once, then read-only, as relocated data is: its private copy must survive.
    auto* changed = static_cast<char*>(::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE, fd, 0));
    std::fclose(opened);
    ASSERT_NE(clean, MAP_FAILED);
    ASSERT_NE(changed, MAP_FAILED);
    changed[5] = '!';
    ASSERT_EQ(::mprotect(changed, size, PROT_READ), 0);
    volatile char sum = 0;
    for (std::size_t i = 0; i < size; i += 4096) sum = static_cast<char>(sum + clean[i] + changed[i]);
    ASSERT_EQ(residentKB(clean), size / 1024);

    EXPECT_GE(ResidentPages::releaseUnchangedFilePages(), size / 1024);
    EXPECT_EQ(residentKB(clean), 0u);
    EXPECT_EQ(residentKB(changed), size / 1024);
    EXPECT_EQ(changed[5], '!');
    EXPECT_EQ(std::string(clean, size), content);  // mapped back in from the file
    EXPECT_EQ(std::string(changed + 6, size - 6), content.substr(6));
    ::munmap(clean, size);
    ::munmap(changed, size);
}

}  // namespace
}  // namespace wendro
