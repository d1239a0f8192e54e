#include "WendroConnectorKit/TaskStore/StoreText.hpp"

#include "WendroProtocol/UnicodeText.hpp"

namespace wendro::storetext {

std::string trimmed(std::string_view text) { return std::string(UnicodeText::trimmed(text)); }

std::string withoutTrailingSlashes(std::string_view text) {
    while (text.size() > 1 && text.back() == '/') text.remove_suffix(1);
    return std::string(text);
}

std::string lastPathComponent(std::string_view path) {
    while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
    if (path == "/") return "/";
    auto slash = path.rfind('/');
    return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

}  // namespace wendro::storetext
