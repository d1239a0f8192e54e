#pragma once

#include <cstddef>
#include <string>
#include <string_view>

// Text helpers shared by the task store's files.
namespace wendro::storetext {

// Trims white space and line breaks (ASCII and the Unicode ones) from both ends.
std::string trimmed(std::string_view text);

// Collapses trailing "/" (a lone "/" stays).
std::string withoutTrailingSlashes(std::string_view text);

// The last path component after collapsing repeated and trailing slashes; "/" for "/".
std::string lastPathComponent(std::string_view path);

// Number of user-perceived characters (extended grapheme clusters).
std::size_t characterCount(std::string_view text);

// The first `limit` user-perceived characters of the text.
std::string prefixCharacters(std::string_view text, std::size_t limit);

}  // namespace wendro::storetext
