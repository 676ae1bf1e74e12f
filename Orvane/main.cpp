#include "Orvane/Sources/HostMain.h"
#include "Platform/Desktop/Process.h"

int main(int argc, char** argv) {
  // Ends at once: the tasks still running (a will-terminate clean-up) are
  // not waited for, as when the platform ends an application.
  desktop::Process::exit(orvane::runHost(argc, argv));
}
