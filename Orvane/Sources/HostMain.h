#pragma once
// The host program's start: the application object, one instance per user,
// the desktop registration of its links and documents, the delegate, and
// the event loop.
//
// The links and documents the program was started with are its arguments
// that are URLs ("orvaneauth://...", "file:///...") or names of existing
// files (passed on as file URLs); options ("-ORVANE", "--environment=...")
// are not. When another instance of the user's runs, they are handed to it
// and this process ends with status 0; a start with "--environment=" never
// hands over (it writes its setting and ends by itself).

#include <string>
#include <vector>

namespace orvane {

/// The URLs and documents among `arguments` (the program's path first).
std::vector<std::string> openedItems(const std::vector<std::string>& arguments);

int runHost(int argc, char** argv);

}  // namespace orvane
