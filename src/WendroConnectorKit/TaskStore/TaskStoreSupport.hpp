#pragma once

// Small helpers the task store's files share; nothing outside the store uses them.

#include "WendroProtocol/Event.hpp"
#include "WendroProtocol/TaskRecord.hpp"

#include <iterator>
#include <string>
#include <string_view>
#include <vector>

namespace wendro::storing {

inline std::string folderOf(const TaskRecord& task) { return task.worktreePath ? *task.worktreePath : task.projectPath; }

inline bool hasPrefix(std::string_view text, std::string_view prefix) { return text.substr(0, prefix.size()) == prefix; }

template <class Map>
void eraseWithPrefix(Map& map, std::string_view prefix) {
    for (auto it = map.begin(); it != map.end();) {
        if (hasPrefix(it->first, prefix)) it = map.erase(it);
        else ++it;
    }
}

inline void append(std::vector<Event>& to, std::vector<Event> from) {
    to.insert(to.end(), std::make_move_iterator(from.begin()), std::make_move_iterator(from.end()));
}

}  // namespace wendro::storing
