#pragma once
// The shared-link creation window's content: the items to share (cloud
// items, or local files uploaded straight into the link), the title, the
// choice of authentication (e-mail recipients, a password or none), the
// start and expiry dates, the notification switch, and the buttons that
// create the link or cancel it.
//
// A link is made in two steps on the service: the preparations
// (`prepareNormalSharedLinkGeneric`, `prepareDirectSharedLink`) create a
// draft and list the items (a direct window uploads its files into the
// draft); Create fills the draft with the form (`SharedLinkRequest`) and
// shows the result sheet; Cancel deletes the draft and closes the window.
// The window is made from the storyboard "SharedLink"
// ("CreateSharedLinkWindowController", window "CreateSharedLinkWindow").
//
// Widgets carry their outlet names as object and accessible names
// (`titleTextField`, `itemsTableView`, `emailTextField`, ...); the
// window's buttons are `createButton` and `cancelButton`, disabled while
// `isProcessing()`.
//
// THREAD-SAFETY: main thread only. Requests run on tasks of their own and
// come back through the main queue.

#include <QDateTime>
#include <QTimeZone>

#include <QCheckBox>
#include <QDateTimeEdit>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QToolButton>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Common/AppLog.h"
#include "Common/Records/SharedLink.h"
#include "Orvane/Sources/UserInterface/SharedLink/SharedLinkItem.h"
#include "Orvane/Sources/UserInterface/SharedLink/SharedLinkWidgets.h"
#include "Platform/Desktop/Window.h"
#include "Platform/FileProvider/Framework/Manager.h"
#include "Platform/Foundation/Error.h"

class QWidget;

namespace orvane {

class AppDelegate;
class SharedLinkItemTableCellView;

enum class SharedLinkMode { normal, direct };

/// The window's own failures. Domain "Orvane.CreateSharedLinkError".
class CreateSharedLinkError final : public foundation::LocalizedError {
 public:
  enum class Kind : int64_t { invalidTitle = 0, invalidEmail, invalidPassword, noDraftSharedLinkID, unexpected };
  explicit CreateSharedLinkError(Kind kind);
  Kind kind() const { return kind_; }
  std::string domain() const override { return "Orvane.CreateSharedLinkError"; }
  int64_t code() const override { return static_cast<int64_t>(kind_); }

