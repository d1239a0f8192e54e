#include "WendroConnectorKit/Runtime/BlockingPool.hpp"

namespace wendro {

BlockingPool::BlockingPool(std::size_t threads) : pool_(threads) {}

BlockingPool::~BlockingPool() {
    pool_.join();
}

void BlockingPool::join() {
    pool_.join();
}

} // namespace wendro
