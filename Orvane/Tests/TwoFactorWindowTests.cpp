// The two-step verification sheet offscreen, typed into with QTest, against
// the emulator's one-time-token sign-ins: the six-character limit, the
// empty field, a wrong and a right token, an issued token, cancelling a
// running attempt.
#include <gtest/gtest.h>

#include <QTest>
#include <QTextBoundaryFinder>

#include <fstream>

#include <nlohmann/json.hpp>

#include "Common/SharedContainerDefaults.h"
#include "HostFixture.h"
#include "IntegrationSupport.h"
#include "Orvane/Authentication/Authenticator.h"
#include "Orvane/Sources/UserInterface/TwoFactorAuthenticationViewController.h"

namespace orvane::testing {
namespace {

// Fixture for the sheet: each test gets its own emulator and a window around one controller. The
// sign-in itself lives in Authenticator::shared(), outside the window, so a test calls
// signInWithPassword first to bring it to the point where a token is wanted, then types and
// clicks. Results arrive through the event loop, which is why the tests poll with runUntil instead
// of reading right after a click.
class TwoFactorWindowTest : public HostTest {
 protected:
  void SetUp() override {
    HostTest::SetUp();
    emulator = std::make_unique<Emulator>(DEMO_SEED_PATH);
    std::ifstream seedFile(DEMO_SEED_PATH);
    // The emulator starts from this same seed, so the client id and secret written for "local" are
    // ones it knows.
    const auto seed = nlohmann::json::parse(seedFile);
    const auto backends = folder.path() / "emulator-backends.json";
    std::ofstream(backends) << nlohmann::json{
        {"local",
         {{"domain", emulator->host()}, {"clientID", seed["client"]["id"]}, {"clientSecret", seed["client"]["secret"]}}},
        {"staging", {{"domain", stagingHost}, {"clientID", "c"}, {"clientSecret", "s"}}},
        {"production", {{"domain", productionHost}, {"clientID", "c"}, {"clientSecret", "s"}}},
    }.dump();
    // Kept as a member so that the variable stays set for the whole test; TearDown drops it only
    // after the window and the host are gone.
    backendsFile = std::make_unique<desktop::testing::ScopedEnvironment>("ORVANE_BACKENDS_FILE", backends.string());
    sharedContainerDefaults().setDomain(emulator->host());
    controller = std::make_shared<TwoFactorAuthenticationViewController>();
    controller->setDismissHandler([this] { dismissed = true; });
    window = std::make_unique<desktop::WindowController>(controller, "TwoFactorSheet");
    window->showWindow();
    desktop::testing::spin();
  }
  void TearDown() override {
    // A running attempt has to end while the controller and the emulator still exist; the spin
    // after it lets queued events reach the window before that is destroyed.
    if (controller->attemptingTask()) controller->attemptingTask()->wait();
    desktop::testing::spin();
    window.reset();
    controller.reset();
    HostTest::TearDown();
    backendsFile.reset();
    emulator.reset();
    // The authenticator is shared by the whole process, so a context left here would carry over
    // into the next test.
    Authenticator::shared().setContext(std::nullopt);
  }
  // The password sign-in that asks for a token, leaving the context.
  void signInWithPassword(const std::string& twoFactor) {
    // The account's second step is chosen for each test, "token" or "issued". A failed ASSERT
    // returns from this helper only, not from the calling test.
    ASSERT_EQ(emulator->admin("POST", "/users/alice", nlohmann::json{{"twoFactor", twoFactor}}.dump()).first, 200);
    // What the attempt throws is dropped on purpose: the context checked below is the proof that
    // the sign-in stopped at the second step.
    offMain([] {
      try {
        Authenticator::shared().attempt("alice", "wonderland", std::nullopt, std::nullopt);
      } catch (...) {
      }
    });
    ASSERT_TRUE(Authenticator::shared().context());
  }
  std::string validToken() {
    // A reply without "token" makes at() throw, which gtest reports as a failure of the test.
    return nlohmann::json::parse(emulator->admin("GET", "/users/alice/onetime-token").second).at("token");
  }
  // Typed key by key (QTest types ASCII keys; other characters are entered
  // one at a time as an input method would).
  void type(const QString& text) {
    auto* field = controller->onetimePasswordField();
    // Text left from the previous case would count towards the limit.
    field->clear();
    // Splitting by grapheme keeps a thumb with its skin tone, four UTF-16 units, in one insert;
    // going unit by unit would feed the field half surrogate pairs.
    QTextBoundaryFinder graphemes(QTextBoundaryFinder::Grapheme, text);
    qsizetype start = 0;
    // toNextBoundary gives -1 once the end is passed, so "12345" takes five rounds and an empty
    // text none.
    while (graphemes.toNextBoundary() != -1) {
      const QString grapheme = text.mid(start, graphemes.position() - start);
      start = graphemes.position();
      if (grapheme.size() == 1 && grapheme[0].unicode() < 128) {
        QTest::keyClicks(field, grapheme);
      } else {
        field->insert(grapheme);
      }
    }
  }
  bool idle() {
    // The spin comes first so that a pending change of the buttons is seen. Tests also use a false
    // result as the sign that an attempt is still under way.
    desktop::testing::spin();
    return controller->loginButton()->isEnabled() && controller->issueOnetimePasswordButton()->isEnabled();
  }

