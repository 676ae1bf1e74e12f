// The action extension's authentication sheet, loaded from its plug-in as
// the system's UI process loads it, on offscreen widgets: any error shows
// the same sheet for the domain, Cancel ends the request as the user's
// cancel, Authenticate leaves it pending, and a request without a domain
// ends at once.
#include <gtest/gtest.h>

#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>

#include <optional>
#include <string>
#include <vector>

#include "Platform/FileProvider/Framework/FileProviderError.h"
#include "Platform/FileProvider/UI/ActionExtensionLoader.h"
#include "TestSupport.h"

namespace {

// Stands in for the system's side of a request and only records what the extension reports.
// Completions are counted and cancel errors kept in order, so a test can tell one cancel from two,
// and a pending request (zero and empty) from an ended one.
struct RecordingContext final : fileprovider::ActionExtensionContext {
  explicit RecordingContext(std::optional<std::string> domain) : domain(std::move(domain)) {}
  std::optional<std::string> domainIdentifier() const override { return domain; }
  void completeRequest() override { ++completed; }
  void cancelRequest(const foundation::Error& error) override { cancelled.push_back(error); }

  std::optional<std::string> domain;
  int completed = 0;
  std::vector<foundation::Error> cancelled;
};

// What one presented sheet needs to stay alive. Members are destroyed in reverse order, so the
// window goes first, then this struct's references to the context and the controller.
struct Sheet {
  std::shared_ptr<fileprovider::ActionExtensionViewController> controller;
  std::shared_ptr<RecordingContext> context;
  std::unique_ptr<desktop::WindowController> window;

