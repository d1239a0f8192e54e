#pragma once

#include <string>
#include <string_view>

// Path texts as the task store compares them: exact text, no file system access.
namespace wendro::storetext {

// The last path component, trailing slashes ignored; "/" for "/".
std::string lastPathComponent(std::string_view path);
// The same, as a view into `path` (or of "/").
std::string_view lastPathComponentView(std::string_view path);

}  // namespace wendro::storetext
