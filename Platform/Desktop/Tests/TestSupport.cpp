/*
 * Sets up what the desktop tests share and undoes it afterwards. A global test environment,
 * registered during static initialisation, creates the application before the first test and
 * destroys it after the last. Helpers that wait pump both Qt's events and the main queue from the
 * calling thread, because work may arrive through either. The remaining types tie a folder, an X
 * server process and an environment variable to the life of an object.
 */
#include "TestSupport.h"

#include <QApplication>
#include <QImage>
#include <QPixmap>
#include <QWidget>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <thread>

#include "Platform/Desktop/Application.h"
#include "Platform/Foundation/MainQueue.h"

extern char** environ;

namespace desktop::testing {
namespace {

// One application for the whole test program, made before the first test.
class ApplicationEnvironment : public ::testing::Environment {
public:
    // The platform is chosen before the application is made, as Qt reads it then; the final 0
    // keeps a value already set by whoever runs the tests.
    void SetUp() override {
        ::setenv("QT_QPA_PLATFORM", "offscreen", 0);
        // Static because Qt requires argc and argv to stay valid for as long as the application
        // object lives.
        static int argc = 1;
        static char name[] = "DesktopTests";
        static char* argv[] = {name, nullptr};
        application_ = std::make_unique<Application>(argc, argv);
        QApplication::setApplicationDisplayName("Orvane");
    }
    // The queue is drained first so that widgets its work schedules for deletion are still caught
    // by the flush that follows.
    void TearDown() override {
        foundation::MainQueue::drain();
        // Windows delete their widgets from the event loop; do it before
        // the application goes.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        application_.reset();
    }

private:
    std::unique_ptr<Application> application_;
};

// GoogleTest takes ownership of the environment and deletes it, so nothing here frees it.
[[maybe_unused]] auto* environment = ::testing::AddGlobalTestEnvironment(new ApplicationEnvironment);

}  // namespace

// The condition is tested before the clock, so one that already holds succeeds even with a zero
// timeout, and one that comes true during the last sleep still counts.
bool runUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        QApplication::processEvents(QEventLoop::AllEvents, 20);
        foundation::MainQueue::drain();
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

void spin(std::chrono::milliseconds duration) {
    const auto until = std::chrono::steady_clock::now() + duration;
    // The extra second makes the condition end the wait, not the timeout: 50 ms of spinning has a
    // limit of 1050 ms.
    runUntil([&] { return std::chrono::steady_clock::now() >= until; }, duration + std::chrono::seconds(1));
}

std::filesystem::path saveScreenshot(QWidget& widget, const std::string& name) {
    const char* root = std::getenv("ORVANE_TEST_ARTIFACTS");
#ifdef ORVANE_TEST_ARTIFACTS_DIR
    // A variable that is set but empty counts as unset here and in the fallback to the temporary
    // folder below.
    if (!root || !*root) root = ORVANE_TEST_ARTIFACTS_DIR;  // the build tree's
#endif
    std::filesystem::path folder = root && *root ? root : std::filesystem::temp_directory_path() / "orvane-test-artifacts";
    std::filesystem::create_directories(folder);
    const auto path = folder / (name + ".png");
    widget.grab().toImage().save(QString::fromStdString(path.string()), "PNG");
    return path;
}

TemporaryDirectory::TemporaryDirectory() {
    // mkdtemp replaces the X characters in place, so it needs a writable buffer.
    std::string pattern = (std::filesystem::temp_directory_path() / "orvane-desktop-XXXXXX").string();
    path_ = ::mkdtemp(pattern.data());
}

TemporaryDirectory::~TemporaryDirectory() {
    if (!::testing::Test::HasFailure()) {
        // The error_code overload keeps a failed removal from throwing out of the destructor.
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
}

VirtualDisplay::VirtualDisplay() {
    // A display number unlikely to be in use by a parallel test.
    for (int attempt = 0; attempt < 20 && display_.empty(); ++attempt) {
        // Numbers fall in 100 to 899 and move by 13 per attempt: process 1000 tries 700 first
        // (7000 % 800 = 600), then 713.
        const int number = 100 + static_cast<int>((::getpid() * 7 + attempt * 13) % 800);
        const std::string socket = "/tmp/.X11-unix/X" + std::to_string(number);
        if (std::filesystem::exists(socket) || std::filesystem::exists("/tmp/.X" + std::to_string(number) + "-lock")) {
            continue;
        }
        std::string displayName = ":" + std::to_string(number);
        std::string program = "Xvfb";
        std::string noTcp = "-nolisten";
        std::string tcp = "tcp";
        std::string screen = "-screen";
        std::string zero = "0";
        std::string geometry = "1024x768x24";
        char* argv[] = {program.data(), displayName.data(), noTcp.data(), tcp.data(),
                        screen.data(),  zero.data(),        geometry.data(), nullptr};
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
        pid_t pid = -1;
        const int spawned = posix_spawnp(&pid, "Xvfb", &actions, nullptr, argv, environ);
        posix_spawn_file_actions_destroy(&actions);
        if (spawned != 0) {
            // Another display number would not help when the program cannot be started, so
            // display_ stays empty and the caller can skip its test.
            return;  // not installed
        }
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        bool up = false;
        while (std::chrono::steady_clock::now() < deadline) {
            // The socket appearing is taken as the sign that the server accepts clients.
            if (std::filesystem::exists(socket)) {
                up = true;
                break;
            }
            int status = 0;
            if (::waitpid(pid, &status, WNOHANG) == pid) {
                // The child is already reaped, so its id must not reach the kill below; the outer
                // loop goes on to the next number.
                pid = -1;
                break;  // it ended: the number was taken after all
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        if (up) {
            pid_ = pid;
            display_ = displayName;
        } else if (pid > 0) {
            ::kill(pid, SIGTERM);
            ::waitpid(pid, nullptr, 0);
        }
    }
}

VirtualDisplay::~VirtualDisplay() {
    // The guard matters because kill with -1 would signal every process the user may signal.
    if (pid_ > 0) {
        ::kill(pid_, SIGTERM);
        ::waitpid(pid_, nullptr, 0);
    }
}

// Only the name's pointer is kept, so the string must outlive the object; a literal does. Without
// a value the variable is removed, which differs from setting it to an empty string.
ScopedEnvironment::ScopedEnvironment(const char* name, const std::optional<std::string>& value) : name_(name) {
    if (const char* old = std::getenv(name)) {
        // Copied at once, since the pointer from getenv may not survive the change below.
        old_ = old;
    }
    if (value) {
        ::setenv(name, value->c_str(), 1);
    } else {
        ::unsetenv(name);
    }
}

// Guards on the same variable must end in reverse order of creation, as locals do, for the first
// value to come back.
ScopedEnvironment::~ScopedEnvironment() {
    if (old_) {
        ::setenv(name_, old_->c_str(), 1);
    } else {
        ::unsetenv(name_);
    }
}

}  // namespace desktop::testing
