#pragma once
// Sizing helpers shared by the dialogs. Widths given "in characters" are the
// font's average character width times the count, plus whatever padding the
// current style puts around the text, so they follow the user's font.

class QLineEdit;
class QPushButton;
class QString;
class QWidget;
class QPlainTextEdit;
class QBoxLayout;
class QHBoxLayout;

namespace quorvel::ui {

int button_width_for_chars(const QPushButton* button, int chars);
// The width the button's own text needs, below any minimum the style would set.
int button_width_for_text(const QPushButton* button);
int line_edit_width_for_chars(const QLineEdit* edit, int chars);

// Fixed width: the widget never grows or shrinks with the dialog.
void set_button_chars(QPushButton* button, int chars);
void set_line_edit_chars(QLineEdit* edit, int chars);

// A line field whose preferred width is `chars` characters but which may take
// any extra width the layout gives it (and shrink below it in a small dialog).
QLineEdit* make_stretch_line_edit(int chars);

// A multi-line field whose preferred size is `chars` characters by `lines` lines.
QPlainTextEdit* make_text_edit(int chars, int lines);

class DesktopServices;

// Opens the folder picker titled `title` over `owner`, starting at the field's
// folder; a chosen folder replaces the field's text, cancelling leaves it.
void browse_for_folder(DesktopServices& services, QWidget* owner, QLineEdit* field, const QString& title);

// The folder row of the adding dialogs: a field holding `folder` that takes the
// spare width, 5 pixels, then a 浏览... button. Sets `edit` and `browse`.
QHBoxLayout* make_folder_row(const QString& folder, QLineEdit*& edit, QPushButton*& browse);

// "Cancel"/"OK" style row: stretch, then `first`, `gap` pixels, `second`.
void add_right_buttons(QBoxLayout* row, QPushButton* first, int gap, QPushButton* second);

}  // namespace quorvel::ui
