#include "WendroAgentCore/Workspace/ScreenStreamEncoder.hpp"

namespace wendro {

void ScreenStreamEncoder::start(const Configuration&) { throw Failure::displayUnavailable(); }

}  // namespace wendro
