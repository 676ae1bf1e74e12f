#pragma once
// The sheet that shows a created shared link: its title, its download and
// preview addresses (built from the link's access keys), the
// authentication method, the password where the link has one, and the
// recipients; copy buttons for the addresses and the password, share
// buttons for the addresses, and Done, which ends the sheet with response 1.
//
// An access key the service did not give shows "" and disables that
// address's copy and share buttons. The copied text goes to the clipboard
// only. Buttons show their symbol in `symbolName` ("document.on.document",
// "checkmark" for 2 s after a copy) with the accessible description "Copy"
// or "Copied".
//
// THREAD-SAFETY: main thread only.

#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTableWidget>
#include <QToolButton>

#include <memory>
#include <optional>
#include <string>

#include "Common/AppLog.h"
#include "Common/Records/SharedLink.h"
#include "Platform/Desktop/Window.h"

namespace orvane {

class SharedLinkResultViewController final : public desktop::ViewController,
                                             public std::enable_shared_from_this<SharedLinkResultViewController> {
 public:
  SharedLinkResultViewController();

  // Outlets.
  QLineEdit* titleTextField = nullptr;
  QLineEdit* downloadURLTextField = nullptr;
  QLineEdit* previewURLTextField = nullptr;
  QLabel* authenticationMethodLabel = nullptr;
  QLineEdit* passwordTextField = nullptr;
  QTableWidget* emailTableView = nullptr;
  QToolButton* copyDownloadURLButton = nullptr;
  QToolButton* shareDownloadURLButton = nullptr;
  QToolButton* copyPreviewURLButton = nullptr;
  QToolButton* sharePreviewURLButton = nullptr;
  QToolButton* copyPasswordButton = nullptr;
  QPushButton* completeButton = nullptr;

  const std::optional<SharedLink>& sharedLink() const { return sharedLink_; }

  void copyDownloadURL(QToolButton* sender);
  void shareDownloadURL(QToolButton* sender);
  void copyPreviewURL(QToolButton* sender);
  void copyPassword(QToolButton* sender);
  void sharePreviewURL(QToolButton* sender);
  void configure(const SharedLink& sharedLink, const std::string& password);
  void completeButtonClicked();

  /// The e-mail table: its rows and the cell of a column and row.
  int numberOfRows() const;
  QWidget* viewFor(const std::string& columnIdentifier, int row);

 private:
  void copy(QLineEdit* field, QToolButton* sender);
  void share(QLineEdit* field, QToolButton* sender);
  void reloadEmails();

  AppLog logger_{"SharedLinkResultViewController"};
  std::optional<SharedLink> sharedLink_;
};

/// Sets a button's symbol and its accessible description.
void setSymbol(QAbstractButton* button, const QString& symbol, const QString& description);

}  // namespace orvane
