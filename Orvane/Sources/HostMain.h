#pragma once
// The host program's start: the application object, one instance per user,
// the desktop registration of its links and documents, the delegate, and
// the event loop.
//
// The links and documents the program was started with are its arguments
// that are URLs ("orvaneauth://...", "file:///...") or names of existing
// files (passed on as file URLs); options ("-ORVANE", "--environment=...")
// are not. When another instance of the user's runs, they are handed to it
// and this process ends with status 0; what cannot be handed over (more
// than the channel takes at once, an item too long for it, an instance that
// does not take them) ends it with status 1 and a message on standard error,
// after what fits was handed over; it never runs as a second instance.  A
// start with "--environment=" never hands over (it writes its setting and
// ends by itself).

#include <filesystem>
#include <ostream>
#include <string>
#include <vector>

namespace orvane {

/// The URLs and documents among `arguments` (the program's path first).
std::vector<std::string> openedItems(const std::vector<std::string>& arguments);

/// Hands `items` to the instance listening at `socket`: the first ones the
/// channel takes at once, of the length it takes.  0 when all were handed
/// over; 1, with a line on `errors`, when any was left out or the hand-over
/// failed.
int handOverToRunningInstance(const std::filesystem::path& socket, const std::vector<std::string>& items,
                              std::ostream& errors);

int runHost(int argc, char** argv);

}  // namespace orvane
