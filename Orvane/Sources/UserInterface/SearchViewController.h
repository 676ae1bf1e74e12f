#pragma once
// The search panel's content: a keyword field, a busy indicator and the
// results table (name, extension, size, modification date and kind).
//
// Typing starts a search of the keyword (trimmed) after a pause of 2 s; a
// new keystroke, Return or Escape cancels the one waiting or under way, and
// an answer that comes after its search was cancelled is dropped.  Return
// searches at once and then gives the table the keyboard.  Escape clears a
// field with text, and closes the panel when it is empty.  A double-click
// on a row, or Return or Enter on the selected row, reveals the item's
// place in the synchronised folder in the file manager.  Each finished
// search with results selects the first row.
//
// The backend is the service environment whose host is the domain's
// identifier, and the manager the domain's, both taken from the
// application delegate when the view loads and each time it appears; a
// panel opened without a domain, or for a domain of no known host, logs an
// error and searches nothing.
//
// Outlets (object and accessible names): "keywordField", "itemsTableView"
// (columns "name", "ext", "size", "modified_at", "type"), "searchIndicator"
// in "searchIndicatorView".
//
// THREAD-SAFETY: main thread only.  Searches and reveals run on tasks of
// their own and come back through the main queue, holding the controller
// weakly.

#include <QObject>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Common/AppLog.h"
#include "Common/OrvaneBackend.h"
#include "Common/Records/VQMItem.h"
#include "Platform/Desktop/Window.h"
#include "Platform/FileProvider/Framework/Manager.h"
#include "Platform/Foundation/Clock.h"
#include "Platform/Foundation/Task.h"

class QLineEdit;
class QProgressBar;
class QTableView;
class QWidget;

namespace orvane {

class SearchViewController final : public desktop::ViewController,
                                   public std::enable_shared_from_this<SearchViewController> {
  struct Passkey {};

 public:
  enum class SearchState { searching, finished };

  /// The table's column identifiers, in order.
  static const std::vector<std::string>& columnIdentifiers();
  /// The text of a cell: see the column table in SearchViewController.cpp.
  static std::string cellText(const std::string& column, const VQMItem& item);
  /// "512 bytes", "2 KB", "1.5 MB", "1.00 GB": binary units, whole KB,
  /// one fraction digit for MB and two above; "Zero KB" for nothing.
  static std::string byteCountString(int64_t bytes);

  /// Creates the controller and loads its view.
  static std::shared_ptr<SearchViewController> make();
  explicit SearchViewController(Passkey);
  ~SearchViewController() override;

  /// The window showing the view (set by its window controller).
  void setWindow(desktop::Window* window) { window_ = window; }
  /// The clock of the pause before a search (tests use a manual one).
  void setClock(std::shared_ptr<foundation::Clock> clock) { clock_ = std::move(clock); }

  void viewWillAppear();
  void controlTextDidChange();
  /// Return ("insertNewline:") and Escape ("cancelOperation:") in the field;
  /// true when handled.
  bool doCommandBy(const std::string& command);
  void tableViewDoubleAction(int clickedRow);
  /// Return or Enter on the table.
  void keyDown(int key);
  void updateSearchState(SearchState state);

  // Outlets and state, for the window and tests.
  QLineEdit* keywordField() const { return keywordField_; }
  QTableView* itemsTableView() const { return itemsTableView_; }
  QProgressBar* searchIndicator() const { return searchIndicator_; }
  QWidget* searchIndicatorView() const { return searchIndicatorView_; }
  const std::vector<VQMItem>& searchItems() const { return searchItems_; }
  const std::optional<OrvaneBackend>& backend() const { return backend_; }

 private:
  class Model;
  class Events;

  void viewDidLoad();
  /// The backend and manager of the delegate's domain.
  void loadDomain();
  void startSearch(const std::string& keyword, int waitingSeconds, bool thenFocusTable);
  void activateFileViewerSelecting(const std::string& identifier);
  void reloadTable();
  void closePanel();
  std::string trimmedKeyword() const;

  AppLog logger_{"SearchViewController"};
  std::optional<OrvaneBackend> backend_;
  std::shared_ptr<fileprovider::Manager> manager_;
  std::optional<std::string> loadedDomain_;
  foundation::Task searchTask_;
  // Counts the searches started: an answer is taken only by the search
  // still current (none newer started, none cancelled).
  uint64_t generation_ = 0;
  std::vector<VQMItem> searchItems_;
  bool selectFirstRow_ = false;  // the next finished state selects row 0
  bool itemsChanged_ = true;     // since the table last reloaded
  std::shared_ptr<foundation::Clock> clock_;

  QLineEdit* keywordField_ = nullptr;
  QTableView* itemsTableView_ = nullptr;
  QProgressBar* searchIndicator_ = nullptr;
  QWidget* searchIndicatorView_ = nullptr;
  Model* model_ = nullptr;
  desktop::Window* window_ = nullptr;
};

}  // namespace orvane