 private:
  Kind kind_;
};

/// A cloud item resolved for listing: its identifier and its file as the
/// user sees it.
struct ResolvedItem {
  std::string itemID;
  std::filesystem::path fileURL;
};

class CreateSharedLinkViewController : public desktop::ViewController,
                                       public TokenFieldDelegate,
                                       public std::enable_shared_from_this<CreateSharedLinkViewController> {
 public:
  static constexpr int authEmailTag = 10000;
  static constexpr int authPasswordTag = 10001;
  static constexpr int authNothingTag = 10002;
  static constexpr int startedDateSwitchTag = 20000;
  static constexpr int expiredDateSwitchTag = 20001;
  static constexpr int rowHeight = 48;

  CreateSharedLinkViewController();
  ~CreateSharedLinkViewController() override;

  // Outlets.
  QLineEdit* titleTextField = nullptr;
  ItemsTableView* itemsTableView = nullptr;
  TokenField* emailTextField = nullptr;
  QLineEdit* passwordTextField = nullptr;
  QRadioButton* authEmailRadioButton = nullptr;
  QRadioButton* authPasswordRadioButton = nullptr;
  QRadioButton* authNothingRadioButton = nullptr;
  QCheckBox* enableStartedDateSwitch = nullptr;
  QDateTimeEdit* startedDatePicker = nullptr;
  QCheckBox* enableExpiredDateSwitch = nullptr;
  QDateTimeEdit* expiredDatePicker = nullptr;
  QCheckBox* enableNotificationSwitch = nullptr;
  BusyIndicator* progressIndicator = nullptr;
  QToolButton* showPasswordButton = nullptr;
  SegmentedControl* itemsSegmentedControl = nullptr;
  QPushButton* createButton = nullptr;
  QPushButton* cancelButton = nullptr;

  // State.
  bool isProcessing() const { return isProcessing_; }
  std::vector<std::shared_ptr<SharedLinkItem>> sharedLinkItems;
  std::optional<QDateTime> defaultStartedDate;
  std::optional<QDateTime> defaultExpiredDate;
  std::shared_ptr<fileprovider::Manager> manager;
  std::shared_ptr<desktop::ViewController> passwordPopover;
  std::optional<int64_t> draftSharedLinkID;
  SharedLinkMode mode = SharedLinkMode::normal;
  const AppLog& logger() const { return logger_; }

  /// Configures the window (the storyboard calls it once the view exists).
  void viewDidLoad();

  // Actions.
  void radioButtonClicked(QRadioButton* sender);
  void cancelButtonClicked();
  void createButtonClicked();
  void optionSwitchChanged(QCheckBox* sender);
  void datePickerChanged(QDateTimeEdit* sender);
  void togglePasswordVisibility();

  void createNormalSharedLink();
  void createDirectSharedLink();
  static QDateTime truncatedToHour(const QDateTime& date);
  void showPasswordPopover();
  /// The service's default link password; empty text on any failure.
  /// Blocking (run off the main thread).
  static std::string fetchPasswordFromBackend();
  std::optional<SharedLinkRequest> makeSharedLinkRequest(bool isDirect) const;
  void validateForm() const;
  /// Deletes the draft; throws `unexpected` without one. Blocking.
  static void deleteDraftSharedLink(std::optional<int64_t> draftID);
  /// The result sheet, once it is shown.
  std::shared_ptr<desktop::WindowController> resultWindowController() const { return resultWindowController_; }
  /// Whether the password popover is shown.
  bool isPasswordPopoverShown() const;

  // The item table and the recipients.
  void segmentedControlAction(SegmentedControl& sender);
  void openItemPanel(const std::filesystem::path& directoryURL);
  void addItem(const std::filesystem::path& fileURL);
  void removeSelectedItem();
  /// The cell for a column ("FileNameColumn", "FileSizeColumn") and row.
  QWidget* viewFor(const std::string& columnIdentifier, int row);
  bool acceptDrop(const std::optional<std::vector<std::string>>& fileURLs);
  std::vector<std::string> tokenFieldShouldAdd(TokenField& field, const std::vector<std::string>& tokens) override;
  std::optional<std::string> tokenFieldRepresentedObject(TokenField& field, const std::string& text) override;
  void tokenFieldDidEndEditing(TokenField& field) override;

  // Drafts and item preparation.
  /// Lists cloud items by their identifiers in a new draft (returns at once).
  virtual void prepareNormalSharedLinkGeneric(const std::vector<std::string>& itemIDs);
  /// Lists files of the synchronised folder in a new draft (returns at once).
  void prepareNormalSharedLinkGeneric(const std::vector<std::filesystem::path>& fileURLs);
  /// Lists local files in a new draft and uploads them into it (returns at once).
  virtual void prepareDirectSharedLink(const std::vector<std::filesystem::path>& fileURLs);
  void addNormalSharedLinkItem(const std::string& itemID, const std::filesystem::path& fileURL, bool skipThumbnail);
  /// A new draft's identifier. Blocking.
  static int64_t createDraftSharedLink();
  ResolvedItem resolveItem(const std::string& itemID) const;
  static ResolvedItem resolveItem(const std::filesystem::path& fileURL);
  /// The thumbnail's bytes, none when there is none. Blocking.
  static std::optional<std::string> fetchThumbnail(const std::string& itemID);
  void startProcessingIndicator();
  void stopProcessingIndicator();
  void reloadItemsTable();
  void setThumbnail(const QPixmap& image, int row);

 private:
  struct Resolver;
  void buildView();
  void setIsProcessing(bool value);
  void showAlert(const std::string& message, bool asSheet);
  void createSharedLink(bool isDirect, const char* name);
  void presentResultSheet(const SharedLink& link);
  void layoutTable();
  template <typename Input>
  void prepareNormal(std::vector<Input> inputs);
  void loadThumbnail(const std::string& itemID, const std::filesystem::path& fileURL);
  desktop::Window* window() const;

  AppLog logger_{"CreateSharedLinkViewController"};
  AppDelegate* appDelegate_;
  bool isProcessing_ = false;
  std::shared_ptr<desktop::WindowController> resultWindowController_;
  std::shared_ptr<bool> passwordButtonTimer_;
};

/// The window's identifier and its storyboard's entries.
inline constexpr const char* createSharedLinkWindowIdentifier = "CreateSharedLinkWindow";

/// Registers the storyboard "SharedLink": "CreateSharedLinkWindowController",
/// "SharedLinkResultWindowController" and "PasswordPopoverViewController".
void registerSharedLinkStoryboard();

}  // namespace orvane
