#include "Orvane/Sources/HostRegistration.h"

#include "Common/Bundle.h"

namespace orvane {

desktop::DesktopRegistration hostDesktopRegistration() {
  std::error_code ec;
  auto program = std::filesystem::read_symlink("/proc/self/exe", ec);
  return desktop::DesktopRegistration{Bundle::hostIdentifier,
                                      "Orvane",
                                      program,
                                      {"orvaneauth", "orvane"},
                                      {{"application/x-orvanezip", "Orvane archive", "orvanezip"}}};
}

}  // namespace orvane
