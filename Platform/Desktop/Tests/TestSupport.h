// Shared fixtures of the desktop layer's tests: one application object for
// the test program (offscreen), a folder for screenshots, and an X server
// for the tests that need one.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

class QWidget;

namespace desktop::testing {

// Runs the main queue and Qt's events until `done` or the timeout.
bool runUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout = std::chrono::seconds(20));
// Runs pending events for a short while.
void spin(std::chrono::milliseconds duration = std::chrono::milliseconds(50));

// Saves an image of `widget` as <name>.png under $ORVANE_TEST_ARTIFACTS, else
// the build tree's test-artifacts folder, and returns its path.
std::filesystem::path saveScreenshot(QWidget& widget, const std::string& name);

// A fresh folder removed at the end of the test (kept when it failed).
class TemporaryDirectory {
public:
    TemporaryDirectory();
    ~TemporaryDirectory();
    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

// An Xvfb server on a free display for the life of the object; `display()`
// is empty when Xvfb is not installed or does not start.
class VirtualDisplay {
public:
    VirtualDisplay();
    ~VirtualDisplay();
    const std::string& display() const { return display_; }

private:
    int pid_ = -1;
    std::string display_;
};

class ScopedEnvironment {
public:
    ScopedEnvironment(const char* name, const std::optional<std::string>& value);
    ~ScopedEnvironment();

private:
    const char* name_;
    std::optional<std::string> old_;
};

}  // namespace desktop::testing
