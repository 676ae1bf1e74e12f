// The shared-link window's items: drafts and the preparation of cloud
// items and local files, thumbnails, the item table with its drops and
// segments, and the recipients' token field.
#include <QDir>
#include <QPixmap>
#include <QUrl>

#include "Common/WebConnection.h"
#include "Common/WebService/WebService.h"
#include "Orvane/Sources/UserInterface/SharedLink/CreateSharedLinkViewController.h"
#include "Orvane/Sources/UserInterface/SharedLink/MainActorTask.h"
#include "Orvane/Sources/UserInterface/SharedLink/RecipientAddress.h"
#include "Orvane/Authentication/Authenticator.h"
#include "Orvane/Sources/UserInterface/SharedLink/SharedLinkItemTableCellView.h"
#include "Platform/Desktop/OpenPanel.h"
#include "Platform/Desktop/Process.h"

namespace orvane {
namespace {

// Turns the exception being handled into text for the log. It must be called from inside a catch
// block, since rethrowing a null exception_ptr is undefined. LocalizedError is tried first, so its
// own message is used ahead of what(). Anything that is neither kind gives "Unexpected.".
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

// A byte count as files show it: "512 bytes", "12 KB", "3.4 MB", "1.25 GB".
QString fileStyleByteCount(int64_t bytes) {
  // Units step by 1000, not 1024. Zero gives "0 bytes" and only exactly 1 takes the singular.
  if (bytes < 1000) return QString::number(bytes) + (bytes == 1 ? " byte" : " bytes");
  const double value = static_cast<double>(bytes);
  // No decimals here, so 12,345 is divided to 12.345 and shown as "12 KB". The next units keep one
  // and two decimals: 3,400,000 gives "3.4 MB".
  if (bytes < 1000 * 1000) return QString::number(value / 1e3, 'f', 0) + " KB";
  if (bytes < 1000LL * 1000 * 1000) return QString::number(value / 1e6, 'f', 1) + " MB";
  return QString::number(value / 1e9, 'f', 2) + " GB";
}

// The first row showing this path, or -1 when the item is no longer listed. Callers look the row
// up only when a thumbnail has arrived, because rows can move or vanish during the download.
int firstRowOf(const std::vector<std::shared_ptr<SharedLinkItem>>& items, const std::filesystem::path& fileURL) {
  for (size_t i = 0; i < items.size(); ++i)
    if (items[i]->fileURL() == fileURL) return static_cast<int>(i);
  return -1;
}

}  // namespace

// --- Drafts and preparation --------------------------------------------

int64_t CreateSharedLinkViewController::createDraftSharedLink() {
  // Blocks until the backend answers, so it is called from tasks, off the main thread. The
  // identifier it returns is what uploads, the Create request and the deletion on Cancel all refer
  // to. Errors pass to the caller.
  WebConnection connection(Authenticator::backendForSharedDomain(), true);
  WebService::CreateDraftSharedLinkParameter parameter({}, true, true);
  return connection.makeAPICall(parameter, WebService::CreateDraftSharedLinkParameter::bodyData(), false).identifier;
}

// Goes from identifier to path and needs the manager that viewDidLoad sets; before that it throws
// the unexpected error.
ResolvedItem CreateSharedLinkViewController::resolveItem(const std::string& itemID) const {
  if (!manager) throw CreateSharedLinkError(CreateSharedLinkError::Kind::unexpected);
  return {itemID, manager->getUserVisibleURL(fileprovider::ItemIdentifier(itemID))};
}

// The opposite direction, from path to identifier. It is a static lookup and needs no manager
// instance.
ResolvedItem CreateSharedLinkViewController::resolveItem(const std::filesystem::path& fileURL) {
  return {fileprovider::Manager::getIdentifierForUserVisibleFile(fileURL).first.rawValue(), fileURL};
}

// Returns the image bytes undecoded, because a QPixmap may only be built on the main thread; the
// callers decode there. It gives nullopt when the request can't be built, while errors from the
// transfer itself pass to the caller.
std::optional<std::string> CreateSharedLinkViewController::fetchThumbnail(const std::string& itemID) {
  static const AppLog logger("CreateSharedLinkViewController");
  WebConnection connection(Authenticator::backendForSharedDomain(), true);
  WebService::FetchThumbnailParameter parameter(
      itemID, {{"max_width", "32"}, {"max_height", "32"}, {"pixel_ratio", "2"}}, true, false);
  std::optional<foundation::URLRequest> request;
  try {
    request = connection.urlRequest(parameter, std::nullopt);
  } catch (...) {
    logger.error("Could not get request");
    return std::nullopt;
  }
  // The body is returned as it came. Bytes that aren't an image are dropped later, when
  // loadFromData fails in the caller.
  auto answer = connection.session().data(*request);
  return std::string(answer.data.begin(), answer.data.end());
}

// The two overloads are the public ways into the prepareNormal template, one per input type: item
// identifiers here, local paths below.
void CreateSharedLinkViewController::prepareNormalSharedLinkGeneric(const std::vector<std::string>& itemIDs) {
  prepareNormal(itemIDs);
}

void CreateSharedLinkViewController::prepareNormalSharedLinkGeneric(const std::vector<std::filesystem::path>& fileURLs) {
  prepareNormal(fileURLs);
}

// Runs the whole preparation in one background task: take a draft, resolve each input to an
// identifier and a path, list the items, fill the table, then fetch thumbnails one after another.
// Every access to widgets or members goes through onMain. The blocks capture locals by reference
// and the task reads the results right after, so onMain must have finished the block when it
// returns.
template <typename Input>
void CreateSharedLinkViewController::prepareNormal(std::vector<Input> inputs) {
  // createButtonClicked reads this later to choose between the two kinds of request.
  mode = SharedLinkMode::normal;
  auto strong = shared_from_this();
  // Queued before the task is started, so the indicator's start is ahead of the stop the task
  // sends at its end.
  foundation::MainQueue::post([strong] { strong->startProcessingIndicator(); });
  MainActorTask::start<CreateSharedLinkViewController>(strong, [inputs = std::move(inputs)](
                                                                   CreateSharedLinkViewController& self) {
    // Has to run on each way out of the task. Create and Cancel stay disabled until it does.
    auto stop = [&self] { self.stopProcessingIndicator(); };
    int64_t draft = 0;
    try {
      draft = createDraftSharedLink();
    } catch (...) {
      self.logger().error(describe(std::current_exception()));
      MainActorTask::onMain(stop);
      return;
    }
    std::vector<std::shared_ptr<SharedLinkItem>> listed;
    try {
      MainActorTask::onMain([&] { self.draftSharedLinkID = draft; });
      for (const auto& input : inputs) {
        ResolvedItem resolved;
        // The input type is chosen at compile time. For an identifier the manager pointer is
        // copied on the main thread, and the copy keeps the manager alive during the lookup, which
        // runs off it.
        if constexpr (std::is_same_v<Input, std::string>) {
          std::shared_ptr<fileprovider::Manager> manager;
          MainActorTask::onMain([&] { manager = self.manager; });
          if (!manager) throw CreateSharedLinkError(CreateSharedLinkError::Kind::unexpected);
          resolved = {input, manager->getUserVisibleURL(fileprovider::ItemIdentifier(input))};
        } else {
          resolved = resolveItem(input);
        }
        // Passing true leaves out the reload and the thumbnail task for each item; both are done
        // once for the whole batch below.
        MainActorTask::onMain([&] { self.addNormalSharedLinkItem(resolved.itemID, resolved.fileURL, true); });
      }
      MainActorTask::onMain([&] {
        self.reloadItemsTable();
        // A copy of the list, since drops and removals can change sharedLinkItems on the main
        // thread while this task walks through it. The shared pointers keep removed items valid
        // until the loop ends.
        listed = self.sharedLinkItems;
      });
      for (const auto& item : listed) {
        // Items added by prepareDirectSharedLink carry no identifier, so there is nothing to ask a
        // thumbnail for.
        if (!item->itemID()) continue;
        std::optional<std::string> image = fetchThumbnail(*item->itemID());
        if (!image) continue;
        MainActorTask::onMain([&] {
          QPixmap pixmap;
          if (!pixmap.loadFromData(reinterpret_cast<const uchar*>(image->data()), static_cast<uint>(image->size())))
            return;
          // The row is searched for again because the user may have removed items meanwhile. With
          // -1 the image is dropped.
          const int row = firstRowOf(self.sharedLinkItems, item->fileURL());
          if (row >= 0) self.setThumbnail(pixmap, row);
        });
      }
    } catch (...) {
      // One handler covers resolving, listing and thumbnails. A failure ends the remaining steps,
      // and items already added stay in the list.
      self.logger().error(describe(std::current_exception()));
    }
    MainActorTask::onMain(stop);
  });
}

// The variant for files that are uploaded from disk instead of being named by an identifier. It
// takes a draft, lists the files, then hands each one to upload with the draft's identifier. No
// thumbnails are fetched.
void CreateSharedLinkViewController::prepareDirectSharedLink(const std::vector<std::filesystem::path>& fileURLs) {
  mode = SharedLinkMode::direct;
  auto strong = shared_from_this();
  foundation::MainQueue::post([strong] { strong->startProcessingIndicator(); });
  MainActorTask::start<CreateSharedLinkViewController>(strong, [fileURLs](CreateSharedLinkViewController& self) {
    auto stop = [&self] { self.stopProcessingIndicator(); };
    int64_t draft = 0;
    try {
      draft = createDraftSharedLink();
    } catch (...) {
      self.logger().error(describe(std::current_exception()));
      MainActorTask::onMain(stop);
      return;
    }
    std::vector<std::shared_ptr<SharedLinkItem>> listed;
    // The draft and its items are stored in one block, so the main thread never sees the new items
    // without the draft they belong to.
    MainActorTask::onMain([&] {
      self.draftSharedLinkID = draft;
      for (const auto& url : fileURLs) {
        // No identifier is known for such a file. makeSharedLinkRequest accordingly leaves the
        // identifiers out of a direct request.
        self.sharedLinkItems.push_back(std::make_shared<SharedLinkItem>(std::nullopt, url, false));
        self.itemsSegmentedControl->setEnabled(true, 1);
      }
      self.reloadItemsTable();
      listed = self.sharedLinkItems;
    });
    for (const auto& item : listed) {
      // The list can hold items from before this call, so one whose upload is already running is
      // not started again.
      if (item->isUploading()) continue;
      // The try is inside the loop, so one failed file is logged and the rest still go up.
      try {
        item->upload(draft);
      } catch (...) {
        self.logger().error(describe(std::current_exception()));
      }
    }
    MainActorTask::onMain(stop);
  });
}

// Must run on the main thread, as it changes the list and the segmented control. A caller that
// passes skipThumbnail has to reload the table itself.
void CreateSharedLinkViewController::addNormalSharedLinkItem(const std::string& itemID,
                                                             const std::filesystem::path& fileURL,
                                                             bool skipThumbnail) {
  for (const auto& item : sharedLinkItems) {
    // itemID() is optional, and an empty optional never equals a string, so direct files don't
    // count as duplicates.
    if (item->itemID() == itemID) {
      logger_.debug("Duplicated");
      return;
    }
  }
  sharedLinkItems.push_back(std::make_shared<SharedLinkItem>(itemID, fileURL, false));
  itemsSegmentedControl->setEnabled(!sharedLinkItems.empty(), 1);
  if (skipThumbnail) return;
  std::weak_ptr<CreateSharedLinkViewController> weak = shared_from_this();
  // The reload is queued before the thumbnail is requested, since setThumbnail needs the row's
  // cell to exist and does nothing without it.
  foundation::MainQueue::post([weak] {
    if (auto self = weak.lock()) self->reloadItemsTable();
  });
  loadThumbnail(itemID, fileURL);
}

// Remembers the path and not the row, which may have changed by the time the image is there. On
// failure the row simply stays without a picture.
void CreateSharedLinkViewController::loadThumbnail(const std::string& itemID, const std::filesystem::path& fileURL) {
  MainActorTask::start<CreateSharedLinkViewController>(
      shared_from_this(), [itemID, fileURL](CreateSharedLinkViewController& self) {
        std::optional<std::string> image;
        try {
          image = fetchThumbnail(itemID);
        } catch (...) {
          self.logger().error(describe(std::current_exception()));
          return;
        }
        if (!image) return;
        MainActorTask::onMain([&] {
          QPixmap pixmap;
          if (!pixmap.loadFromData(reinterpret_cast<const uchar*>(image->data()), static_cast<uint>(image->size())))
            return;
          const int row = firstRowOf(self.sharedLinkItems, fileURL);
          if (row >= 0) self.setThumbnail(pixmap, row);
        });
      });
}

// Brings the table in line with sharedLinkItems. It has to follow each change to the list, and
// existing cell widgets are refilled instead of being replaced.
void CreateSharedLinkViewController::reloadItemsTable() {
  itemsTableView->setRowCount(static_cast<int>(sharedLinkItems.size()));
  for (int row = 0; row < itemsTableView->rowCount(); ++row) {
    for (int column = 0; column < itemsTableView->columnCount(); ++column) {
      auto* header = itemsTableView->horizontalHeaderItem(column);
      // The identifier was stored on the header item in buildView. A column without a header gives
      // an empty string, for which viewFor returns no cell.
      const std::string identifier = header ? header->data(Qt::UserRole).toString().toStdString() : "";
      QWidget* cell = viewFor(identifier, row);
      // The table owns its cell widgets and discards the old one when another is set, so a reused
      // cell already in place must not be set again.
      if (cell && itemsTableView->cellWidget(row, column) != cell) itemsTableView->setCellWidget(row, column, cell);
    }
  }
  itemsTableView->scrollToTop();
}

// The aspect ratio is kept within 32 by 32: an image of 64 by 48 becomes 32 by 24.
void CreateSharedLinkViewController::setThumbnail(const QPixmap& image, int row) {
  auto* cell = dynamic_cast<SharedLinkItemTableCellView*>(itemsTableView->cellWidget(row, 0));
  if (!cell) return;
  cell->thumbnailImageView->setPixmap(image.scaled(32, 32, Qt::KeepAspectRatio, Qt::SmoothTransformation));
  cell->QWidget::update();
}


// --- The item table ----------------------------------------------------

QWidget* CreateSharedLinkViewController::viewFor(const std::string& columnIdentifier, int row) {
  // Gives nullptr for a row outside the list and for an unknown column; reloadItemsTable then sets
  // nothing.
  if (row < 0 || static_cast<size_t>(row) >= sharedLinkItems.size()) return nullptr;
  const std::shared_ptr<SharedLinkItem> item = sharedLinkItems[static_cast<size_t>(row)];
  if (columnIdentifier == "FileNameColumn") {
    auto* cell = dynamic_cast<SharedLinkItemTableCellView*>(itemsTableView->cellWidget(row, 0));
    if (cell) {
      cell->prepareForReuse();
    } else {
      cell = new SharedLinkItemTableCellView();
    }
    cell->nameTextField->setText(QString::fromStdString(item->fileName()));
    cell->tableView = itemsTableView;
    cell->uploadProgress = item->progress();
    // A reused cell may still be observing the item it showed before. The old observation is
    // dropped before the new progress is followed.
    cell->observation.reset();
    cell->progressIndicator->setRange(0, 1000);
    cell->observeUploadProgress();
    cell->updateProgressIndicatorVisibility();
    // The action holds the item itself, not its row, so it still reaches the right upload after
    // other rows are removed.
    cell->cancelUploadAction = [item] { item->cancelUpload(); };
    std::weak_ptr<CreateSharedLinkViewController> weak = shared_from_this();
    // The controller is held weakly: it holds the table and the table holds the cell, so a strong
    // pointer here would keep all of them alive.
    cell->retryUploadAction = [weak, item] {
      auto self = weak.lock();
      if (!self) return;
      MainActorTask::start<CreateSharedLinkViewController>(self, [item](CreateSharedLinkViewController& self) {
        std::optional<int64_t> draft;
        MainActorTask::onMain([&] { draft = self.draftSharedLinkID; });
        if (!draft) return;
        try {
          item->upload(*draft);
        } catch (...) {
        }
      });
    };
    return cell;
  }
  if (columnIdentifier == "FileSizeColumn") {
    auto* cell = dynamic_cast<QLabel*>(itemsTableView->cellWidget(row, 1));
    if (!cell) {
      cell = new QLabel();
      cell->setObjectName("FileSizeCell");
      cell->setContentsMargins(6, 0, 6, 0);
    }
    cell->setText(fileStyleByteCount(item->fileSize()));
    return cell;
  }
  return nullptr;
}

// Filters the dropped texts to existing local files. Web addresses, missing files and folders are
// left out without a message, and only a missing list refuses the drop.
bool CreateSharedLinkViewController::acceptDrop(const std::optional<std::vector<std::string>>& fileURLs) {
  if (!fileURLs) return false;
  std::vector<std::filesystem::path> files;
  for (const auto& text : *fileURLs) {
    const QUrl url(QString::fromStdString(text), QUrl::StrictMode);
    if (!url.isValid() || !url.isLocalFile()) continue;
    const std::filesystem::path path = url.toLocalFile().toStdString();
    std::error_code ec;
    // The error_code overloads report failures through ec, so an unreadable path is skipped and
    // doesn't throw out of the drop handler.
    if (!std::filesystem::exists(path, ec) || std::filesystem::is_directory(path, ec)) continue;
    files.push_back(path);
  }
  // This is the full preparation again: mode becomes normal, and a new draft's identifier replaces
  // the one held.
  prepareNormalSharedLinkGeneric(files);
  return true;
}

// Segment 1 removes and segment 0 adds. For adding, the root folder is looked up in a task, and
// the panel then opens on the main thread.
void CreateSharedLinkViewController::segmentedControlAction(SegmentedControl& sender) {
  if (sender.selectedSegment() == 1) {
    removeSelectedItem();
    return;
  }
  if (sender.selectedSegment() != 0) return;
  MainActorTask::start<CreateSharedLinkViewController>(shared_from_this(), [](CreateSharedLinkViewController& self) {
    std::shared_ptr<fileprovider::Manager> manager;
    MainActorTask::onMain([&] { manager = self.manager; });
    if (!manager) return;
    std::filesystem::path root;
    try {
      root = manager->getUserVisibleURL(fileprovider::ItemIdentifier::rootContainer());
    } catch (...) {
      return;
    }
    // Posted instead of run through onMain, so the task can end without waiting for the modal
    // panel to be closed.
    foundation::MainQueue::post([strong = self.shared_from_this(), root] { strong->openItemPanel(root); });
  });
}

void CreateSharedLinkViewController::openItemPanel(const std::filesystem::path& directoryURL) {
  desktop::OpenPanel panel;
  panel.canChooseFiles = true;
  panel.canChooseDirectories = false;
  panel.allowsMultipleSelection = false;
  panel.directoryURL = directoryURL;
  if (panel.runModal() != desktop::OpenPanel::ok || panel.urls.empty()) return;
  addItem(panel.urls.front());
}

// The identifier lookup runs off the main thread, and if it fails nothing is added. Passing false
// lets addNormalSharedLinkItem reload the table and fetch the thumbnail for this single item.
void CreateSharedLinkViewController::addItem(const std::filesystem::path& fileURL) {
  MainActorTask::start<CreateSharedLinkViewController>(shared_from_this(), [fileURL](CreateSharedLinkViewController& self) {
    std::string itemID;
    try {
      itemID = fileprovider::Manager::getIdentifierForUserVisibleFile(fileURL).first.rawValue();
    } catch (...) {
      desktop::Process::writeLine("Error getting file provider ID: " + describe(std::current_exception()));
      return;
    }
    MainActorTask::onMain([&] { self.addNormalSharedLinkItem(itemID, fileURL, false); });
  });
}

void CreateSharedLinkViewController::removeSelectedItem() {
  const int row = itemsTableView->currentRow();
  const auto selected = itemsTableView->selectionModel() ? itemsTableView->selectionModel()->selectedRows() : QModelIndexList{};
  // Qt can keep a current row when nothing is selected, so both are checked before anything is
  // removed.
  if (row < 0 || selected.isEmpty() || static_cast<size_t>(row) >= sharedLinkItems.size()) return;
  // The upload is cancelled while the item can still be reached through the list.
  sharedLinkItems[static_cast<size_t>(row)]->cancelUpload();
  sharedLinkItems.erase(sharedLinkItems.begin() + row);
  itemsSegmentedControl->setEnabled(!sharedLinkItems.empty(), 1);
  // Cells are reused by position. After row 1 of three is removed, the widget in row 1 is refilled
  // with the item from row 2, and the last row is dropped.
  reloadItemsTable();
}

// --- Recipients --------------------------------------------------------

std::vector<std::string> CreateSharedLinkViewController::tokenFieldShouldAdd(TokenField&,
                                                                             const std::vector<std::string>& tokens) {
  // Keeps the order of the accepted addresses; a rejected one never becomes a token.
  std::vector<std::string> valid;
  for (const auto& token : tokens)
    if (isValidRecipientAddress(token)) valid.push_back(token);
  return valid;
}

std::optional<std::string> CreateSharedLinkViewController::tokenFieldRepresentedObject(TokenField&,
                                                                                       const std::string& text) {
  // A valid address stands for itself; for any other text there is no represented object.
  if (isValidRecipientAddress(text)) return text;
  return std::nullopt;
}

// Filters the whole field once more when editing ends. If nothing valid is left the field becomes
// empty, and validateForm then refuses the email choice.
void CreateSharedLinkViewController::tokenFieldDidEndEditing(TokenField& field) {
  std::vector<std::string> valid;
  for (const auto& token : field.objectValue())
    if (isValidRecipientAddress(token)) valid.push_back(token);
  field.setObjectValue(valid);
}

}  // namespace orvane
