#include "WendroConnectorKit/Platform/RandomID.hpp"

#include "WendroProtocol/Sealing/Crypto.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstddef>
#include <regex>
#include <set>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

namespace wendro {
namespace {

TEST(RandomID, MakesUUIDsHexAndURLSafeIDs) {
    const std::regex uuid("[0-9A-F]{8}-[0-9A-F]{4}-4[0-9A-F]{3}-[89AB][0-9A-F]{3}-[0-9A-F]{12}");
    std::set<std::string> seen;
    for (int i = 0; i < 64; ++i) {
        const std::string id = RandomID::uuid();
        EXPECT_TRUE(std::regex_match(id, uuid)) << id;
        seen.insert(id);
    }
    EXPECT_EQ(seen.size(), 64u);
    EXPECT_TRUE(std::regex_match(RandomID::hex(32), std::regex("[0-9a-f]{64}")));
    EXPECT_TRUE(std::regex_match(RandomID::make(9), std::regex("[A-Za-z0-9_-]{12}")));
}

// Ids are shown to agents and users, who hand them back on a command line (`wendro stop <id>`),
// where a word that starts with "-" is read as an option.
TEST(RandomID, URLSafeIDsNeverStartWithADash) {
    for (int i = 0; i < 4000; ++i) {
        const std::string id = RandomID::make(16);
        ASSERT_EQ(id.size(), 22u);
        ASSERT_NE(id.front(), '-') << id;
    }
}

#if defined(__x86_64__)
constexpr std::uint32_t auditArch = AUDIT_ARCH_X86_64;
#elif defined(__aarch64__)
constexpr std::uint32_t auditArch = AUDIT_ARCH_AARCH64;
#else
constexpr std::uint32_t auditArch = 0;
#endif

// Makes every getrandom call of this process fail with EIO.
bool breakGetrandom() {
    sock_filter filter[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, auditArch, 1, 0),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_getrandom, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (EIO & SECCOMP_RET_DATA)),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    sock_fprog program{static_cast<unsigned short>(sizeof filter / sizeof filter[0]), filter};
    return ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 && ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) == 0;
}

// Without a random source every kind of id fails loudly; none spins or comes from a weaker source.
TEST(RandomID, ReportsAFailingRandomSourceInsteadOfSpinning) {
    if (auditArch == 0) GTEST_SKIP() << "no seccomp filter for this architecture";
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::alarm(20);  // a spinning loop dies of SIGALRM instead of hanging the suite
        if (!breakGetrandom()) ::_exit(3);
        int thrown = 0;
        try {
            RandomID::uuid();
        } catch (const CryptoError&) {
            ++thrown;
        }
        try {
            RandomID::make(32);
        } catch (const CryptoError&) {
            ++thrown;
        }
        try {
            RandomID::hex(16);
        } catch (const CryptoError&) {
            ++thrown;
        }
        ::_exit(thrown == 3 ? 0 : 4);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status)) << "child ended by signal " << WTERMSIG(status);
    if (WEXITSTATUS(status) == 3) GTEST_SKIP() << "seccomp filters are not allowed here";
    EXPECT_EQ(WEXITSTATUS(status), 0) << "an id was made without a random source";
}

}  // namespace
}  // namespace wendro
