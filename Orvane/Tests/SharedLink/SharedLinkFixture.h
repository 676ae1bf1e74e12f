#pragma once
// The shared-link windows' fixture: the host's test fixture, a service
// emulator in the test process signed in as alice, the file-provider system
// played by a small fake (item identifiers and the files the user sees
// below a folder of the test), the clipboard recorded, and the storyboard
// "SharedLink" registered.

#include <QApplication>

#include <nlohmann/json.hpp>

#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "HostFixture.h"
#include "Orvane/Sources/UserInterface/SharedLink/CreateSharedLinkViewController.h"
#include "Platform/Desktop/Pasteboard.h"
#include "Platform/FileProvider/Framework/SystemConnection.h"
#include "Tools/ServiceEmulator/Sources/ServiceEmulator.h"

namespace orvane::testing {

/// The file-provider system of the tests: each item identifier is a file
/// below `root` (made when asked for), and files there name their item.
class FakeFileProviderSystem final : public fileprovider::SystemConnection {
 public:
  explicit FakeFileProviderSystem(std::filesystem::path root) : root_(std::move(root)) {}
  void addItem(const std::string& id, const std::string& name, const std::string& bytes = "x");
  void addFolder(const std::string& id, const std::string& name);
  std::filesystem::path pathOf(const std::string& id) const;

  bool servesDomain(const fileprovider::Domain&) const override { return true; }
  std::filesystem::path temporaryDirectory(const fileprovider::Domain&) override { return root_; }
  void signalEnumerator(const fileprovider::Domain&, const fileprovider::ItemIdentifier&) override {}
  std::filesystem::path userVisibleURL(const fileprovider::Domain&, const fileprovider::ItemIdentifier& id) override;
  std::pair<fileprovider::ItemIdentifier, std::string> identifierForUserVisibleFile(
      const std::filesystem::path& path) override;
  void waitForChangesOnItemsBelowItem(const fileprovider::Domain&, const fileprovider::ItemIdentifier&) override {}

 private:
  std::filesystem::path root_;
  mutable std::mutex mutex_;
  std::map<std::string, std::filesystem::path> items_;
};

class SharedLinkTest : public HostTest {
 protected:
  void SetUp() override;
  void TearDown() override;

  /// A new creation window, shown.
  std::shared_ptr<desktop::WindowController> openWindow();
  static CreateSharedLinkViewController& content(const desktop::WindowController& controller);
  /// Runs the main queue until the window's preparation has made its draft
  /// and nothing runs.
  bool waitForDraft(CreateSharedLinkViewController& window);
  bool waitUntilIdle(CreateSharedLinkViewController& window);

  /// GET /_emulator/shared-links.
  nlohmann::json links();
  nlohmann::json admin(const std::string& method, const std::string& path, const nlohmann::json& body = nullptr);
  std::string host() const { return "127.0.0.1:" + std::to_string(emulator_->port()); }
  std::filesystem::path writeLocalFile(const std::string& name, const std::string& bytes);
  std::optional<std::string> clipboard() const { return pasteboard_->contents(); }
  bool alertShown(const std::string& message) const;

  std::unique_ptr<emulator::ServiceEmulator> emulator_;
  std::shared_ptr<FakeFileProviderSystem> system_;
  std::shared_ptr<desktop::RecordingPasteboardBackend> pasteboard_;
  std::shared_ptr<desktop::PasteboardBackend> previousPasteboard_;
};

}  // namespace orvane::testing
