// What the extension's integration tests stand on: a private environment
// per test (XDG folders, a session bus with an unlocked keyring of its own),
// the service emulator as a process on a free port, and child processes of
// the built tools.
//
// Each test runs in its own process (CTest runs them one by one, in
// parallel), so the environment variables set here reach the code under
// test, the plug-in included, and nothing is shared with other tests: not
// the shared defaults, not the keyring, not the emulator.
#pragma once

#include <sys/types.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace orvane::testing {

struct ProcessResult {
    int status = -1;  // exit status; -1 when it did not exit normally
    std::string out;
    std::string err;
};

// Runs a program to its end with `input` on its standard input.
ProcessResult runProcess(const std::vector<std::string>& arguments, const std::string& input = "");

// The emulator as a child process, stopped (SIGTERM) when destroyed.
class Emulator {
public:
    explicit Emulator(const std::filesystem::path& seed);
    ~Emulator();
    Emulator(const Emulator&) = delete;
    Emulator& operator=(const Emulator&) = delete;

    int port() const { return port_; }
    // "127.0.0.1:PORT": the host a domain identifier names.
    std::string host() const { return "127.0.0.1:" + std::to_string(port_); }

    // Calls the emulator's admin API; answers the status and the body.
    std::pair<int, std::string> admin(const std::string& method, const std::string& path,
                                      const std::string& body = "") const;

private:
    pid_t pid_ = -1;
    int port_ = 0;
};

// A private environment for one test: XDG folders in a fresh temporary
// folder, a session bus and an unlocked keyring of its own, and the backends
// settings naming `emulator` (when given) as the local backend.
class PrivateEnvironment {
public:
    PrivateEnvironment();
    ~PrivateEnvironment();
    PrivateEnvironment(const PrivateEnvironment&) = delete;
    PrivateEnvironment& operator=(const PrivateEnvironment&) = delete;

    const std::filesystem::path& root() const { return root_; }
    // Writes the backends settings with the emulator as the local backend
    // and the seed's client values.
    void useEmulator(const Emulator& emulator, const std::filesystem::path& seed);

private:
    std::filesystem::path root_;
    pid_t busPid_ = -1;
};

// A test with its own environment and emulator (the demonstration seed,
// unless a subclass gives another).
class EmulatorTest : public ::testing::Test {
protected:
    void SetUp() override;
    // The seed the emulator starts with; called once the environment exists
    // (a subclass may write its seed below environment_->root()).
    virtual std::filesystem::path seed();

    std::string host() const { return emulator_->host(); }
    // fileproviderctl with these arguments.
    ProcessResult ctl(std::vector<std::string> arguments, const std::string& input = "") const;
    // Signs alice in with fileproviderctl; fails the test when that fails.
    void signIn() const;
    // The service identifier of the seeded item with this name.
    std::string identifierOf(const std::string& name) const;

    std::unique_ptr<PrivateEnvironment> environment_;
    std::unique_ptr<Emulator> emulator_;
};

}  // namespace orvane::testing
