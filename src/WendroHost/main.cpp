#include <cstdio>
#include <cstring>

#include <string>
#include <vector>

#include "WendroHostKit/Daemon.hpp"
#include "WendroVersion.hpp"

int main(int argc, char** argv) {
  if (argc >= 2 && std::strcmp(argv[1], "daemon") == 0)
    wendro::Daemon::main(std::vector<std::string>(argv + 2, argv + argc));
  if (argc >= 2 && (std::strcmp(argv[1], "version") == 0 || std::strcmp(argv[1], "--version") == 0)) {
    std::printf("wendro %s\n", wendro::programVersion);
    return 0;
  }
  std::printf("wendro %s\n\n用法: wendro <命令>\n\n  version   显示版本\n  help      显示此帮助\n", wendro::programVersion);
  return (argc < 2 || std::strcmp(argv[1], "help") == 0) ? 0 : 2;
}
