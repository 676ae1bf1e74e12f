// The allow-access window offscreen: which addresses are opened and copied,
// the copy's notification through a notification service on the session
// bus, the failures that are only logged, and quitting.
#include <gtest/gtest.h>
#include <systemd/sd-bus.h>

#include <QTest>

#include <mutex>
#include <thread>

#include "HostFixture.h"
#include "Orvane/Sources/UserInterface/AllowAccessViewController.h"
#include "Platform/Desktop/Pasteboard.h"

namespace orvane::testing {
namespace {

using Calls = std::vector<std::string>;

// A notification service on the session bus that keeps what it was asked
// to show.
class FakeNotificationService {
 public:
  // The object is added before the name is requested, so a client that finds the name owned also
  // finds the object behind it. The thread starts last: from then until the join in the
  // destructor, it alone works on the connection.
  FakeNotificationService() {
    EXPECT_GE(sd_bus_open_user(&bus_), 0);
    EXPECT_GE(sd_bus_add_object_vtable(bus_, &slot_, "/org/freedesktop/Notifications", "org.freedesktop.Notifications",
                                       vtable, this),
              0);
    EXPECT_GE(sd_bus_request_name(bus_, "org.freedesktop.Notifications", 0), 0);
    thread_ = std::jthread([this](std::stop_token stop) {
      while (!stop.stop_requested()) {
        // A positive result means that something was processed and more may be queued, so the loop
        // drains the connection before it waits.
        if (sd_bus_process(bus_, nullptr) > 0) continue;
        // The timeout is in microseconds: 50'000 is 50 ms, which bounds how long a stop request
        // goes unnoticed when no message arrives.
        sd_bus_wait(bus_, 50'000);
      }
    });
  }
  // An sd-bus connection must not be used by two threads at once, so the worker is joined before
  // the name, the slot and the connection are given up.
  ~FakeNotificationService() {
    thread_.request_stop();
    thread_.join();
    sd_bus_release_name(bus_, "org.freedesktop.Notifications");
    sd_bus_slot_unref(slot_);
    sd_bus_flush_close_unref(bus_);
  }
  // Returns a copy made under the lock, since the bus thread may append while a test is still
  // comparing.
  Calls shown() {
    std::lock_guard lock(mutex_);
    return shown_;
  }

 private:
  // Runs on the bus thread. The message is read through a cursor, so the arguments have to be
  // taken or skipped in the order of the signature "susssasa{sv}i"; the trailing integer is left
  // unread because nothing after it is needed.
  static int notify(sd_bus_message* message, void* self, sd_bus_error*) {
    auto& service = *static_cast<FakeNotificationService*>(self);
    const char *app = nullptr, *icon = nullptr, *summary = nullptr, *body = nullptr;
    uint32_t replaces = 0;
    sd_bus_message_read(message, "susss", &app, &replaces, &icon, &summary, &body);
    std::string sound = "none";
    sd_bus_message_skip(message, "as");
    sd_bus_message_enter_container(message, 'a', "{sv}");
    while (sd_bus_message_enter_container(message, 'e', "sv") > 0) {
      const char* key = nullptr;
      sd_bus_message_read(message, "s", &key);
      const char* value = nullptr;
      // The value must be consumed in either branch, because leaving a dictionary entry that still
      // has unread content fails. A "sound-name" whose value is not a string therefore also goes
      // to the skip.
      if (std::string(key) == "sound-name" && sd_bus_message_read(message, "v", "s", &value) >= 0) {
        sound = value;
      } else {
        sd_bus_message_skip(message, "v");
      }
      sd_bus_message_exit_container(message);
    }
    sd_bus_message_exit_container(message);
    std::lock_guard lock(service.mutex_);
    service.shown_.push_back(std::string(app) + " | " + summary + " | " + body + " | " + sound);
    // The number of notifications so far serves as the identifier: the first call is answered with
    // 1, the second with 2, and never with 0.
    return sd_bus_reply_method_return(message, "u", static_cast<uint32_t>(service.shown_.size()));
  }
  static int information(sd_bus_message* message, void*, sd_bus_error*) {
    return sd_bus_reply_method_return(message, "ssss", "fake", "tests", "1", "1.2");
  }
  // sd-bus keeps a pointer to this table instead of copying it, so it has static storage and
  // outlives each slot.
  static constexpr sd_bus_vtable vtable[] = {
      SD_BUS_VTABLE_START(0),
      SD_BUS_METHOD("Notify", "susssasa{sv}i", "u", notify, SD_BUS_VTABLE_UNPRIVILEGED),
      SD_BUS_METHOD("GetServerInformation", "", "ssss", information, SD_BUS_VTABLE_UNPRIVILEGED),
      SD_BUS_VTABLE_END,
  };

  sd_bus* bus_ = nullptr;
  sd_bus_slot* slot_ = nullptr;
  std::mutex mutex_;
  Calls shown_;
  std::jthread thread_;
};

// Clearing succeeds and only the write throws, so the failure appears in the middle of a copy.
class RefusingPasteboard final : public desktop::PasteboardBackend {
 public:
  void clearContents() override {}
  void setString(const std::string&) override {
    throw foundation::Error(foundation::NSPOSIXErrorDomain, ENOENT, foundation::localizedUserInfo("no clipboard"));
  }
};

class AllowAccessWindowTest : public HostTest {
 protected:
  // The recording backend is installed before the controller exists, so no copy in these tests
  // reaches the real clipboard. The pasteboard is shared by the whole process, hence the previous
  // backend is kept for TearDown.
  void SetUp() override {
    HostTest::SetUp();
    previousPasteboard = desktop::Pasteboard::general().setBackend(pasteboard);
    controller = std::make_shared<AllowAccessViewController>();
    window = std::make_unique<desktop::WindowController>(controller, "AuthenticationWindow");
    window->showWindow();
  }
  void TearDown() override {
    window.reset();
    desktop::Pasteboard::general().setBackend(previousPasteboard);
    HostTest::TearDown();
  }
  // Keeps only the written strings, in order, so one copy counts once whatever other operations
  // the backend recorded around it.
  Calls copied() {
    Calls strings;
    for (const auto& operation : pasteboard->operations()) {
      if (operation.kind == desktop::RecordingPasteboardBackend::Operation::Kind::setString) {
        strings.push_back(operation.string);
      }
    }
    return strings;
  }

