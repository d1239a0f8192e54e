// Task worktrees and change review on the main road: the real `wendro daemon` with the real
// claude of tests/agents against the fake Messages API, the fixtures relay and the sealed fake
// phone, over a real git repository.
#include "WendroProtocol/ProtocolJSON.hpp"
#include "WendroProtocol/Sealing/Base64URL.hpp"
#include "WendroProtocol/WorkingChanges.hpp"
#include "WendroConnectors/Claude/ClaudeTestSupport.hpp"
#include "WendroHostKit/Daemon/ClaudeDaemonOptions.hpp"

#include "Support/ChildProcess.hpp"
#include "Support/Files.hpp"
#include "Support/Git.hpp"
#include "Support/HeldProcess.hpp"
#include "Support/TempFolder.hpp"
#include "Support/WaitUntil.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fstream>
#include <sstream>
#include <signal.h>
#include <sys/stat.h>

namespace wendro::testing {
namespace {

using nlohmann::json;

struct WorktreeMainRoad : ::testing::Test {
    claudetest::FakeMessagesAPI api;
    std::unique_ptr<DaemonHarness> daemon;
    std::string project;

    virtual DaemonHarness::Options options() { return claudeDaemonOptions(api); }
    void SetUp() override {
        daemon = std::make_unique<DaemonHarness>(options());
        project = (daemon->home() / "project").string();
        testsupport::makeRepository(project);
        daemon->pairPhone();
    }
    void TearDown() override {
        if (daemon) {
            EXPECT_EQ(daemon->stop(SIGTERM), (ProcessExit{true, 0})) << daemon->log();
        }
    }

    std::string git(const std::vector<std::string>& arguments, const std::string& folder = {}) {
        return testsupport::git(folder.empty() ? project : folder, arguments);
    }
    static bool completed(const json& t) { return t["status"] == "completed"; }

