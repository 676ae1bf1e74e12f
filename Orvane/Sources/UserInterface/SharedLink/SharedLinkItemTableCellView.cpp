/*
 * Draws one row of the item list and turns its single button into cancel or retry. Progress flows
 * in through observeUploadProgress(), which forwards each reported fraction over the main queue to
 * progressDidChange(). Clicks flow out through cancel(), which calls the matching action and flips
 * the state with update(). After uploadProgress is replaced, observeUploadProgress() must be
 * called again, or the bar keeps following the earlier object.
 */
#include "Orvane/Sources/UserInterface/SharedLink/SharedLinkItemTableCellView.h"

#include <QHBoxLayout>
#include <QIcon>
#include <QStyle>
#include <QVBoxLayout>

#include "Platform/Foundation/MainQueue.h"

namespace orvane {
namespace {

constexpr const char* cancelSymbol = "xmark.circle.fill";
constexpr const char* retrySymbol = "arrow.clockwise.circle.fill";

QIcon symbolIcon(const QString& symbol, QWidget& widget) {
  // Compares the text, not the pointer; any symbol other than the cancel one gets the reload icon.
  if (symbol == cancelSymbol)
    return QIcon::fromTheme("process-stop", widget.style()->standardIcon(QStyle::SP_DialogCancelButton));
  return QIcon::fromTheme("view-refresh", widget.style()->standardIcon(QStyle::SP_BrowserReload));
}

}  // namespace

// alive_ holds this cell's address for queued steps. They keep weak references to it, which expire
// with the cell.
SharedLinkItemTableCellView::SharedLinkItemTableCellView(QWidget* parent)
    : QWidget(parent), alive_(std::make_shared<SharedLinkItemTableCellView*>(this)) {
  setObjectName("SharedLinkItemTableCellView");
  auto* layout = new QHBoxLayout(this);
  layout->setContentsMargins(4, 2, 4, 2);
  thumbnailImageView = new QLabel(this);
  thumbnailImageView->setFixedSize(32, 32);
  auto* texts = new QVBoxLayout;
  nameTextField = new QLabel(this);
  errorTextField = new QLabel(this);
  errorTextField->setStyleSheet("color: #c0392b;");
  progressIndicator = new QProgressBar(this);
  progressIndicator->setTextVisible(false);
  progressIndicator->setMaximumHeight(6);
  texts->addWidget(nameTextField);
  texts->addWidget(progressIndicator);
  texts->addWidget(errorTextField);
  cancelButton = new QToolButton(this);
  cancelButton->setAutoRaise(true);
  cancelButton->setVisible(false);
  layout->addWidget(thumbnailImageView);
  layout->addLayout(texts, 1);
  layout->addWidget(cancelButton);
  const std::pair<QWidget*, const char*> names[] = {{thumbnailImageView, "thumbnailImageView"},
                                                    {nameTextField, "nameTextField"},
                                                    {errorTextField, "errorTextField"},
                                                    {progressIndicator, "progressIndicator"},
                                                    {cancelButton, "cancelButton"}};
  for (auto [widget, name] : names) {
    widget->setObjectName(name);
    widget->setAccessibleName(name);
  }
  connect(cancelButton, &QToolButton::clicked, this, [this] { cancel(); });
  // As the nib's awakening does.
  errorTextField->setText("");
  resetProgressIndicator();
}

// Ends the observation first, while the cell's other members still exist.
SharedLinkItemTableCellView::~SharedLinkItemTableCellView() { observation.reset(); }

void SharedLinkItemTableCellView::resetProgressIndicator() {
  progressIndicator->setMinimum(0);
  progressIndicator->setMaximum(1000);
  progressIndicator->setValue(0);
  progressIndicator->setToolTip("0%");
  progressIndicator->setVisible(false);
}

void SharedLinkItemTableCellView::updateProgressIndicatorVisibility() {
  if (!uploadProgress) {
    progressIndicator->setVisible(false);
    return;
  }
  const double fraction = uploadProgress->fractionCompleted();
  // Both ends are excluded, so the bar is hidden before the first byte counts and again once the
  // transfer is complete.
  progressIndicator->setVisible(fraction > 0 && fraction < 1);
}

// The casts drop the remainder: 0.375 sets the bar to 375 and the tooltip to "37%". Visibility is
// worked out from the progress object's present fraction, not from the argument.
void SharedLinkItemTableCellView::progressDidChange(double fraction) {
  // The bar counts in thousandths of the range 0 to 1.
  progressIndicator->setValue(static_cast<int>(fraction * 1000));
  progressIndicator->setToolTip(QString::number(static_cast<long long>(fraction * 100)) + "%");
  updateProgressIndicatorVisibility();
}

void SharedLinkItemTableCellView::observeUploadProgress() {
  // Dropped before the null test, so clearing uploadProgress and calling this ends the old
  // observation.
  observation.reset();
  if (!uploadProgress) return;
  std::weak_ptr<SharedLinkItemTableCellView*> weak = alive_;
  auto deliver = [weak](double fraction) {
    foundation::MainQueue::post([weak, fraction] {
      // The weak pointer is locked only when the step runs on the main thread, so a report still
      // queued when the cell is destroyed does nothing.
      if (auto cell = weak.lock()) (*cell)->progressDidChange(fraction);
    });
  };
  observation.emplace(uploadProgress->observeFractionCompleted(deliver));
  // Shows the present fraction without waiting for the next change, through the same queue as
  // later reports.
  deliver(uploadProgress->fractionCompleted());
}

// Sets icon, button and error text together so that they agree with state_. Any state but
// uploading offers a retry and reads "Error", also after the user's own cancel.
void SharedLinkItemTableCellView::update(State state) {
  state_ = state;
  symbolName_ = state == State::uploading ? cancelSymbol : retrySymbol;
  cancelButton->setIcon(symbolIcon(symbolName_, *this));
  cancelButton->setProperty("symbolName", symbolName_);
  cancelButton->setVisible(true);
  errorTextField->setText(state == State::uploading ? "" : "Error");
}

// state_ picks the direction, and an unset action is skipped while the button still flips.
// update() comes last, so its state overrides one the action may have set.
void SharedLinkItemTableCellView::cancel() {
  if (state_ == State::uploading) {
    if (cancelUploadAction) cancelUploadAction();
    update(State::canceled);
  } else {
    if (retryUploadAction) retryUploadAction();
    update(State::uploading);
  }
}

// Clears only what is drawn. The observation, uploadProgress, both actions and state_ stay as they
// were, so whoever fills the cell for another row has to set them.
void SharedLinkItemTableCellView::prepareForReuse() {
  progressIndicator->setValue(0);
  progressIndicator->setVisible(false);
  cancelButton->setVisible(false);
  thumbnailImageView->clear();
  nameTextField->setText("");
  errorTextField->setText("");
}

}  // namespace orvane
