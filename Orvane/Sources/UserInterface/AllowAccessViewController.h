#pragma once
// The sign-in window's content when the device check must be completed in
// the browser: the address to visit can be opened in the default browser
// or copied (a local notification "URLをコピーしました。" confirms the copy),
// and the application can be quit.
//
// `url` is set by the application before the view is shown. Only an https
// address with a host, or an http one on a loopback host (the local
// service), is opened or copied; anything else counts as none and is
// logged as "URL was empty". Every failure (no address, a refused
// pasteboard, notifications not possible, a refused notification) is only
// logged; the window does not change.
//
// The buttons carry objectName and accessibleName "openButton",
// "copyButton" and "terminateButton".
//
// THREAD-SAFETY: main thread only.

#include <QPointer>
#include <QPushButton>

#include <optional>
#include <string>

#include "Common/AppLog.h"
#include "Platform/Desktop/Window.h"
#include "Platform/Foundation/URL.h"

namespace orvane {

class AllowAccessViewController : public desktop::ViewController {
 public:
  AllowAccessViewController();

  /// Registers "AllowAccessViewController" in the storyboard "Main".
  static void registerInStoryboard();

  const std::optional<foundation::URL>& url() const { return url_; }
  void setURL(std::optional<foundation::URL> url) { url_ = std::move(url); }

  QPushButton* openButton() const { return openButton_; }
  QPushButton* copyButton() const { return copyButton_; }
  QPushButton* terminateButton() const { return terminateButton_; }

  // The actions.
  void openAction();
  void copyAction();
  void terminateAction();

 private:
  /// `url` when it may be handed on, else none.
  std::optional<foundation::URL> usableURL() const;

  AppLog logger_{"AllowAccessViewController"};
  std::optional<foundation::URL> url_;
  QPointer<QPushButton> openButton_;
  QPointer<QPushButton> copyButton_;
  QPointer<QPushButton> terminateButton_;
};

}  // namespace orvane