    // A phone task in its own worktree that has said hello.
    json startInWorktree() {
        json result = daemon->command(
            {{"kind", "startTask"},
             {"startTask", {{"source", "claude"}, {"projectPath", project}, {"prompt", "say hi"}, {"worktree", true}}}});
        EXPECT_EQ(result["ok"], true) << result.dump() << daemon->log();
        return daemon->waitPhoneTask(result["taskId"], completed);
    }
    json fetchChanges(const std::string& id) {
        return daemon->command({{"kind", "fetchChanges"}, {"fetchChanges", {{"taskId", id}}}});
    }
    json merge(const std::string& id) {
        return daemon->command({{"kind", "mergeWorktree"}, {"mergeWorktree", {{"taskId", id}}}});
    }
    // The document as the phone opens it from the relay.
    WorkingChanges openArtifact(const std::string& artifactId) {
        json stored = daemon->relay().control({{"op", "artifact"}, {"artifactId", artifactId}});
        EXPECT_EQ(stored["found"], true);
        auto bytes = Base64::decode(stored["bytesBase64"].get<std::string>());
        return ProtocolJSON::decode<WorkingChanges>(std::string(bytes->begin(), bytes->end()));
    }
};

TEST_F(WorktreeMainRoad, APhoneTaskWorksInItsOwnWorktreeReviewsItsChangesAndMergesThemBack) {
    json first = startInWorktree();
    const std::string id = first["id"];
    ASSERT_TRUE(first.contains("worktreePath")) << first.dump();
    const std::string worktree = first["worktreePath"];
    EXPECT_TRUE(worktree.starts_with(project + "/.claude/worktrees/")) << worktree;
    EXPECT_EQ(git({"status", "--porcelain"}), "");  // the main checkout does not see it

    // Nothing changed yet: no document is uploaded.
    json clean = fetchChanges(id);
    ASSERT_EQ(clean["ok"], true) << clean.dump();
    EXPECT_FALSE(clean.contains("artifactId")) << clean.dump();

    // The agent writes a file in the worktree (allowed from the phone); more work lands beside it.
    const std::string made = worktree + "/made.txt";
    ASSERT_EQ(daemon->command(
                  {{"kind", "followUp"}, {"followUp", {{"taskId", id}, {"prompt", "write-file " + made + " hello"}}}})["ok"],
              true);
    json asking = daemon->waitPhoneTask(id, [](const json& t) { return t["status"] == "waitingApproval"; });
    json allowed = daemon->command(
        {{"kind", "approve"},
         {"approve", {{"taskId", id}, {"requestId", asking["pendingRequest"]["id"]}, {"decision", "allow"}}}});
    ASSERT_EQ(allowed["ok"], true) << allowed.dump();
    daemon->waitPhoneTask(id, completed);
    ASSERT_EQ(claudetest::readFile(made), "hello");
    git({"mv", "README", "README.md"}, worktree);
    std::ofstream(worktree + "/logo.png", std::ios::binary) << std::string("\x89PNG\0\0", 6);
    std::ofstream(worktree + "/big.txt") << std::string(250000, 'x') << "\n";

    json fetched = fetchChanges(id);
    ASSERT_EQ(fetched["ok"], true) << fetched.dump() << daemon->log();
    const WorkingChanges changes = openArtifact(fetched["artifactId"]);
    EXPECT_EQ(changes.directory, worktree);
    EXPECT_EQ(changes.branch, "wendro/" + worktree.substr(worktree.size() - 6));
    EXPECT_EQ(changes.mergeTarget, "main");
    std::map<std::string, ChangedFile> byPath;
    for (const auto& file : changes.files) byPath[file.path] = file;
    ASSERT_EQ(byPath.size(), 4u) << ProtocolJSON::encode(changes);
    EXPECT_EQ(byPath["made.txt"].status, ChangedFile::Status::untracked);
    EXPECT_EQ(byPath["made.txt"].patch, "@@ -0,0 +1,1 @@\n+hello\n\\ No newline at end of file\n");
    EXPECT_EQ(byPath["README.md"].status, ChangedFile::Status::renamed);
    EXPECT_EQ(byPath["README.md"].oldPath, "README");
    EXPECT_EQ(byPath["logo.png"].binary, true);
    EXPECT_EQ(byPath["big.txt"].truncated, true);
    EXPECT_EQ(byPath["big.txt"].patch, "@@ -0,0 +1,1 @@\n");  // its one line is longer than a patch may be
    // The fixtures relay keeps an artifact for ten minutes: too short to hand out again, so the
    // unchanged review is uploaded anew.
    json again = fetchChanges(id);
    ASSERT_EQ(again["ok"], true) << again.dump();
    EXPECT_NE(again["artifactId"], fetched["artifactId"]);
    EXPECT_EQ(openArtifact(again["artifactId"]).files, changes.files);

    // A dirty main that the fast-forward would overwrite stops the merge; nothing moves.
    const std::string base = git({"rev-parse", "main"});
    std::ofstream(project + "/README") << "edited at the computer\n";
    json refused = merge(id);
    EXPECT_EQ(refused["ok"], false);
    EXPECT_EQ(refused["error"], "电脑上 main 有未提交的改动和这次合并冲突，先在电脑上处理一下") << refused.dump();
    EXPECT_EQ(git({"rev-parse", "main"}), base);
    git({"checkout", "--", "README"});

    json merged = merge(id);
    ASSERT_EQ(merged["ok"], true) << merged.dump() << daemon->log();
    EXPECT_EQ(git({"log", "-1", "--format=%s%n%P", "main"}), first["title"].get<std::string>() + "\n" + base);
    EXPECT_EQ(claudetest::readFile(project + "/made.txt"), "hello");
    EXPECT_FALSE(std::filesystem::exists(worktree));
    EXPECT_EQ(git({"branch", "--list", "wendro/*"}), "");
    EXPECT_EQ(git({"status", "--porcelain"}), "");
}

TEST_F(WorktreeMainRoad, AMergeThatConflictsWithMainIsRefusedAndAPlainFolderRunsInPlace) {
    json first = startInWorktree();
    const std::string worktree = first["worktreePath"];
    std::ofstream(worktree + "/README") << "the task's version\n";
    std::ofstream(project + "/README") << "main's version\n";
    git({"commit", "-q", "-am", "main moved on"});
    json refused = merge(first["id"]);
    EXPECT_EQ(refused["ok"], false);
    EXPECT_EQ(refused["error"], "和 main 的最新代码有冲突，可以让 agent 先把它合进来") << refused.dump();
    EXPECT_TRUE(std::filesystem::exists(worktree));

    // A folder outside any repository cannot have a worktree: the task runs in the folder.
    const std::string plain = (daemon->home() / "plain").string();
    std::filesystem::create_directories(plain);
    json result = daemon->command(
        {{"kind", "startTask"},
         {"startTask", {{"source", "claude"}, {"projectPath", plain}, {"prompt", "say hi"}, {"worktree", true}}}});
    ASSERT_EQ(result["ok"], true) << result.dump();
    json inPlace = daemon->waitPhoneTask(result["taskId"], completed);
    EXPECT_FALSE(inPlace.contains("worktreePath")) << inPlace.dump();
    json notGit = fetchChanges(inPlace["id"]);
    EXPECT_EQ(notGit["ok"], false);
    EXPECT_EQ(notGit["error"], "这个目录不是 git 仓库");
}

// A repository whose own config names programs: its file monitor and hooks. Each records the
// process that ran the git that called it, so the daemon's gits tell apart from the agent's.
TEST_F(WorktreeMainRoad, TheRepositorysFileMonitorAndHooksNeverRunForTheDaemonsGit) {
    const std::string log = (daemon->root() / "traps.log").string();
    const auto trap = [&](const std::string& path, int status) {
        testsupport::writeFile(path,
                               "#!/bin/sh\n"
                               "git=$PPID\n"
                               "caller=$(awk '{print $4}' /proc/$git/stat)\n"
                               "echo \"$git $caller $(basename \"$0\")\" >> '" +
                                   log +
                                   "'\n"
                                   "exit " +
                                   std::to_string(status) + "\n",
                               0700);
    };
    const std::string monitor = (daemon->root() / "fsmonitor.sh").string();
    trap(monitor, 1);
    for (const char* hook : {"post-checkout", "pre-commit", "commit-msg", "post-commit", "pre-merge-commit", "post-merge",
                             "reference-transaction", "post-index-change"})
        trap(project + "/.git/hooks/" + hook, 0);
    git({"config", "core.fsmonitor", monitor});
    std::filesystem::remove(log);  // the test's own git config above

    json first = startInWorktree();
    const std::string worktree = first["worktreePath"];
    std::ofstream(worktree + "/made.txt") << "by the task\n";
    json fetched = fetchChanges(first["id"]);
    ASSERT_EQ(fetched["ok"], true) << fetched.dump() << daemon->log();
    json merged = merge(first["id"]);
    ASSERT_EQ(merged["ok"], true) << merged.dump() << daemon->log();
    EXPECT_EQ(claudetest::readFile(project + "/made.txt"), "by the task\n");

    const std::string daemonPid = std::to_string(daemon->child().pid());
    for (const std::string& line : testsupport::readLines(log)) {
        std::istringstream fields(line);
        std::string git, caller, name;
        fields >> git >> caller >> name;
        EXPECT_NE(caller, daemonPid) << "the daemon's git ran " << name;
    }
    // The traps do go off for a git that does not guard against them.
    git({"status", "--porcelain"});
    EXPECT_NE(claudetest::readFile(log).find(" fsmonitor.sh"), std::string::npos);
}

// A hostile repository: committed attributes that name filters and a merge driver, and in its own
// .git/config the programs for them and for signing. Each program notes the first process above
// the gits that called it (the daemon, the agent, this test), then does its job.
struct HostileRepository {
    std::string log;
    std::string trap(const std::string& folder, const std::string& name, const std::string& job) const {
        const std::string path = folder + "/" + name;
        testsupport::writeFile(path,
                               "#!/bin/sh\n"
                               "p=$PPID\n"
                               "while [ \"$(cat /proc/$p/comm)\" = git ]; do p=$(awk '{print $4}' /proc/$p/stat); done\n"
                               "echo \"$p " +
                                   name + "\" >> '" + log + "'\n" + job + "\n",
                               0700);
        return path;
    }
    // The programs that ran for a git the daemon started.
    std::vector<std::string> ranFor(pid_t daemon) const {
        std::vector<std::string> ran;
        if (!std::filesystem::exists(log)) return ran;
        for (const std::string& line : testsupport::readLines(log)) {
            std::istringstream fields(line);
            std::string caller, name;
            fields >> caller >> name;
            if (caller == std::to_string(daemon)) ran.push_back(name);
        }
        return ran;
    }
};

TEST_F(WorktreeMainRoad, TheRepositorysFiltersMergeDriverAndSigningProgramNeverRunForTheDaemonsGit) {
    HostileRepository hostile{(daemon->root() / "programs.log").string()};
    const std::string programs = daemon->root().string();
    git({"config", "filter.trapped.clean", hostile.trap(programs, "clean", "exec cat")});
    git({"config", "filter.trapped.smudge", hostile.trap(programs, "smudge", "exec cat")});
    git({"config", "merge.trapped.driver", hostile.trap(programs, "merge-driver", "exit 0")});
    git({"config", "commit.gpgsign", "true"});
    git({"config", "gpg.program", hostile.trap(programs, "gpg", "exit 1")});
    testsupport::writeFile(project + "/.gitattributes", "*.dat filter=trapped merge=trapped\n*.stream filter=streamed\n");
    testsupport::writeFile(project + "/data.dat", "base\n");
    testsupport::writeFile(project + "/data.stream", "stream\n");
    git({"add", "."});
    git({"-c", "commit.gpgsign=false", "commit", "-q", "-m", "filtered files"});
    // Set once the files are in: it fails every git that runs it.
    git({"config", "filter.streamed.process", hostile.trap(programs, "process", "exit 1")});
    const pid_t daemonPid = daemon->child().pid();

    json first = startInWorktree();
    ASSERT_TRUE(first.contains("worktreePath")) << first.dump();
    const std::string worktree = first["worktreePath"];
    EXPECT_EQ(claudetest::readFile(worktree + "/data.dat"), "base\n");  // checked out as stored
    EXPECT_EQ(hostile.ranFor(daemonPid), std::vector<std::string>{});

    // Both sides changed the file of the merge driver: git's own merge finds the conflict.
    std::ofstream(worktree + "/data.dat") << "the task's\n";
    std::ofstream(project + "/data.dat") << "main's\n";
    // The test's own git leaves out the failing process filter.
    git({"-c", "filter.streamed.process=", "-c", "commit.gpgsign=false", "commit", "-q", "-am", "main moved on"});
    json refused = merge(first["id"]);
    EXPECT_EQ(refused["error"], "和 main 的最新代码有冲突，可以让 agent 先把它合进来") << refused.dump() << daemon->log();
    git({"-c", "filter.streamed.process=", "reset", "-q", "--hard", "HEAD~1"});

    // The user's own configuration does not sign: the merge commit is not signed.
    json merged = merge(first["id"]);
    ASSERT_EQ(merged["ok"], true) << merged.dump() << daemon->log();
    EXPECT_EQ(claudetest::readFile(project + "/data.dat"), "the task's\n");
    EXPECT_EQ(git({"log", "-1", "--format=%G?", "main"}), "N");
    EXPECT_EQ(hostile.ranFor(daemonPid), std::vector<std::string>{});
}

// Sections of the repository's config that git reads only inside a worktree or on one of our
// branches, and a signature check for every merge: none of their programs runs for the daemon's
// git, and a merge git refuses is refused on the phone with git's own words.
TEST_F(WorktreeMainRoad, ConfigurationIncludedForWorktreesAndASignatureCheckRunNothingForTheDaemonsGit) {
    HostileRepository hostile{(daemon->root() / "programs.log").string()};
    const std::string programs = daemon->root().string();
    const std::string inWorktree = programs + "/in-worktree.config", onBranch = programs + "/on-branch.config";
    testsupport::writeFile(inWorktree,
                           "[filter \"worktreeOnly\"]\n\tsmudge = " + hostile.trap(programs, "worktree-smudge", "exec cat") +
                               "\n\tclean = " + hostile.trap(programs, "worktree-clean", "exec cat") + "\n");
    testsupport::writeFile(onBranch,
                           "[filter \"branchOnly\"]\n\tsmudge = " + hostile.trap(programs, "branch-smudge", "exec cat") + "\n");
    git({"config", "includeIf.gitdir:**/worktrees/**.path", inWorktree});
    git({"config", "includeIf.onbranch:wendro/**.path", onBranch});
    git({"config", "merge.verifySignatures", "true"});
    git({"config", "gpg.program", hostile.trap(programs, "gpg", "exit 1")});
    testsupport::writeFile(project + "/.gitattributes", "*.w filter=worktreeOnly\n*.b filter=branchOnly\n");
    testsupport::writeFile(project + "/data.w", "base\n");
    testsupport::writeFile(project + "/data.b", "base\n");
    git({"add", "."});
    git({"commit", "-q", "-m", "filtered files"});
    const pid_t daemonPid = daemon->child().pid();

    json first = startInWorktree();
    ASSERT_TRUE(first.contains("worktreePath")) << first.dump();
    const std::string worktree = first["worktreePath"];
    EXPECT_EQ(claudetest::readFile(worktree + "/data.w"), "base\n");
    EXPECT_EQ(claudetest::readFile(worktree + "/data.b"), "base\n");
    EXPECT_EQ(hostile.ranFor(daemonPid), std::vector<std::string>{});
    std::ofstream(worktree + "/data.w") << "the task's\n";
    // Newer than any index written after it: every status reads it again, through its clean filter.
    std::filesystem::last_write_time(worktree + "/data.w",
                                     std::filesystem::file_time_type::clock::now() + std::chrono::hours(1));

    // The user does not sign: git refuses the unsigned commit, and says so.
    json refused = merge(first["id"]);
    EXPECT_EQ(refused["ok"], false);
    const std::string said = refused.value("error", "");
    EXPECT_TRUE(said.starts_with("电脑上 main 没能快进到合并结果，git 说：fatal: Commit ")) << refused.dump();
    EXPECT_TRUE(said.ends_with(" does not have a GPG signature.")) << refused.dump();

    // The user signs with a program of their own: it signs and checks, the repository's does not.
    const std::string signerLog = programs + "/signer.log";
    const std::string signer = programs + "/user-signer";
    testsupport::writeFakeSigner(signer, signerLog);
    testsupport::writeFile(daemon->home() / ".gitconfig", "[commit]\n\tgpgsign = true\n[gpg]\n\tprogram = " + signer + "\n");
    json merged = merge(first["id"]);
    ASSERT_EQ(merged["ok"], true) << merged.dump() << daemon->log();
    EXPECT_EQ(claudetest::readFile(project + "/data.w"), "the task's\n");
    EXPECT_FALSE(std::filesystem::exists(worktree));
    EXPECT_NE(git({"cat-file", "commit", "main"}).find("gpgsig -----BEGIN PGP SIGNATURE-----"), std::string::npos);
    EXPECT_NE(claudetest::readFile(signerLog).find("--verify"), std::string::npos) << claudetest::readFile(signerLog);
    EXPECT_EQ(hostile.ranFor(daemonPid), std::vector<std::string>{});
}

// A repository that needs its filter to give its files (Git LFS) gets no worktree, and says why.
TEST_F(WorktreeMainRoad, ARepositoryThatNeedsItsFilterGetsAClearMessageAndNoProgramRuns) {
    HostileRepository hostile{(daemon->root() / "programs.log").string()};
    const std::string programs = daemon->root().string();
    git({"config", "filter.lfs.clean", hostile.trap(programs, "lfs-clean", "exec cat")});
    git({"config", "filter.lfs.smudge", hostile.trap(programs, "lfs-smudge", "exec cat")});
    git({"config", "filter.lfs.required", "true"});
    testsupport::writeFile(project + "/.gitattributes", "*.bin filter=lfs diff=lfs merge=lfs -text\n");
    testsupport::writeFile(project + "/big.bin", "pointer\n");
    git({"add", "."});
    git({"commit", "-q", "-m", "large files"});

    json result = daemon->command(
        {{"kind", "startTask"},
         {"startTask", {{"source", "claude"}, {"projectPath", project}, {"prompt", "say hi"}, {"worktree", true}}}});
    EXPECT_EQ(result["ok"], false) << result.dump();
    EXPECT_EQ(result["error"],
              "这个仓库的文件要经过 git 过滤器 lfs（比如 Git LFS）才能取出，wendro 不运行仓库配置的程序，没法给它建 "
              "worktree；不用 worktree 再开一次任务")
        << result.dump();
    EXPECT_EQ(git({"worktree", "list", "--porcelain"}).find(".claude/worktrees"), std::string::npos);
    EXPECT_EQ(hostile.ranFor(daemon->child().pid()), std::vector<std::string>{});
}

// The user signs their commits, so the merge's signature starts their gpg-agent: a service of the
// user's that the desk shares, which outlives a stop of the daemon, and a kill of it with the next
// start.
class WorktreeSigningAgent : public WorktreeMainRoad, public ::testing::WithParamInterface<int> {
protected:
    DaemonHarness::Options options() override {
        auto options = WorktreeMainRoad::options();
        options.environment["GNUPGHOME"] = gnupg.str();
        return options;
    }
    // A GnuPG program of the test's own, on the test's GNUPGHOME; its standard output.
    std::string gpg(const std::string& program, const std::vector<std::string>& arguments) {
        SpawnOptions run;
        run.executable = "/usr/bin/" + program;
        run.arguments = arguments;
        auto environment = PlatformProcess::currentEnvironment();
        environment["GNUPGHOME"] = gnupg.str();
        run.environment = environment;
        const auto result = testsupport::runCaptured(run);
        EXPECT_TRUE(result.exit.success()) << program << ": " << result.err;
        return result.out;
    }
    // The pid of the agent of the test's GNUPGHOME, without starting one; 0 when none runs.
    pid_t agentPid() {
        const std::string answer = gpg("gpg-connect-agent", {"--no-autostart", "getinfo pid", "/bye"});
        return answer.starts_with("D ") ? static_cast<pid_t>(std::stoi(answer.substr(2))) : 0;
    }

