/*
 * Runs the process's single application object on top of Qt's event loop. Launch, opened items and
 * termination are small state machines over a few flags, and each reports to the delegate, which
 * may be null. Work posted to the main queue and Unix signals both come from outside the loop, so
 * each is turned into an event that the loop handles on its own thread. The constructor must run
 * before anything else here, since it makes the QApplication and connects the main queue to it.
 */
#include "Platform/Desktop/Application.h"

#include <QApplication>
#include <QDialog>
#include <QLabel>
#include <QMetaObject>
#include <QPushButton>
#include <QSocketNotifier>
#include <QTimer>
#include <QVBoxLayout>
#include <QWidget>

#include <fcntl.h>
#include <unistd.h>

#include <csignal>
#include <stdexcept>

#include "Platform/Foundation/MainQueue.h"

namespace desktop {
namespace {

Application* sharedApplication = nullptr;
// Read end, then write end. At file scope because a signal handler receives no context pointer;
// both stay -1 until handleTerminationSignals makes the pipe.
int signalPipe[2] = {-1, -1};

// Runs in signal context, where only async-signal-safe calls such as write are allowed. If the
// pipe is full the byte is dropped, which loses nothing, as the unread bytes already wake the
// loop.
void onTerminationSignal(int) {
    const char byte = 1;
    [[maybe_unused]] ssize_t written = ::write(signalPipe[1], &byte, 1);
}

}  // namespace

Application::Application(int& argc, char** argv) {
    if (sharedApplication) {
        throw std::logic_error("desktop::Application: one per process");
    }
    if (!QApplication::instance()) {
        ownedApplication_ = std::make_unique<QApplication>(argc, argv);
    }
    // Copied after the QApplication is made, because Qt removes the options it recognises from
    // argc and argv.
    for (int i = 0; i < argc; ++i) {
        arguments_.emplace_back(argv[i]);
    }
    QApplication::setQuitOnLastWindowClosed(false);
    sharedApplication = this;
    // A queued call makes the drain run on the application object's thread in a later turn, not
    // inside the code that posted the work.
    foundation::MainQueue::setWakeUpHandler([] {
        if (auto* app = QCoreApplication::instance()) {
            QMetaObject::invokeMethod(app, [] { foundation::MainQueue::drain(); }, Qt::QueuedConnection);
        }
    });
}

// The notifier and the panel are deleted here because ownedApplication_ is destroyed after this
// body, and a widget must not outlive the QApplication.
Application::~Application() {
    foundation::MainQueue::setWakeUpHandler({});
    delete signalNotifier_;
    delete aboutPanel_;
    sharedApplication = nullptr;
}

Application* Application::shared() { return sharedApplication; }

std::string Application::localizedName() const { return QGuiApplication::applicationDisplayName().toStdString(); }

int Application::run(std::vector<std::string> openedAtLaunch) {
    // A zero timer fires only once the loop is running, so the delegate's launch calls can already
    // rely on it.
    QTimer::singleShot(0, [this, opened = std::move(openedAtLaunch)]() mutable { finishLaunching(std::move(opened)); });
    return QApplication::exec();
}

void Application::finishLaunching(std::vector<std::string> openedAtLaunch) {
    if (launched_) {
        return;
    }
    if (delegate_) {
        delegate_->applicationWillFinishLaunching();
    }
    // Launch items go ahead of those kept by open: started with A while B is pending, the delegate
    // gets A, B in one call. Items the delegate opens in applicationWillFinishLaunching join the
    // same batch.
    pendingOpen_.insert(pendingOpen_.begin(), openedAtLaunch.begin(), openedAtLaunch.end());
    if (!pendingOpen_.empty() && delegate_) {
        auto items = std::move(pendingOpen_);
        pendingOpen_.clear();
        delegate_->applicationOpenURLs(items);
    }
    launched_ = true;
    if (delegate_) {
        delegate_->applicationDidFinishLaunching();
    }
}

void Application::open(std::vector<std::string> urls) {
    if (urls.empty()) {
        return;
    }
    if (!launched_) {
        pendingOpen_.insert(pendingOpen_.end(), urls.begin(), urls.end());
        return;
    }
    if (delegate_) {
        delegate_->applicationOpenURLs(urls);
    }
}

void Application::terminate() {
    if (waitingForReply_ || terminated_) {
        return;
    }
    const TerminateReply reply = delegate_ ? delegate_->applicationShouldTerminate() : TerminateReply::terminateNow;
    switch (reply) {
        case TerminateReply::terminateNow: finishTermination(); break;
        case TerminateReply::terminateCancel: break;
        // The flag is set only after the delegate has returned, so the reply has to come later;
        // one sent from inside applicationShouldTerminate finds nothing waiting and is ignored.
        case TerminateReply::terminateLater: waitingForReply_ = true; break;
    }
}

void Application::replyToApplicationShouldTerminate(bool shouldTerminate) {
    if (!waitingForReply_) {
        return;
    }
    // Cleared before acting on the answer, so after a refusal a new terminate asks the delegate
    // again.
    waitingForReply_ = false;
    if (shouldTerminate) {
        finishTermination();
    }
}

void Application::finishTermination() {
    // Set before the delegate is told, so a terminate call made from applicationWillTerminate
    // returns at once instead of recursing.
    terminated_ = true;
    if (delegate_) {
        delegate_->applicationWillTerminate();
    }
    if (terminationHandler_) {
        terminationHandler_();
        return;
    }
    QCoreApplication::exit(0);
}

void Application::resetForTesting() {
    delegate_ = nullptr;
    launched_ = false;
    pendingOpen_.clear();
    waitingForReply_ = false;
    terminated_ = false;
    terminationHandler_ = {};
    activationPolicy_ = ActivationPolicy::regular;
    activationCount_ = 0;
    runningForTesting_.reset();
    delete aboutPanel_;
    aboutPanel_ = nullptr;
}

void Application::handleTerminationSignals() {
    if (signalNotifier_) {
        return;
    }
    // Non-blocking on both ends: the handler can never stall on a full pipe, and the read loop
    // below ends when the pipe is empty.
    if (::pipe2(signalPipe, O_CLOEXEC | O_NONBLOCK) != 0) {
        return;
    }
    signalNotifier_ = new QSocketNotifier(signalPipe[0], QSocketNotifier::Read);
    QObject::connect(signalNotifier_, &QSocketNotifier::activated, [this] {
        char buffer[16];
        // Empties the pipe, so several signals that arrived together lead to one request and the
        // notifier does not fire again for old bytes.
        while (::read(signalPipe[0], buffer, sizeof buffer) > 0) {
        }
        terminate();
    });
    // The handlers are installed last, when the pipe and its notifier are ready to take what they
    // write.
    struct sigaction action {};
    action.sa_handler = onTerminationSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    sigaction(SIGTERM, &action, nullptr);
    sigaction(SIGINT, &action, nullptr);
}

void Application::activate(bool) {
    ++activationCount_;
    for (QWidget* window : QApplication::topLevelWidgets()) {
        if (window->isVisible() && window->isActiveWindow()) {
            window->raise();
            return;
        }
    }
}

std::vector<RunningApplication> Application::runningApplications() {
    if (runningForTesting_) {
        return *runningForTesting_;
    }
    // The activate callback captures this object, so the returned entries must not be used after
    // it is destroyed.
    return {RunningApplication{localizedName(), bundleIdentifier_, [this](bool ignoring) { activate(ignoring); }}};
}

void Application::orderFrontStandardAboutPanel(const AboutPanelOptions& options) {
    // The panel is rebuilt on each call so that it shows the current options; a pointer obtained
    // earlier from aboutPanel is dangling afterwards.
    delete aboutPanel_;
    aboutPanel_ = new QDialog();
    aboutPanel_->setObjectName("AboutPanel");
    aboutPanel_->setWindowTitle(QString::fromStdString("About " + options.applicationName));
    auto* layout = new QVBoxLayout(aboutPanel_);
    layout->setContentsMargins(32, 24, 32, 20);
    layout->setSpacing(8);
    if (options.applicationIcon) {
        auto* icon = new QLabel(aboutPanel_);
        icon->setPixmap(options.applicationIcon->pixmap(64, 64));
        icon->setAlignment(Qt::AlignHCenter);
        layout->addWidget(icon);
    }
    auto* name = new QLabel(QString::fromStdString(options.applicationName), aboutPanel_);
    QFont bold = name->font();
    bold.setBold(true);
    bold.setPointSizeF(bold.pointSizeF() * 1.3);
    name->setFont(bold);
    name->setAlignment(Qt::AlignHCenter);
    name->setObjectName("AboutName");
    layout->addWidget(name);
    // With applicationVersion 0.1.0 and version 1 this reads "Version 0.1.0 (1)".
    auto* version = new QLabel(
        QString::fromStdString("Version " + options.applicationVersion + " (" + options.version + ")"), aboutPanel_);
    version->setAlignment(Qt::AlignHCenter);
    version->setObjectName("AboutVersion");
    layout->addWidget(version);
    if (!options.credits.empty()) {
        auto* credits = new QLabel(QString::fromStdString(options.credits), aboutPanel_);
        QFont small = credits->font();
        small.setBold(true);
        small.setPointSizeF(small.pointSizeF() * 0.85);
        credits->setFont(small);
        credits->setAlignment(Qt::AlignHCenter);
        credits->setObjectName("AboutCredits");
        layout->addWidget(credits);
    }
    if (!options.copyright.empty()) {
        auto* copyright = new QLabel(QString::fromStdString(options.copyright), aboutPanel_);
        copyright->setAlignment(Qt::AlignHCenter);
        copyright->setObjectName("AboutCopyright");
        layout->addWidget(copyright);
    }
    auto* close = new QPushButton("OK", aboutPanel_);
    // Accepting only hides the dialog. It stays allocated until the next call, a reset or the
    // destructor deletes it.
    QObject::connect(close, &QPushButton::clicked, aboutPanel_, &QDialog::accept);
    layout->addWidget(close, 0, Qt::AlignHCenter);
    aboutPanel_->show();
    aboutPanel_->raise();
    aboutPanel_->activateWindow();
}

QWidget* Application::aboutPanel() const { return aboutPanel_; }

}  // namespace desktop
