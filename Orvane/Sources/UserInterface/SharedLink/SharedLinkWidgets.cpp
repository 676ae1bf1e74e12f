/*
 * Implements the token field, the segmented control, the busy indicator and the drop table. In the
 * token field, typed text runs through editorTextChanged() or finishEditing() into addTyped(),
 * which asks the delegate, and refresh() then redraws the label from tokens_. The other widgets
 * keep little state and report to their owner through a closure, where they report at all.
 */
#include "Orvane/Sources/UserInterface/SharedLink/SharedLinkWidgets.h"

#include <QDragEnterEvent>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QKeyEvent>
#include <QMimeData>
#include <QUrl>

namespace orvane {

TokenField::TokenField(QWidget* parent) : QFrame(parent) {
  setFrameShape(QFrame::StyledPanel);
  auto* layout = new QHBoxLayout(this);
  layout->setContentsMargins(4, 2, 4, 2);
  tokensLabel_ = new QLabel(this);
  tokensLabel_->setObjectName("tokens");
  tokensLabel_->setTextFormat(Qt::PlainText);
  editor_ = new QLineEdit(this);
  editor_->setObjectName("tokenEditor");
  editor_->setFrame(false);
  layout->addWidget(tokensLabel_);
  layout->addWidget(editor_, 1);
  // Focus given to the frame goes on to the editor, so callers can treat the whole field as one
  // input.
  setFocusProxy(editor_);
  connect(editor_, &QLineEdit::textChanged, this, [this](const QString& text) { editorTextChanged(text); });
  connect(editor_, &QLineEdit::editingFinished, this, [this] { finishEditing(); });
  editor_->installEventFilter(this);
  refresh();
}

// Replaces the tokens as given: the delegate is not asked and the text being typed stays.
void TokenField::setObjectValue(std::vector<std::string> tokens) {
  tokens_ = std::move(tokens);
  refresh();
}

void TokenField::addTyped(const std::string& text) {
  if (text.empty()) return;
  std::optional<std::string> token = delegate_ ? delegate_->tokenFieldRepresentedObject(*this, text) : text;
  // A text the delegate gives no token for is still proposed as itself.
  std::vector<std::string> proposed{token.value_or(text)};
  // The delegate's answer is what gets added, so it can refuse a token by returning an empty list
  // or add others in its place.
  auto added = delegate_ ? delegate_->tokenFieldShouldAdd(*this, proposed) : proposed;
  tokens_.insert(tokens_.end(), added.begin(), added.end());
}

void TokenField::editorTextChanged(const QString& text) {
  if (splitting_) return;
  const std::string typed = text.toStdString();
  const size_t last = typed.find_last_of(tokenizing_);
  if (last == std::string::npos) return;
  // Everything up to the last tokenizing character becomes tokens.
  size_t start = 0;
  while (start <= last) {
    size_t end = typed.find_first_of(tokenizing_, start);
    addTyped(typed.substr(start, end - start));
    start = end + 1;
  }
  // setText() emits textChanged and so re-enters this method; the flag makes that inner call
  // return at once.
  splitting_ = true;
  editor_->setText(QString::fromStdString(typed.substr(last + 1)));
  splitting_ = false;
  refresh();
}

void TokenField::finishEditing() {
  const std::string rest = editor_->text().toStdString();
  // The editor is emptied before the delegate is asked, so the rest cannot be added again if
  // editing finishes a second time meanwhile.
  splitting_ = true;
  editor_->clear();
  splitting_ = false;
  addTyped(rest);
  refresh();
  if (delegate_) delegate_->tokenFieldDidEndEditing(*this);
}

bool TokenField::eventFilter(QObject* watched, QEvent* event) {
  if (watched == editor_ && event->type() == QEvent::KeyPress) {
    auto* key = static_cast<QKeyEvent*>(event);
    if (key->key() == Qt::Key_Backspace && editor_->text().isEmpty() && !tokens_.empty()) {
      tokens_.pop_back();
      refresh();
      // Swallows the key press, as the token's removal was its whole effect. With text in the
      // editor, Backspace goes on to edit it as usual.
      return true;
    }
  }
  return QFrame::eventFilter(watched, event);
}

void TokenField::refresh() {
  QStringList shown;
  for (const auto& token : tokens_) shown << QString::fromStdString(token);
  tokensLabel_->setText(shown.join(", "));
  tokensLabel_->setVisible(!tokens_.empty());
  // Applies the new label size at once instead of waiting for the next layout pass.
  if (layout()) layout()->activate();
}

SegmentedControl::SegmentedControl(const std::vector<QString>& labels, QWidget* parent) : QFrame(parent) {
  auto* layout = new QHBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(0);
  for (size_t i = 0; i < labels.size(); ++i) {
    auto* button = new QToolButton(this);
    button->setText(labels[i]);
    button->setObjectName(QString("segment%1").arg(i));
    layout->addWidget(button);
    // The selection is stored before the action runs, so the handler can read it from
    // selectedSegment().
    connect(button, &QToolButton::clicked, this, [this, i] {
      selected_ = static_cast<int>(i);
      if (action) action(*this);
    });
    buttons_.push_back(button);
  }
  layout->addStretch(1);
}

// Hides QWidget::setEnabled(bool) for callers of this class. A segment out of range is ignored,
// and isEnabled() answers false for it.
void SegmentedControl::setEnabled(bool enabled, int segment) {
  if (segment >= 0 && static_cast<size_t>(segment) < buttons_.size())
    buttons_[static_cast<size_t>(segment)]->setEnabled(enabled);
}

bool SegmentedControl::isEnabled(int segment) const {
  return segment >= 0 && static_cast<size_t>(segment) < buttons_.size() &&
         buttons_[static_cast<size_t>(segment)]->isEnabled();
}

BusyIndicator::BusyIndicator(QWidget* parent) : QProgressBar(parent) {
  setRange(0, 1);
  setValue(0);
  setTextVisible(false);
  setMaximumWidth(80);
  setVisible(false);
}

void BusyIndicator::startAnimation() {
  animating_ = true;
  // A range of 0 to 0 is Qt's way to show a busy bar without a known length; stopAnimation()
  // restores a real range to end it.
  setRange(0, 0);
  setVisible(true);
}

void BusyIndicator::stopAnimation() {
  animating_ = false;
  setRange(0, 1);
  setVisible(false);
}

ItemsTableView::ItemsTableView(QWidget* parent) : QTableWidget(parent) {
  setAcceptDrops(true);
  viewport()->setAcceptDrops(true);
  setDragDropMode(QAbstractItemView::DropOnly);
  setSelectionBehavior(QAbstractItemView::SelectRows);
  setSelectionMode(QAbstractItemView::SingleSelection);
  setEditTriggers(QAbstractItemView::NoEditTriggers);
  verticalHeader()->setVisible(false);
}

bool ItemsTableView::acceptDrop(const std::optional<std::vector<std::string>>& fileURLs) {
  return dropHandler ? dropHandler(fileURLs) : false;
}

// Accepts without looking at the data; whether the drop is taken is decided only in dropEvent(),
// by the handler.
void ItemsTableView::dragEnterEvent(QDragEnterEvent* event) {
  // Any drop is taken as a copy.
  event->setDropAction(Qt::CopyAction);
  event->accept();
}

void ItemsTableView::dragMoveEvent(QDragMoveEvent* event) {
  event->setDropAction(Qt::CopyAction);
  event->accept();
}

void ItemsTableView::dropEvent(QDropEvent* event) {
  // Stays empty when the drop has no URL list at all, which the handler can tell from a list with
  // no entries.
  std::optional<std::vector<std::string>> urls;
  if (event->mimeData() && event->mimeData()->hasUrls()) {
    urls.emplace();
    for (const QUrl& url : event->mimeData()->urls()) urls->push_back(url.toString().toStdString());
  }
  if (acceptDrop(urls)) {
    event->setDropAction(Qt::CopyAction);
    event->accept();
  } else {
    event->ignore();
  }
}

}  // namespace orvane
