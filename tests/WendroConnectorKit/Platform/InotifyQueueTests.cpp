// The inotify queue under both folder watches, on a real folder: the records walked in order with
// their names, and a wait ended by the close.
#include "WendroConnectorKit/Platform/InotifyQueue.hpp"

#include "Support/RunAwaitable.hpp"
#include "Support/TempFolder.hpp"

#include <boost/asio/error.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include <fstream>
#include <optional>
#include <string>
#include <vector>
#include <sys/inotify.h>

using namespace wendro;

namespace {

TEST(InotifyQueue, HandsOverEveryQueuedEventWithItsNameAndEndsItsWaitOnClose) {
    testsupport::TempFolder folder{"wendro-inotify-queue"};
    asio::io_context io;
    const int descriptor = InotifyQueue::open();
    ASSERT_GE(descriptor, 0);
    InotifyQueue queue(io.get_executor(), descriptor);
    const int watch = ::inotify_add_watch(queue.descriptor(), folder.path().c_str(), IN_CREATE | IN_DELETE_SELF);
    ASSERT_GE(watch, 0);

    bool readable = false;
    queue.waitReadable([&](const boost::system::error_code& error) { readable = !error; });
    for (const char* name : {"a.json", "a-much-longer-name-than-the-first.json", "b"}) std::ofstream(folder / name) << "{}";
    ASSERT_TRUE(testsupport::runUntil(io, [&] { return readable; }));

    std::vector<std::string> names;
    queue.readAll([&](const InotifyQueue::Event& event) {
        EXPECT_EQ(event.watch, watch);
        EXPECT_TRUE(event.mask & IN_CREATE);
        EXPECT_FALSE(event.overflowed());
        names.emplace_back(event.name);
    });
    EXPECT_EQ(names, (std::vector<std::string>{"a.json", "a-much-longer-name-than-the-first.json", "b"}));
    names.clear();
    queue.readAll([&](const InotifyQueue::Event& event) { names.emplace_back(event.name); });
    EXPECT_TRUE(names.empty()) << "nothing is read twice";

    std::optional<boost::system::error_code> ended;
    queue.waitReadable([&](const boost::system::error_code& error) { ended = error; });
    queue.close();
    ASSERT_TRUE(testsupport::runUntil(io, [&] { return ended.has_value(); }));
    EXPECT_EQ(*ended, boost::asio::error::operation_aborted);
}

}  // namespace
