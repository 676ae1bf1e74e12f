#include "Tools/ServiceEmulator/Sources/ServiceEmulator.h"

namespace orvane::emulator {

void ServiceEmulator::addWebAPIRoutes() {}

} // namespace orvane::emulator
