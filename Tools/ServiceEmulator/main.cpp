// orvane-service-emulator --seed FILE [--port N] [--state DIR]
//
// Serves the seeded service on 127.0.0.1. Once it accepts connections it
// prints "listening on http://127.0.0.1:PORT" as its first line. A bad
// command line or seed file ends it with status 2 and a message naming the
// field; a start that fails otherwise (the port is taken, a bad state file)
// ends it with status 1 and leaves no folder behind that it made; so does a
// port or a state folder another emulator holds.  SIGINT and SIGTERM end it
// cleanly with status 0.

#include "Tools/ServiceEmulator/Sources/CommandLine.h"
#include "Tools/ServiceEmulator/Sources/Seed.h"
#include "Tools/ServiceEmulator/Sources/ServiceEmulator.h"

#include <csignal>
#include <filesystem>
#include <cstdio>
#include <iostream>
#include <memory>
#include <pthread.h>

using namespace orvane::emulator;

int main(int argc, char** argv) {
    EmulatorOptions options;
    try {
        options = parseCommandLine(std::vector<std::string>(argv + 1, argv + argc));
    } catch (const CommandLineError& e) {
        std::cerr << "orvane-service-emulator: " << e.what() << "\n" << usageText();
        return 2;
    }
    if (options.help) {
        std::cout << usageText();
        return 0;
    }

    Seed seed;
    try {
        seed = loadSeed(options.seedPath);
    } catch (const SeedError& e) {
        std::cerr << "orvane-service-emulator: bad seed file " << options.seedPath << ": " << e.what() << "\n";
        return 2;
    }

    // The signals are taken by sigwait below; every thread started from
    // here on inherits the mask.
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);

    // A start that fails leaves no state folder behind that it made.
    std::unique_ptr<ServiceEmulator> emulator;
    try {
        emulator = std::make_unique<ServiceEmulator>(std::move(seed), options.stateDirectory);
        int port = emulator->start(options.port);
        std::cout << "listening on http://127.0.0.1:" << port << std::endl;
        int received = 0;
        sigwait(&signals, &received);
        std::cerr << "orvane-service-emulator: stopping\n";
        emulator->stop();
    } catch (const std::exception& e) {
        std::cerr << "orvane-service-emulator: " << e.what() << "\n";
        if (emulator) emulator->state().discardIfMade();
        return 1;
    }
    return 0;
}
