/*
 * Runs child processes over pipes and builds from them the surroundings of an integration test.
 * runProcess writes the input, drains both outputs and only then reaps the child.
 * EmulatorTest::SetUp builds the private environment first, since it changes this process's
 * environment variables, which children started later inherit; then it starts the emulator, and
 * last it writes the backends settings, which need the emulator's port.
 */
#include "IntegrationSupport.h"

#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include <httplib.h>
#include <nlohmann/json.hpp>

// Handed to posix_spawnp, so a child sees what setEnv has changed up to that moment.
extern char** environ;

namespace orvane::testing {
namespace {

void setEnv(const char* name, const std::string& value) { ::setenv(name, value.c_str(), 1); }

// Starts a program with pipes to its standard streams.
pid_t spawn(const std::vector<std::string>& arguments, int* in, int* out, int* err) {
    int inPipe[2], outPipe[2], errPipe[2];
    if (::pipe(inPipe) != 0 || ::pipe(outPipe) != 0 || ::pipe(errPipe) != 0) throw std::runtime_error("pipe");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, inPipe[0], 0);
    posix_spawn_file_actions_adddup2(&actions, outPipe[1], 1);
    posix_spawn_file_actions_adddup2(&actions, errPipe[1], 2);
    // After the dup2 actions the child holds its ends twice. The originals must go: a leftover
    // write end of inPipe would keep the child's own standard input from ending.
    for (int fd : {inPipe[0], inPipe[1], outPipe[0], outPipe[1], errPipe[0], errPipe[1]}) {
        posix_spawn_file_actions_addclose(&actions, fd);
    }
    // The pointers refer to the strings in `arguments`, which outlive the call; the list must end
    // with a null pointer.
    std::vector<char*> argv;
    for (const auto& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);
    pid_t pid = -1;
    // Looks in PATH when the name has no slash, as with "dbus-daemon". The error comes back as the
    // result, not in errno.
    const int result = ::posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    // The parent then gives up the child's ends as well. If it kept outPipe[1] or errPipe[1],
    // drain would never see an end of file.
    posix_spawn_file_actions_destroy(&actions);
    ::close(inPipe[0]);
    ::close(outPipe[1]);
    ::close(errPipe[1]);
    if (result != 0) throw std::runtime_error("cannot start " + arguments.front());
    *in = inPipe[1];
    *out = outPipe[0];
    *err = errPipe[0];
    return pid;
}

// Reads both pipes to their ends.
void drain(int out, int err, std::string& outText, std::string& errText) {
    // Both pipes are watched together: a child blocked on a full error pipe would never finish its
    // output, and reading one after the other would hang.
    pollfd fds[2] = {{out, POLLIN, 0}, {err, POLLIN, 0}};
    int open = 2;
    char buffer[4096];
    while (open > 0) {
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            break;
        }
        for (int i = 0; i < 2; ++i) {
            // POLLHUP leads to a read too, so bytes left in the pipe are taken before read answers
            // 0 for the end.
            if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
            const ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
            if (n > 0) {
                (i == 0 ? outText : errText).append(buffer, static_cast<std::size_t>(n));
            } else {
                ::close(fds[i].fd);
                // poll skips entries with a negative descriptor.
                fds[i].fd = -1;
                --open;
            }
        }
    }
}

int waitFor(pid_t pid) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace

ProcessResult runProcess(const std::vector<std::string>& arguments, const std::string& input) {
    int in = -1, out = -1, err = -1;
    const pid_t pid = spawn(arguments, &in, &out, &err);
    // Small inputs only: written before reading, they fit the pipe.
    if (!input.empty() && ::write(in, input.data(), input.size()) < 0) {
        // The child may have left without reading; its status tells.
    }
    ::close(in);
    // Standard input is closed by now, so a child that reads to the end can finish. Draining comes
    // before waiting, because a child blocked on a full pipe does not exit.
    ProcessResult result;
    drain(out, err, result.out, result.err);
    result.status = waitFor(pid);
    return result;
}

Emulator::Emulator(const std::filesystem::path& seed) {
    int in = -1, out = -1, err = -1;
    pid_ = spawn({SERVICE_EMULATOR_PATH, "--seed", seed.string(), "--port", "0"}, &in, &out, &err);
    ::close(in);
    ::close(err);  // its diagnostics are not needed; a failed start shows as no first line
    std::string line;
    char c = 0;
    // poll wakes at least once a second, so the deadline is noticed even when the emulator prints
    // nothing.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    pollfd fd{out, POLLIN, 0};
    while (std::chrono::steady_clock::now() < deadline) {
        if (::poll(&fd, 1, 1000) <= 0) continue;
        // Reads byte by byte up to the newline, since the emulator keeps running and its output
        // has no end to wait for. An early end leaves a partial line, which fails the prefix
        // check.
        if (::read(out, &c, 1) != 1) break;
        if (c == '\n') break;
        line.push_back(c);
    }
    ::close(out);
    const std::string prefix = "listening on http://127.0.0.1:";
    // A line ending in ":43121" gives port_ 43121. On a mismatch the child is stopped here,
    // because the destructor does not run when the constructor throws.
    if (line.rfind(prefix, 0) != 0) {
        ::kill(pid_, SIGKILL);
        waitFor(pid_);
        throw std::runtime_error("the emulator did not start: " + line);
    }
    port_ = std::stoi(line.substr(prefix.size()));
}

Emulator::~Emulator() {
    if (pid_ > 0) {
        ::kill(pid_, SIGTERM);
        waitFor(pid_);
    }
}

