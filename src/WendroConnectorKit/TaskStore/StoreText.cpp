#include "WendroConnectorKit/TaskStore/StoreText.hpp"

namespace wendro::storetext {

std::string lastPathComponent(std::string_view path) { return std::string(lastPathComponentView(path)); }

std::string_view lastPathComponentView(std::string_view path) {
    while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
    if (path == "/") return "/";
    auto slash = path.rfind('/');
    return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

}  // namespace wendro::storetext
