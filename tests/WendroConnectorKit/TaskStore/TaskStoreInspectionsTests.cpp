#include "WendroConnectorKit/TaskStore/TaskStore.hpp"

#include "WendroProtocol/ProtocolJSON.hpp"
#include "WendroConnectorKit/TaskStoreFixture.hpp"

namespace wendro {
namespace {
using namespace std::chrono_literals;
using storetest::kinds;
using storetest::makeTask;
using Kind = Event::Kind;

class TaskStoreInspections : public storetest::StoreFixture {
protected:
    // An inspector that answers `notice` after `delay` on the manual clock.
    TaskStore::SystemPermissionInspector inspector(std::chrono::seconds delay) {
        return [this, delay]() -> asio::awaitable<std::optional<SystemPermissionNotice>> {
            ++inspections;
            co_await clock.sleepFor(delay);
            co_return notice;
        };
    }
    void fail(const std::string& id, TaskStatus status = TaskStatus::failed) {
        auto t = makeTask(id, TaskSource::codex, "/home/u/app", status, ProtocolJSON::timestamp(clock.now()));
        t.title = id + " " + rawValue(status).data();
        store->upsert(t);
        run();
    }
    static std::optional<Notify> notifyIn(const std::vector<Event>& events) {
        for (auto& e : events)
            if (const auto* notify = e.payload<Notify>()) return *notify;
        return std::nullopt;
    }

    int inspections = 0;
    std::optional<SystemPermissionNotice> notice = SystemPermissionNotice{
        .id = "dialog-1", .detectedAt = "2025-01-01T00:00:00Z", .dialogText = "允许访问？"};
};

TEST_F(TaskStoreInspections, FailedTaskGetsTheNoticeAndOneNotification) {
    auto& s = open();
    auto& phone = subscribe();
    s.setSystemPermissionInspector(inspector(2s));
    fail("codex:a");
    fail("codex:a", TaskStatus::failed);  // still failed (title changed): no second inspection
    EXPECT_EQ(inspections, 1);
    take(phone);
    advance(2s);
    auto events = take(phone);
    ASSERT_EQ(kinds(events), (std::vector<Kind>{Kind::taskUpdated, Kind::notify}));
    EXPECT_EQ(events[0].payload<TaskRecord>()->systemPermission, notice);
    auto n = Notify::taskFailed("codex:a", "电脑需要系统授权", "任务失败后检测到系统授权弹窗，请到电脑屏幕上查看并处理。");
    n.requestId = "dialog-1";
    EXPECT_EQ(*events[1].payload<Notify>(), n);

    // The same notice id within 600 seconds gives no second notification; from 600 on it does.
    advance(599s);  // 599 s after the first
    s.reportSystemPermission(*notice, "codex:a", "agent-1");
    EXPECT_TRUE(take(phone).empty());
    advance(1s);
    notice->screenshot = Artifact{.id = "shot", .kind = ArtifactKind::image, .title = "s", .createdAt = "c"};
    s.reportSystemPermission(*notice, std::nullopt, "agent-1");
    auto later = notifyIn(take(phone));
    ASSERT_TRUE(later);
    EXPECT_EQ(later->taskId, "");
    EXPECT_EQ(later->body, "任务失败后检测到系统授权弹窗，请到电脑屏幕上查看并处理。 可在 App 中查看截图。");
    notice->id = "dialog-2";
    s.reportSystemPermission(*notice, "codex:a", "other-agent");
    s.reportSystemPermission(*notice, "codex:a", "");
    EXPECT_TRUE(take(phone).empty());

    // Running again hides the notice.
    fail("codex:a", TaskStatus::running);
    EXPECT_EQ(s.task("codex:a")->systemPermission, std::nullopt);
}

TEST_F(TaskStoreInspections, LateAndTimedOutAnswersAreDropped) {
    auto& s = open();
    s.setSystemPermissionInspector(inspector(5s));
    fail("codex:a");
    advance(1s);
    fail("codex:a", TaskStatus::running);  // clears the running inspection
    fail("codex:a");
    EXPECT_EQ(inspections, 2);
    advance(4s);  // the first answer arrives: cancelled, dropped
    EXPECT_EQ(s.task("codex:a")->systemPermission, std::nullopt);
    advance(1s);
    EXPECT_EQ(s.task("codex:a")->systemPermission, notice);

    s.setSystemPermissionInspector(inspector(11s));                // beyond the 10-second limit
    EXPECT_EQ(s.task("codex:a")->systemPermission, std::nullopt);  // replaced inspector clears notices
    fail("codex:b");
    advance(10s);
    advance(1s);
    EXPECT_EQ(s.task("codex:b")->systemPermission, std::nullopt);
}

TEST_F(TaskStoreInspections, ReplacingTheInspectorCancelsAndRepublishes) {
    auto& s = open();
    auto& phone = subscribe();
    s.setSystemPermissionInspector(inspector(1s));
    fail("codex:a");
    advance(1s);
    fail("codex:b");
    take(phone);
    s.setSystemPermissionInspector(nullptr);
    auto events = take(phone);
    ASSERT_EQ(kinds(events), std::vector<Kind>{Kind::taskUpdated});
    EXPECT_EQ(events[0].payload<TaskRecord>()->systemPermission, std::nullopt);
    advance(5s);  // b's cancelled inspection never lands
    EXPECT_EQ(s.task("codex:b")->systemPermission, std::nullopt);
}

TEST_F(TaskStoreInspections, DirectoryInspectionAfterAFailedTurnOfThisHost) {
    std::vector<std::string> probed;
    directoryProbe = [&](std::string folder) -> asio::awaitable<std::optional<FailureDiagnosis>> {
        probed.push_back(folder);
        co_return FailureDiagnosis::folderAccessDenied(std::nullopt);
    };
    auto& s = open();
    fail("codex:a", TaskStatus::running);
    int before = s.turnEndCount("codex:a");
    s.markWendroTurn("codex:a", before);
    fail("codex:a");
    run();
    EXPECT_EQ(probed, std::vector<std::string>{"/home/u/app"});
    EXPECT_EQ(s.task("codex:a")->diagnosis, FailureDiagnosis::folderAccessDenied(std::nullopt));

    // The turn already ended while the connector was called: inspect at once, no mark.
    fail("codex:b", TaskStatus::running);
    before = s.turnEndCount("codex:b");
    fail("codex:b");
    s.markWendroTurn("codex:b", before);
    run();
    EXPECT_EQ(probed.size(), 2u);
    EXPECT_EQ(s.task("codex:b")->diagnosis, FailureDiagnosis::folderAccessDenied(std::nullopt));

    // A connector's own diagnosis wins and suppresses the inspection.
    auto t = makeTask("codex:c", TaskSource::codex, "/home/u/app");
    s.upsert(t);
    s.markWendroTurn("codex:c", s.turnEndCount("codex:c"));
    t.status = TaskStatus::failed;
    t.diagnosis = FailureDiagnosis::notSignedIn();
    s.upsert(t);
    run();
    EXPECT_EQ(probed.size(), 2u);
    EXPECT_EQ(s.task("codex:c")->diagnosis, FailureDiagnosis::notSignedIn());
}

}  // namespace
}  // namespace wendro
