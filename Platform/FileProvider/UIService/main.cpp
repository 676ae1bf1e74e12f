// orvane-fileprovider-ui: the file-provider system's UI process, which shows
// a domain's action extension when the domain needs the user.
//
//   orvane-fileprovider-ui --extension PLUGIN [--domain IDENTIFIER]
//                          [--error-domain DOMAIN] [--error-code CODE]
//
// Loads the action extension PLUGIN, gives its view controller the request
// of the domain (none: the default domain), shows it in a window titled with
// the domain identifier and calls prepareForError with the error (by default
// NSFileProviderErrorDomain -1000, notAuthenticated).  When the request
// ends it prints one line on standard output and ends with status 0:
//
//   {"outcome": "completed"}
//   {"outcome": "cancelled", "error": {"domain": D, "code": C}}
//   {"outcome": "dismissed"}          (the window was closed)
//
// Status 1 with a line on standard error when the extension cannot be shown
// (no display, a plug-in that does not load); 2 for bad usage.  SIGTERM ends
// it as dismissed.
#include <QApplication>
#include <QSocketNotifier>
#include <QTimer>
#include <QWidget>

#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <charconv>
#include <cstdlib>
#include <iostream>
#include <optional>
#include <string>

#include "Platform/Desktop/Window.h"
#include "Platform/FileProvider/Framework/FileProviderError.h"
#include "Platform/FileProvider/UI/ActionExtensionLoader.h"

namespace {

int usage() {
    std::cerr << "usage: orvane-fileprovider-ui --extension PLUGIN [--domain IDENTIFIER] "
                 "[--error-domain DOMAIN] [--error-code CODE]\n";
    return 2;
}

// The request: ends once, printing how.
class Request final : public fileprovider::ActionExtensionContext {
public:
    explicit Request(std::optional<std::string> domain) : domain_(std::move(domain)) {}

    std::optional<std::string> domainIdentifier() const override { return domain_; }
    void completeRequest() override { end({{"outcome", "completed"}}); }
    void cancelRequest(const foundation::Error& error) override {
        end({{"outcome", "cancelled"}, {"error", {{"domain", error.domain()}, {"code", error.code()}}}});
    }
    void dismiss() { end({{"outcome", "dismissed"}}); }
    bool ended() const { return ended_; }

private:
    void end(const nlohmann::ordered_json& outcome) {
        if (ended_) return;
        ended_ = true;
        std::cout << outcome.dump() << std::endl;
        // Later, so that the extension's own handling of its button ends first.
        QTimer::singleShot(0, qApp, [] { QApplication::quit(); });
    }

    const std::optional<std::string> domain_;
    bool ended_ = false;
};

class DismissOnClose final : public desktop::WindowDelegate {
public:
    explicit DismissOnClose(Request& request) : request_(request) {}
    void windowWillClose(desktop::Window&) override { request_.dismiss(); }

private:
    Request& request_;
};

bool displayReachable() {
    const char* platform = std::getenv("QT_QPA_PLATFORM");
    const std::string name = platform ? platform : "";
    if (!name.empty() && name.rfind("xcb", 0) != 0 && name.rfind("wayland", 0) != 0) return true;  // offscreen, ...
    const char* x = std::getenv("DISPLAY");
    const char* wayland = std::getenv("WAYLAND_DISPLAY");
    return (x && *x) || (wayland && *wayland);
}

int run(int argc, char** argv) {
    std::string plugin;
    std::optional<std::string> domain;
    std::string errorDomain(foundation::NSFileProviderErrorDomain);
    std::int64_t errorCode = fileprovider::kErrorNotAuthenticated;
    for (int i = 1; i < argc; ++i) {
        const std::string argument = argv[i];
        if (i + 1 >= argc) return usage();
        const std::string value = argv[++i];
        if (argument == "--extension") {
            plugin = value;
        } else if (argument == "--domain") {
            domain = value;
        } else if (argument == "--error-domain") {
            errorDomain = value;
        } else if (argument == "--error-code") {
            const auto [end, error] = std::from_chars(value.data(), value.data() + value.size(), errorCode);
            if (error != std::errc() || end != value.data() + value.size()) return usage();
        } else {
            return usage();
        }
    }
    if (plugin.empty()) return usage();
    if (!displayReachable()) {
        std::cerr << "orvane-fileprovider-ui: no display to show the extension on\n";
        return 1;
    }

    QApplication application(argc, argv);
    QApplication::setQuitOnLastWindowClosed(false);
    std::shared_ptr<fileprovider::ActionExtensionViewController> controller;
    try {
        controller = fileprovider::ActionExtensionLoader::makeViewController(plugin);
    } catch (const foundation::Error& error) {
        std::cerr << "orvane-fileprovider-ui: " << error.localizedDescription() << '\n';
        return 1;
    }
    auto request = std::make_shared<Request>(domain);
    controller->setExtensionContext(request);
    DismissOnClose dismissal(*request);

    // SIGTERM dismisses the sheet: the handler only writes to a pipe that
    // the event loop watches.
    static int stopPipe[2] = {-1, -1};
    if (::pipe2(stopPipe, O_CLOEXEC | O_NONBLOCK) != 0) {
        std::cerr << "orvane-fileprovider-ui: cannot make a pipe\n";
        return 1;
    }
    struct sigaction action {};
    action.sa_handler = [](int) {
        const char byte = 1;
        [[maybe_unused]] auto written = ::write(stopPipe[1], &byte, 1);
    };
    ::sigaction(SIGTERM, &action, nullptr);
    QSocketNotifier stop(stopPipe[0], QSocketNotifier::Read);
    QObject::connect(&stop, &QSocketNotifier::activated, [&] { request->dismiss(); });

    int status = 0;
    {
        desktop::WindowController window(controller, "FileProviderActionWindow");
        window.window().setTitle(domain.value_or("File Provider"));
        window.window().setDelegate(&dismissal);
        controller->prepareForError(foundation::Error(errorDomain, errorCode));
        if (!request->ended()) {
            window.window().makeKeyAndOrderFront();
            window.window().setLevel(desktop::Window::Level::floating);
            status = application.exec();
        }
        window.window().setDelegate(nullptr);
    }
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    return status;
}

}  // namespace

int main(int argc, char** argv) { return run(argc, argv); }
