#include "Orvane/Sources/UserInterface/AllowAccessViewController.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QVBoxLayout>
#include <QWidget>

#include "Platform/Desktop/Application.h"
#include "Platform/Desktop/Pasteboard.h"
#include "Platform/Desktop/UserNotificationCenter.h"
#include "Platform/Desktop/Workspace.h"
#include "Platform/Foundation/MainQueue.h"
#include "Platform/Foundation/UUID.h"

namespace orvane {
namespace {

QPushButton* button(const char* name, const QString& title, QWidget* parent) {
  auto* made = new QPushButton(title, parent);
  made->setObjectName(name);
  made->setAccessibleName(name);
  return made;
}

bool isLoopback(const std::string& host) {
  return host == "localhost" || host == "::1" || host.rfind("127.", 0) == 0;
}

}  // namespace

AllowAccessViewController::AllowAccessViewController() {
  auto* layout = new QVBoxLayout(view());
  auto* text = new QLabel("This device has to be allowed to access Orvane.\n"
                          "Open the address in your browser, or copy it, and follow the steps there.",
                          view());
  text->setWordWrap(true);
  layout->addWidget(text);
  auto* buttons = new QHBoxLayout();
  terminateButton_ = button("terminateButton", "Quit", view());
  copyButton_ = button("copyButton", "Copy URL", view());
  openButton_ = button("openButton", "Open in Browser", view());
  openButton_->setDefault(true);
  buttons->addWidget(terminateButton_);
  buttons->addStretch();
  buttons->addWidget(copyButton_);
  buttons->addWidget(openButton_);
  layout->addLayout(buttons);
  QObject::connect(openButton_, &QPushButton::clicked, view(), [this] { openAction(); });
  QObject::connect(copyButton_, &QPushButton::clicked, view(), [this] { copyAction(); });
  QObject::connect(terminateButton_, &QPushButton::clicked, view(), [this] { terminateAction(); });
  view()->setMinimumWidth(420);
}

void AllowAccessViewController::registerInStoryboard() {
  desktop::Storyboard::named("Main").registerController("AllowAccessViewController",
                                                         [] { return std::make_shared<AllowAccessViewController>(); });
}

std::optional<foundation::URL> AllowAccessViewController::usableURL() const {
  if (!url_ || url_->host().empty()) return std::nullopt;
  if (url_->scheme() == "https" || (url_->scheme() == "http" && isLoopback(url_->host()))) return url_;
  return std::nullopt;
}

void AllowAccessViewController::openAction() {
  const auto url = usableURL();
  if (!url) {
    logger_.error("URL was empty");
    return;
  }
  try {
    desktop::Workspace::shared().open(*url);
  } catch (const foundation::LocalizedError& error) {
    logger_.error(error.localizedDescription());
  }
}

void AllowAccessViewController::copyAction() {
  const auto url = usableURL();
  if (!url) {
    logger_.error("URL was empty");
    return;
  }
  try {
    auto& pasteboard = desktop::Pasteboard::general();
    pasteboard.clearContents();
    pasteboard.setString(url->absoluteString());
  } catch (const std::exception&) {
    logger_.error("Error in Pasteboard");
    return;
  }
  foundation::MainQueue::post([logger = logger_] {
    auto& center = desktop::UserNotificationCenter::current();
    center.requestAuthorization(desktop::UserNotificationCenter::alert | desktop::UserNotificationCenter::sound,
                                [logger](bool granted, const std::optional<foundation::Error>&) {
                                  if (!granted) {
                                    logger.error("通知の許可が得られませんでした");
                                    return;
                                  }
                                  desktop::NotificationRequest request{foundation::UUID::random().uuidString(),
                                                                       {"Orvane", "URLをコピーしました。", true}};
                                  desktop::UserNotificationCenter::current().add(
                                      request, [logger](const std::optional<foundation::Error>& error) {
                                        if (error) logger.error("通知の登録に失敗: " + error->localizedDescription());
                                      });
                                });
  });
}

void AllowAccessViewController::terminateAction() {
  if (auto* application = desktop::Application::shared()) application->terminate();
}

}  // namespace orvane