  std::unique_ptr<Emulator> emulator;
  std::unique_ptr<desktop::testing::ScopedEnvironment> backendsFile;
  std::shared_ptr<TwoFactorAuthenticationViewController> controller;
  std::unique_ptr<desktop::WindowController> window;
  bool dismissed = false;
};

TEST_F(TwoFactorWindowTest, TheTokenKeepsItsFirstSixCharacters) {
  desktop::testing::saveScreenshot(*controller->view(), "TwoFactorAuthenticationSheet");
  EXPECT_EQ(controller->onetimePasswordField()->accessibleName(), "onetimePasswordField");
  // The last case shows that the limit counts what the user sees as characters: seven thumbs are
  // 28 UTF-16 units and six of them, 24 units, stay. A limit of six units would cut the second
  // thumb in half.
  const std::pair<QString, QString> cases[] = {
      {"12345", "12345"},
      {"123456", "123456"},
      {"1234567", "123456"},
      {"abcdefgh", "abcdef"},
      {QString::fromUtf8("👍🏽👍🏽👍🏽👍🏽👍🏽👍🏽👍🏽"), QString::fromUtf8("👍🏽👍🏽👍🏽👍🏽👍🏽👍🏽")},
  };
  for (const auto& [typed, kept] : cases) {
    SCOPED_TRACE(typed.toStdString());
    type(typed);
    EXPECT_EQ(controller->onetimePasswordField()->text(), kept);
  }
  // Pasted at once.
  controller->onetimePasswordField()->setText("ABCDEFGHIJ");
  // setText brings all ten characters in one change, so the limit has to hold for the whole text
  // and not just for each key.
  EXPECT_EQ(controller->onetimePasswordField()->text(), "ABCDEF");
}

TEST_F(TwoFactorWindowTest, AnEmptyFieldIsRefusedWithoutARequest) {
  signInWithPassword("token");
  controller->onetimePasswordField()->clear();
  QTest::mouseClick(controller->loginButton(), Qt::LeftButton);
  ASSERT_TRUE(desktop::testing::runUntil([&] { return !alerts.empty(); }));
  EXPECT_EQ(alerts[0].message, "Empty onetime password.");
  EXPECT_EQ(alerts[0].style, desktop::Alert::Style::warning);
  // No task means that the click stopped before any attempt, and the state below still waits for a
  // token.
  EXPECT_FALSE(controller->attemptingTask());
  EXPECT_EQ(Authenticator::shared().state().value, AuthenticationState::Case::needsTwoFactor);
}

TEST_F(TwoFactorWindowTest, AWrongTokenIsClearedAndTheRightOneSignsIn) {
  signInWithPassword("token");
  const std::string token = validToken();
  // The valid token could itself be "000000"; then "111111" is typed, so the token is wrong in
  // either case.
  type(token == "000000" ? "111111" : "000000");
  // Return submits here and the button does further down, so both ways are covered.
  QTest::keyClick(controller->onetimePasswordField(), Qt::Key_Return);
  ASSERT_TRUE(desktop::testing::runUntil([&] { return !alerts.empty(); }));
  EXPECT_EQ(alerts[0].message, "Invalid onetime token.");
  EXPECT_EQ(alerts[0].informative, "Please confirm again.");
  EXPECT_EQ(alerts[0].style, desktop::Alert::Style::critical);
  // The alert can show before the attempt has fully ended; the field is read only once both
  // buttons are enabled again.
  ASSERT_TRUE(desktop::testing::runUntil([&] { return idle(); }));
  EXPECT_EQ(controller->onetimePasswordField()->text(), "");

  type(QString::fromStdString(token));
  QTest::mouseClick(controller->loginButton(), Qt::LeftButton);
  ASSERT_TRUE(desktop::testing::runUntil([&] { return log.contains("Authentication succeeded"); }));
  // The log line and the state are waited for separately, as one may come before the other.
  EXPECT_TRUE(desktop::testing::runUntil(
      [&] { return Authenticator::shared().state().value == AuthenticationState::Case::authenticated; }));
  EXPECT_FALSE(idle());  // the window moves on by itself
}

TEST_F(TwoFactorWindowTest, AnIssuedTokenShowsNothingAndTheButtonsComeBack) {
  signInWithPassword("issued");
  // Drops anything the password sign-in recorded, so that the check for no alerts below speaks of
  // the issuing alone.
  alerts.clear();
  QTest::mouseClick(controller->issueOnetimePasswordButton(), Qt::LeftButton);
  ASSERT_TRUE(desktop::testing::runUntil([&] { return log.contains("Finish attempting"); }));
  EXPECT_TRUE(log.contains("Issued (requireOnetimeTokenByHOTP treated as success)"));
  EXPECT_TRUE(alerts.empty());
  EXPECT_TRUE(idle());
  EXPECT_EQ(emulator->admin("GET", "/users/alice/onetime-token").first, 200);
}

TEST_F(TwoFactorWindowTest, CancellingARunningAttemptClosesTheSheetAndEndsIdle) {
  signInWithPassword("token");
  // Two seconds of delay keep the attempt running through the second click and Escape; without it
  // the reply could come first and leave nothing to cancel.
  const auto fault = nlohmann::json{{"method", "POST"}, {"pathPrefix", "/api/v1/oauth/token"},
                                    {"action", "delay"}, {"delayMs", 2000}};
  ASSERT_EQ(emulator->admin("POST", "/faults", fault.dump()).first, 201);
  type(QString::fromStdString(validToken()));
  QTest::mouseClick(controller->loginButton(), Qt::LeftButton);
  EXPECT_FALSE(idle());
  QTest::mouseClick(controller->loginButton(), Qt::LeftButton);  // no second attempt
  QTest::keyClick(controller->onetimePasswordField(), Qt::Key_Escape);
  ASSERT_TRUE(desktop::testing::runUntil([&] { return dismissed; }));
  ASSERT_TRUE(desktop::testing::runUntil(
      [&] { return Authenticator::shared().state().value == AuthenticationState::Case::idle && log.contains("Cancelled"); }));
  // A late reply or alert gets another 300 ms to appear before the final checks.
  desktop::testing::spin(std::chrono::milliseconds(300));
  EXPECT_EQ(Authenticator::shared().state().value, AuthenticationState::Case::idle);
  EXPECT_TRUE(alerts.empty());
}

}  // namespace
}  // namespace orvane::testing
