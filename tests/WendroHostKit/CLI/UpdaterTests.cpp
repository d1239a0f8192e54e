#include "WendroHostKit/CLI/Updater.hpp"

#include "WendroProtocol/ProtocolJSON.hpp"
#include "WendroProtocol/Sealing/Base64URL.hpp"
#include "WendroProtocol/Sealing/Crypto.hpp"
#include "WendroHostKit/CLI/ServiceInstaller.hpp"
#include "WendroHostKit/CLI/UpdateCheck.hpp"
#include "WendroHostKit/HostKitTestSupport.hpp"

#include <gtest/gtest.h>

namespace wendro {
namespace {

using namespace hostkittest;
using namespace std::chrono_literals;

TEST(UpdateCheckTest, VersionOrder) {
    struct Case {
        const char* candidate;
        const char* current;
        bool newer;
    };
    const Case cases[] = {
        {"1.0.10", "1.0.9", true},
        {"1.0.9", "1.0.10", false},
        {"1.1", "1.1.0", false},
        {"1.1.0", "1.1", false},
        {"1.0.5", "1.0.5", false},
        {"1.0.5", "1.0.5-beta", true},
        {"1.0.5-rc.1", "1.0.5", false},
        {"1.0.5", "1.0.5-rc.1", true},
        {"1.0.5-beta.10", "1.0.5-beta.9", true},
        {"1.0.5-beta.9", "1.0.5-beta.10", false},
        {"v2.0", "1.0", false},
        {"2", "1.9.9", true},
        {"", "", false},
        {"1.0.6", "1.0.5", true},
        {"1.0.4", "1.0.5", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(UpdateCheck::isNewer(c.candidate, c.current), c.newer) << c.candidate << " vs " << c.current;
    EXPECT_EQ(UpdateCheck::parseVersion("1..2-x-y"), (UpdateCheck::ParsedVersion{{1, 2}, "x-y"}));
    EXPECT_EQ(UpdateCheck::parseVersion("-"), (UpdateCheck::ParsedVersion{}));
    EXPECT_EQ(UpdateCheck::parseVersion("a.3"), (UpdateCheck::ParsedVersion{{0, 3}, std::nullopt}));
}

TEST(UpdateCheckTest, CacheFileAndFreshness) {
    const std::chrono::sys_seconds at = std::chrono::sys_days(std::chrono::year(2026) / 3 / 1) + 8h + 30min;
    EXPECT_EQ(UpdateCheck::encodeCache({at, "1.0.6"}), R"({"checkedAt":"2026-03-01T08:30:00Z","latest":"1.0.6"})");
    EXPECT_EQ(UpdateCheck::encodeCache({at, std::nullopt}), R"({"checkedAt":"2026-03-01T08:30:00Z"})");
    EXPECT_EQ(UpdateCheck::decodeCache(R"({"latest":"2","checkedAt":"2026-03-01T08:30:00Z"})"), (UpdateCheck::Cache{at, "2"}));
    EXPECT_EQ(UpdateCheck::decodeCache("{}"), std::nullopt);
    EXPECT_EQ(UpdateCheck::decodeCache("not json"), std::nullopt);
    EXPECT_EQ(UpdateCheck::decodeCache(R"({"checkedAt":"yesterday"})"), std::nullopt);

    const std::optional<UpdateCheck::Cache> cache = UpdateCheck::Cache{at, std::nullopt};
    EXPECT_TRUE(UpdateCheck::isFresh(cache, at + 86399s));
    EXPECT_FALSE(UpdateCheck::isFresh(cache, at + 86400s));
    EXPECT_FALSE(UpdateCheck::isFresh(cache, at - 1s));
    EXPECT_FALSE(UpdateCheck::isFresh(std::nullopt, at));
    // Found by fuzzing: a check stamped outside the nanosecond clock's range (about 1678 to 2262)
    // overflowed when compared with now.
    for (const char* stamp : {"2326-01-01T00:00:00Z", "9999-12-31T23:59:59Z", "0001-01-01T00:00:00Z", "1600-06-01T00:00:00Z"}) {
        const auto far = UpdateCheck::decodeCache(std::string(R"({"checkedAt":")") + stamp + R"("})");
        EXPECT_FALSE(UpdateCheck::isFresh(far, at)) << stamp;
    }

    TemporaryHome home;
    const UpdateCheck check{home.paths(), {}};
    check.writeCache("1.2.3", at + 500ms);
    EXPECT_EQ(readFile(home.paths().updateCheckFile()), R"({"checkedAt":"2026-03-01T08:30:00Z","latest":"1.2.3"})");
    EXPECT_EQ(check.readCache(), (UpdateCheck::Cache{at, "1.2.3"}));
}

TEST(UpdaterTest, DownloadBase) {
    auto outcome = [](Updater::Environment environment) -> std::string {
        try {
            return Updater::downloadBase(environment).text;
        } catch (const Updater::DownloadError& error) {
            return std::string("error: ") + error.what();
        }
    };
    EXPECT_EQ(outcome({}), Updater::defaultDownloadBase);
    EXPECT_EQ(outcome({{"WENDRO_DOWNLOAD_BASE", ""}}), Updater::defaultDownloadBase);
    EXPECT_EQ(outcome({{"WENDRO_DOWNLOAD_BASE", "HTTPS://mirror.example/wendro/"}}), "HTTPS://mirror.example/wendro/");
    EXPECT_EQ(outcome({{"WENDRO_DOWNLOAD_BASE", "http://127.0.0.1:9"}, {"WENDRO_ALLOW_INSECURE_DOWNLOAD", "1"}}),
              "http://127.0.0.1:9");
    const std::string insecure =
        "error: WENDRO_DOWNLOAD_BASE 必须是 https 网址（http://127.0.0.1:9）；本机测试用 http 时另设 WENDRO_ALLOW_INSECURE_DOWNLOAD=1";
    for (const char* value : {"true", "yes", "", "0"}) {
        EXPECT_EQ(outcome({{"WENDRO_DOWNLOAD_BASE", "http://127.0.0.1:9"}, {"WENDRO_ALLOW_INSECURE_DOWNLOAD", value}}),
                  insecure);
    }
    EXPECT_EQ(
        outcome({{"WENDRO_DOWNLOAD_BASE", "ftp://files.example"}}),
        "error: WENDRO_DOWNLOAD_BASE 必须是 https 网址（ftp://files.example）；本机测试用 http 时另设 WENDRO_ALLOW_INSECURE_DOWNLOAD=1");
    EXPECT_EQ(outcome({{"WENDRO_DOWNLOAD_BASE", "https://"}}), "error: WENDRO_DOWNLOAD_BASE 不是有效的网址：https://");
    EXPECT_EQ(outcome({{"WENDRO_DOWNLOAD_BASE", "no url"}}), "error: WENDRO_DOWNLOAD_BASE 不是有效的网址：no url");

    const URL mirror = *URL::parse("https://mirror.example/wendro");
    EXPECT_EQ(Updater::appendPath(mirror, "release.json"), "https://mirror.example/wendro/release.json");
    EXPECT_EQ(Updater::appendPath(*URL::parse("http://127.0.0.1:8080"), "downloads/linux/a.tar.gz"),
              "http://127.0.0.1:8080/downloads/linux/a.tar.gz");
}

TEST(UpdaterTest, Manifest) {
    const auto release = Updater::decodeManifest(
        R"({"linux":{"available":true,"version":"1.0.6","extra":1,"artifacts":{"x86_64":{"file":"w.tar.gz","size":12,"sha256":"AB"}}},"windows":{"available":false}})");
    ASSERT_TRUE(release);
    EXPECT_EQ(release->version, "1.0.6");
    EXPECT_EQ(release->artifacts->at("x86_64"), (Updater::LinuxRelease::Artifact{"w.tar.gz", 12, "AB", std::nullopt}));
    EXPECT_EQ(Updater::decodeManifest(R"({"windows":{"available":true}})"), std::nullopt);
    for (const char* bad : {R"({"linux":{}})", R"({"linux":{"available":"yes"}})",
                            R"({"linux":{"available":true,"artifacts":{"x86_64":{"file":"a","sha256":"b"}}}})",
                            R"({"windows":{"note":1}})", "[]", "{"}) {
        EXPECT_THROW(Updater::decodeManifest(bad), DecodingError) << bad;
    }
    EXPECT_EQ(sha256Hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

// A release folder served over loopback HTTP, an installed program to replace and a signing key.
struct UpdaterFixture : ::testing::Test {
    TemporaryHome home;
    fs::path site = home.root / "site";
    fs::path installed = home.root / "bin" / "wendro";
    std::array<std::uint8_t, 32> seed{};
    ChildProcess server;
    std::string base;
    CapturedIO captured;

    void SetUp() override {
        Crypto::randomBytes(seed);
        fs::create_directories(site / "downloads/linux");
        writeFile(installed, "#!/bin/sh\necho wendro 1.0.5\n", fs::perms::owner_all);
        SpawnOptions options;
        options.executable = "/usr/bin/python3";
        options.arguments = {std::string(WENDRO_SOURCE_DIR) + "/tests/fixtures/release-site/release-site.py", site.string()};
        options.stdinMode = ChildStdio::null();
        options.stdoutMode = ChildStdio::pipe();
        options.stderrMode = ChildStdio::null();
        server = PlatformProcess::spawn(options);
        // "port N"
        std::string line;
        char c;
        while (::read(server.stdoutPipe.get(), &c, 1) == 1 && c != '\n') line += c;
        base = "http://127.0.0.1:" + line.substr(line.find("port ") + 5);
    }

    Updater updater(const std::string& from = {}) {
        Updater u{home.paths(),
                  {{"WENDRO_DOWNLOAD_BASE", from.empty() ? base : from}, {"WENDRO_ALLOW_INSECURE_DOWNLOAD", "1"}}};
        u.publicKey = Base64::encode(Crypto::ed25519PublicKey(seed));
        u.executablePath = [this] { return installed.string(); };
        u.io = captured.io();
        return u;
    }

    // A gzip tar holding `member` with the given script body, or a link when `linkTo` is set.
    std::string archive(const std::string& member, const std::string& script, const std::string& linkTo = "") {
        const fs::path stage = home.root / "stage";
        fs::remove_all(stage);
        fs::create_directories(stage);
        if (!linkTo.empty()) {
            fs::create_symlink(linkTo, stage / member);
        } else {
            writeFile(stage / member, script, fs::perms::owner_all);
        }
        const fs::path out = home.root / "built.tar.gz";
        EXPECT_EQ(ServiceInstaller::runProcess("tar", {"-czf", out.string(), "-C", stage.string(), member}).status, 0);
        return readFile(out);
    }

    std::string signature(const std::string& bytes, const std::array<std::uint8_t, 32>& key) {
        return Base64::encode(Crypto::ed25519Sign(key, asBytes(bytes)));
    }

    void publish(const std::string& version, const std::string& bytes, std::optional<std::string> sig,
                 std::optional<std::string> digest = std::nullopt, std::optional<std::size_t> size = std::nullopt) {
        writeFile(site / "downloads/linux/wendro.tar.gz", bytes);
        nlohmann::json artifact = {
            {"file", "wendro.tar.gz"}, {"size", size.value_or(bytes.size())}, {"sha256", digest.value_or(sha256Hex(bytes))}};
        if (sig) artifact["signature"] = *sig;
        const nlohmann::json manifest = {{"linux",
                                          {{"available", true},
                                           {"version", version},
                                           {"artifacts", {{std::string(Updater::architectureKey()), artifact}}}}}};
        writeFile(site / "release.json", manifest.dump());
    }

    void expectUntouched() {
        EXPECT_EQ(readFile(installed), "#!/bin/sh\necho wendro 1.0.5\n");
        for (const auto& entry : fs::directory_iterator(installed.parent_path())) {
            EXPECT_EQ(entry.path().filename(), "wendro") << "left behind: " << entry.path();
        }
    }
};

TEST_F(UpdaterFixture, InstallsASignedNewerRelease) {
    const std::string script = "#!/bin/sh\necho wendro 1.0.6\n";
    const std::string bytes = archive("wendro", script);
    publish("1.0.6", bytes, signature(bytes, seed));
    EXPECT_EQ(updater().run(), 0) << captured.err;
    EXPECT_EQ(readFile(installed), script);
    EXPECT_EQ(fs::status(installed).permissions() & fs::perms::mask, static_cast<fs::perms>(0755));
    EXPECT_EQ(captured.out, "正在下载 wendro 1.0.6（1 MB）…\n✓ 已更新到 1.0.6\n! 后台没有在运行：运行 wendro up 启动\n");
    EXPECT_EQ(captured.err, "");
    EXPECT_EQ((UpdateCheck{home.paths(), {}}.readCache()->latest), "1.0.6");
    for (const auto& entry : fs::directory_iterator(installed.parent_path())) EXPECT_EQ(entry.path().filename(), "wendro");
}

TEST_F(UpdaterFixture, RefusalsLeaveTheProgramAlone) {
    const std::string good = archive("wendro", "#!/bin/sh\necho wendro 1.0.6\n");
    std::array<std::uint8_t, 32> otherKey{};
    Crypto::randomBytes(otherKey);
    std::string tampered = good;
    tampered[tampered.size() / 2] ^= 1;
    const std::string withoutProgram = archive("other", "#!/bin/sh\necho wendro 1.0.6\n");
    const std::string wrongVersion = archive("wendro", "#!/bin/sh\necho wendro 1.0.7\n");
    const std::string failing = archive("wendro", "#!/bin/sh\necho cannot run >&2; exit 1\n");
    const std::string link = archive("wendro", "", "/bin/sh");

    struct Case {
        const char* name;
        std::string version;
        std::string bytes;
        std::optional<std::string> signature;
        std::optional<std::string> digest;
        std::string err;
        std::int32_t status = 1;
        std::string out = "正在下载 wendro 1.0.6（1 MB）…\n";
    };
    const std::vector<Case> cases = {
        {"tampered byte", "1.0.6", tampered, signature(good, seed), sha256Hex(good),
         "wendro：下载的文件校验不通过（SHA-256 不符），没有替换\n"},
        {"foreign signature", "1.0.6", good, signature(good, otherKey), std::nullopt,
         "wendro：下载的文件签名不对（不是 Wendro 发布的包），没有替换\n"},
        {"signature over other bytes", "1.0.6", good, signature(tampered, seed), std::nullopt,
         "wendro：下载的文件签名不对（不是 Wendro 发布的包），没有替换\n"},
        {"signature with a line break", "1.0.6", good, signature(good, seed).insert(10, "\n"), std::nullopt,
         "wendro：下载的文件签名不对（不是 Wendro 发布的包），没有替换\n"},
        {"missing signature", "1.0.6", good, std::nullopt, std::nullopt,
         "wendro：release.json 里 wendro.tar.gz 没有签名，没有替换\n", 1, ""},
        {"empty signature", "1.0.6", good, "", std::nullopt, "wendro：release.json 里 wendro.tar.gz 没有签名，没有替换\n", 1,
         ""},
        {"downgrade", "1.0.4", good, signature(good, seed), std::nullopt, "", 0, "✓ 已经是最新版本（1.0.5）\n"},
        {"same version", "1.0.5", good, signature(good, seed), std::nullopt, "", 0, "✓ 已经是最新版本（1.0.5）\n"},
        {"archive without the program", "1.0.6", withoutProgram, signature(withoutProgram, seed), std::nullopt,
         "wendro：更新失败：解包失败：tar: wendro"},
        {"program reports another version", "1.0.6", wrongVersion, signature(wrongVersion, seed), std::nullopt,
         "wendro：更新失败：新版本报的是「wendro 1.0.7」，不是 wendro 1.0.6，没有替换\n"},
        {"program that does not run", "1.0.6", failing, signature(failing, seed), std::nullopt,
         "wendro：更新失败：新版本在这台机器上跑不起来：cannot run\n\n"},
        {"link instead of a file", "1.0.6", link, signature(link, seed), std::nullopt,
         "wendro：更新失败：解包失败：安装包里的 wendro 不是普通文件\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        captured = {};
        publish(c.version, c.bytes, c.signature, c.digest);
        EXPECT_EQ(updater().run(), c.status);
        EXPECT_EQ(captured.out, c.out);
        EXPECT_TRUE(captured.err.starts_with(c.err)) << captured.err;
        expectUntouched();
    }
}

TEST_F(UpdaterFixture, ManifestOutcomes) {
    struct Case {
        std::string manifest;
        std::int32_t status;
        std::string out, err;
    };
    const Case cases[] = {
        {R"({"windows":{"available":true}})", 1, "", "wendro：release.json 里没有 Linux 版的信息\n"},
        {R"({"linux":{"available":false,"version":"9.9.9","note":"下周发布"}})", 0, "! 下周发布\n", ""},
        {R"({"linux":{"available":true}})", 0, "! Linux 版还没有发布\n", ""},
        {R"({"linux":{"available":true,"version":"2.0.0","artifacts":{}}})", 1, "", "wendro：没有这台机器架构的安装包\n"},
        {R"({"linux":{"available":true,"version":"2.0.0","artifacts":{"sparc":{"file":"a","size":1,"sha256":"b"}}}})", 1, "",
         "wendro：没有这台机器架构的安装包\n"},
    };
    for (const auto& c : cases) {
        captured = {};
        writeFile(site / "release.json", c.manifest);
        EXPECT_EQ(updater().run(), c.status) << c.manifest;
        EXPECT_EQ(captured.out, c.out);
        EXPECT_EQ(captured.err, c.err);
    }
    // Not available: the cache stays as it was; available: it records the version.
    EXPECT_EQ((UpdateCheck{home.paths(), {}}.readCache()->latest), "2.0.0");

    captured = {};
    fs::remove(site / "release.json");
    EXPECT_EQ(updater().run(), 1);
    EXPECT_EQ(captured.err, "wendro：更新失败：找不到 " + base + "/release.json（404）\n");
    captured = {};
    writeFile(
        site / "release.json",
        R"({"linux":{"available":true,"version":"1.0.6","artifacts":{"x86_64":{"file":"missing.tar.gz","size":12345678,"sha256":"00","signature":"AA=="}}}})");
    EXPECT_EQ(updater().run(), 1);
    EXPECT_EQ(captured.out, "正在下载 wendro 1.0.6（12 MB）…\n");
    EXPECT_EQ(captured.err, "wendro：更新失败：找不到 " + base + "/downloads/linux/missing.tar.gz（404）\n");
}

TEST_F(UpdaterFixture, RefreshWritesTheCacheQuietly) {
    const UpdateCheck check{home.paths(), {{"WENDRO_DOWNLOAD_BASE", base}, {"WENDRO_ALLOW_INSECURE_DOWNLOAD", "1"}}};
    writeFile(site / "release.json", R"({"linux":{"available":false,"version":"3.0"}})");
    EXPECT_EQ(check.refresh(), 0);
    ASSERT_TRUE(check.readCache());
    EXPECT_EQ(check.readCache()->latest, std::nullopt);
    writeFile(site / "release.json", R"({"linux":{"available":true,"version":"3.0"}})");
    EXPECT_EQ(check.refresh(), 0);
    EXPECT_EQ(check.readCache()->latest, "3.0");
    writeFile(site / "release.json", R"({"windows":{"available":true}})");
    EXPECT_EQ(check.refresh(), 0);
    EXPECT_EQ(check.readCache()->latest, "3.0") << "no linux entry: nothing written";
    EXPECT_EQ((UpdateCheck{home.paths(), {{"WENDRO_DOWNLOAD_BASE", base}}}.refresh()), 0) << "insecure base: silently nothing";
}

// What a download base serves beyond reason is cut off where it passes its bound, with a clean error.
TEST_F(UpdaterFixture, OutsizedDownloadsStopAtTheirBound) {
    const std::string manifestLimit = std::to_string(Updater::maxManifestBytes);
    // A valid manifest padded past the limit, an endless one, and a gzip bomb of 64 MiB of blanks.
    writeFile(site / "big/release.json", R"({"linux":{"available":false}})" + std::string(Updater::maxManifestBytes, ' '));
    fs::create_directories(site / "gzip");
    ASSERT_EQ(ServiceInstaller::runProcess("sh", {"-c", "head -c 67108864 /dev/zero | tr '\\0' ' ' | gzip -9 > " +
                                                            (site / "gzip/release.json").string()})
                  .status,
              0);
    for (const char* folder : {"big", "endless", "gzip"}) {
        SCOPED_TRACE(folder);
        captured = {};
        EXPECT_EQ(updater(base + "/" + folder).run(), 1);
        EXPECT_EQ(captured.err, "wendro：更新失败：下载 " + base + "/" + folder + "/release.json 失败：超过 " + manifestLimit +
                                    " 字节，已停下\n");
        const UpdateCheck check{home.paths(),
                                {{"WENDRO_DOWNLOAD_BASE", base + "/" + folder}, {"WENDRO_ALLOW_INSECURE_DOWNLOAD", "1"}}};
        EXPECT_EQ(check.refresh(), 0);
        EXPECT_FALSE(check.readCache());
    }

    // An archive longer than the manifest says.
    const std::string good = archive("wendro", "#!/bin/sh\necho wendro 1.0.6\n");
    publish("1.0.6", good, signature(good, seed), std::nullopt, good.size() - 1);
    captured = {};
    EXPECT_EQ(updater().run(), 1);
    EXPECT_EQ(captured.err, "wendro：更新失败：下载 " + base + "/downloads/linux/wendro.tar.gz 失败：超过 " +
                                std::to_string(good.size() - 1) + " 字节，已停下\n");
    expectUntouched();
    for (const std::int64_t size : {std::int64_t(0), Updater::maxArchiveBytes + 1}) {
        publish("1.0.6", good, signature(good, seed), std::nullopt, static_cast<std::size_t>(size));
        captured = {};
        EXPECT_EQ(updater().run(), 1);
        EXPECT_EQ(captured.err, "wendro：release.json 里 wendro.tar.gz 的大小不对（" + std::to_string(size) + "），没有下载\n");
    }
}

// A version that is not a version is neither shown, nor compared, nor cached.
TEST_F(UpdaterFixture, AVersionThatIsNoVersionIsRefused) {
    const UpdateCheck check{home.paths(), {{"WENDRO_DOWNLOAD_BASE", base}, {"WENDRO_ALLOW_INSECURE_DOWNLOAD", "1"}}};
    for (const std::string& version :
         std::vector<std::string>{"9.9.9\x1b]0;owned\x07", "v2", "", std::string(65, '9'), "2.0 beta"}) {
        SCOPED_TRACE(version);
        writeFile(site / "release.json", nlohmann::json({{"linux", {{"available", true}, {"version", version}}}}).dump());
        captured = {};
        EXPECT_EQ(updater().run(), 1);
        EXPECT_TRUE(captured.err.starts_with("wendro：更新失败：release.json 里的版本号不对：")) << captured.err;
        EXPECT_EQ(captured.err.find('\x1b'), std::string::npos);
        EXPECT_EQ(check.refresh(), 0);
        EXPECT_FALSE(check.readCache());
    }
    // A cache that holds one (written by hand, or by an older version) reads as knowing none.
    writeFile(home.paths().updateCheckFile(), R"({"checkedAt":"2026-12-21T10:00:00Z","latest":"9\u001b[2J"})");
    ASSERT_TRUE(check.readCache());
    EXPECT_EQ(check.readCache()->latest, std::nullopt);
}

}  // namespace
}  // namespace wendro
