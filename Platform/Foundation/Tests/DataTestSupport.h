// Helpers for tests that need private folders, environment variables or a
// second process.
//
// A second process is this test binary started again with
// ORVANE_FOUNDATION_TEST_HELPER=<mode>: a `HelperMode` object defined in a
// test file runs its function before main() when the mode matches, and the
// process exits with the function's result.
#pragma once

#include <gtest/gtest.h>

#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace foundation::testing {

inline constexpr const char* kHelperVariable = "ORVANE_FOUNDATION_TEST_HELPER";

// Runs `run(argv after the program name)` and exits, when this process was
// started as helper `mode`.
struct HelperMode {
    HelperMode(const char* mode, int (*run)(const std::vector<std::string>& args)) {
        const char* wanted = std::getenv(kHelperVariable);
        if (wanted == nullptr || std::string(wanted) != mode) {
            return;
        }
        std::vector<std::string> args;
        std::ifstream cmdline("/proc/self/cmdline", std::ios::binary);
        for (std::string arg; std::getline(cmdline, arg, '\0');) {
            args.push_back(arg);
        }
        if (!args.empty()) {
            args.erase(args.begin());
        }
        int status = 1;
        try {
            status = run(args);
        } catch (const std::exception& e) {
            std::fprintf(stderr, "helper %s failed: %s\n", mode, e.what());
        }
        std::fflush(nullptr);
        std::exit(status);
    }
};

// Starts this binary as helper `mode` with `args`; the environment is this
// process's own.
inline pid_t startHelper(const std::string& mode, const std::vector<std::string>& args) {
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) {
        if (std::string_view(*e).rfind(std::string(kHelperVariable) + "=", 0) != 0) {
            env.emplace_back(*e);
        }
    }
    env.push_back(std::string(kHelperVariable) + "=" + mode);
    std::vector<std::string> argv{"/proc/self/exe"};
    argv.insert(argv.end(), args.begin(), args.end());

    auto pointers = [](std::vector<std::string>& v) {
        std::vector<char*> p;
        for (auto& s : v) {
            p.push_back(s.data());
        }
        p.push_back(nullptr);
        return p;
    };
    auto argvp = pointers(argv);
    auto envp = pointers(env);
    pid_t pid = -1;
    const int rc = posix_spawn(&pid, "/proc/self/exe", nullptr, nullptr, argvp.data(), envp.data());
    if (rc != 0) {
        ADD_FAILURE() << "cannot start helper " << mode << ": " << rc;
        return -1;
    }
    return pid;
}

// The helper's exit status, or -1 when it did not exit normally within the
// timeout (it is then killed).
inline int waitForHelper(pid_t pid, std::chrono::seconds timeout = std::chrono::seconds(120)) {
    if (pid <= 0) {
        return -1;
    }
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        int status = 0;
        const pid_t r = ::waitpid(pid, &status, WNOHANG);
        if (r == pid) {
            return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        }
        if (r < 0 || std::chrono::steady_clock::now() > deadline) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, &status, 0);
            return -1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

// A fresh folder, removed with everything in it on destruction.
class TemporaryDirectory {
public:
    TemporaryDirectory() {
        std::string pattern = (std::filesystem::temp_directory_path() / "foundation-test.XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr) {
            throw std::runtime_error("mkdtemp failed");
        }
        path_ = pattern;
    }
    ~TemporaryDirectory() {
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    TemporaryDirectory(const TemporaryDirectory&) = delete;
    TemporaryDirectory& operator=(const TemporaryDirectory&) = delete;
    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

// Sets (or, with std::nullopt, unsets) an environment variable for the
// object's lifetime.
class ScopedEnvironment {
public:
    ScopedEnvironment(std::string name, std::optional<std::string> value) : name_(std::move(name)) {
        if (const char* old = std::getenv(name_.c_str())) {
            old_ = old;
        }
        apply(value);
    }
    ~ScopedEnvironment() { apply(old_); }
    ScopedEnvironment(const ScopedEnvironment&) = delete;
    ScopedEnvironment& operator=(const ScopedEnvironment&) = delete;

private:
    void apply(const std::optional<std::string>& value) {
        if (value) {
            ::setenv(name_.c_str(), value->c_str(), 1);
        } else {
            ::unsetenv(name_.c_str());
        }
    }
    std::string name_;
    std::optional<std::string> old_;
};

}  // namespace foundation::testing
