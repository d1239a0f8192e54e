#pragma once
// Small valid JSON texts of nested records, for suites of the records that hold them.

#include <string>

namespace wendro::testing {

// A task with its eleven required members; `extra` is spliced in as further members.
inline std::string taskJSON(const std::string& id = "t1", const std::string& extra = "") {
    return R"({"id":")" + id +
           R"(","agentId":"a1","source":"codex","title":"Fix","projectPath":"/p","projectName":"p",)"
           R"("status":"running","origin":"watch","controllable":true,"startedAt":"2025-03-07T09:00:00Z",)"
           R"("updatedAt":"2025-03-07T09:05:02Z")" +
           extra + "}";
}

inline std::string agentJSON() {
    return R"({"agentId":"a1","name":"Mac","platform":"linux","online":true,"lastSeenAt":"2025-03-07T09:05:02Z",)"
           R"("appVersion":"1.0","connectors":[{"kind":"codex","displayName":"Codex","available":true,"enabled":true,)"
           R"("status":"ok","taskCount":2}]})";
}

inline std::string messagesJSON() {
    return R"({"taskId":"t1","agentId":"a1","messages":[{"id":"m1","role":"user","text":"hi",)"
           R"("createdAt":"2025-03-07T09:05:02Z"}],"hasMore":false,"fetchedAt":"2025-03-07T09:05:03Z"})";
}

}  // namespace wendro::testing
