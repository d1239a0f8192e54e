#include "WendroConnectorKit/Runtime/MainContext.hpp"

namespace wendro {

MainContext::MainContext() : io_(1), keepAlive_(std::in_place, io_.get_executor()) {}

MainContext::~MainContext() = default;

void MainContext::run() { io_.run(); }

void MainContext::stop() { io_.stop(); }

TaskHandle MainContext::spawn(std::string name, asio::awaitable<void> task) {
    return spawnTask(io_.get_executor(), std::move(name), std::move(task), onFailure_);
}

void MainContext::setTaskFailureHandler(TaskFailureHandler handler) { onFailure_ = std::move(handler); }

}  // namespace wendro
