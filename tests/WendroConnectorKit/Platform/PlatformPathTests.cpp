#include "WendroConnectorKit/Platform/PlatformPath.hpp"

#include "WendroConnectorKit/PlatformTestSupport.hpp"

#include "Support/ChildProcess.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <initializer_list>
#include <system_error>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

namespace wendro {
namespace {

using P = PlatformPath;

const bool homeChild = testsupport::childEntry(
    "WENDRO_HOME_CHILD", [](const char*) { std::fputs(PlatformPath::expandingTilde("~/.codex").c_str(), stdout); });

TEST(PlatformPath, TextualInsideRelativeJoinTrim) {
    EXPECT_TRUE(P::isInside("/a/b", "/a"));
    EXPECT_FALSE(P::isInside("/a", "/a"));
    EXPECT_FALSE(P::isInside("/ab", "/a"));
    EXPECT_TRUE(P::isInside("/x", "/"));
    EXPECT_FALSE(P::isInside("/", "/"));
    EXPECT_FALSE(P::isInside("/a/b", "/a/"));  // a base ends without "/"

    EXPECT_EQ(P::relativePath("/a/b/c", "/a"), "b/c");
    EXPECT_EQ(P::relativePath("/a", "/a"), std::nullopt);
    EXPECT_EQ(P::relativePath("/x", "/"), "x");

    EXPECT_EQ(P::join("/a/", "b"), "/a/b");
    EXPECT_EQ(P::join("/", "b"), "/b");
    EXPECT_EQ(P::join("a", "/b"), "a//b");

    EXPECT_EQ(P::trimTrailingSlashes("///"), "/");
    EXPECT_EQ(P::trimTrailingSlashes("//"), "/");
    EXPECT_EQ(P::trimTrailingSlashes("a/"), "a");
    EXPECT_EQ(P::trimTrailingSlashes(""), "");

    EXPECT_EQ(P::components("/a//b/"), (std::vector<std::string>{"a", "b"}));
    EXPECT_TRUE(P::components("/").empty());
    EXPECT_TRUE(P::components("").empty());
}

TEST(PlatformPath, SearchPathHelpers) {
    EXPECT_EQ(P::splitSearchPath(":/a::/b:"), (std::vector<std::string>{"/a", "/b"}));
    EXPECT_EQ(P::joinSearchPath({"/a", "/b"}), "/a:/b");
    P::Environment env;
    EXPECT_EQ(P::searchPath(env), std::nullopt);
    P::setSearchPath(env, "");
    EXPECT_EQ(P::searchPath(env), "");
    auto found = P::findInSearchPath({"/x", "/y/", "/z"}, "tool", [](const std::string& p) { return p != "/x/tool"; });
    EXPECT_EQ(found, "/y/tool");
}

TEST(PlatformPath, ResolvedInsideSeesThroughDotDotAndSymlinks) {
    testsupport::TempFolder dir;
    std::filesystem::create_directories(dir / "base/sub");
    std::filesystem::create_directories(dir / "outside");
    std::filesystem::create_directory_symlink(dir / "outside", dir / "base/out");
    std::filesystem::create_directory_symlink("sub", dir / "base/rel");
    std::filesystem::create_symlink("loop", dir / "base/loop");
    const std::string base = dir / "base";
    const std::string real = *P::realPath(base);

    struct Case {
        std::string path;
        bool inside;
    };
    const Case cases[] = {
        {base + "/sub", true},
        {base + "/sub/new/file.txt", true},  // missing tail is kept as written
        {base + "/sub/../sub/x", true},
        {base + "/../outside/x", false},  // textually inside, really not
        {base + "/sub/../../outside", false},
        {base + "/out/x", false},  // a link that points out
        {base + "/rel/x", true},   // a relative link that stays in
        {base + "/missing/../../outside", false},
        {base + "/missing/../out/x", false},  // link found again after a missing part
        {base + "/loop/x", false},            // unresolvable: never inside
        {base, false},
        {"relative/x", false},
    };
    for (const auto& c : cases) EXPECT_EQ(P::isResolvedInside(c.path, base), c.inside) << c.path;

    EXPECT_EQ(P::resolved(base + "/rel/./new/../x"), real + "/sub/x");
    EXPECT_EQ(P::resolved(base + "/out"), *P::realPath(dir.str() + "/outside"));
    EXPECT_EQ(P::resolved("/.."), "/");
    EXPECT_TRUE(P::isResolvedInsideOrEqual(base + "/sub/..", base));
    EXPECT_FALSE(P::isResolvedInsideOrEqual(base + "/out", base));
}

TEST(PlatformPath, ExecutableAndDirectoryTests) {
    testsupport::TempFolder dir;
    test::writeFile(dir / "run", "#!/bin/sh\n", 0755);
    test::writeFile(dir / "plain", "x", 0644);
    EXPECT_TRUE(P::isExecutableFile(dir / "run"));
    EXPECT_FALSE(P::isExecutableFile(dir / "plain"));
    EXPECT_FALSE(P::isExecutableFile(dir.str()));
    EXPECT_FALSE(P::isExecutableFile(dir / "missing"));
    EXPECT_TRUE(P::isDirectory(dir.str()));
    EXPECT_FALSE(P::isDirectory(dir / "run"));
    EXPECT_TRUE(P::isAbsolute(P::homeDirectory()));
}

TEST(PlatformPath, ExpandsALeadingTildeToTheHomeFolder) {
    struct Case {
        const char* path;
        const char* home;
        const char* expanded;
    };
    for (const Case& c : std::initializer_list<Case>{
             {"~", "/home/u", "/home/u"},
             {"~/", "/home/u", "/home/u/"},
             {"~/.codex", "/home/u", "/home/u/.codex"},
             {"~/a/b", "/home/u/", "/home/u/a/b"},
             {"~/a", "/", "/a"},
             {"~nobody/a", "/home/u", "~nobody/a"},
             {"a/~/b", "/home/u", "a/~/b"},
             {"/abs", "/home/u", "/abs"},
             {"", "/home/u", ""},
             {"~/a", "", "~/a"},  // no home: the tilde stays
         }) {
        EXPECT_EQ(P::expandingTilde(c.path, c.home), c.expanded) << c.path << " with " << c.home;
    }
}

TEST(PlatformPath, WithoutAnAbsoluteHOMETheHomeFolderComesFromThePasswordDatabase) {
    ::passwd* entry = ::getpwuid(::getuid());
    ASSERT_NE(entry, nullptr);
    const std::string passwdHome = entry->pw_dir;
    // The child prints what it sees; its environment has no HOME, then a relative one.
    EXPECT_EQ(testsupport::runSelfAsChild({{"WENDRO_HOME_CHILD", "1"}}).out, P::join(passwdHome, ".codex"));
    EXPECT_EQ(testsupport::runSelfAsChild({{"WENDRO_HOME_CHILD", "1"}, {"HOME", "relative"}}).out,
              P::join(passwdHome, ".codex"));
    EXPECT_EQ(testsupport::runSelfAsChild({{"WENDRO_HOME_CHILD", "1"}, {"HOME", "/custom/home"}}).out, "/custom/home/.codex");
}

// A folder whose files another program opens by path: made and checked through descriptors from
// "/" down, so that nobody but this user or root can change where that path leads.
TEST(PlatformPath, APrivateFolderForFilesOpenedByPathHasNoStrangerOnTheWay) {
    namespace fs = std::filesystem;
    testsupport::TempFolder dir;
    const auto mode = [](const fs::path& path) {
        struct stat st {};
        return ::lstat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0u;
    };
    // Made 0700 with its missing parents, and named where it lies once a link above it is followed.
    fs::create_directory(dir.path() / "real");
    fs::create_directory_symlink(dir.path() / "real", dir.path() / "via");
    auto made = P::openPrivateFolder((dir.path() / "via/a/b").string());
    EXPECT_EQ(made.path, (dir.path() / "real/a/b").string());
    struct stat st {};
    ASSERT_EQ(::fstat(made.fd.get(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(mode(dir.path() / "real/a/b"), 0700u);
    EXPECT_EQ(mode(dir.path() / "real/a"), 0700u);
    // Ours but open: closed. Below a sticky shared folder (such as /tmp): fine.
    ::chmod((dir.path() / "real/a/b").c_str(), 0777);
    P::openPrivateFolder((dir.path() / "real/a/b").string());
    EXPECT_EQ(mode(dir.path() / "real/a/b"), 0700u);
    fs::create_directory(dir.path() / "shared");
    ::chmod((dir.path() / "shared").c_str(), 01777);
    EXPECT_EQ(P::openPrivateFolder((dir.path() / "shared/mine").string()).path, (dir.path() / "shared/mine").string());

    fs::create_directory_symlink(dir.path() / "real/a/b", dir.path() / "link");
    fs::create_directory(dir.path() / "open");
    ::chmod((dir.path() / "open").c_str(), 0777);
    test::writeFile(dir.path() / "file", "");
    std::vector<std::pair<std::string, fs::path>> refused = {
        {"a link in the folder's place", dir.path() / "link"},
        {"a folder on the way that others may write in", dir.path() / "open/x"},
        {"a file on the way", dir.path() / "file/x"},
        {"a relative path", "relative/x"},
    };
    if (::geteuid() == 0) {
        // Another user's folder: on the way, as the folder, and as the entry in a sticky folder.
        for (const auto& theirs : {dir.path() / "theirs", dir.path() / "shared/wendro-0"}) {
            fs::create_directories(theirs / "mcp");
            ASSERT_EQ(::chown(theirs.c_str(), 65534, 65534), 0);
            ASSERT_EQ(::chown((theirs / "mcp").c_str(), 65534, 65534), 0);
        }
        refused.insert(refused.end(), {{"another user's folder on the way", dir.path() / "theirs/mcp/x"},
                                       {"another user's folder", dir.path() / "theirs/mcp"},
                                       {"another user's entry in a sticky folder", dir.path() / "shared/wendro-0/mcp"}});
    }
    for (const auto& [what, path] : refused) {
        SCOPED_TRACE(what);
        EXPECT_THROW(P::openPrivateFolder(path.string()), std::system_error);
    }
    EXPECT_FALSE(fs::exists(dir.path() / "open/x"));
    EXPECT_FALSE(fs::exists(dir.path() / "theirs/mcp/x"));
}

}  // namespace
}  // namespace wendro
