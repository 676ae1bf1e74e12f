// The form of the shared-link window: its layout, the authentication
// choice, dates, the password popover, validation, the request and the
// Create and Cancel flows.
#include "Orvane/Sources/UserInterface/SharedLink/CreateSharedLinkViewController.h"

#include <QFormLayout>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QShortcut>
#include <QSignalBlocker>
#include <QTimer>
#include <QVBoxLayout>

#include "Common/OrvaneBackend.h"
#include "Common/WebConnection.h"
#include "Common/WebService/SharedLinkParameters.h"
#include "Orvane/Sources/AppDelegate/AppDelegate.h"
#include "Orvane/Sources/UserInterface/SharedLink/MainActorTask.h"
#include "Orvane/Authentication/Authenticator.h"
#include "Orvane/Sources/UserInterface/SharedLink/SharedLinkResultViewController.h"
#include "Platform/Desktop/Alert.h"
#include "Platform/Desktop/Process.h"
#include "Platform/Foundation/CancellationError.h"

namespace orvane {
namespace {

// Same order of handlers as in the item code, but here the text is also shown to the user in
// alerts, not only logged.
std::string describe(std::exception_ptr error) {
  try {
    std::rethrow_exception(error);
  } catch (const foundation::LocalizedError& e) {
    return e.localizedDescription();
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "Unexpected.";
  }
}

// From the system's time-zone database; without it, Tokyo's fixed offset
// (it keeps no daylight-saving time).
const QTimeZone& tokyo() {
  // Built on the first call and then shared. The fallback of 9 * 3600 is 32400 seconds east of
  // UTC.
  static const QTimeZone zone = [] {
    QTimeZone named("Asia/Tokyo");
    return named.isValid() ? named : QTimeZone(9 * 3600);
  }();
  return zone;
}

}  // namespace

// The message is worked out by a lambda run on the spot, because the base class is constructed
// before kind_. It therefore reads the parameter and not the member.
CreateSharedLinkError::CreateSharedLinkError(Kind kind)
    : LocalizedError([kind] {
        switch (kind) {
          case Kind::invalidTitle: return "Title is empty or incorrect.";
          case Kind::invalidEmail: return "Email is empty or incorrect.";
          case Kind::invalidPassword: return "Password is empty or incorrect.";
          case Kind::noDraftSharedLinkID: return "Could not create a draft of shared link.";
          case Kind::unexpected: break;
        }
        return "Unexpected.";
      }()),
      kind_(kind) {}

CreateSharedLinkViewController::CreateSharedLinkViewController()
    : desktop::ViewController(new QWidget()), appDelegate_(AppDelegate::shared()) {
  // Creates every widget, so the pointers the other methods use are set from construction on.
  // Default values follow in viewDidLoad.
  buildView();
  desktop::Process::writeLine("init(coder:) called");
}

CreateSharedLinkViewController::~CreateSharedLinkViewController() = default;

// Lays out the form and connects it. The widgets are children of root and are deleted with it, and
// root is also the context of the connections, which end when it is destroyed. Pickers, recipients
// and password start disabled until a choice turns them on.
void CreateSharedLinkViewController::buildView() {
  QWidget* root = view();
  root->setObjectName("CreateSharedLinkViewController");
  root->setMinimumSize(560, 560);
  auto* layout = new QVBoxLayout(root);

  auto* form = new QFormLayout;
  titleTextField = outlet(new QLineEdit(root), "titleTextField");
  form->addRow("Title", titleTextField);
  layout->addLayout(form);

  itemsTableView = outlet(new ItemsTableView(root), "itemsTableView");
  itemsTableView->setColumnCount(2);
  auto* nameHeader = new QTableWidgetItem("Name");
  // viewFor compares these identifiers, and both it and setThumbnail also count on the name being
  // column 0 and the size column 1. Change them together.
  nameHeader->setData(Qt::UserRole, "FileNameColumn");
  auto* sizeHeader = new QTableWidgetItem("Size");
  sizeHeader->setData(Qt::UserRole, "FileSizeColumn");
  itemsTableView->setHorizontalHeaderItem(0, nameHeader);
  itemsTableView->setHorizontalHeaderItem(1, sizeHeader);
  itemsTableView->horizontalHeader()->setSectionResizeMode(0, QHeaderView::Stretch);
  itemsTableView->verticalHeader()->setDefaultSectionSize(rowHeight);
  layout->addWidget(itemsTableView, 1);

  itemsSegmentedControl = outlet(new SegmentedControl({"+", "−"}, root), "itemsSegmentedControl");
  // Segment 1 removes an item, so it stays off while the list is empty.
  itemsSegmentedControl->setEnabled(false, 1);
  itemsSegmentedControl->action = [this](SegmentedControl& sender) { segmentedControlAction(sender); };
  layout->addWidget(itemsSegmentedControl);

  auto* auth = new QGridLayout;
  authEmailRadioButton = outlet(new QRadioButton("Email", root), "authEmailRadioButton");
  authPasswordRadioButton = outlet(new QRadioButton("Password", root), "authPasswordRadioButton");
  authNothingRadioButton = outlet(new QRadioButton("None", root), "authNothingRadioButton");
  const std::pair<QRadioButton*, int> radios[] = {
      {authEmailRadioButton, authEmailTag}, {authPasswordRadioButton, authPasswordTag},
      {authNothingRadioButton, authNothingTag}};
  for (auto [radio, tag] : radios) {
    // With auto-exclusion on, Qt would not let the checked button be unchecked from code, which
    // radioButtonClicked needs. The form starts with none of the three chosen.
    radio->setAutoExclusive(false);
    radio->setProperty("tag", tag);
    // clicked is emitted for the user's clicks but not for setChecked, so the handler can change
    // all three buttons without calling itself.
    QObject::connect(radio, &QRadioButton::clicked, root, [this, radio] { radioButtonClicked(radio); });
  }
  emailTextField = outlet(new TokenField(root), "emailTextField");
  emailTextField->setEnabled(false);
  passwordTextField = outlet(new QLineEdit(root), "passwordTextField");
  passwordTextField->setEchoMode(QLineEdit::Password);
  passwordTextField->setEnabled(false);
  showPasswordButton = outlet(new QToolButton(root), "showPasswordButton");
  showPasswordButton->setText("Show");
  showPasswordButton->setEnabled(false);
  QObject::connect(showPasswordButton, &QToolButton::clicked, root, [this] { togglePasswordVisibility(); });
  auth->addWidget(new QLabel("Authentication", root), 0, 0);
  auth->addWidget(authEmailRadioButton, 1, 0);
  auth->addWidget(emailTextField, 1, 1, 1, 2);
  auth->addWidget(authPasswordRadioButton, 2, 0);
  auth->addWidget(passwordTextField, 2, 1);
  auth->addWidget(showPasswordButton, 2, 2);
  auth->addWidget(authNothingRadioButton, 3, 0);
  layout->addLayout(auth);

  auto* dates = new QGridLayout;
  enableStartedDateSwitch = outlet(new QCheckBox("Start", root), "enableStartedDateSwitch");
  // optionSwitchChanged tells the two switches apart by this tag.
  enableStartedDateSwitch->setProperty("tag", startedDateSwitchTag);
  enableExpiredDateSwitch = outlet(new QCheckBox("Expiry", root), "enableExpiredDateSwitch");
  enableExpiredDateSwitch->setProperty("tag", expiredDateSwitchTag);
  startedDatePicker = outlet(new QDateTimeEdit(root), "startedDatePicker");
  expiredDatePicker = outlet(new QDateTimeEdit(root), "expiredDatePicker");
  for (QDateTimeEdit* picker : {startedDatePicker, expiredDatePicker}) {
    picker->setDisplayFormat("yyyy-MM-dd HH:mm");
    picker->setCalendarPopup(true);
    picker->setEnabled(false);
    // This signal also fires when code sets the date, which is why the places that set a picker
    // block its signals first.
    QObject::connect(picker, &QDateTimeEdit::dateTimeChanged, root, [this, picker] { datePickerChanged(picker); });
  }
  for (QCheckBox* box : {enableStartedDateSwitch, enableExpiredDateSwitch})
    QObject::connect(box, &QCheckBox::toggled, root, [this, box] { optionSwitchChanged(box); });
  dates->addWidget(enableStartedDateSwitch, 0, 0);
  dates->addWidget(startedDatePicker, 0, 1);
  dates->addWidget(enableExpiredDateSwitch, 1, 0);
  dates->addWidget(expiredDatePicker, 1, 1);
  enableNotificationSwitch = outlet(new QCheckBox("Notify the recipients", root), "enableNotificationSwitch");
  dates->addWidget(enableNotificationSwitch, 2, 0, 1, 2);
  layout->addLayout(dates);

  auto* buttons = new QHBoxLayout;
  progressIndicator = outlet(new BusyIndicator(root), "progressIndicator");
  cancelButton = outlet(new QPushButton("Cancel", root), "cancelButton");
  createButton = outlet(new QPushButton("Create", root), "createButton");
  // The default button of the window; the line edits below are connected to Create separately.
  createButton->setDefault(true);
  QObject::connect(cancelButton, &QPushButton::clicked, root, [this] { cancelButtonClicked(); });
  QObject::connect(createButton, &QPushButton::clicked, root, [this] { createButtonClicked(); });
  buttons->addWidget(progressIndicator);
  buttons->addStretch(1);
  buttons->addWidget(cancelButton);
  buttons->addWidget(createButton);
  layout->addLayout(buttons);

  // Return in the title or the password presses Create.
  for (QLineEdit* field : {titleTextField, passwordTextField})
    QObject::connect(field, &QLineEdit::returnPressed, root, [this] { createButtonClicked(); });
  QWidget::setTabOrder(titleTextField, itemsTableView);
  // Escape presses Cancel (which does nothing while it is disabled).
  auto* escape = new QShortcut(QKeySequence(Qt::Key_Escape), root);
  // Works while the keyboard focus is anywhere inside the form, and doesn't react to keys in other
  // windows.
  escape->setContext(Qt::WidgetWithChildrenShortcut);
  QObject::connect(escape, &QShortcut::activated, root, [this] { cancelButton->click(); });
}

desktop::Window* CreateSharedLinkViewController::window() const { return desktop::Window::forWidget(view()); }

// Fills in the defaults and connects the delegate, the drop handler and the popover. Without a
// manager it stops at once, so none of that is set up, and passwordPopover stays empty.
void CreateSharedLinkViewController::viewDidLoad() {
  if (!appDelegate_ || !appDelegate_->manager()) {
    logger_.error("No manager");
    return;
  }
  manager = appDelegate_->manager();

  const QDateTime now = QDateTime::currentDateTime();
  const auto& enterprise = appDelegate_->enterprise();
  // No enterprise and no configured value both count as 0 days.
  const int64_t days = enterprise ? enterprise->sharedLinkExpirationDays.value_or(0) : 0;
  {
    // The handlers must stay quiet while the defaults are put in: optionSwitchChanged would react
    // to the check mark, and datePickerChanged to the date.
    QSignalBlocker blockSwitch(enableExpiredDateSwitch);
    QSignalBlocker blockPicker(expiredDatePicker);
    // A setting of 30 turns expiry on with a date 30 days ahead. With 0 or less, expiry is off and
    // the disabled picker shows a date 7 days ahead, ready for when it is switched on.
    if (days >= 1) {
      defaultExpiredDate = now.addDays(days);
      enableExpiredDateSwitch->setChecked(true);
      expiredDatePicker->setEnabled(true);
    } else {
      defaultExpiredDate = now.addDays(7);
      enableExpiredDateSwitch->setChecked(false);
      expiredDatePicker->setEnabled(false);
    }
    expiredDatePicker->setDateTime(*defaultExpiredDate);
  }
  {
    QSignalBlocker blockPicker(startedDatePicker);
    // At 14:37 the start is offered as 14:00 of the same day.
    defaultStartedDate = truncatedToHour(now);
    startedDatePicker->setDateTime(*defaultStartedDate);
  }
  // The day is the one in Tokyo, whatever the computer's zone: at 20:00 UTC it is already 05:00
  // there, so the title carries the next day.
  titleTextField->setText(QString::fromUtf8("ファイルリンク ") + now.toTimeZone(tokyo()).toString("yyyy-MM-dd"));
  titleTextField->setFocus();  // the first field has the keyboard

  emailTextField->setDelegate(this);
  // A comma or a space ends an address, and the text before it becomes a token.
  emailTextField->setTokenizingCharacters(", ");
  itemsTableView->dropHandler = [this](const std::optional<std::vector<std::string>>& urls) {
    return acceptDrop(urls);
  };
  // The cast gives null if the storyboard returns another type. The popover's users check for
  // that, and the Show button then has no effect.
  passwordPopover = std::dynamic_pointer_cast<desktop::ViewController>(
      desktop::Storyboard::named("SharedLink").instantiateController("PasswordPopoverViewController"));
  if (passwordPopover) {
    // A window of its own that closes at a click outside it.
    passwordPopover->view()->setWindowFlags(Qt::Popup);
    passwordPopover->view()->hide();
  }
}

// Keeps the flag and both buttons in step. Escape goes through the Cancel button, so it is held
// back too.
void CreateSharedLinkViewController::setIsProcessing(bool value) {
  isProcessing_ = value;
  createButton->setEnabled(!value);
  cancelButton->setEnabled(!value);
}

void CreateSharedLinkViewController::startProcessingIndicator() {
  setIsProcessing(true);
  progressIndicator->startAnimation();
}

// Processing is a flag and not a count, so a single stop ends it however many starts came before.
void CreateSharedLinkViewController::stopProcessingIndicator() {
  progressIndicator->stopAnimation();
  setIsProcessing(false);
}

// Drops minutes and seconds in local time: 14:37:25 becomes 14:00:00. If the result is no valid
// date, the current time is returned, with its minutes.
QDateTime CreateSharedLinkViewController::truncatedToHour(const QDateTime& date) {
  const QDateTime local = date.toLocalTime();
  QDateTime rebuilt(local.date(), QTime(local.time().hour(), 0));
  return rebuilt.isValid() ? rebuilt : QDateTime::currentDateTime();
}

void CreateSharedLinkViewController::radioButtonClicked(QRadioButton* sender) {
  // Exclusive choice is done by hand here, because auto-exclusion is off: all three are cleared,
  // then the clicked one is set.
  for (QRadioButton* radio : {authEmailRadioButton, authPasswordRadioButton, authNothingRadioButton})
    radio->setChecked(false);
  sender->setChecked(true);
  switch (sender->property("tag").toInt()) {
    case authEmailTag:
      emailTextField->setEnabled(true);
      passwordTextField->setEnabled(false);
      // Cleared when another method is chosen, as presentResultSheet passes on whatever this field
      // holds.
      passwordTextField->clear();
      showPasswordButton->setEnabled(false);
      break;
    case authPasswordTag:
      emailTextField->setEnabled(false);
      // The request blocks, so it runs in a task, and the field opens for typing only when the
      // answer is there. After a failure the password is an empty string: the user then gets an
      // empty field to fill in, which validateForm won't accept as it is.
      MainActorTask::start<CreateSharedLinkViewController>(shared_from_this(), [](CreateSharedLinkViewController& self) {
        const std::string password = fetchPasswordFromBackend();
        MainActorTask::onMain([&] {
          self.passwordTextField->setEnabled(true);
          self.passwordTextField->setText(QString::fromStdString(password));
        });
      });
      showPasswordButton->setEnabled(true);
      break;
    case authNothingTag:
      emailTextField->setEnabled(false);
      passwordTextField->setEnabled(false);
      passwordTextField->clear();
      showPasswordButton->setEnabled(false);
      break;
    default: break;
  }
}

// Switching either way puts the default date back, so a date the user picked is lost when the box
// is cleared and checked again.
void CreateSharedLinkViewController::optionSwitchChanged(QCheckBox* sender) {
  const int tag = sender->property("tag").toInt();
  QDateTimeEdit* picker = tag == startedDateSwitchTag ? startedDatePicker
                          : tag == expiredDateSwitchTag ? expiredDatePicker
                                                        : nullptr;
  // A sender with any other tag has no picker and is ignored.
  if (!picker) return;
  const auto& date = tag == startedDateSwitchTag ? defaultStartedDate : defaultExpiredDate;
  picker->setEnabled(sender->isChecked());
  if (date) {
    // Keeps datePickerChanged from running on the date that is being restored.
    QSignalBlocker block(picker);
    picker->setDateTime(*date);
  }
}

// Holds the pickers to whole hours: 14:37 is set back to 14:00. A time already on the hour returns
// early.
void CreateSharedLinkViewController::datePickerChanged(QDateTimeEdit* sender) {
  const QDateTime truncated = truncatedToHour(sender->dateTime());
  if (truncated == sender->dateTime()) return;
  // Without this, setting the shortened time would call the handler a second time.
  QSignalBlocker block(sender);
  sender->setDateTime(truncated);
}

// Also false when the popover could not be created in viewDidLoad.
bool CreateSharedLinkViewController::isPasswordPopoverShown() const {
  return passwordPopover && passwordPopover->view()->isVisible();
}

void CreateSharedLinkViewController::togglePasswordVisibility() {
  if (isPasswordPopoverShown()) {
    passwordPopover->view()->hide();
    return;
  }
  showPasswordPopover();
}

// Shows the password beside the button for at most 5 seconds.
void CreateSharedLinkViewController::showPasswordPopover() {
  if (!passwordPopover) return;
  QWidget* content = passwordPopover->view();
  for (auto* field : content->findChildren<QLineEdit*>()) {
    // Only the line edit tagged 1 receives the password; it is copied afresh at each showing, so
    // later edits in the form are picked up.
    if (field->property("tag").toInt() == 1) field->setText(passwordTextField->text());
  }
  content->adjustSize();
  // The popover is a window of its own, so the button's upper right corner has to be turned into
  // screen coordinates.
  content->move(showPasswordButton->mapToGlobal(QPoint(showPasswordButton->width(), 0)));
  content->show();
  // The button stays off until the timer fires, even if a click elsewhere has closed the popover
  // sooner.
  showPasswordButton->setEnabled(false);
  std::weak_ptr<CreateSharedLinkViewController> weak = shared_from_this();
  // Holds the controller weakly, so a window closed within the 5 seconds isn't kept alive by the
  // timer.
  QTimer::singleShot(5000, [weak] {
    auto self = weak.lock();
    if (!self) return;
    if (self->passwordPopover) self->passwordPopover->view()->hide();
    self->showPasswordButton->setEnabled(true);
  });
}

// Blocks on the backend and is meant for a task. Errors end here: they are logged and turned into
// an empty string, so the caller needs no handler.
std::string CreateSharedLinkViewController::fetchPasswordFromBackend() {
  static const AppLog logger("CreateSharedLinkViewController");
  try {
    WebConnection connection(Authenticator::backendForSharedDomain(), true);
    WebService::GetDefaultPasswordOfSharedLinkParameter parameter("/item_mails/default_password", {}, true, true);
    return connection.makeAPICall(parameter, std::nullopt, false).password;
  } catch (...) {
    logger.error(describe(std::current_exception()));
    return "";
  }
}

// Throws for the first problem found, in the order title, recipients, password, so the user sees
// one message at a time. It doesn't require that an authentication method is chosen;
// makeSharedLinkRequest deals with that.
void CreateSharedLinkViewController::validateForm() const {
  if (titleTextField->text().isEmpty()) throw CreateSharedLinkError(CreateSharedLinkError::Kind::invalidTitle);
  if (authEmailRadioButton->isChecked() && emailTextField->objectValue().empty())
    throw CreateSharedLinkError(CreateSharedLinkError::Kind::invalidEmail);
  if (authPasswordRadioButton->isChecked() && passwordTextField->text().isEmpty())
    throw CreateSharedLinkError(CreateSharedLinkError::Kind::invalidPassword);
}

// Reads the form into a request and so has to run on the main thread. It returns nullopt when no
// authentication method is chosen.
std::optional<SharedLinkRequest> CreateSharedLinkViewController::makeSharedLinkRequest(bool isDirect) const {
  // ISO 8601 (the internet profile) in Tokyo: whole seconds and "+09:00".
  auto format = [](const QDateTime& date) {
    // The instant stays the same and only its notation changes: 05:00 UTC is written as
    // 14:00:00+09:00.
    return date.toTimeZone(tokyo()).toString(Qt::ISODate).toStdString();
  };
  SharedLinkRequest request;
  request.title = titleTextField->text().toStdString();
  // A date whose box is unchecked is left unset, even though its picker still shows a value.
  if (enableStartedDateSwitch->isChecked()) request.startedAt = format(startedDatePicker->dateTime());
  if (enableExpiredDateSwitch->isChecked()) request.expiredAt = format(expiredDatePicker->dateTime());
  request.notification = enableNotificationSwitch->isChecked();
  if (authEmailRadioButton->isChecked()) {
    request.authenticationMethod = "email";
    std::vector<AuthorizedRecipientAttribute> mails;
    for (const auto& token : emailTextField->objectValue()) mails.push_back({std::nullopt, token});
    request.mails = std::move(mails);
  } else if (authPasswordRadioButton->isChecked()) {
    request.authenticationMethod = "password";
    request.password = passwordTextField->text().toStdString();
  } else if (authNothingRadioButton->isChecked()) {
    request.authenticationMethod = "none";
  } else {
    return std::nullopt;
  }
  // Direct files were tied to the draft when they were uploaded, so only a normal link lists
  // identifiers. Items without one are passed over.
  if (!isDirect) {
    std::vector<std::string> ids;
    for (const auto& item : sharedLinkItems)
      if (item->itemID()) ids.push_back(*item->itemID());
    request.itemIDs = std::move(ids);
  }
  return request;
}

// As a sheet it returns at once. Without a window, or when no sheet is asked for, it runs modally
// and returns only after the user has closed it.
void CreateSharedLinkViewController::showAlert(const std::string& message, bool asSheet) {
  desktop::Alert alert;
  alert.alertStyle = desktop::Alert::Style::critical;
  alert.messageText = message;
  desktop::Window* sheetWindow = asSheet ? window() : nullptr;
  if (sheetWindow) {
    alert.beginSheetModal(sheetWindow, [](desktop::Alert::Response) {});
  } else {
    alert.runModal();
  }
}

void CreateSharedLinkViewController::createButtonClicked() {
  // Return in the title or password field calls this method directly and not through the button,
  // so disabling the button is not enough to prevent a second request.
  if (isProcessing_) return;
  try {
    validateForm();
  } catch (const CreateSharedLinkError& error) {
    logger_.error(error.localizedDescription());
    std::weak_ptr<CreateSharedLinkViewController> weak = shared_from_this();
    const std::string message = error.localizedDescription();
    // The alert is queued and appears after the click handler has returned. If the controller is
    // gone by then, nothing is shown.
    foundation::MainQueue::post([weak, message] {
      if (auto self = weak.lock()) self->showAlert(message, true);
    });
    return;
  }
  // mode was set by whichever preparation ran last.
  if (mode == SharedLinkMode::direct) {
    createDirectSharedLink();
  } else {
    createNormalSharedLink();
  }
}

void CreateSharedLinkViewController::createNormalSharedLink() { createSharedLink(false, "createNormalSharedLink"); }
void CreateSharedLinkViewController::createDirectSharedLink() { createSharedLink(true, "createDirectSharedLink"); }

// Both kinds of link come through here: the form is read on the main thread, and a task then sends
// it. The name is used only to label log lines.
void CreateSharedLinkViewController::createSharedLink(bool isDirect, const char* name) {
  std::optional<OrvaneBackend> backend;
  try {
    backend = Authenticator::backendForSharedDomain();
  } catch (...) {
    // An unknown signed-in host fails like the service would.
    const std::string description = describe(std::current_exception());
    logger_.error(std::string(name) + ": " + description);
    showAlert(description, false);
    stopProcessingIndicator();
    return;
  }
  // Taken before the task starts, because widgets may only be read on the main thread. The task
  // works on a copy and later edits don't affect it.
  std::optional<SharedLinkRequest> request = makeSharedLinkRequest(isDirect);
  // The indicator hasn't been started yet, so returning here leaves the form usable.
  if (!request) return;
  std::weak_ptr<CreateSharedLinkViewController> weak = shared_from_this();
  foundation::MainQueue::post([weak] {
    if (auto self = weak.lock()) self->startProcessingIndicator();
  });
  // Copied for the same reason; a draft stored after this point doesn't change the request under
  // way.
  const std::optional<int64_t> draft = draftSharedLinkID;
  const std::string label = name;
  MainActorTask::start<CreateSharedLinkViewController>(
      shared_from_this(), [backend = *backend, request = *request, draft, label](CreateSharedLinkViewController& self) {
        try {
          // Thrown inside the try, so a missing draft reaches the user through the same alert as a
          // failed request.
          if (!draft) throw CreateSharedLinkError(CreateSharedLinkError::Kind::noDraftSharedLinkID);
          WebConnection connection(backend, true);
          const Body body = encodeBody(request);
          // The link comes about by updating the existing draft, so the draft's identifier is part
          // of the call and the form's values are its body.
          SharedLink link =
              connection.makeAPICall(WebService::UpdateDraftSharedLinkParameter(*draft), body, false);
          self.logger().info(label + ": the link " + std::to_string(link.identifier) + " was created");
          MainActorTask::onMain([&] { self.presentResultSheet(link); });
        } catch (...) {
          const std::string description = describe(std::current_exception());
          self.logger().error(label + ": " + description);
          // This alert is modal, so the indicator is stopped only after the user has dismissed it.
          MainActorTask::onMain([&] { self.showAlert(description, false); });
        }
        // Reached after success and failure alike; without it the buttons would stay disabled.
        MainActorTask::onMain([&] { self.stopProcessingIndicator(); });
      });
}

// Shows the finished link in a sheet. If the storyboard gives other types, or the form has no
// window, it returns without showing anything.
void CreateSharedLinkViewController::presentResultSheet(const SharedLink& link) {
  auto controller = std::dynamic_pointer_cast<desktop::WindowController>(
      desktop::Storyboard::named("SharedLink").instantiateController("SharedLinkResultWindowController"));
  if (!controller) return;
  auto content = std::dynamic_pointer_cast<SharedLinkResultViewController>(controller->contentViewController());
  if (!content) return;
  // Has to come before the sheet opens. The password is empty unless password authentication is
  // chosen, as the other choices clear the field.
  content->configure(link, passwordTextField->text().toStdString());
  desktop::Window* own = window();
  if (!own) return;
  // Keeps the sheet's controller alive after this method returns.
  resultWindowController_ = controller;
  std::weak_ptr<CreateSharedLinkViewController> weak = shared_from_this();
  // Response 1 closes the form's window too, 300 ms later; any other response leaves it open. Both
  // steps hold the controller weakly.
  own->beginSheet(controller->window(), [weak](int response) {
    if (response != 1) return;
    QTimer::singleShot(300, [weak] {
      auto self = weak.lock();
      if (!self) return;
      if (auto* window = self->window()) window->close();
    });
  });
  content->completeButton->setFocus();  // Return presses Done
}

// Deletes the draft and closes the window using three tasks: one deletes, one gives up after 10
// seconds, and one waits for the deletion's result. The window closes whether the deletion
// succeeds, fails or hangs.
void CreateSharedLinkViewController::cancelButtonClicked() {
  std::weak_ptr<CreateSharedLinkViewController> weak = shared_from_this();
  foundation::MainQueue::post([weak] {
    if (auto self = weak.lock()) self->startProcessingIndicator();
  });
  // Both the timeout and the watcher can call this, so each run checks again that the controller
  // and its window still exist.
  auto closeWindow = [weak] {
    foundation::MainQueue::post([weak] {
      auto self = weak.lock();
      if (!self) return;
      if (auto* window = self->window()) window->close();
    });
  };
  const std::optional<int64_t> draft = draftSharedLinkID;
  const AppLog logger = logger_;
  // Takes a copy of the draft's identifier and no controller, so the request doesn't depend on the
  // window staying open.
  foundation::Task deletion([draft] { deleteDraftSharedLink(draft); });
  foundation::Task timeout([deletion, closeWindow, logger] {
    try {
      // If the deletion ends in time, the watcher cancels this task, the sleep throws
      // CancellationError and the deletion is left alone. Otherwise it is cancelled after 10
      // seconds.
      foundation::Task::sleep(std::chrono::seconds(10));
      deletion.cancel();
    } catch (const foundation::CancellationError& error) {
      logger.error(error.localizedDescription());
    }
    closeWindow();
  });
  foundation::Task watcher([deletion, timeout, closeWindow, logger] {
    // Waits for the end in either case; value() then rethrows what the deletion threw, if
    // anything.
    deletion.wait();
    try {
      deletion.value();
      // Only reached when the deletion succeeded. After a failure the error is logged and the
      // window closes without waiting for the 10 seconds.
      timeout.cancel();
    } catch (...) {
      logger.error(describe(std::current_exception()));
    }
    closeWindow();
  });
}

void CreateSharedLinkViewController::deleteDraftSharedLink(std::optional<int64_t> draftID) {
  // Cancelling before a draft exists ends here: the watcher logs the error and still closes the
  // window.
  if (!draftID) throw CreateSharedLinkError(CreateSharedLinkError::Kind::unexpected);
  WebConnection connection(Authenticator::backendForSharedDomain(), true);
  connection.makeAPICall(WebService::DeleteDraftSharedLinkParameter(*draftID), std::nullopt, false);
}

}  // namespace orvane
