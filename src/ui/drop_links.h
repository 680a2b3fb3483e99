#pragma once
// The download links in something dragged onto the window: http(s) links, text
// holding links (one or many, anywhere in the text), and local .txt files with
// links in them.

#include <QStringList>

class QMimeData;
class QString;

namespace quorvel::ui {

// Links in `text`, in order, with punctuation that closes a sentence around
// them left out.
QStringList links_in_text(const QString& text);

// Links carried by a drag: links and .txt files among its URLs, else its text.
QStringList links_from_drop(const QMimeData* mime);

// Whether a drag may carry links, judged without reading any file.
bool may_carry_links(const QMimeData* mime);

}  // namespace quorvel::ui
