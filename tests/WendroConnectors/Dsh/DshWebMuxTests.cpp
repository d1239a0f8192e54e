#include "WendroConnectors/Dsh/DshWebMux.hpp"

#include "WendroConnectorKit/Network/EventLoopWebSocketTransport.hpp"
#include "WendroConnectorKit/Network/UncachedURLSession.hpp"
#include "WendroConnectorKit/Transport/WebSocketTransport.hpp"
#include "WendroConnectors/Dsh/DshWebFrames.hpp"
#include "WendroConnectors/Dsh/DshWebTesting.hpp"

#include "Support/FakeDshWeb.hpp"
#include "Support/RunAwaitable.hpp"
#include "Support/TempFolder.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

namespace wendro {
namespace {

using testing::FakeDshWeb;
using testsupport::runAwaitable;
using testsupport::runUntil;

// What a consumer read from one stream, and how the stream ended.
struct Reading {
    std::vector<JSONValue> items;
    bool ended = false;
    std::optional<DshWebError> error;
    bool aborted = false;
};

asio::awaitable<void> consume(std::shared_ptr<DshWebStream> stream, std::shared_ptr<Reading> reading) {
    try {
        while (auto item = co_await stream->next()) reading->items.push_back(*item);
    } catch (const DshWebError& error) {
        reading->error = error;
    } catch (const boost::system::system_error&) {
        reading->aborted = true;
    }
    reading->ended = true;
}

class DshWebMuxLive : public ::testing::Test {
protected:
    std::shared_ptr<DshWebMux> makeMux(std::optional<DshWebSecret> secret = std::nullopt, int port = 0) {
        auto client = std::make_shared<DshWebClient>(DshWebEndpoint{port ? port : host.port},
                                                     secret.value_or(*DshWebCredentials::loadSecret(home.str())), http,
                                                     [] { return std::chrono::system_clock::now(); });
        return DshWebMux::create(
            io.get_executor(), client->endpoint(), [client] { return client->cookie(); }, transport);
    }
    template <class T>
    T run(asio::awaitable<T> work) {
        return runAwaitable(io, std::move(work));
    }
    std::shared_ptr<Reading> read(std::shared_ptr<DshWebStream> stream,
                                  asio::cancellation_slot slot = asio::cancellation_slot()) {
        auto reading = std::make_shared<Reading>();
        asio::co_spawn(io, consume(std::move(stream), reading), asio::bind_cancellation_slot(slot, asio::detached));
        return reading;
    }
    void waitFor(const std::function<bool()>& condition) {
        ASSERT_TRUE(runUntil(io, [&] {
            host.poll();
            return condition();
        }));
    }
    DshWebError failure(asio::awaitable<void> work) { return testing::dshWebFailure(io, std::move(work)); }
    asio::awaitable<void> openAndDrop(std::shared_ptr<DshWebMux> mux) { co_await mux->events(); }

