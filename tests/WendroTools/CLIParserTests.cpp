#include "WendroTools/CLICommand.hpp"

#include <gtest/gtest.h>

namespace wendro {
namespace {

using Words = std::vector<std::string>;

std::string usageError(const Words& words) {
    try {
        CLIParser::parse(words);
    } catch (const CLIUsageError& error) {
        return error.message;
    }
    return "(parsed)";
}

CLICommand command(const Words& words) { return CLIParser::parse(words); }

TEST(CLIParser, CommandsAndTheirOptions) {
    EXPECT_EQ(command({"share", "a.png", "--help"}), CLICommand{CLICommand::Help{}});
    EXPECT_EQ(command({"foo", "-h"}), CLICommand{CLICommand::Help{}});
    EXPECT_EQ(command({"share", "a", "--title", "--help"}), CLICommand{CLICommand::Help{}});
    EXPECT_EQ(command({"--version"}), CLICommand{CLICommand::Version{}});
    EXPECT_EQ(command({"share", "--", "--help"}), (CLICommand{CLICommand::Share{"--help", std::nullopt, false}}));
    EXPECT_EQ(command({"share", "a", "--title="}), (CLICommand{CLICommand::Share{"a", std::nullopt, false}}));
    EXPECT_EQ(command({"share", "a", "--title", "  "}), (CLICommand{CLICommand::Share{"a", std::nullopt, false}}));
    EXPECT_EQ(command({"share", "a", "--title", " x ", "--json"}), (CLICommand{CLICommand::Share{"a", " x ", true}}));
    EXPECT_EQ(command({"list", "--json", "--json"}), (CLICommand{CLICommand::List{true}}));
    EXPECT_EQ(command({"stop", "p1"}), (CLICommand{CLICommand::Stop{"p1", false}}));
    EXPECT_EQ(command({"mcp"}), CLICommand{CLICommand::MCP{}});
    EXPECT_EQ(command({"preview", "--port", " 8080"}),
              (CLICommand{
                  CLICommand::Preview{CLICommand::PreviewTarget{CLICommand::PreviewTarget::Port{8080}}, std::nullopt, false}}));
    for (const char* typed : {"0005173", "+0005173", " 000000000000000000005173\t"})
        EXPECT_EQ(command({"preview", "--port", typed}),
                  (CLICommand{CLICommand::Preview{CLICommand::PreviewTarget{CLICommand::PreviewTarget::Port{5173}},
                                                  std::nullopt, false}}))
            << typed;
    EXPECT_EQ(
        command({"preview", "--port=5173", "--command", "npm run dev", "--cwd", "web"}),
        (CLICommand{CLICommand::Preview{CLICommand::PreviewTarget{CLICommand::PreviewTarget::Port{5173, "npm run dev", "web"}},
                                        std::nullopt, false}}));
    EXPECT_EQ(command({"preview", "--directory", "./dist", "--title", "T"}),
              (CLICommand{
                  CLICommand::Preview{CLICommand::PreviewTarget{CLICommand::PreviewTarget::Directory{"./dist"}}, "T", false}}));
}

TEST(CLIParser, UsageErrorsInArgumentOrder) {
    const std::vector<std::pair<Words, std::string>> cases = {
        {{}, "缺少子命令"},
        {{"bogus"}, "未知子命令：bogus"},
        {{"share"}, "缺少要分享的文件：wendro share <文件>"},
        {{"share", "", "b"}, "缺少要分享的文件：wendro share <文件>"},
        {{"share", "a", "b", "c"}, "多余的参数：b c"},
        {{"share", "a", "--title", "x", "--title", "y"}, "--title 只能给一次"},
        {{"share", "a", "--title"}, "--title 后面缺少参数"},
        {{"share", "a", "-t", "x"}, "share 不认识选项 -t"},
        {{"stop", "x", "--title", "y"}, "stop 不认识选项 --title"},
        {{"share", "a", "--Title", "y"}, "share 不认识选项 --Title"},
        {{"mcp", "--json"}, "mcp 不认识选项 --json"},
        {{"list", "--json=yes"}, "--json 不接受参数"},
        {{"list", "extra"}, "多余的参数：extra"},
        {{"link"}, "缺少链接：wendro link <URL>"},
        {{"stop"}, "缺少预览 ID：wendro stop <ID>（ID 见 wendro list）"},
        {{"preview", "--dir", "a", "--directory", "b"}, "--dir 只能给一次"},
        {{"preview", "--port", "0"}, "--port 需要 1–65535 之间的端口号，收到：0"},
        {{"preview", "--port", "65536"}, "--port 需要 1–65535 之间的端口号，收到：65536"},
        {{"preview", "--port", "abc"}, "--port 需要 1–65535 之间的端口号，收到：abc"},
        {{"preview", "--port", "-0005173"}, "--port 需要 1–65535 之间的端口号，收到：-0005173"},
        {{"preview", "--port", "0000065536"}, "--port 需要 1–65535 之间的端口号，收到：0000065536"},
        {{"preview", "--port", "99999999999999999999999"}, "--port 需要 1–65535 之间的端口号，收到：99999999999999999999999"},
        {{"preview", "--port="}, "--port 需要 1–65535 之间的端口号，收到："},
        {{"preview", "--port", "3000", "--dir", "dist"}, "--port 和 --dir 只能二选一"},
        {{"preview", "--cmd", "npm run dev"}, "--cmd 需要配合 --port（dev server 监听的端口）"},
        {{"preview", "--port", "3000", "--cwd", "web"}, "--cwd 只能和 --cmd 一起用"},
        {{"preview"}, "需要 --port <端口>（本机正在运行的网页）或 --dir <目录>（静态文件）"},
        {{"preview", "--dir", "  "}, "--dir 不能为空"},
        {{"preview", "x"}, "多余的参数：x"},
    };
    for (const auto& [words, message] : cases) EXPECT_EQ(usageError(words), message) << testing::PrintToString(words);
}

}  // namespace
}  // namespace wendro
