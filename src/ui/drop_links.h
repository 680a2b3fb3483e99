#pragma once
// The download links in something dragged onto the window: http(s) links, text
// holding links (one or many, anywhere in the text), and local lists of links
// (.txt files and aria2's input files), which are imported as 导入链接 imports them.

#include <QStringList>

class QMimeData;
class QString;

namespace quorvel::ui {

// Links in `text`, in order, with punctuation that closes a sentence around
// them left out.
QStringList links_in_text(const QString& text);

struct DroppedLinks {
  QStringList links;       // for 批量添加
  QStringList list_files;  // local paths, for 导入链接
};

// What a drag carries: links and lists of links among its URLs, else the links
// in its text. No file is read here.
DroppedLinks links_from_drop(const QMimeData* mime);

// Whether a drag may carry links, judged without reading any file.
bool may_carry_links(const QMimeData* mime);

}  // namespace quorvel::ui