    asio::io_context io;
    testsupport::TempFolder home{"wendro-dsh-home"};
    FakeDshWeb host{home.str(), R"({"sessions":[{"id":"s1","cwd":"/w","running":false,)"
                                R"("records":[{"type":"user/message","data":{"content":[{"type":"text","text":"a"}]}}]}]})"};
    std::shared_ptr<DshHTTPTransport> http = std::make_shared<URLSessionDshHTTPTransport>(UncachedURLSession::shared());
    std::shared_ptr<WebSocketTransport> transport = std::make_shared<EventLoopWebSocketTransport>(
        EventLoopWebSocketTransport::local());
};

TEST_F(DshWebMuxLive, EventsAndAFollowedSessionArriveOnTheirNumberedStreams) {
    auto mux = makeMux();
    // Two callers share one handshake.
    bool first = false;
    bool second = false;
    asio::co_spawn(io, mux->connect(), [&](std::exception_ptr e) { first = !e; });
    asio::co_spawn(io, mux->connect(), [&](std::exception_ptr e) { second = !e; });
    waitFor([&] { return first && second; });
    EXPECT_TRUE(mux->isOpen());

    auto events = run(mux->events());
    auto follow = run(mux->follow("s1", 20));
    EXPECT_EQ(events->id(), "wendro-1");
    EXPECT_EQ(follow->id(), "wendro-2");
    auto feed = read(events);
    auto session = read(follow);
    waitFor([&] { return !feed->items.empty() && !session->items.empty(); });
    EXPECT_TRUE(std::holds_alternative<DshEventsFrame::Ready>(DshEventsFrame::decode(feed->items[0]).value));
    auto snapshot = DshFollowFrame::decode(session->items[0]);
    ASSERT_TRUE(std::holds_alternative<DshFollowFrame::Snapshot>(snapshot.value));
    EXPECT_EQ(std::get<DshFollowFrame::Snapshot>(snapshot.value).events.size(), 1u);
    auto opens = host.muxFrames("open");
    ASSERT_EQ(opens.size(), 2u);
    EXPECT_EQ(opens[1].serialized(),
              R"({"endpoint":"session/follow","payload":{"args":{"request":{"address":{"kind":"session","sessionId":"s1"},)"
              R"("maxMessages":20}}},"streamId":"wendro-2","type":"open"})");

    // A turn at the computer: its events reach the follow stream live, its status the feed.
    host.command(R"({"run":{"sessionId":"s1","text":"hello"}})");
    waitFor([&] { return session->items.size() >= 5; });
    auto live = DshFollowFrame::decode(session->items[1]);
    ASSERT_TRUE(std::holds_alternative<DshFollowFrame::Event>(live.value));
    EXPECT_EQ(std::get<DshFollowFrame::Event>(live.value).event.messageText(), "hello");
    waitFor([&] {
        for (const auto& item : feed->items) {
            auto frame = DshEventsFrame::decode(item);
            if (auto* emit = std::get_if<DshEventsFrame::Emit>(&frame.value))
                if (std::holds_alternative<DshSessionEmit::Status>(emit->emit.value)) return true;
        }
        return false;
    });

    // An unknown session: the host ends that stream with its error, the others go on.
    auto missing = read(run(mux->follow("nope", 20)));
    waitFor([&] { return missing->ended; });
    EXPECT_EQ(missing->error, DshWebError::streamFailed("session/not-found", "no such session"));
    EXPECT_FALSE(feed->ended);

    run(mux->teardown());
    waitFor([&] { return feed->ended && session->ended; });
    EXPECT_EQ(feed->error, DshWebError::disconnected());
    EXPECT_EQ(session->error, DshWebError::disconnected());
    EXPECT_FALSE(mux->isOpen());
    EXPECT_EQ(failure(mux->connect()), DshWebError::disconnected()) << "closed for good";
    waitFor([&] { return host.closes == 1; });
    EXPECT_EQ(host.connections, 1) << "the two first connects shared one handshake";
}

TEST_F(DshWebMuxLive, StoppingAConsumerCancelsItsStreamOnce) {
    auto mux = makeMux();
    run(mux->connect());
    asio::cancellation_signal stop;
    auto follow = read(run(mux->follow("s1", 20)), stop.slot());
    waitFor([&] { return !follow->items.empty(); });
    stop.emit(asio::cancellation_type::terminal);
    waitFor([&] { return follow->ended && host.muxFrames("cancel").size() == 1; });
    EXPECT_TRUE(follow->aborted);
    EXPECT_EQ(host.muxFrames("cancel")[0].serialized(), R"({"streamId":"wendro-1","type":"cancel"})");

    // A stream dropped unread is cancelled too; one the host ended is not.
    run(openAndDrop(mux));
    waitFor([&] { return host.muxFrames("cancel").size() == 2; });
    auto events = run(mux->events());
    host.command(R"({"raw":{"type":"end","streamId":"wendro-3"}})");
    auto ended = read(events);
    waitFor([&] { return ended->ended; });
    EXPECT_FALSE(ended->error);
    run(mux->cancel("wendro-3"));
    run(mux->teardown());
    waitFor([&] { return host.closes == 1; });
    EXPECT_EQ(host.muxFrames("cancel").size(), 2u);
}

TEST_F(DshWebMuxLive, RoutesItemsErrorsAndEndsAndDropsTheRest) {
    auto mux = makeMux();
    run(mux->connect());
    auto a = read(run(mux->events()));
    auto b = read(run(mux->events()));
    waitFor([&] { return a->items.size() == 1 && b->items.size() == 1; });  // the ready frames
    for (const char* frame : {R"({"type":"item","streamId":"wendro-1"})", R"({"type":"item","streamId":"wendro-9","value":1})",
                              R"({"type":"item","streamId":7,"value":1})", R"({"type":"noise","streamId":"wendro-1"})",
                              R"(not json)", R"({"type":"item","streamId":"wendro-1","value":{"n":2}})",
                              R"({"type":"error","streamId":"wendro-1"})", R"({"type":"item","streamId":"wendro-1","value":3})",
                              R"({"type":"error","streamId":"wendro-2","error":{"code":"x","message":"y"}})"})
        host.command(JSONValue::object({{"raw", frame}}).serialized());
    waitFor([&] { return a->ended && b->ended; });
    ASSERT_EQ(a->items.size(), 3u);
    EXPECT_TRUE(a->items[1].isNull()) << "an item without a value is null";
    EXPECT_EQ(a->items[2].serialized(), R"({"n":2})");
    EXPECT_EQ(a->error, DshWebError::streamFailed(std::nullopt, "流出错了"));
    EXPECT_EQ(b->error, DshWebError::streamFailed("x", "y"));
    EXPECT_EQ(run(mux->events())->id(), "wendro-3") << "ids are never reused";
}

TEST_F(DshWebMuxLive, TheHostClosingEndsEveryStreamAndCallsOnCloseOnce) {
    auto mux = makeMux();
    int closes = 0;
    run(mux->setOnClose([&closes]() -> asio::awaitable<void> {
        ++closes;
        co_return;
    }));
    run(mux->connect());
    auto feed = read(run(mux->events()));
    host.command(R"({"close":4000})");
    waitFor([&] { return feed->ended && closes == 1; });
    EXPECT_EQ(feed->error, DshWebError::disconnected());
    EXPECT_FALSE(mux->isOpen());
    EXPECT_EQ(failure(openAndDrop(mux)), DshWebError::disconnected());
    run(mux->teardown());
    EXPECT_EQ(closes, 1);
}

TEST_F(DshWebMuxLive, ARefusedLoginIsUnauthorizedAndNothingListeningTheTransportsError) {
    auto refused = makeMux(DshWebSecret{});
    EXPECT_EQ(failure(refused->connect()), DshWebError::unauthorized());
    waitFor([&] { return host.refusals == 1; });
    EXPECT_FALSE(refused->isClosed()) << "a failed attempt may be made again";

    auto nobody = makeMux(std::nullopt, 1);
    try {
        run(nobody->connect());
        FAIL() << "connected to nothing";
    } catch (const DshWebError& error) {
        FAIL() << "a transport failure became " << error.summary();
    } catch (const std::exception&) {
    }
}

TEST_F(DshWebMuxLive, TeardownDuringTheHandshakeClosesItsConnection) {
    auto mux = makeMux();
    std::exception_ptr outcome;
    bool done = false;
    asio::co_spawn(io, mux->connect(), [&](std::exception_ptr e) {
        outcome = e;
        done = true;
    });
    asio::co_spawn(io, mux->teardown(), asio::detached);
    waitFor([&] { return done; });
    ASSERT_TRUE(outcome);
    try {
        std::rethrow_exception(outcome);
    } catch (const DshWebError& error) {
        EXPECT_EQ(error, DshWebError::disconnected());
    }
    EXPECT_FALSE(mux->isOpen());
    waitFor([&] { return host.connections == host.closes; });
}

}  // namespace
}  // namespace wendro