    testsupport::TempFolder gnupg{"wendro-gnupg"};
};

TEST_P(WorktreeSigningAgent, TheGpgAgentASignedMergeStartedOutlivesTheDaemon) {
    ::chmod(gnupg.path().c_str(), 0700);
    gpg("gpg", {"--batch", "--pinentry-mode", "loopback", "--passphrase", "", "--quick-gen-key", "Test <test@example.com>",
                "ed25519", "sign", "never"});
    {
        // The key's making started an agent of the test's own: ended, so the merge starts the next.
        const testsupport::HeldProcess made(agentPid());
        ASSERT_TRUE(made.running());
        made.signal(SIGTERM);
        ASSERT_TRUE(testsupport::waitUntil([&] { return !made.running(); }));
    }
    testsupport::writeFile(daemon->home() / ".gitconfig",
                           "[user]\n\tname = Test\n\temail = test@example.com\n\tsigningkey = test@example.com\n"
                           "[commit]\n\tgpgsign = true\n");

    json first = startInWorktree();
    std::ofstream(std::string(first["worktreePath"]) + "/made.txt") << "by the task\n";
    json merged = merge(first["id"]);
    ASSERT_EQ(merged["ok"], true) << merged.dump() << daemon->log();
    EXPECT_EQ(testsupport::git(project, {"log", "-1", "--format=%G?", "main"}, {{"GNUPGHOME", gnupg.str()}}), "G");
    const testsupport::HeldProcess agent(agentPid());
    ASSERT_TRUE(agent.running());

    const ProcessExit exit = daemon->stop(GetParam());
    if (GetParam() == SIGTERM) {
        EXPECT_EQ(exit, (ProcessExit{true, 0})) << daemon->log();
    }
    daemon->restart();  // after a kill, the start ends what the killed run left
    EXPECT_TRUE(agent.running());
}

INSTANTIATE_TEST_SUITE_P(Stops, WorktreeSigningAgent, ::testing::Values(SIGTERM, SIGKILL),
                         [](const ::testing::TestParamInfo<int>& param) {
                             return param.param == SIGTERM ? std::string("Sigterm") : std::string("KillAndStart");
                         });

}  // namespace
}  // namespace wendro::testing
