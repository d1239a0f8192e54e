#include "WendroConnectorKit/PlatformTestSupport.hpp"

#include <fstream>
#include <sstream>
#include <sys/stat.h>

namespace wendro::test {

void writeFile(const std::string& path, const std::string& content, unsigned mode) {
    {
        std::ofstream f(path, std::ios::binary | std::ios::trunc);
        f << content;
    }
    ::chmod(path.c_str(), mode);
}

std::string readFile(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

}  // namespace wendro::test
