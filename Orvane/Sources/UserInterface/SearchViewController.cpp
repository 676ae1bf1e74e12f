/*
 * Turns typing and key presses in a text field into cancellable background searches and shows the
 * answers in a Qt table. The event filter and the signal connections lead to command methods that
 * cancel the previous task, raise generation_ and call startSearch(). The task waits, queries the
 * web service and posts its rows to the main queue, followed by a finished state that reloads the
 * table. The table model reads searchItems_ by reference, so a change to that vector must set
 * itemsChanged_ and be followed by reloadTable(). Tasks work on copies and a weak pointer and
 * leave the widgets to main-queue blocks.
 */
#include "Orvane/Sources/UserInterface/SearchViewController.h"

#include <QAbstractTableModel>
#include <QEvent>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QKeyEvent>
#include <QLineEdit>
#include <QMouseEvent>
#include <QProgressBar>
#include <QTableView>
#include <QTimer>
#include <QVBoxLayout>

#include <cmath>
#include <cstdio>
#include <utility>

#include "Common/Date.h"
#include "Common/WebConnection.h"
#include "Common/WebService/ItemParameters.h"
#include "Orvane/Sources/AppDelegate/AppDelegate.h"
#include "Platform/Desktop/Workspace.h"
#include "Platform/Foundation/CancellationError.h"
#include "Platform/Foundation/MainQueue.h"

namespace orvane {
namespace {

// Measured from the view's top edge: a press at y 99 starts a drag, one at y 100 does not.
constexpr int dragAreaHeight = 100;

// The order here is the order on screen, and columnTitles runs parallel to it. headerData() checks
// a section against columns.size() alone before it indexes columnTitles, so a new identifier needs
// a title at the same position; without one the lookup would read past the array's end.
const std::vector<std::string> columns = {"name", "ext", "size", "modified_at", "type"};
const char* const columnTitles[] = {"Name", "Extension", "Size", "Modified", "Kind"};

std::string trimmed(const std::string& text) {
  const char* space = " \t\n\r\f\v";
  const auto first = text.find_first_not_of(space);
  // Empty or all-blank text leaves here, since npos is no valid start for substr(). Otherwise "  a
  // b " has its first kept character at 2 and its last at 4, so 4 - 2 + 1 = 3 characters, "a b",
  // are returned.
  if (first == std::string::npos) return {};
  return text.substr(first, text.find_last_not_of(space) - first + 1);
}

std::string describe(const std::exception_ptr& error) { return foundation::toError(error).localizedDescription(); }

}  // namespace

// The table's rows: the controller's items, by column identifier.
class SearchViewController::Model final : public QAbstractTableModel {
 public:
  // Keeps a reference, not a copy: the vector must outlive the model's use of it, and data() sees
  // a change at once, even before reload().
  Model(const std::vector<VQMItem>& items, QObject* parent) : QAbstractTableModel(parent), items_(items) {}
  // A valid parent is a cell, and cells of a flat table have no children, hence 0.
  int rowCount(const QModelIndex& parent) const override {
    return parent.isValid() ? 0 : static_cast<int>(items_.size());
  }
  int columnCount(const QModelIndex& parent) const override {
    return parent.isValid() ? 0 : static_cast<int>(columns.size());
  }
  QVariant data(const QModelIndex& index, int role) const override {
    // The view can still ask for a row it knew before the vector changed; checking against the
    // current size gives an empty cell instead of a read past the end.
    if (role != Qt::DisplayRole || !index.isValid() || index.row() >= static_cast<int>(items_.size())) return {};
    return QString::fromStdString(cellText(columns[index.column()], items_[index.row()]));
  }
  QVariant headerData(int section, Qt::Orientation orientation, int role) const override {
    if (role != Qt::DisplayRole || orientation != Qt::Horizontal || section >= static_cast<int>(columns.size())) {
      return {};
    }
    return QString(columnTitles[section]);
  }
  // The vector has already changed when this runs, so nothing stands between the two calls. The
  // reset makes the view ask for counts and cells again, and it also clears the selection.
  void reload() {
    beginResetModel();
    endResetModel();
  }

