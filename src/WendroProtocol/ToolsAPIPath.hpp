#pragma once

// The routes of the loopback tool API, as the tool posts to them and the daemon serves them.

namespace wendro {

struct ToolsAPIPath {
    static constexpr const char* file = "/v1/share/file";
    static constexpr const char* link = "/v1/share/link";
    static constexpr const char* preview = "/v1/share/preview";
    static constexpr const char* stop = "/v1/share/stop";
    static constexpr const char* list = "/v1/share/list";
};

}  // namespace wendro
