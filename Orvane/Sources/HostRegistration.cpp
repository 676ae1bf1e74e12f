/*
 * Describes the program to the desktop, once in a basic form and once with the shared-link action
 * added.
 */
#include "Orvane/Sources/HostRegistration.h"

#include "Common/Bundle.h"

namespace orvane {

desktop::DesktopRegistration hostDesktopRegistration() {
  std::error_code ec;
  // The link names the executable running now, wherever it is installed. This overload does not
  // throw: if the link cannot be read, the program path is empty.
  auto program = std::filesystem::read_symlink("/proc/self/exe", ec);
  return desktop::DesktopRegistration{Bundle::hostIdentifier,
                                      "Orvane",
                                      program,
                                      {"orvaneauth", "orvane"},
                                      {{"application/x-orvanezip", "Orvane archive", "orvanezip"}}};
}

desktop::DesktopRegistration hostApplicationRegistration() {
  auto registration = hostDesktopRegistration();
  // The file-link service: the chosen files go to the running instance.
  registration.actions.push_back({"create-shared-link", "Create a shared link", {"--create-shared-link"}, "%F"});
  return registration;
}

}  // namespace orvane