std::pair<int, std::string> Emulator::admin(const std::string& method, const std::string& path,
                                            const std::string& body) const {
    httplib::Client client("127.0.0.1", port_);
    client.set_read_timeout(60);
    // A method other than GET, DELETE and PUT is sent as POST. GET and DELETE ignore `body`.
    httplib::Result result = method == "GET"      ? client.Get("/_emulator" + path)
                             : method == "DELETE" ? client.Delete("/_emulator" + path)
                             : method == "PUT"    ? client.Put("/_emulator" + path, body, "application/octet-stream")
                                                  : client.Post("/_emulator" + path, body, "application/json");
    // Only a missing answer throws; an HTTP error status is returned for the caller to check.
    if (!result) throw std::runtime_error("the emulator's admin API did not answer " + path);
    return {result->status, result->body};
}

PrivateEnvironment::PrivateEnvironment() {
    // mkdtemp replaces the X's in place, so it needs a writable string.
    std::string pattern = (std::filesystem::temp_directory_path() / "orvane-ext-test.XXXXXX").string();
    if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp");
    root_ = pattern;
    for (const char* sub : {"data", "config", "state", "cache", "runtime", "home"}) {
        std::filesystem::create_directories(root_ / sub);
    }
    // The XDG rules ask for a runtime folder that only its owner can enter.
    std::filesystem::permissions(root_ / "runtime", std::filesystem::perms::owner_all);
    setEnv("HOME", (root_ / "home").string());
    setEnv("XDG_DATA_HOME", (root_ / "data").string());
    setEnv("XDG_CONFIG_HOME", (root_ / "config").string());
    setEnv("XDG_STATE_HOME", (root_ / "state").string());
    setEnv("XDG_CACHE_HOME", (root_ / "cache").string());
    setEnv("XDG_RUNTIME_DIR", (root_ / "runtime").string());
    ::unsetenv("ORVANE_BACKENDS_FILE");

    // A session bus of our own with an unlocked keyring on it; the keyring
    // leaves when the bus does.
    const auto bus = runProcess({"dbus-daemon", "--session", "--fork", "--print-address=1", "--print-pid=1"});
    // With --fork the started process exits while the bus runs on, so runProcess returns. The
    // address is on the first line and the process id on the second.
    std::istringstream lines(bus.out);
    std::string address, pid;
    std::getline(lines, address);
    std::getline(lines, pid);
    if (bus.status != 0 || address.empty()) throw std::runtime_error("dbus-daemon: " + bus.err);
    busPid_ = static_cast<pid_t>(std::stol(pid));
    // Must be set before the keyring daemon starts, which inherits it.
    setEnv("DBUS_SESSION_BUS_ADDRESS", address);
    // A keyring named by the environment (the one of the session the tests
    // run in) would be unlocked instead of starting ours.
    ::unsetenv("GNOME_KEYRING_CONTROL");
    ::unsetenv("SSH_AUTH_SOCK");
    // The password of the new login keyring: one empty line.
    const auto keyring = runProcess({"gnome-keyring-daemon", "--unlock", "--components=secrets"}, "\n");
    if (keyring.status != 0) throw std::runtime_error("gnome-keyring-daemon: " + keyring.err);
}

PrivateEnvironment::~PrivateEnvironment() {
    // The bus forked away and is not a direct child, so it is signalled but not waited for.
    if (busPid_ > 0) ::kill(busPid_, SIGTERM);
    // With an error code, a failed removal does not throw out of the destructor.
    std::error_code ignored;
    std::filesystem::remove_all(root_, ignored);
}

void PrivateEnvironment::useEmulator(const Emulator& emulator, const std::filesystem::path& seed) {
    std::ifstream in(seed);
    const auto seedJSON = nlohmann::json::parse(in);
    const nlohmann::json local = {{"domain", emulator.host()},
                                  {"clientID", seedJSON.at("client").at("id")},
                                  {"clientSecret", seedJSON.at("client").at("secret")}};
    // The other two environments are never reached in tests; they name hosts
    // that no domain identifier of a test equals.
    const nlohmann::json settings = {
        {"local", local},
        {"staging", {{"domain", "staging.invalid"}, {"clientID", "x"}, {"clientSecret", "x"}}},
        {"production", {{"domain", "production.invalid"}, {"clientID", "x"}, {"clientSecret", "x"}}},
    };
    const auto path = root_ / "backends.json";
    // The temporary stream closes at the end of the statement, so the file is complete before the
    // variable names it.
    std::ofstream(path) << settings.dump(2);
    setEnv("ORVANE_BACKENDS_FILE", path.string());
}

std::filesystem::path EmulatorTest::seed() { return DEMO_SEED_PATH; }

void EmulatorTest::SetUp() {
    environment_ = std::make_unique<PrivateEnvironment>();
    const auto seedPath = seed();
    emulator_ = std::make_unique<Emulator>(seedPath);
    environment_->useEmulator(*emulator_, seedPath);
}

ProcessResult EmulatorTest::ctl(std::vector<std::string> arguments, const std::string& input) const {
    arguments.insert(arguments.begin(), FILEPROVIDERCTL_PATH);
    return runProcess(arguments, input);
}

std::string EmulatorTest::identifierOf(const std::string& name) const {
    const auto [status, body] = emulator_->admin("GET", "/items");
    for (const auto& item : nlohmann::json::parse(body)) {
        if (item.value("name", "") == name) return item.at("id").get<std::string>();
    }
    // Marks the test as failed without ending it; the caller goes on with an empty identifier.
    ADD_FAILURE() << "no seeded item " << name;
    return "";
}

void EmulatorTest::signIn() const {
    const auto result = ctl({"--domain", host(), "login", "alice"}, "wonderland\n");
    ASSERT_EQ(result.status, 0) << result.err;
}

}  // namespace orvane::testing
