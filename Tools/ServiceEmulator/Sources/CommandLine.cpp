/*
 * Turns the argument list into EmulatorOptions in one pass, or throws CommandLineError with a
 * message for the user. A repeated option overwrites the earlier value.
 */
#include "Tools/ServiceEmulator/Sources/CommandLine.h"

#include <charconv>

namespace orvane::emulator {

const char* usageText() {
    return "usage: orvane-service-emulator --seed FILE [--port N] [--state DIR]\n"
           "  --seed FILE  the seed file (JSON) of the team account\n"
           "  --port N     the port on 127.0.0.1 to listen on; 0 or none picks a free one\n"
           "  --state DIR  keep the state in DIR so that it survives a restart\n";
}

EmulatorOptions parseCommandLine(const std::vector<std::string>& arguments) {
    EmulatorOptions options;
    bool haveSeed = false;
    for (std::size_t i = 0; i < arguments.size(); ++i) {
        std::string name = arguments[i];
        std::optional<std::string> value;
        // Only the first '=' splits, so "--state=a=b" gives the name "--state" and the value
        // "a=b".
        if (auto eq = name.find('='); name.rfind("--", 0) == 0 && eq != std::string::npos) {
            value = name.substr(eq + 1);
            name = name.substr(0, eq);
        }
        if (name == "--help" || name == "-h") {
            // Parsing goes on after help, so a later unknown argument still throws.
            options.help = true;
            continue;
        }
        if (name != "--seed" && name != "--port" && name != "--state")
            throw CommandLineError("unknown argument " + arguments[i]);
        if (!value) {
            if (i + 1 >= arguments.size()) throw CommandLineError(name + " needs a value");
            // Advancing i keeps the loop from reading the value as an option.
            value = arguments[++i];
        }
        if (name == "--seed") {
            if (value->empty()) throw CommandLineError("--seed needs a file");
            options.seedPath = *value;
            haveSeed = true;
        } else if (name == "--port") {
            int port = -1;
            auto [end, ec] = std::from_chars(value->data(), value->data() + value->size(), port);
            // The whole text must be a number in range: "80x" leaves end short, "99999999999" sets
            // ec, and "-1" parses but fails the range test.
            if (value->empty() || ec != std::errc() || end != value->data() + value->size() || port < 0 ||
                port > 65535)
                throw CommandLineError("--port must be a number from 0 to 65535, not \"" + *value + "\"");
            options.port = port;
        } else {
            if (value->empty()) throw CommandLineError("--state needs a directory");
            options.stateDirectory = *value;
        }
    }
    // Help alone is accepted without a seed.
    if (!haveSeed && !options.help) throw CommandLineError("--seed FILE is required");
    return options;
}

} // namespace orvane::emulator
