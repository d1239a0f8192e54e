#include "WendroAgentCore/Terminals/TerminalAttachment.hpp"

#include "WendroProtocol/TerminalRecords.hpp"
#include "WendroAgentCore/Terminals/FakePseudoTerminal.hpp"
#include "WendroAgentCore/Workspace/WorkspaceEndpoints.hpp"
#include "WendroAgentCore/Workspace/WorkspacePhone.hpp"

#include "Support/RunAwaitable.hpp"
#include "Support/TempFolder.hpp"

#include <gtest/gtest.h>

namespace wendro {
namespace {

using namespace std::chrono_literals;
using testing::FakePseudoTerminal;
using testsupport::runAwaitable;
using testsupport::runUntil;
using testsupport::settle;

// A phone on one terminal socket: what the computer sent, opened in order, and how it closed.
struct TerminalPhone {
    TerminalPhone(const testsupport::WorkspacePhone& pairing, std::string sessionId)
        : nonce(TerminalCipher::newToken()),
          cipher(TerminalCipher::make(pairing.key.subkey(PairKey::Purpose::remoteControl), pairing.agentId,
                                      std::move(sessionId), nonce, TerminalCipher::Role::phone)) {}

    std::string nonce;
    TerminalCipher cipher;
    std::vector<TerminalMessage> messages;
    bool helloSeen = false;
    std::optional<std::pair<int, std::string>> closedWith;
    std::shared_ptr<WorkspaceSocketHandler> handler;
    std::shared_ptr<WorkspaceSocket> socket = std::make_shared<WorkspaceSocket>(
        1, WorkspaceSocket::Frames{[this](Bytes frame) -> asio::awaitable<bool> {
                                       if (!helloSeen) {
                                           cipher.acceptHello(frame);
                                           helloSeen = true;
                                       } else {
                                           messages.push_back(cipher.open(frame));
                                       }
                                       co_return true;
                                   },
                                   [this](int code, std::optional<std::string> reason) -> asio::awaitable<bool> {
                                       closedWith = std::pair(code, reason.value_or(""));
                                       co_return true;
                                   }});

    void send(const TerminalMessage& message) { handler->received(cipher.seal(message), false); }
    void type(std::string_view text) { send(TerminalMessage::input(Bytes(text.begin(), text.end()))); }
    std::string output() const {
        std::string all;
        for (const auto& m : messages)
            if (auto* o = std::get_if<TerminalMessage::Output>(&m.value)) all.append(o->bytes.begin(), o->bytes.end());
        return all;
    }
    std::size_t replayEndAt() const {
        for (std::size_t i = 0; i < messages.size(); ++i)
            if (std::holds_alternative<TerminalMessage::ReplayEnd>(messages[i].value)) return i;
        return messages.size();
    }
};

struct AttachmentFixture : ::testing::Test {
    boost::asio::io_context io;
    ManualClock clock;
    testsupport::TempFolder folder{"wendro-attach"};
    testsupport::WorkspacePhone pairing;
    std::shared_ptr<RemoteControlSealing> sealing = std::make_shared<RemoteControlSealing>(clock);
    std::shared_ptr<WorkspaceArm> arm = std::make_shared<WorkspaceArm>(clock);
    std::shared_ptr<WorkspaceBlockingExecutor> executor = std::make_shared<WorkspaceBlockingExecutor>(20s, 8, clock);
    std::vector<std::shared_ptr<FakePseudoTerminal>> ptys;
    std::mutex mutex;
    std::shared_ptr<TerminalSessions> terminals;
    std::optional<WorkspaceEndpoints> endpoints;
    std::vector<std::shared_ptr<TerminalPhone>> phones;  // alive until every socket is done