 private:
  const std::vector<VQMItem>& items_;
};

// Keys of the field and the table, the view's appearance and the dragging
// of the panel by its top.
class SearchViewController::Events final : public QObject {
 public:
  Events(QObject* parent, std::weak_ptr<SearchViewController> owner) : QObject(parent), owner_(std::move(owner)) {}

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override {
    // The lock is held for the whole call, so the controller stays alive even when a command
    // closes its panel midway.
    auto owner = owner_.lock();
    if (!owner) return false;
    switch (event->type()) {
      case QEvent::Show:
        // A spontaneous show comes from the window system, for instance when a minimised window is
        // restored. Skipping it keeps the keyword and rows that viewWillAppear() would clear.
        if (watched == owner->view() && !event->spontaneous()) owner->viewWillAppear();
        return false;
      case QEvent::KeyPress: {
        auto* key = static_cast<QKeyEvent*>(event);
        if (watched == owner->keywordField_ && key->key() == Qt::Key_Escape) {
          // A true result stops the event here, so the line edit does not process Escape itself.
          return owner->doCommandBy("cancelOperation:");
        }
        if (watched == owner->itemsTableView_ && (key->key() == Qt::Key_Return || key->key() == Qt::Key_Enter)) {
          owner->keyDown(key->key());
          return false;  // passed on
        }
        return false;
      }
      case QEvent::MouseButtonPress: {
        auto* mouse = static_cast<QMouseEvent*>(event);
        if (watched == owner->view() && mouse->button() == Qt::LeftButton) {
          // Global coordinates are used because the panel moves under the pointer, and local ones
          // would shift along with it.
          dragFrom_ = mouse->globalPosition().toPoint();
          dragging_ = mouse->position().y() < dragAreaHeight;
        }
        return false;
      }
      case QEvent::MouseMove: {
        auto* mouse = static_cast<QMouseEvent*>(event);
        if (watched == owner->view() && dragging_ && (mouse->buttons() & Qt::LeftButton)) {
          QWidget* panel = owner->view()->window();
          const QPoint now = mouse->globalPosition().toPoint();
          // A pointer going from (500, 300) to (510, 305) moves the panel by (10, 5). dragFrom_
          // then takes the new point, so the next move adds only its own distance.
          panel->move(panel->pos() + (now - dragFrom_));
          dragFrom_ = now;
        }
        return false;
      }
      case QEvent::MouseButtonRelease:
        dragging_ = false;
        return false;
      default:
        return false;
    }
  }

