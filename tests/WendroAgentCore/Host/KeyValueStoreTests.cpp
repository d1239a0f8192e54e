#include "WendroAgentCore/Host/KeyValueStore.hpp"

#include "WendroConnectorKit/StoreTestSupport.hpp"

#include <gtest/gtest.h>

namespace wendro {
namespace {

using storetest::modeOf;
using storetest::readFile;
using storetest::TempFolder;
using storetest::writeFile;

TEST(JSONFileKeyValueStore, MissingFileIsEmptyUntilTheFirstSetCreatesPrivateFolderAndFile) {
    TempFolder tmp;
    auto file = tmp / "cfg/wendro/settings.json";
    JSONFileKeyValueStore store(file);
    EXPECT_FALSE(store.object("x"));
    EXPECT_FALSE(std::filesystem::exists(file));
    store.set(KeyValue("a/b"), "path");
    EXPECT_EQ(modeOf(file.parent_path()), 0700u);
    EXPECT_EQ(modeOf(file), 0600u);
    EXPECT_NE(readFile(file).find(R"("a\/b")"), std::string::npos);
    JSONFileKeyValueStore again(file);
    EXPECT_EQ(again.string("path"), "a/b");
}

TEST(JSONFileKeyValueStore, UnparsableFileIsMovedAsideByTheOwnerOnly) {
    for (std::string text : {"[1,2]", "not json", ""}) {
        TempFolder tmp;
        auto file = tmp / "settings.json";
        writeFile(file, text);
        writeFile(tmp / "settings.json.corrupt", "older");
        {
            JSONFileKeyValueStore reader(file, JSONFileKeyValueStore::Mode::readOnly);
            EXPECT_FALSE(reader.object("x"));
            reader.set(KeyValue(true), "x");  // a reader never writes
            EXPECT_EQ(readFile(file), text) << text;
        }
        JSONFileKeyValueStore store(file);
        EXPECT_FALSE(std::filesystem::exists(file)) << text;
        EXPECT_EQ(readFile(tmp / "settings.json.corrupt"), text);
    }
}

TEST(JSONFileKeyValueStore, DatesRoundTripExactlyAtEveryDepth) {
    TempFolder tmp;
    auto file = tmp / "s.json";
    KeyValueDate date{788918400.123456789};
    KeyValueDate whole{788918400};
    {
        JSONFileKeyValueStore store(file);
        store.set(KeyValue(date), "since");
        store.set(KeyValue(KeyValueMap{{"list", KeyValue(KeyValueArray{KeyValue(whole)})}}), "nested");
        store.set(KeyValue("@date:soon"), "notADate");
        store.set(KeyValue("@date:12.5"), "looksLikeADate");
        EXPECT_EQ(*store.object("since")->get<KeyValueDate>(), date);
    }
    std::string text = readFile(file);
    EXPECT_NE(text.find("\"@date:788918400.0\""), std::string::npos) << text;
    JSONFileKeyValueStore store(file);
    EXPECT_EQ(store.object("since")->get<KeyValueDate>()->secondsSince2001, date.secondsSince2001);
    auto nested = store.dictionary("nested");
    ASSERT_TRUE(nested);
    EXPECT_EQ(*nested->at("list").get<KeyValueArray>()->at(0).get<KeyValueDate>(), whole);
    EXPECT_EQ(store.string("notADate"), "@date:soon");
    EXPECT_EQ(store.object("looksLikeADate")->get<KeyValueDate>()->secondsSince2001, 12.5);
}

TEST(JSONFileKeyValueStore, TypedReadsAndNumbers) {
    TempFolder tmp;
    auto file = tmp / "s.json";
    JSONFileKeyValueStore store(file);
    store.set(KeyValue(5), "int");
    store.set(KeyValue("5"), "text");
    store.set(KeyValue(2.0), "two");
    EXPECT_EQ(store.doubleValue("int"), 5.0);
    EXPECT_EQ(store.doubleValue("text"), 0.0);
    EXPECT_EQ(store.doubleValue("missing"), 0.0);
    EXPECT_FALSE(store.dictionary("text"));
    EXPECT_FALSE(store.array("int"));
    EXPECT_NE(readFile(file).find("\"two\" : 2\n"), std::string::npos) << readFile(file);
    std::string before = readFile(file);
    store.set(std::nullopt, "absent");
    EXPECT_EQ(readFile(file), before);
}

TEST(JSONFileKeyValueStore, FailedWriteKeepsTheValueAndSaysSo) {
    TempFolder tmp;
    writeFile(tmp / "blocker", "a file where the folder should be");
    JSONFileKeyValueStore store(tmp / "blocker/settings.json");
    testing::internal::CaptureStderr();
    store.set(KeyValue(true), "developerMode");
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("Z [wendro.agent:settings] ERROR: cannot write " + (tmp / "blocker/settings.json").string() + ": "),
              std::string::npos)
        << err;
    EXPECT_EQ(*store.object("developerMode")->get<bool>(), true);

    JSONFileKeyValueStore finite(tmp / "n.json");
    testing::internal::CaptureStderr();
    finite.set(KeyValue(std::numeric_limits<double>::infinity()), "poll");
    EXPECT_NE(testing::internal::GetCapturedStderr().find("cannot write"), std::string::npos);
    EXPECT_FALSE(std::filesystem::exists(tmp / "n.json"));
}

TEST(JSONFileKeyValueStore, SeveralKeysInOneWrite) {
    TempFolder tmp;
    auto file = tmp / "settings.json";
    JSONFileKeyValueStore store(file);
    store.set(KeyValue(true), "gone");
    store.setValues({{"a", KeyValue(std::int64_t{1})}, {"b", KeyValue("two")}, {"gone", std::nullopt}});
    JSONFileKeyValueStore again(file, JSONFileKeyValueStore::Mode::readOnly);
    EXPECT_EQ(again.doubleValue("a"), 1);
    EXPECT_EQ(again.string("b"), "two");
    EXPECT_FALSE(again.object("gone"));
}

TEST(InMemoryKeyValueStore, KeepsValuesAsGiven) {
    InMemoryKeyValueStore store;
    store.set(KeyValue(KeyValueDate{1.5}), "d");
    store.set(KeyValue("@date:3"), "s");
    EXPECT_EQ(*store.object("d")->get<KeyValueDate>(), KeyValueDate{1.5});
    EXPECT_EQ(store.string("s"), "@date:3");
    store.set(std::nullopt, "d");
    EXPECT_FALSE(store.object("d"));
}

}  // namespace
}  // namespace wendro
