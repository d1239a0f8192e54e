#include "pty-exec/PTYTrampoline.hpp"

#include "pty-exec/PtyExec.hpp"

#include <cstdlib>
#include <cstring>
#include <mutex>

namespace wendro {

namespace {

std::mutex& installedLock() {
    static std::mutex lock;
    return lock;
}
bool installed = false;

}  // namespace

void PTYTrampoline::runIfRequested(int argc, char** argv) {
    {
        std::lock_guard lock(installedLock());
        installed = true;
    }
    if (argc >= 2 && std::strcmp(argv[1], argument) == 0) std::_Exit(pty_trampoline_main(argc, argv));
}

bool PTYTrampoline::isInstalled() {
    std::lock_guard lock(installedLock());
    return installed;
}

}  // namespace wendro