    void SetUp() override {
        sealing->update(pairing.agentId, pairing.key);
        terminals = std::make_shared<TerminalSessions>(
            io.get_executor(),
            [this](const PseudoTerminalLaunch&) -> std::shared_ptr<PseudoTerminal> {
                std::lock_guard lock(mutex);
                return ptys.emplace_back(std::make_shared<FakePseudoTerminal>());
            },
            executor, TerminalSessions::Configuration{}, clock, [] { return std::string("/bin/sh"); },
            [](const std::string& shell) {
                return TerminalShell::Environment{{"SHELL", shell}};
            });
        endpoints.emplace(WorkspaceEndpoints::Parts{
            .sealing = sealing,
            .arm = arm,
            .files = WorkspaceFiles(),
            .uploads = std::make_shared<WorkspaceUploads>(io.get_executor(), clock),
            .git = WorkspaceGitMarks(WorkspaceGitMarks::defaultGitRun(), ""),
            .executor = executor,
            .terminals = terminals,
            .status = [] { return WorkspaceStatus{}; },
            .clock = &clock,
        });
    }
    void TearDown() override {
        runAwaitable(io, terminals->closeAll());
        for (auto& pty : ptys) pty->finish(0);
        settle(io);
    }
    std::string create() { return runAwaitable(io, terminals->create(folder.str(), 80, 24)); }
    std::shared_ptr<TerminalPhone> attach(const std::string& id) {
        auto phone = std::make_shared<TerminalPhone>(pairing, id);
        phones.push_back(phone);
        phone->handler = endpoints->openSocket("/term/attach", {{"id", id}, {"cn", phone->nonce}}, phone->socket,
                                               io.get_executor());
        EXPECT_TRUE(phone->handler);
        if (phone->handler) phone->handler->opened();
        settle(io);
        return phone;
    }
    void print(std::size_t terminal, std::string_view text) {
        ptys.at(terminal)->out.send(std::string(text));
        settle(io);
        clock.advance(50ms);
        settle(io);
    }
};

TEST_F(AttachmentFixture, HandshakeReplayLiveOutputAndExit) {
    const std::string id = create();
    print(0, "before\n");
    auto phone = attach(id);
    ASSERT_TRUE(phone->helloSeen);
    ASSERT_EQ(phone->messages.size(), 3u);
    EXPECT_EQ(phone->output(), "before\n");
    EXPECT_EQ(phone->replayEndAt(), 1u);
    EXPECT_EQ(phone->messages[2], TerminalMessage::lock(false));

    print(0, "live\n");
    EXPECT_EQ(phone->output(), "before\nlive\n");
    // Unarmed input is dropped with one lock notice a second.
    phone->type("ls\n");
    phone->type("ls\n");
    settle(io);
    EXPECT_TRUE(ptys[0]->written.empty());
    EXPECT_EQ(phone->messages.back(), TerminalMessage::lock(false));
    EXPECT_EQ(std::count(phone->messages.begin(), phone->messages.end(), TerminalMessage::lock(false)), 2);
    arm->set(true);
    clock.advance(100s);
    phone->type("ls\n");
    phone->send(TerminalMessage::resize(0, 5000));
    settle(io);
    EXPECT_EQ(ptys[0]->written, "ls\n");
    EXPECT_EQ(ptys[0]->size, (std::pair<std::uint16_t, std::uint16_t>{1, 1000}));
    EXPECT_GT(*arm->armedUntil(), clock.now() + 599s);

    ptys[0]->finish(3);
    clock.advance(2s);
    settle(io);
    EXPECT_EQ(phone->messages.back(), TerminalMessage::exit(3));
    EXPECT_EQ(phone->closedWith, (std::pair<int, std::string>{1000, "exited"}));

    // A phone attaching after the exit gets the replay, the exit and the close.
    auto late = attach(id);
    EXPECT_EQ(late->output(), "before\nlive\n");
    EXPECT_EQ(late->messages.back(), TerminalMessage::exit(3));
    EXPECT_EQ(late->closedWith, (std::pair<int, std::string>{1000, "exited"}));
}

TEST_F(AttachmentFixture, RefusalsAndCloses) {
    const std::string id = create();
    auto unknown = attach("AAAAAAAAAAAAAAAAAAAAAA");
    EXPECT_TRUE(unknown->helloSeen);
    EXPECT_EQ(unknown->closedWith, (std::pair<int, std::string>{4404, "no such session"}));
    EXPECT_FALSE(endpoints->openSocket("/term/attach", {{"id", id}}, unknown->socket, io.get_executor()));
    EXPECT_FALSE(endpoints->isSocketPath("/term/list"));
    EXPECT_TRUE(endpoints->isSocketPath("/term/attach"));

    // Four places, proven or not: of six phones attaching together two are let go, and phones
    // that only watch are never cut off for keeping quiet while no one needs their place.
    std::vector<std::shared_ptr<TerminalPhone>> proven;
    for (int i = 0; i < 6; ++i) {
        auto phone = std::make_shared<TerminalPhone>(pairing, id);
        phones.push_back(phone);
        phone->handler = endpoints->openSocket("/term/attach", {{"id", id}, {"cn", phone->nonce}}, phone->socket,
                                               io.get_executor());
        ASSERT_TRUE(phone->handler);
        phone->handler->opened();
        proven.push_back(phone);
    }
    settle(io);
    for (auto& phone : proven) phone->send(TerminalMessage::resize(80, 24));
    settle(io);
    std::vector<std::shared_ptr<TerminalPhone>> refused;
    for (auto& phone : proven)
        if (phone->closedWith) refused.push_back(phone);
    ASSERT_EQ(refused.size(), 2u);
    for (auto& phone : refused) EXPECT_EQ(phone->closedWith, (std::pair<int, std::string>{4429, "too many connections"}));
    std::erase_if(proven, [](const auto& phone) { return phone->closedWith.has_value(); });
    auto fifth = attach(id);
    EXPECT_EQ(fifth->closedWith, (std::pair<int, std::string>{4429, "too many connections"}));
    clock.advance(1h);
    print(0, "watched\n");
    for (auto& phone : proven) {
        EXPECT_FALSE(phone->closedWith);
        EXPECT_EQ(phone->output(), "watched\n");
    }
    // A silent phone holds its place too, until a phone comes that needs it.
    proven.back()->handler->closed();
    settle(io);
    auto silent = attach(id);
    EXPECT_FALSE(silent->closedWith);
    clock.advance(1h);
    settle(io);
    EXPECT_FALSE(silent->closedWith);
    proven.back() = attach(id);
    EXPECT_EQ(silent->closedWith, (std::pair<int, std::string>{4429, "too many connections"}));
    proven.back()->send(TerminalMessage::resize(80, 24));
    settle(io);
    ASSERT_EQ(proven.size(), 4u);

    // A text message, a frame that does not open, a phone that went away, a new key.
    proven[0]->handler->received(Bytes{'h', 'i'}, true);
    Bytes tampered = proven[1]->cipher.seal(TerminalMessage::resize(1, 1));
    tampered.back() ^= 1;
    proven[1]->handler->received(tampered, false);
    proven[2]->handler->closed();
    settle(io);
    EXPECT_EQ(proven[0]->closedWith, (std::pair<int, std::string>{1003, "binary only"}));
    EXPECT_EQ(proven[1]->closedWith, (std::pair<int, std::string>{1008, "rejected"}));
    EXPECT_FALSE(proven[2]->closedWith);  // no close frame for a socket the phone closed
    sealing->update(pairing.agentId, PairKey::random());
    proven[3]->send(TerminalMessage::resize(80, 24));
    settle(io);
    EXPECT_EQ(proven[3]->closedWith, (std::pair<int, std::string>{1008, "rekeyed"}));

    sealing->update(pairing.agentId, pairing.key);
    auto again = attach(id);
    again->send(TerminalMessage::resize(80, 24));
    settle(io);
    EXPECT_FALSE(again->closedWith);
    runAwaitable(io, terminals->close(id));
    settle(io);
    EXPECT_EQ(again->closedWith, (std::pair<int, std::string>{4404, "closed"}));
}

TEST_F(AttachmentFixture, APhoneThatDoesNotReadIsCutOff) {
    const std::string id = create();
    auto phone = std::make_shared<TerminalPhone>(pairing, id);
    // The session delivers faster than the loop can send: nothing runs between the prints.
    phone->handler = endpoints->openSocket("/term/attach", {{"id", id}, {"cn", phone->nonce}}, phone->socket,
                                           io.get_executor());
    phone->handler->opened();
    settle(io);
    auto* listener = dynamic_cast<TerminalListener*>(phone->handler.get());
    ASSERT_TRUE(listener);
    const std::string piece(65'536, 'x');
    for (int i = 0; i < 17; ++i) listener->deliver(TerminalEvent::output(piece));
    settle(io);
    EXPECT_EQ(phone->closedWith, (std::pair<int, std::string>{4008, "slow consumer"}));
    EXPECT_LE(phone->output().size(), 0u);
}

}  // namespace
}  // namespace wendro

namespace wendro {
namespace {

// A real shell through the trampoline, reached the way the phone reaches it: the routes create
// the terminal and open the sealed socket.
TEST(TerminalAttachmentWithAShell, TypeResizeInterruptReattachAndExit) {
    boost::asio::io_context io;
    testsupport::TempFolder folder{"wendro-attach-shell"};
    auto factory = PseudoTerminals::factory(WENDRO_EXECUTABLE);
    ASSERT_TRUE(factory);
    testsupport::WorkspacePhone pairing;
    auto sealing = std::make_shared<RemoteControlSealing>(systemClock());
    sealing->update(pairing.agentId, pairing.key);
    auto arm = std::make_shared<WorkspaceArm>(systemClock());
    arm->set(true);
    auto executor = std::make_shared<WorkspaceBlockingExecutor>(20s, 8, systemClock());
    auto terminals = std::make_shared<TerminalSessions>(
        io.get_executor(), *factory, executor, TerminalSessions::Configuration{}, systemClock(),
        [] { return std::string("/bin/sh"); },
        [&](const std::string& shell) {
            return TerminalShell::environment({{"PATH", "/usr/bin:/bin"}, {"HOME", folder.str()}, {"PS1", "$ "}}, shell);
        });
    WorkspaceEndpoints endpoints(WorkspaceEndpoints::Parts{
        .sealing = sealing,
        .arm = arm,
        .files = WorkspaceFiles(),
        .uploads = std::make_shared<WorkspaceUploads>(io.get_executor(), systemClock()),
        .git = WorkspaceGitMarks(WorkspaceGitMarks::defaultGitRun(), ""),
        .executor = executor,
        .terminals = terminals,
        .status = [] { return WorkspaceStatus{}; },
        .clock = &systemClock(),
    });
    const std::string id = runAwaitable(io, terminals->create(folder.str(), 80, 24));
    auto attach = [&] {
        auto phone = std::make_shared<TerminalPhone>(pairing, id);
        phone->handler = endpoints.openSocket("/term/attach", {{"id", id}, {"cn", phone->nonce}}, phone->socket,
                                              io.get_executor());
        phone->handler->opened();
        EXPECT_TRUE(runUntil(io, [&] { return phone->replayEndAt() < phone->messages.size(); }));
        return phone;
    };
    auto first = attach();
    auto second = attach();
    first->type("echo typed-$((6*7))\n");
    ASSERT_TRUE(runUntil(io, [&] { return second->output().find("typed-42") != std::string::npos; }));
    first->send(TerminalMessage::resize(100, 30));
    first->type("stty size\n");
    ASSERT_TRUE(runUntil(io, [&] { return first->output().find("30 100") != std::string::npos; }));

    // Ctrl-C ends the running sleep and the shell goes on. The sleep says when it is in the
    // foreground (the same process, before its exec): a Ctrl-C before that could hit the shell alone.
    first->type("sh -c 'echo asleep-$((6*7)); exec sleep 30'\n");
    ASSERT_TRUE(runUntil(io, [&] { return first->output().find("asleep-42") != std::string::npos; }));
    first->type("\x03");
    first->type("echo still-here\n");
    // Well before the 30 s of the sleep.
    ASSERT_TRUE(runUntil(
        io, [&] { return first->output().find("still-here\r\n") != std::string::npos; }, 20s));

    // A phone that detaches and comes back gets what it missed in the replay.
    second->handler->closed();
    settle(io);
    first->type("echo while-away\n");
    ASSERT_TRUE(runUntil(io, [&] { return first->output().find("while-away\r\n") != std::string::npos; }));
    auto back = attach();
    EXPECT_NE(back->output().find("while-away"), std::string::npos);
    EXPECT_NE(back->output().find("typed-42"), std::string::npos);

    first->type("exit 3\n");
    ASSERT_TRUE(runUntil(io, [&] { return first->closedWith && back->closedWith; }));
    EXPECT_EQ(first->messages.back(), TerminalMessage::exit(3));
    EXPECT_EQ(back->messages.back(), TerminalMessage::exit(3));
    EXPECT_EQ(first->closedWith, (std::pair<int, std::string>{1000, "exited"}));
    runAwaitable(io, terminals->closeAll());
}

}  // namespace
}  // namespace wendro
