#include "ui/drop_links.h"

#include <QFile>
#include <QFileInfo>
#include <QMimeData>
#include <QRegularExpression>
#include <QUrl>

namespace quorvel::ui {

namespace {

// A list of links larger than this is not a list of links.
constexpr qint64 MAX_TEXT_FILE = 4 * 1024 * 1024;

bool is_web_link(const QUrl& url) {
  const QString scheme = url.scheme().toLower();
  return url.isValid() && (scheme == QLatin1String("http") || scheme == QLatin1String("https"));
}

bool is_text_file(const QUrl& url) {
  return url.isLocalFile() && QFileInfo(url.toLocalFile()).suffix().compare(QLatin1String("txt"), Qt::CaseInsensitive) == 0;
}

QString read_text_file(const QString& path) {
  QFile file(path);
  if (file.size() > MAX_TEXT_FILE || !file.open(QIODevice::ReadOnly)) return {};
  return QString::fromUtf8(file.read(MAX_TEXT_FILE));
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

QStringList links_from_drop(const QMimeData* mime) {
  if (!mime) return {};
  QStringList links;
  if (mime->hasUrls()) {
    for (const QUrl& url : mime->urls()) {
      if (is_web_link(url)) {
        links << url.toString(QUrl::FullyEncoded);
      } else if (is_text_file(url)) {
        links << links_in_text(read_text_file(url.toLocalFile()));
      }
    }
  }
  if (links.isEmpty() && mime->hasText()) links = links_in_text(mime->text());
  return links;
}

bool may_carry_links(const QMimeData* mime) {
  if (!mime) return false;
  if (mime->hasUrls()) {
    for (const QUrl& url : mime->urls()) {
      if (is_web_link(url) || is_text_file(url)) return true;
    }
  }
  return mime->hasText() && mime->text().contains(QLatin1String("http"), Qt::CaseInsensitive);
}

}  // namespace quorvel::ui
