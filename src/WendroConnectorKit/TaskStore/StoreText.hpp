#pragma once

#include <string>
#include <string_view>

// Path texts as the task store compares them: exact text, no file system access.
namespace wendro::storetext {

// Without white space and line breaks at both ends.
std::string trimmed(std::string_view text);

// Without trailing "/" (a lone "/" stays).
std::string withoutTrailingSlashes(std::string_view text);

// The last path component, trailing slashes ignored; "/" for "/".
std::string lastPathComponent(std::string_view path);

}  // namespace wendro::storetext
