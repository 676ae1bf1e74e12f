#pragma once
// The command line of orvane-service-emulator:
//   orvane-service-emulator --seed FILE [--port N] [--state DIR]
// Each option also takes the "--name=value" form.

#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace orvane::emulator {

struct EmulatorOptions {
    std::string seedPath;
    int port = 0;                                      // 0: any free port
    std::optional<std::filesystem::path> stateDirectory;
    bool help = false;
};

class CommandLineError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

EmulatorOptions parseCommandLine(const std::vector<std::string>& arguments);
const char* usageText();

} // namespace orvane::emulator