  // Searches the whole widget tree under the controller's view; the result is null when no child
  // has both this type and this name.
  template <typename Widget>
  Widget* find(const char* name) const {
    return controller->view()->findChild<Widget*>(name);
  }
};

// Loads the plug-in anew and shows it for `domain`. The context must be set before
// `prepareForError`, which reads the domain identifier from it; with `std::nullopt` the request is
// already cancelled when that call returns.
Sheet present(std::optional<std::string> domain, const foundation::Error& error) {
  Sheet sheet;
  sheet.controller = fileprovider::ActionExtensionLoader::makeViewController(ACTION_EXTENSION_PATH);
  sheet.context = std::make_shared<RecordingContext>(std::move(domain));
  sheet.controller->setExtensionContext(sheet.context);
  sheet.window = std::make_unique<desktop::WindowController>(sheet.controller);
  sheet.controller->prepareForError(error);
  sheet.window->window().makeKeyAndOrderFront();
  desktop::testing::spin();
  return sheet;
}

// The errors differ in domain and code, and the last belongs to a made-up domain, so a sheet that
// depended on the kind of error would fail for at least one of them.
TEST(ActionExtensionTests, AnyErrorShowsTheSameSheetForTheDomain) {
  const std::vector<foundation::Error> errors = {
      fileprovider::fileProviderError(fileprovider::kErrorNotAuthenticated),
      fileprovider::fileProviderError(fileprovider::kErrorServerUnreachable),
      foundation::Error(foundation::NSCocoaErrorDomain, foundation::NSFileReadNoPermissionError),
      foundation::Error("SomeOtherDomain", 7, foundation::localizedUserInfo("whatever it says")),
  };
  for (const auto& error : errors) {
    SCOPED_TRACE(error.domain() + " " + std::to_string(error.code()));
    // Each error gets its own sheet and context, so records of one round cannot leak into the
    // next.
    auto sheet = present("127.0.0.1:8080", error);
    auto* domain = sheet.find<QLabel>("domain");
    ASSERT_TRUE(domain);
    EXPECT_EQ(domain->text().toStdString(), "127.0.0.1:8080");
    EXPECT_TRUE(sheet.find<QLineEdit>("username")->text().isEmpty());
    EXPECT_EQ(sheet.find<QLineEdit>("password")->echoMode(), QLineEdit::Password);
    EXPECT_TRUE(sheet.find<QPushButton>("authenticateButton")->isVisible());
    // Showing the sheet must not end the request, neither as cancelled nor as completed.
    EXPECT_TRUE(sheet.context->cancelled.empty());
    EXPECT_EQ(sheet.context->completed, 0);
  }
}

TEST(ActionExtensionTests, CancelEndsTheRequestAsTheUsersCancelAndAuthenticateLeavesItPending) {
  auto sheet = present("orvane.example.com", fileprovider::fileProviderError(fileprovider::kErrorNotAuthenticated));
  QTest::keyClicks(sheet.find<QLineEdit>("username"), "alice");
  QTest::keyClicks(sheet.find<QLineEdit>("password"), "secret");
  desktop::testing::saveScreenshot(*sheet.window->window().widget(), "action-extension-authentication-sheet");

  QTest::mouseClick(sheet.find<QPushButton>("authenticateButton"), Qt::LeftButton);
  // Return is sent to the password field, not to the button, so this covers the default-button
  // path besides the click above. After both, the window is still visible and the typed name is
  // kept.
  QTest::keyClick(sheet.find<QLineEdit>("password"), Qt::Key_Return);
  desktop::testing::spin();
  EXPECT_TRUE(sheet.context->cancelled.empty());
  EXPECT_EQ(sheet.context->completed, 0);
  EXPECT_TRUE(sheet.window->window().isVisible());
  EXPECT_EQ(sheet.find<QLineEdit>("username")->text().toStdString(), "alice");

  QTest::mouseClick(sheet.find<QPushButton>("cancelButton"), Qt::LeftButton);
  // Exactly one cancel is expected; the assertion also stops the test before `cancelled[0]` is
  // read from an empty vector.
  ASSERT_EQ(sheet.context->cancelled.size(), 1u);
  // The literal 3072 pins the numeric code, while the Escape check further down compares with the
  // named constant.
  EXPECT_EQ(sheet.context->cancelled[0], foundation::Error(foundation::NSCocoaErrorDomain, 3072));
  EXPECT_TRUE(sheet.context->cancelled[0].userInfo().empty());

  // Escape cancels too.
  auto second = present("orvane.example.com", fileprovider::fileProviderError(fileprovider::kErrorNotAuthenticated));
  // The key goes to the user name field, so the shortcut has to work while the focus is in a child
  // of the view.
  QTest::keyClick(second.find<QLineEdit>("username"), Qt::Key_Escape);
  ASSERT_EQ(second.context->cancelled.size(), 1u);
  EXPECT_EQ(second.context->cancelled[0].code(), foundation::NSUserCancelledError);
}

// Without a domain identifier `prepareForError` returns before it creates the authentication
// controller. Hence the one recorded cancel, no "domain" label under the view and no child
// controller.
TEST(ActionExtensionTests, ARequestWithoutDomainEndsAtOnceAsCancelled) {
  auto sheet = present(std::nullopt, fileprovider::fileProviderError(fileprovider::kErrorNotAuthenticated));
  ASSERT_EQ(sheet.context->cancelled.size(), 1u);
  EXPECT_EQ(sheet.context->cancelled[0], foundation::Error(foundation::NSCocoaErrorDomain, 3072));
  EXPECT_EQ(sheet.find<QLabel>("domain"), nullptr);
  EXPECT_TRUE(sheet.controller->childViewControllers().empty());
}

// A failed load has to throw a `foundation::Error`; a normal return reaches `ADD_FAILURE`. The
// description must contain the path, so that the message tells which plug-in failed to load.
TEST(ActionExtensionTests, APluginThatCannotBeLoadedIsProviderNotFound) {
  try {
    fileprovider::ActionExtensionLoader::makeViewController("/nonexistent/libNothing.so");
    ADD_FAILURE() << "loaded";
  } catch (const foundation::Error& error) {
    EXPECT_TRUE(error.is(foundation::NSFileProviderErrorDomain, fileprovider::kErrorProviderNotFound));
    EXPECT_NE(error.localizedDescription().find("/nonexistent/libNothing.so"), std::string::npos);
  }
}

}  // namespace