 private:
  // Weak, because this object belongs to the view and must neither keep the controller alive nor
  // rely on it still existing.
  std::weak_ptr<SearchViewController> owner_;
  QPoint dragFrom_;
  bool dragging_ = false;
};

const std::vector<std::string>& SearchViewController::columnIdentifiers() { return columns; }

// | column        | text                                                    |
// | "name"        | the item's name                                         |
// | "ext"         | a file's extension: its name after the last dot         |
// | "size"        | a file's size (byteCountString); empty for folders      |
// | "modified_at" | the modification date, Common's medium date text        |
// | "type"        | "folder" or "file"                                      |
// | any other     | empty                                                   |
// A value the item lacks gives the empty text.
std::string SearchViewController::cellText(const std::string& column, const VQMItem& item) {
  if (column == "name") return item.name;
  if (column == "ext") {
    if (item.isFolder) return {};
    const auto dot = item.name.rfind('.');
    // "a.tar.gz" gives "gz" and "notes." gives the empty text. A dot at position 0 marks a hidden
    // file such as ".profile", which counts as having no extension.
    return dot == std::string::npos || dot == 0 ? std::string() : item.name.substr(dot + 1);
  }
  // A file whose size is known to be 0 shows "Zero KB"; only a missing size leaves the cell empty.
  if (column == "size") return !item.isFolder && item.size ? byteCountString(*item.size) : std::string();
  if (column == "modified_at") return item.modificationDate ? mediumString(*item.modificationDate) : std::string();
  if (column == "type") return item.isFolder ? "folder" : "file";
  return {};
}

std::string SearchViewController::byteCountString(int64_t bytes) {
  if (bytes == 0) return "Zero KB";
  const bool negative = bytes < 0;
  // Taken as a double because the lowest int64_t has no positive counterpart; that value comes out
  // as "-8.00 EB".
  const double magnitude = std::fabs(static_cast<double>(bytes));
  const std::string sign = negative ? "-" : "";
  // llabs() is reached only for magnitudes below 1024, so it cannot overflow.
  if (magnitude < 1024) return sign + std::to_string(std::llabs(bytes)) + (magnitude == 1 ? " byte" : " bytes");
  static const char* const units[] = {"KB", "MB", "GB", "TB", "PB", "EB"};
  double value = magnitude / 1024;
  int unit = 0;
  // 1572864 bytes are 1536 KB after the first division; one pass makes that 1.5 with unit 1, shown
  // as "1.5 MB". The limit of 5 keeps the index inside units.
  while (value >= 1024 && unit < 5) {
    value /= 1024;
    ++unit;
  }
  // Whole kilobytes, one digit for megabytes, two above; a value that
  // rounds up to 1024 is the next unit.
  int digits = unit == 0 ? 0 : unit == 1 ? 1 : 2;
  const double scale = std::pow(10.0, digits);
  // 1048575 bytes are just under 1024 KB and would print as "1024 KB"; the extra division turns
  // them into "1.0 MB". The digits are chosen again because the unit changed.
  if (std::nearbyint(value * scale) / scale >= 1024 && unit < 5) {
    value /= 1024;
    ++unit;
    digits = unit == 1 ? 1 : 2;
  }
  char text[64];
  // In the default rounding mode nearbyint() sends ties to the even neighbour: 1536 bytes (1.5 KB)
  // and 2560 bytes (2.5 KB) both read "2 KB".
  std::snprintf(text, sizeof text, "%.*f", digits, std::nearbyint(value * std::pow(10.0, digits)) / std::pow(10.0, digits));
  return sign + text + " " + units[unit];
}

// viewDidLoad() has to wait until make_shared() has returned: weak_from_this() is still empty
// inside the constructor, and an event filter built there would never find its owner. The private
// Passkey type lets the constructor be public for make_shared() while pointing callers here.
std::shared_ptr<SearchViewController> SearchViewController::make() {
  auto controller = std::make_shared<SearchViewController>(Passkey{});
  controller->viewDidLoad();
  return controller;
}

SearchViewController::SearchViewController(Passkey) : clock_(foundation::Clock::shared()) {
  QWidget* root = view();
  auto* layout = new QVBoxLayout(root);
  layout->setContentsMargins(12, 12, 12, 12);
  auto* top = new QHBoxLayout();
  keywordField_ = new QLineEdit(root);
  keywordField_->setObjectName("keywordField");
  keywordField_->setAccessibleName("keywordField");
  keywordField_->setClearButtonEnabled(false);
  searchIndicatorView_ = new QWidget(root);
  searchIndicatorView_->setObjectName("searchIndicatorView");
  searchIndicatorView_->setAccessibleName("searchIndicatorView");
  auto* indicatorLayout = new QHBoxLayout(searchIndicatorView_);
  indicatorLayout->setContentsMargins(0, 0, 0, 0);
  searchIndicator_ = new QProgressBar(searchIndicatorView_);
  searchIndicator_->setObjectName("searchIndicator");
  searchIndicator_->setAccessibleName("searchIndicator");
  // The range 0 to 1 is the resting state; updateSearchState() switches to 0 to 0, which Qt draws
  // as a busy bar without a known end.
  searchIndicator_->setRange(0, 1);
  searchIndicator_->setTextVisible(false);
  searchIndicator_->setMaximumWidth(60);
  indicatorLayout->addWidget(searchIndicator_);
  top->addWidget(keywordField_, 1);
  top->addWidget(searchIndicatorView_);
  layout->addLayout(top);
  itemsTableView_ = new QTableView(root);
  itemsTableView_->setObjectName("itemsTableView");
  itemsTableView_->setAccessibleName("itemsTableView");
  // The table owns the model as its parent, while the rows stay in the controller's searchItems_.
  model_ = new Model(searchItems_, itemsTableView_);
  itemsTableView_->setModel(model_);
  itemsTableView_->setSelectionBehavior(QAbstractItemView::SelectRows);
  itemsTableView_->setSelectionMode(QAbstractItemView::SingleSelection);
  itemsTableView_->setEditTriggers(QAbstractItemView::NoEditTriggers);
  itemsTableView_->verticalHeader()->hide();
  itemsTableView_->horizontalHeader()->setStretchLastSection(true);
  itemsTableView_->setColumnWidth(0, 240);
  layout->addWidget(itemsTableView_, 1);
  root->resize(720, 420);
}

SearchViewController::~SearchViewController() {
  // Ends a pause or request still under way. Blocks already posted need no clean-up, as they find
  // the weak pointer expired.
  if (searchTask_) searchTask_.cancel();
}

void SearchViewController::viewDidLoad() {
  auto* events = new Events(view(), weak_from_this());
  view()->installEventFilter(events);
  keywordField_->installEventFilter(events);
  itemsTableView_->installEventFilter(events);
  QObject::connect(itemsTableView_, &QTableView::doubleClicked, view(),
                   [this](const QModelIndex& index) { tableViewDoubleAction(index.isValid() ? index.row() : -1); });
  // textEdited reports only the user's changes, unlike textChanged. The clear() calls in
  // viewWillAppear() and doCommandBy() therefore start no search.
  QObject::connect(keywordField_, &QLineEdit::textEdited, view(), [this](const QString&) { controlTextDidChange(); });
  QObject::connect(keywordField_, &QLineEdit::returnPressed, view(), [this] { doCommandBy("insertNewline:"); });
  loadDomain();
}

// Runs on load and at each appearance, and has two stable results: no usable domain empties all
// three members, while a usable one refreshes the manager each time but looks up the backend only
// when the identifier differs from loadedDomain_.
void SearchViewController::loadDomain() {
  auto* delegate = AppDelegate::shared();
  const auto& domain = delegate ? delegate->domain() : std::nullopt;
  if (!delegate || !domain || !delegate->manager()) {
    if (loadedDomain_ || !backend_) logger_.error("No file provider domain yet: nothing can be searched");
    backend_.reset();
    manager_.reset();
    loadedDomain_.reset();
    return;
  }
  manager_ = delegate->manager();
  if (loadedDomain_ == domain->identifier()) return;
  loadedDomain_ = domain->identifier();
  try {
    backend_ = OrvaneBackend::forDomain(domain->identifier());
  } catch (const std::exception& error) {
    // Drops the backend of the previous domain, so a search cannot go to the wrong host;
    // startSearch() then logs and stops.
    backend_.reset();
    logger_.error("The domain " + domain->identifier() + " is no service host: " + describe(std::current_exception()));
  }
}

void SearchViewController::viewWillAppear() {
  loadDomain();
  keywordField_->setFocus();
  keywordField_->clear();
  keywordField_->setPlaceholderText(QString::fromStdString(std::string("Search in Orvane") + " - ⌥⌘J"));
  searchIndicator_->setRange(0, 1);
  searchIndicatorView_->hide();
  searchItems_.clear();
  // Set before reloadTable(), which otherwise returns without resetting the model and would leave
  // the old rows on screen.
  itemsChanged_ = true;
  reloadTable();
  itemsTableView_->horizontalHeader()->hide();
}

std::string SearchViewController::trimmedKeyword() const { return trimmed(keywordField_->text().toStdString()); }

// The work is posted even when the caller is on the main thread, so states take effect in the
// order they were requested, and a finished state comes after the rows that its search posted
// earlier.
void SearchViewController::updateSearchState(SearchState state) {
  foundation::MainQueue::post([weak = weak_from_this(), state] {
    auto self = weak.lock();
    if (!self) return;
    if (state == SearchState::searching) {
      self->searchIndicator_->setRange(0, 0);  // spinning
      self->searchIndicatorView_->show();
      return;
    }
    self->searchIndicator_->setRange(0, 1);
    self->searchIndicatorView_->hide();
    // The reload must come before the row is selected, because a model reset drops the selection.
    self->reloadTable();
    self->itemsTableView_->horizontalHeader()->setHidden(self->searchItems_.empty());
    // Once per search that brought rows, not at every reload.
    if (std::exchange(self->selectFirstRow_, false) && !self->searchItems_.empty()) {
      // The flag is consumed before the rows are looked at, so a search that found nothing uses it
      // up too and a later finished state does not move the selection.
      self->itemsTableView_->selectRow(0);
    }
  });
}

// A reload that would show the same rows is left out: it would drop the
// selection the user (or the end of a search) made.
void SearchViewController::reloadTable() {
  if (!itemsChanged_) return;
  itemsChanged_ = false;
  model_->reload();
}

void SearchViewController::controlTextDidChange() {
  const std::string keyword = trimmedKeyword();
  // Two guards work together: cancel() stops the task's wait or request, and the new generation
  // rejects an answer that is already in the main queue.
  if (searchTask_) searchTask_.cancel();
  ++generation_;
  // With no keyword left, the rows of the last search stay listed; the finished state shows the
  // header again if there are any.
  if (keyword.empty()) {
    updateSearchState(SearchState::finished);
    return;
  }
  searchItems_.clear();
  itemsChanged_ = true;
  reloadTable();
  itemsTableView_->horizontalHeader()->hide();
  // The pause restarts with each edit: for a second edit one second after the first, the request
  // goes out two seconds after the second.
  startSearch(keyword, 2, false);
}

bool SearchViewController::doCommandBy(const std::string& command) {
  if (command == "insertNewline:") {
    const std::string keyword = trimmedKeyword();
    if (searchTask_) searchTask_.cancel();
    ++generation_;
    if (keyword.empty()) {
      updateSearchState(SearchState::finished);
      return true;
    }
    searchItems_.clear();
    itemsChanged_ = true;
    reloadTable();
    itemsTableView_->horizontalHeader()->hide();
    startSearch(keyword, 0, true);
    return true;
  }
  if (command == "cancelOperation:") {
    if (searchTask_) searchTask_.cancel();
    ++generation_;
    // The trimmed text decides, so a field holding only blanks counts as empty and Escape closes
    // the panel.
    if (!trimmedKeyword().empty()) {
      keywordField_->clear();  // no search starts; the list keeps its rows
    } else {
      closePanel();
    }
    return true;
  }
  return false;
}

// Expects the caller to have cancelled the old task, raised generation_ and cleared the rows. The
// task body holds copies of the backend, clock and logger, so it reads no controller member from
// its own thread.
void SearchViewController::startSearch(const std::string& keyword, int waitingSeconds, bool thenFocusTable) {
  updateSearchState(SearchState::searching);
  if (!backend_) {
    logger_.error("No service host for the domain: \"" + keyword + "\" is not searched");
    updateSearchState(SearchState::finished);
    return;
  }
  const uint64_t generation = generation_;
  searchTask_ = foundation::Task([weak = weak_from_this(), backend = *backend_, keyword, waitingSeconds,
                                  thenFocusTable, generation, clock = clock_, logger = logger_] {
    const std::string quoted = "\"" + keyword + "\"";
    logger.debug("👺 Searching: " + quoted);
    // Called on each way out of the task shown here, cancelled, failed or answered, so that the
    // indicator does not stay busy.
    auto finish = [weak, thenFocusTable] {
      foundation::MainQueue::post([weak, thenFocusTable] {
        auto self = weak.lock();
        if (!self) return;
        self->updateSearchState(SearchState::finished);
        if (thenFocusTable && self->view()->window() && self->window_) {
          // Posted once more because updateSearchState() has only queued its work: the focus then
          // arrives after the table has been reloaded and its first row selected.
          foundation::MainQueue::post([weak] {
            if (auto self = weak.lock()) self->itemsTableView_->setFocus();
          });
        }
      });
    };
    try {
      foundation::Task::sleep(std::chrono::seconds(waitingSeconds), *clock);
      // Gives a search with a wait of 0 a point to stop before the request is sent.
      foundation::Task::checkCancellation();
    } catch (const foundation::CancellationError&) {
      logger.debug("👺 Cancel searching " + quoted);
      finish();
      return;
    }
    try {
      WebConnection connection(backend, true);
      auto result = connection.makeAPICall(WebService::VQMSearchFolderItemsParameter(keyword, 0), std::nullopt, true);
      // The block is mutable so that the captured rows can be moved into searchItems_; in a const
      // block std::move would end in a copy.
      foundation::MainQueue::post([weak, generation, items = std::move(result.items)]() mutable {
        auto self = weak.lock();
        // Only the search still current: a cancelled one's late answer
        // never shows under a newer keyword.
        if (!self || self->generation_ != generation) return;
        // The table is not reloaded here. The two flags tell the finished state, posted right
        // after, to reset the model and select row 0.
        self->searchItems_ = std::move(items);
        self->itemsChanged_ = true;
        self->selectFirstRow_ = true;
      });
    } catch (...) {
      // A cancelled request may surface as some other exception, so the task's own flag decides
      // whether this is an expected end or an error.
      if (foundation::Task::isCancelled()) {
        logger.debug("👺 Cancel searching " + quoted);
      } else {
        logger.error(describe(std::current_exception()));
      }
    }
    finish();
  });
}

void SearchViewController::tableViewDoubleAction(int clickedRow) {
  // The double-click connection passes -1 for an invalid index, which ends here without effect.
  if (clickedRow < 0 || clickedRow >= static_cast<int>(searchItems_.size())) return;
  logger_.debug("👺 Row double clicked " + std::to_string(clickedRow));
  updateSearchState(SearchState::searching);
  activateFileViewerSelecting(searchItems_[clickedRow].identifier);
}

void SearchViewController::keyDown(int key) {
  if (key != Qt::Key_Return && key != Qt::Key_Enter) return;
  const auto selected = itemsTableView_->selectionModel()->selectedRows();
  if (selected.isEmpty()) return;
  // The table allows a single selected row, so the front entry is the whole selection.
  const int row = selected.front().row();
  if (row < 0 || row >= static_cast<int>(searchItems_.size())) return;
  logger_.debug("👺 Row selected " + std::to_string(row));
  updateSearchState(SearchState::searching);
  activateFileViewerSelecting(searchItems_[row].identifier);
}

void SearchViewController::activateFileViewerSelecting(const std::string& identifier) {
  // This copy keeps the manager alive for the task, even if loadDomain() resets or replaces
  // manager_ meanwhile.
  auto manager = manager_;
  if (!manager) {
    logger_.error("No file provider domain: " + identifier + " cannot be shown");
    return;
  }
  // The manager asks the system, and the file manager is asked over the
  // session bus: both off the main thread.
  foundation::Task([manager, identifier, logger = logger_] {
    try {
      const auto path = manager->getUserVisibleURL(fileprovider::ItemIdentifier(identifier));
      logger.debug("👺 " + path.string());
      desktop::Workspace::shared().revealFiles({path});
    } catch (...) {
      logger.error(describe(std::current_exception()));
    }
  });
}

void SearchViewController::closePanel() {
  // Null until setWindow() is called; closing is then a no-op.
  if (window_) window_->close();
}

}  // namespace orvane
