#include "ui/drop_links.h"

#include <QFileInfo>
#include <QMimeData>
#include <QRegularExpression>
#include <QUrl>

#include "engine/link_lists.h"

namespace quorvel::ui {

namespace {

bool is_web_link(const QUrl& url) {
  const QString scheme = url.scheme().toLower();
  return url.isValid() && (scheme == QLatin1String("http") || scheme == QLatin1String("https"));
}

// A local list of links: a .txt file, or a name of aria2's input file.
bool is_list_file(const QUrl& url) {
  if (!url.isLocalFile()) return false;
  const QString path = url.toLocalFile();
  return QFileInfo(path).suffix().compare(QLatin1String("txt"), Qt::CaseInsensitive) == 0 ||
         lists::format_for_file_name(path.toStdString()) == lists::ListFormat::aria2;
}

}  // namespace

QStringList links_in_text(const QString& text) {
  // A link ends at white space, at quotes and angle brackets, and at full-width
  // punctuation, which Chinese text puts right after it with no space.
  static const QRegularExpression link(QStringLiteral("https?://[^\\s<>\"'`，。；！？、（）【】「」『』《》]+"),
                                       QRegularExpression::CaseInsensitiveOption);
  // Sentence punctuation that ends up stuck to a pasted link.
  static const QString trailing = QStringLiteral(".,;:!?)]}：");
  QStringList links;
  for (auto it = link.globalMatch(text); it.hasNext();) {
    QString found = it.next().captured(0);
    while (!found.isEmpty() && trailing.contains(found.back())) found.chop(1);
    if (found.size() > 8) links << found;
  }
  return links;
}

DroppedLinks links_from_drop(const QMimeData* mime) {
  if (!mime) return {};
  DroppedLinks dropped;
  if (mime->hasUrls()) {
    for (const QUrl& url : mime->urls()) {
      if (is_web_link(url)) {
        dropped.links << url.toString(QUrl::FullyEncoded);
      } else if (is_list_file(url)) {
        dropped.list_files << url.toLocalFile();
      }
    }
  }
  if (dropped.links.isEmpty() && dropped.list_files.isEmpty() && mime->hasText()) {
    dropped.links = links_in_text(mime->text());
  }
  return dropped;
}

bool may_carry_links(const QMimeData* mime) {
  if (!mime) return false;
  if (mime->hasUrls()) {
    for (const QUrl& url : mime->urls()) {
      if (is_web_link(url) || is_list_file(url)) return true;
    }
  }
  return mime->hasText() && mime->text().contains(QLatin1String("http"), Qt::CaseInsensitive);
}

}  // namespace quorvel::ui
