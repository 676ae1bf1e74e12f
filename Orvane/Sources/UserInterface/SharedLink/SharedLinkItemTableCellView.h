#pragma once
// The table cell of one shared-link item: thumbnail, name, an error text,
// a progress bar for the upload, and one button that cancels a running
// upload or retries a cancelled one.
//
// The table gives a cell its item's progress (`uploadProgress`) and the
// closures its button runs; the cell observes the progress's fraction on
// whatever thread it changes and shows it on the main queue. The button's
// symbol (`symbolName()`) is "xmark.circle.fill" (cancel) while
// uploading and "arrow.clockwise.circle.fill" (retry) after a cancel; only
// a press of the button shows it.
//
// THREAD-SAFETY: main thread only (the observation hops to it).

#include <QLabel>
#include <QPointer>
#include <QProgressBar>
#include <QTableWidget>
#include <QToolButton>
#include <QWidget>

#include <functional>
#include <memory>
#include <optional>

#include "Platform/Foundation/Progress.h"
#include "Platform/Foundation/Subscription.h"

namespace orvane {

class SharedLinkItemTableCellView final : public QWidget {
 public:
  enum class State { canceled = 0, uploading = 1 };

  explicit SharedLinkItemTableCellView(QWidget* parent = nullptr);
  ~SharedLinkItemTableCellView() override;

  // Outlets.
  QLabel* thumbnailImageView = nullptr;
  QLabel* nameTextField = nullptr;
  QLabel* errorTextField = nullptr;
  QProgressBar* progressIndicator = nullptr;
  QToolButton* cancelButton = nullptr;

  QPointer<QTableWidget> tableView;
  std::optional<foundation::Subscription> observation;
  std::shared_ptr<foundation::Progress> uploadProgress;
  std::optional<int> rowIndex;  // never set
  std::function<void()> cancelUploadAction;
  std::function<void()> retryUploadAction;

  State state() const { return state_; }
  /// The button's symbol: "xmark.circle.fill" or "arrow.clockwise.circle.fill".
  const QString& symbolName() const { return symbolName_; }

  void resetProgressIndicator();
  void updateProgressIndicatorVisibility();
  void update(State state);
  /// Observes `uploadProgress` (replacing an earlier observation).
  void observeUploadProgress();
  /// The progress change handler: shows `fraction` (on the main queue).
  void progressDidChange(double fraction);
  /// The button's action.
  void cancel();
  void prepareForReuse();

 private:
  State state_ = State::uploading;
  QString symbolName_;
  // Held by the cell only; observer hops hold it weakly.
  std::shared_ptr<SharedLinkItemTableCellView*> alive_;
};

}  // namespace orvane
