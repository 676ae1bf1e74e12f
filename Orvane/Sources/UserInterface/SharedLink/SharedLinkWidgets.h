#pragma once
// Small widgets of the shared-link window that Qt does not have as such:
//   - `TokenField`: a field of tokens (recipient addresses). Typing a comma
//     or a space ends a token; its delegate decides which typed texts
//     become tokens. Backspace in an empty editor removes the last token.
//   - `SegmentedControl`: a row of buttons of which the last pressed is the
//     selected segment; each segment can be enabled on its own.
//   - `BusyIndicator`: an indeterminate progress bar, visible while it
//     animates.
//   - `ItemsTableView`: a table that accepts drops of files and hands the
//     dropped items' file-URL texts to its drop handler.
//
// THREAD-SAFETY: main thread only.

#include <QFrame>
#include <QLabel>
#include <QLineEdit>
#include <QProgressBar>
#include <QTableWidget>
#include <QToolButton>

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace orvane {

class TokenField;

class TokenFieldDelegate {
 public:
  virtual ~TokenFieldDelegate() = default;
  /// The tokens to add of those proposed.
  virtual std::vector<std::string> tokenFieldShouldAdd(TokenField& field, const std::vector<std::string>& tokens) = 0;
  /// The token for a typed text, or none.
  virtual std::optional<std::string> tokenFieldRepresentedObject(TokenField& field, const std::string& text) = 0;
  /// Editing has ended (the field lost the keyboard, or Return).
  virtual void tokenFieldDidEndEditing(TokenField& field) = 0;
};

class TokenField final : public QFrame {
 public:
  explicit TokenField(QWidget* parent = nullptr);

  void setDelegate(TokenFieldDelegate* delegate) { delegate_ = delegate; }
  void setTokenizingCharacters(std::string characters) { tokenizing_ = std::move(characters); }

  /// The tokens, in order.
  const std::vector<std::string>& objectValue() const { return tokens_; }
  void setObjectValue(std::vector<std::string> tokens);
  /// The text being typed, not yet a token.
  QLineEdit* editor() const { return editor_; }

 private:
  void editorTextChanged(const QString& text);
  void finishEditing();
  void addTyped(const std::string& text);
  void refresh();
  bool eventFilter(QObject* watched, QEvent* event) override;

  TokenFieldDelegate* delegate_ = nullptr;
  std::string tokenizing_ = ", ";
  std::vector<std::string> tokens_;
  QLabel* tokensLabel_;
  QLineEdit* editor_;
  bool splitting_ = false;
};

class SegmentedControl final : public QFrame {
 public:
  SegmentedControl(const std::vector<QString>& labels, QWidget* parent = nullptr);
  int selectedSegment() const { return selected_; }
  void setSelectedSegment(int segment) { selected_ = segment; }
  void setEnabled(bool enabled, int segment);
  bool isEnabled(int segment) const;
  QToolButton* segment(int index) const { return buttons_.at(static_cast<size_t>(index)); }
  /// Called after a press, with the new selection.
  std::function<void(SegmentedControl&)> action;

 private:
  std::vector<QToolButton*> buttons_;
  int selected_ = -1;
};

class BusyIndicator final : public QProgressBar {
 public:
  explicit BusyIndicator(QWidget* parent = nullptr);
  void startAnimation();
  void stopAnimation();
  bool isAnimating() const { return animating_; }

 private:
  bool animating_ = false;
};

class ItemsTableView final : public QTableWidget {
 public:
  explicit ItemsTableView(QWidget* parent = nullptr);
  /// The file-URL texts of the dropped items, in order; none when the drop
  /// carried no item list. Answers whether the drop was taken.
  std::function<bool(const std::optional<std::vector<std::string>>& fileURLs)> dropHandler;
  /// Hands a drop to the handler as a desktop drop would (tests).
  bool acceptDrop(const std::optional<std::vector<std::string>>& fileURLs);

 protected:
  void dragEnterEvent(QDragEnterEvent* event) override;
  void dragMoveEvent(QDragMoveEvent* event) override;
  void dropEvent(QDropEvent* event) override;
};

/// Gives a widget its outlet name as object and accessible name.
template <typename W>
W* outlet(W* widget, const char* name) {
  widget->setObjectName(name);
  widget->setAccessibleName(name);
  return widget;
}

}  // namespace orvane
