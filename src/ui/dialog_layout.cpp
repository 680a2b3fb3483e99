/*
 * Works out widget sizes from font and style, and builds the small rows that dialogs share. Each
 * padding helper asks the current style how large a widget around a 1000-pixel-wide text would be
 * and takes those 1000 pixels off again; the public width functions add the text's own width to
 * that. The setters freeze the result as a fixed width, while the two field subclasses recompute
 * it on each size hint.
 */
#include "ui/dialog_layout.h"

#include "ui/desktop_services.h"

#include <QBoxLayout>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QStyle>
#include <QStyleOptionButton>
#include <QStyleOptionFrame>

namespace quorvel::ui {

namespace {

// The style's padding is measured on a wide probe and subtracted again, so a
// minimum width that some styles impose on short buttons does not leak in.
constexpr int PROBE = 1000;

// For example, with no text margins `inner` is 4 and the probe 1004 wide; a style that adds 2
// pixels a side answers 1008, so the padding is 8.
int line_edit_padding(const QLineEdit* edit) {
  QStyleOptionFrame opt;
  opt.initFrom(edit);
  opt.rect = edit->rect();
  opt.lineWidth = edit->hasFrame() ? edit->style()->pixelMetric(QStyle::PM_DefaultFrameWidth, &opt, edit) : 0;
  opt.midLineWidth = 0;
  opt.state |= QStyle::State_Sunken;
  const QMargins text = edit->textMargins();
  // QLineEdit keeps 2 pixels of its own on each side of the text.
  const int inner = text.left() + text.right() + 4;
  const QSize probe(PROBE + inner, edit->fontMetrics().height());
  return edit->style()->sizeFromContents(QStyle::CT_LineEdit, &opt, probe, edit).width() - PROBE;
}

class CharLineEdit : public QLineEdit {
 public:
  explicit CharLineEdit(int chars) : chars_(chars) {}
  QSize sizeHint() const override {
    // Worked out on each call, so a changed font or style shows in the next layout pass, unlike
    // the fixed width of set_line_edit_chars.
    return {line_edit_width_for_chars(this, chars_), QLineEdit::sizeHint().height()};
  }

 private:
  int chars_;
};

class CharTextEdit : public QPlainTextEdit {
 public:
  CharTextEdit(int chars, int lines) : chars_(chars), lines_(lines) {}
  QSize sizeHint() const override {
    const QFontMetrics fm(font());
    const int frame = 2 * frameWidth();
    const int margin = 2 * static_cast<int>(document()->documentMargin());
    return {fm.averageCharWidth() * chars_ + frame + margin, fm.lineSpacing() * lines_ + frame + margin};
  }

 private:
  int chars_;
  int lines_;
};

int button_padding(const QPushButton* button) {
  QStyleOptionButton opt;
  opt.initFrom(button);
  opt.text = button->text();
  // Some styles reserve extra room around default and auto-default buttons, so both flags must be
  // passed or the padding comes out too small.
  if (button->autoDefault()) opt.features |= QStyleOptionButton::AutoDefaultButton;
  if (button->isDefault()) opt.features |= QStyleOptionButton::DefaultButton;
  const QSize probe(PROBE, button->fontMetrics().height());
  return button->style()->sizeFromContents(QStyle::CT_PushButton, &opt, probe, button).width() - PROBE;
}

}  // namespace

int button_width_for_chars(const QPushButton* button, int chars) {
  return button->fontMetrics().averageCharWidth() * chars + button_padding(button);
}

int button_width_for_text(const QPushButton* button) {
  return button->fontMetrics().horizontalAdvance(button->text()) + button_padding(button);
}

int line_edit_width_for_chars(const QLineEdit* edit, int chars) {
  return edit->fontMetrics().averageCharWidth() * chars + line_edit_padding(edit);
}

// The width is taken once, from the font and style the button has at this moment; a later font
// change needs another call.
void set_button_chars(QPushButton* button, int chars) { button->setFixedWidth(button_width_for_chars(button, chars)); }

void set_line_edit_chars(QLineEdit* edit, int chars) { edit->setFixedWidth(line_edit_width_for_chars(edit, chars)); }

QLineEdit* make_stretch_line_edit(int chars) {
  auto* edit = new CharLineEdit(chars);
  edit->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
  return edit;
}

QPlainTextEdit* make_text_edit(int chars, int lines) { return new CharTextEdit(chars, lines); }

// The row, field and button are made without a parent. Qt gives them one when the row is put into
// a widget's layout, so the caller must do that for them to be freed with the dialog.
QHBoxLayout* make_folder_row(const QString& folder, QLineEdit*& edit, QPushButton*& browse) {
  auto* row = new QHBoxLayout;
  row->setSpacing(0);
  edit = make_stretch_line_edit(50);
  edit->setText(folder);
  browse = new QPushButton(QStringLiteral("浏览..."));
  row->addWidget(edit, 1);
  row->addSpacing(5);
  row->addWidget(browse);
  return row;
}

void add_right_buttons(QBoxLayout* row, QPushButton* first, int gap, QPushButton* second) {
  row->addStretch(1);
  row->addWidget(first);
  row->addSpacing(gap);
  row->addWidget(second);
}

void browse_for_folder(DesktopServices& services, QWidget* owner, QLineEdit* field, const QString& title) {
  const QString folder = services.pick_folder(owner, title, field->text());
  if (!folder.isEmpty()) field->setText(folder);
}

}  // namespace quorvel::ui
