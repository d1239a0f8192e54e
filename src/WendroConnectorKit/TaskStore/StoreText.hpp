#pragma once

#include <string>
#include <string_view>

// Path texts as the task store compares them: exact text, no file system access.
namespace wendro::storetext {

// The last path component, trailing slashes ignored; "/" for "/".
std::string lastPathComponent(std::string_view path);

}  // namespace wendro::storetext
