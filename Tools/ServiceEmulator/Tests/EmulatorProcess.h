#pragma once
// The real orvane-service-emulator program as a child process, for the
// tests of its command line (the program's path comes from the
// ORVANE_SERVICE_EMULATOR environment variable that CTest sets).

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <vector>

extern char** environ;

namespace orvane::emulator::testing {

class EmulatorProcess {
public:
    explicit EmulatorProcess(std::vector<std::string> arguments) {
        const char* program = std::getenv("ORVANE_SERVICE_EMULATOR");
        if (!program) throw std::runtime_error("ORVANE_SERVICE_EMULATOR is not set");
        int out[2], err[2];
        if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        posix_spawn_file_actions_adddup2(&actions, err[1], 2);
        arguments.insert(arguments.begin(), program);
        std::vector<char*> argv;
        for (auto& a : arguments) argv.push_back(a.data());
        argv.push_back(nullptr);
        if (posix_spawn(&pid_, program, &actions, nullptr, argv.data(), environ) != 0)
            throw std::runtime_error("cannot start the emulator");
        posix_spawn_file_actions_destroy(&actions);
        close(out[1]);
        close(err[1]);
        out_ = out[0];
        err_ = err[0];
    }

    ~EmulatorProcess() {
        if (pid_ > 0 && !exited_) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
        close(out_);
        close(err_);
    }

    pid_t pid() const { return pid_; }

    // The first line of standard output, without its newline; empty when
    // none arrives within the timeout.
    std::string firstLine(std::chrono::seconds timeout = std::chrono::seconds(60)) {
        std::string line;
        auto deadline = std::chrono::steady_clock::now() + timeout;
        while (std::chrono::steady_clock::now() < deadline) {
            pollfd p{out_, POLLIN, 0};
            if (poll(&p, 1, 100) <= 0) continue;
            char c;
            if (read(out_, &c, 1) != 1) break;
            if (c == '\n') return line;
            line.push_back(c);
        }
        return {};
    }

    // Standard error up to the end (call once the process has ended).
    std::string standardError() {
        std::string text;
        char buffer[4096];
        ssize_t n;
        while ((n = read(err_, buffer, sizeof buffer)) > 0) text.append(buffer, static_cast<std::size_t>(n));
        return text;
    }

    // The exit status, or -1 when the process did not exit normally in time.
    int waitForExit(std::chrono::seconds timeout = std::chrono::seconds(60)) {
        auto deadline = std::chrono::steady_clock::now() + timeout;
        int status = 0;
        while (std::chrono::steady_clock::now() < deadline) {
            pid_t r = waitpid(pid_, &status, WNOHANG);
            if (r == pid_) {
                exited_ = true;
                return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
            }
            usleep(10000);
        }
        return -1;
    }

    // The peak resident memory of the process in KiB (VmHWM).
    long peakResidentKiB() const { return statusValue("VmHWM:"); }
    long residentKiB() const { return statusValue("VmRSS:"); }

private:
    long statusValue(const std::string& key) const {
        std::string path = "/proc/" + std::to_string(pid_) + "/status";
        FILE* f = fopen(path.c_str(), "r");
        if (!f) return -1;
        char line[256];
        long value = -1;
        while (fgets(line, sizeof line, f))
            if (std::string(line).rfind(key, 0) == 0) value = std::strtol(line + key.size(), nullptr, 10);
        fclose(f);
        return value;
    }

    pid_t pid_ = -1;
    int out_ = -1;
    int err_ = -1;
    bool exited_ = false;
};

} // namespace orvane::emulator::testing
