/*
 * Builds the sheet's widgets once in the constructor, then fills them each time configure() is
 * given a link. configure() stores the link at once and posts the filling of the fields to the
 * main queue; that step ends in reloadEmails(), which draws the table from the same stored link
 * through numberOfRows() and viewFor(). The copy and share buttons read their text back from the
 * fields, so what leaves the sheet is what it shows. A shared_ptr must own the controller before
 * configure() is called, because the posted step holds it weakly.
 */
#include "Orvane/Sources/UserInterface/SharedLink/SharedLinkResultViewController.h"

#include <QFormLayout>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QIcon>
#include <QPointer>
#include <QShortcut>
#include <QStyle>
#include <QTimer>
#include <QVBoxLayout>

#include "Orvane/Authentication/Authenticator.h"
#include "Orvane/Sources/UserInterface/SharedLink/SharedLinkWidgets.h"
#include "Platform/Desktop/Pasteboard.h"
#include "Platform/Desktop/SharingServicePicker.h"
#include "Platform/Foundation/MainQueue.h"

namespace orvane {

// The symbol name is also kept as a dynamic property, since the QIcon itself does not tell which
// symbol it stands for. Any name other than the two tested here gets the send icon, as
// "square.and.arrow.up" does.
void setSymbol(QAbstractButton* button, const QString& symbol, const QString& description) {
  QIcon icon;
  if (symbol == "checkmark") {
    // The style's standard icon is the fallback for desktops whose icon theme lacks the named one.
    icon = QIcon::fromTheme("object-select", button->style()->standardIcon(QStyle::SP_DialogApplyButton));
  } else if (symbol == "document.on.document") {
    icon = QIcon::fromTheme("edit-copy", button->style()->standardIcon(QStyle::SP_FileDialogDetailedView));
  } else {
    icon = QIcon::fromTheme("document-send", button->style()->standardIcon(QStyle::SP_ArrowUp));
  }
  button->setIcon(icon);
  button->setProperty("symbolName", symbol);
  button->setAccessibleDescription(description);
  button->setToolTip(description);
}

// Every widget is created under the root view, which therefore owns it; the outlet pointers only
// refer to them. The fields stay empty until configure() has run its posted step.
SharedLinkResultViewController::SharedLinkResultViewController() : desktop::ViewController(new QWidget()) {
  QWidget* root = view();
  root->setObjectName("SharedLinkResultViewController");
  root->setMinimumWidth(640);
  auto* layout = new QVBoxLayout(root);
  auto* form = new QFormLayout;
  auto readOnly = [root](const char* name) {
    auto* field = outlet(new QLineEdit(root), name);
    field->setReadOnly(true);
    return field;
  };
  auto button = [root](const char* name, const QString& symbol, const QString& description) {
    auto* b = outlet(new QToolButton(root), name);
    setSymbol(b, symbol, description);
    return b;
  };
  titleTextField = readOnly("titleTextField");
  downloadURLTextField = readOnly("downloadURLTextField");
  previewURLTextField = readOnly("previewURLTextField");
  passwordTextField = readOnly("passwordTextField");
  authenticationMethodLabel = outlet(new QLabel(root), "authenticationMethodLabel");
  copyDownloadURLButton = button("copyDownloadURLButton", "document.on.document", "Copy");
  shareDownloadURLButton = button("shareDownloadURLButton", "square.and.arrow.up", "Share");
  copyPreviewURLButton = button("copyPreviewURLButton", "document.on.document", "Copy");
  sharePreviewURLButton = button("sharePreviewURLButton", "square.and.arrow.up", "Share");
  copyPasswordButton = button("copyPasswordButton", "document.on.document", "Copy");
  // The field takes all the spare width (stretch 1), so the buttons keep their natural size at the
  // right edge.
  auto row = [root](QWidget* field, std::initializer_list<QWidget*> buttons) {
    auto* line = new QWidget(root);
    auto* h = new QHBoxLayout(line);
    h->setContentsMargins(0, 0, 0, 0);
    h->addWidget(field, 1);
    for (QWidget* b : buttons) h->addWidget(b);
    return line;
  };
  form->addRow("Title", titleTextField);
  form->addRow("Download", row(downloadURLTextField, {copyDownloadURLButton, shareDownloadURLButton}));
  form->addRow("Preview", row(previewURLTextField, {copyPreviewURLButton, sharePreviewURLButton}));
  form->addRow("Authentication", authenticationMethodLabel);
  form->addRow("Password", row(passwordTextField, {copyPasswordButton}));
  layout->addLayout(form);
  emailTableView = outlet(new QTableWidget(root), "emailTableView");
  emailTableView->setColumnCount(1);
  auto* header = new QTableWidgetItem("Recipients");
  // This is the column's identifier, which reloadEmails() reads back and viewFor() compares. The
  // visible text "Recipients" plays no part in that, so it can change without emptying the table.
  header->setData(Qt::UserRole, "EmailColumn");
  emailTableView->setHorizontalHeaderItem(0, header);
  emailTableView->horizontalHeader()->setStretchLastSection(true);
  emailTableView->verticalHeader()->setVisible(false);
  emailTableView->setEditTriggers(QAbstractItemView::NoEditTriggers);
  layout->addWidget(emailTableView, 1);
  completeButton = outlet(new QPushButton("Done", root), "completeButton");
  completeButton->setDefault(true);
  auto* buttons = new QHBoxLayout;
  buttons->addStretch(1);
  buttons->addWidget(completeButton);
  layout->addLayout(buttons);

  // The root is the context object of these connections, so they end when it is destroyed. The
  // lambdas capture a bare `this` and don't keep the controller alive.
  QObject::connect(copyDownloadURLButton, &QToolButton::clicked, root,
                   [this] { copyDownloadURL(copyDownloadURLButton); });
  QObject::connect(copyPreviewURLButton, &QToolButton::clicked, root, [this] { copyPreviewURL(copyPreviewURLButton); });
  QObject::connect(copyPasswordButton, &QToolButton::clicked, root, [this] { copyPassword(copyPasswordButton); });
  QObject::connect(shareDownloadURLButton, &QToolButton::clicked, root,
                   [this] { shareDownloadURL(shareDownloadURLButton); });
  QObject::connect(sharePreviewURLButton, &QToolButton::clicked, root,
                   [this] { sharePreviewURL(sharePreviewURLButton); });
  QObject::connect(completeButton, &QPushButton::clicked, root, [this] { completeButtonClicked(); });
  // Escape ends the sheet as Done does.
  auto* escape = new QShortcut(QKeySequence(Qt::Key_Escape), root);
  // The shortcut fires only while the keyboard focus is in the root or one of its children, so
  // Escape in another window does not end this sheet.
  escape->setContext(Qt::WidgetWithChildrenShortcut);
  QObject::connect(escape, &QShortcut::activated, root, [this] { completeButtonClicked(); });
}

void SharedLinkResultViewController::configure(const SharedLink& sharedLink, const std::string& password) {
  sharedLink_ = sharedLink;
  // shared_from_this() throws std::bad_weak_ptr if no shared_ptr owns the controller, so this
  // cannot be called from its constructor. The weak pointer lets the controller go away before the
  // posted step runs, which then does nothing.
  std::weak_ptr<SharedLinkResultViewController> weak = shared_from_this();
  foundation::MainQueue::post([weak, password] {
    auto self = weak.lock();
    if (!self || !self->sharedLink_) return;
    const SharedLink& link = *self->sharedLink_;
    self->titleTextField->setText(QString::fromStdString(link.title.value_or("")));
    // An address is built only from a key the service gave.
    auto address = [](const std::optional<std::string>& key) -> std::string {
      // A missing key and an empty one are treated alike: both give "", which disables the buttons
      // below.
      if (!key || key->empty()) return "";
      try {
        return Authenticator::backendForSharedDomain().sharedLinkURL(*key);
      } catch (const std::exception&) {
        // A failure to build the address ends like a missing key, with an empty field and disabled
        // buttons, and does not escape into the main queue.
        return "";
      }
    };
    const std::pair<QLineEdit*, std::pair<QToolButton*, QToolButton*>> addresses[] = {
        {self->downloadURLTextField, {self->copyDownloadURLButton, self->shareDownloadURLButton}},
        {self->previewURLTextField, {self->copyPreviewURLButton, self->sharePreviewURLButton}}};
    const std::string download = address(link.downloadAccessKey);
    const std::string preview = address(link.previewAccessKey);
    for (const auto& [field, buttons] : addresses) {
      const std::string& text = field == self->downloadURLTextField ? download : preview;
      field->setText(QString::fromStdString(text));
      // setText() leaves the cursor at the end, which would scroll a long address to its tail;
      // position 0 shows its beginning.
      field->setCursorPosition(0);
      buttons.first->setEnabled(!text.empty());
      buttons.second->setEnabled(!text.empty());
    }
    self->authenticationMethodLabel->setText(QString::fromStdString(title(link.authenticationMethod)));
    // The link's method decides, not whether a password was passed in. For any other method the
    // field is cleared as well as disabled, so a password from an earlier configure() does not
    // stay visible.
    const bool hasPassword = link.authenticationMethod == SharedLink::AuthenticationMethod::password;
    self->passwordTextField->setEnabled(hasPassword);
    self->copyPasswordButton->setEnabled(hasPassword);
    self->passwordTextField->setText(hasPassword ? QString::fromStdString(password) : QString());
    self->reloadEmails();
  });
}

// Shared by the three copy actions. The button changes to "Copied" only after the clipboard calls
// have returned without throwing; on a failure it keeps its symbol.
void SharedLinkResultViewController::copy(QLineEdit* field, QToolButton* sender) {
  const std::string text = field->text().toStdString();
  try {
    auto& pasteboard = desktop::Pasteboard::general();
    pasteboard.clearContents();
    pasteboard.setString(text);
  } catch (const std::exception& error) {
    // What failed is said; the text itself is never written anywhere.
    logger_.error(std::string("The clipboard could not be written: ") + error.what());
    return;
  }
  setSymbol(sender, "checkmark", "Copied");
  // The button may be destroyed during the 2 s wait; the QPointer is then null and the timer does
  // nothing. The lambda captures nothing of the controller, so it does not depend on its lifetime
  // either.
  QPointer<QToolButton> button(sender);
  QTimer::singleShot(2000, [button] {
    if (button) setSymbol(button, "document.on.document", "Copy");
  });
}

void SharedLinkResultViewController::copyDownloadURL(QToolButton* sender) { copy(downloadURLTextField, sender); }
void SharedLinkResultViewController::copyPreviewURL(QToolButton* sender) { copy(previewURLTextField, sender); }
void SharedLinkResultViewController::copyPassword(QToolButton* sender) { copy(passwordTextField, sender); }

void SharedLinkResultViewController::share(QLineEdit* field, QToolButton* sender) {
  desktop::SharingServicePicker picker({field->text().toStdString()});
  picker.show(sender, desktop::SharingServicePicker::Edge::minY);
}

void SharedLinkResultViewController::shareDownloadURL(QToolButton* sender) { share(downloadURLTextField, sender); }
void SharedLinkResultViewController::sharePreviewURL(QToolButton* sender) { share(previewURLTextField, sender); }

// Does nothing when the view is in no window or its window is not shown as a sheet, so a second
// press after the sheet has ended is harmless once it has no sheet parent.
void SharedLinkResultViewController::completeButtonClicked() {
  desktop::Window* window = desktop::Window::forWidget(view());
  if (!window || !window->sheetParent()) return;
  window->sheetParent()->endSheet(*window, 1);
}

int SharedLinkResultViewController::numberOfRows() const {
  return sharedLink_ ? static_cast<int>(sharedLink_->recipients.size()) : 0;
}

// Returns a label without a parent, which the caller must take over; reloadEmails() does so by
// handing it to the table. An unknown column, a row out of range or an absent link gives nullptr.
// A recipient without a mail address still gets a cell, with empty text.
QWidget* SharedLinkResultViewController::viewFor(const std::string& columnIdentifier, int row) {
  if (!sharedLink_ || row < 0 || row >= numberOfRows()) return nullptr;
  if (columnIdentifier != "EmailColumn") return nullptr;
  auto* cell = new QLabel();
  cell->setObjectName("EmailTableCellView");
  cell->setContentsMargins(6, 0, 6, 0);
  cell->setText(QString::fromStdString(sharedLink_->recipients[static_cast<size_t>(row)].mail.value_or("")));
  return cell;
}

void SharedLinkResultViewController::reloadEmails() {
  // Setting the count first removes rows left from a longer list: going from 5 recipients to 2
  // drops rows 2 to 4, and the loop then replaces the cells of rows 0 and 1.
  emailTableView->setRowCount(numberOfRows());
  for (int row = 0; row < numberOfRows(); ++row) {
    for (int column = 0; column < emailTableView->columnCount(); ++column) {
      auto* header = emailTableView->horizontalHeaderItem(column);
      // A column without a header item yields "", which viewFor() matches to no column, so its
      // cells stay as they are.
      QWidget* cell = viewFor(header ? header->data(Qt::UserRole).toString().toStdString() : "", row);
      // The table takes ownership of the cell and deletes the widget it replaces.
      if (cell) emailTableView->setCellWidget(row, column, cell);
    }
  }
}

}  // namespace orvane