  std::shared_ptr<desktop::RecordingPasteboardBackend> pasteboard =
      std::make_shared<desktop::RecordingPasteboardBackend>();
  std::shared_ptr<desktop::PasteboardBackend> previousPasteboard;
  std::shared_ptr<AllowAccessViewController> controller;
  std::unique_ptr<desktop::WindowController> window;
};

TEST_F(AllowAccessWindowTest, OnlyAnAddressOfTheServiceIsOpenedOrCopied) {
  desktop::testing::saveScreenshot(*controller->view(), "AllowAccessWindow");
  EXPECT_EQ(controller->openButton()->accessibleName(), "openButton");
  struct Case {
    std::optional<std::string> url;
    bool usable;
  };
  const Case cases[] = {
      {std::nullopt, false},
      {"https://orvane.example.com/device/allow?code=abc", true},
      {"http://127.0.0.1:8080/device/allow", true},
      {"http://orvane.example.com/device/allow", false},  // plain http leaves the machine
      {"javascript:alert(1)", false},
      {"file:///etc/passwd", false},
      {"ftp://orvane.example.com/x", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url.value_or("none"));
    workspace->openedURLs();
    log.clear();
    // The recorders keep their entries from row to row, so each row compares with its own starting
    // counts: the first usable address moves both from 0 to 1, the second from 1 to 2.
    const auto openedBefore = workspace->openedURLs().size();
    const auto copiedBefore = copied().size();
    controller->setURL(c.url ? foundation::URL::parse(*c.url) : std::nullopt);
    QTest::mouseClick(controller->openButton(), Qt::LeftButton);
    controller->copyAction();
    EXPECT_EQ(workspace->openedURLs().size(), openedBefore + (c.usable ? 1 : 0));
    EXPECT_EQ(copied().size(), copiedBefore + (c.usable ? 1 : 0));
    if (c.usable) {
      EXPECT_EQ(workspace->openedURLs().back(), *c.url);
      EXPECT_EQ(copied().back(), *c.url);
    } else {
      size_t empty = 0;
      for (const auto& entry : log.entries()) empty += entry.message == "URL was empty";
      // One entry comes from the click on the open button and one from copyAction; the log was
      // cleared at the start of the row.
      EXPECT_EQ(empty, 2u);
    }
  }
}

TEST_F(AllowAccessWindowTest, EachCopyIsConfirmedByANotificationOfItsOwn) {
  FakeNotificationService service;
  controller->setURL(foundation::URL::parse("https://orvane.example.com/device/allow"));
  QTest::mouseClick(controller->copyButton(), Qt::LeftButton);
  // The same address is copied a second time, once by button and once by direct call, to show that
  // equal notifications are not merged.
  controller->copyAction();
  ASSERT_TRUE(desktop::testing::runUntil([&] { return service.shown().size() == 2; })) << ::testing::PrintToString(log.entries().size()) << [&] { std::string all; for (const auto& e : log.entries()) all += e.message + "\n"; return all; }();
  EXPECT_EQ(service.shown()[0], "Orvane | Orvane | URLをコピーしました。 | message-new-instant");
  EXPECT_EQ(copied(), (Calls{"https://orvane.example.com/device/allow", "https://orvane.example.com/device/allow"}));
}

TEST_F(AllowAccessWindowTest, FailuresAreOnlyLogged) {
  controller->setURL(foundation::URL::parse("https://orvane.example.com/device/allow"));
  // No notification service to be reached (other tests may run one on the
  // shared session bus meanwhile): the copy stands.
  {
    desktop::testing::ScopedEnvironment noBus("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/orvane-test-bus");
    controller->copyAction();
    // The wait stays inside the scope of the changed environment, so the attempt to notify is over
    // before the real bus address returns.
    ASSERT_TRUE(desktop::testing::runUntil([&] { return log.contains("通知の許可が得られませんでした"); }));
  }
  EXPECT_EQ(copied().size(), 1u);
  // A refused clipboard: no notification is asked for.
  desktop::Pasteboard::general().setBackend(std::make_shared<RefusingPasteboard>());
  // The message of the first half would otherwise still be in the log and fail the check for its
  // absence below.
  log.clear();
  controller->copyAction();
  EXPECT_TRUE(log.contains("Error in Pasteboard"));
  // An absent message proves something only after pending events have had their turn.
  desktop::testing::spin();
  EXPECT_FALSE(log.contains("通知の許可が得られませんでした"));
  EXPECT_TRUE(controller->view()->isVisible());
}

TEST_F(AllowAccessWindowTest, QuitAsksTheApplicationToTerminate) {
  // The button acts on the application, so one has to be launched first; the request then shows up
  // in the recorder and the test process goes on.
  launch();
  QTest::mouseClick(controller->terminateButton(), Qt::LeftButton);
  ASSERT_TRUE(desktop::testing::runUntil([&] { return recorder.contains("terminated"); }));
}

}  // namespace
}  // namespace orvane::testing
