#pragma once

#include <string_view>

// The task store's log lines, in one place so the areas and levels stay together.
namespace wendro::storelog {

void warning(std::string_view area, std::string_view message);
void error(std::string_view area, std::string_view message);

}  // namespace wendro::storelog
