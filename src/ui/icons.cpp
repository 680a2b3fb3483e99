#include "ui/icons.h"

#include <QFile>
#include <QHash>
#include <QIconEngine>
#include <QImage>
#include <QPainter>
#include <QPixmap>
#ifndef QUORVEL_ICONS_PNG
#include <QSvgRenderer>
#endif

namespace quorvel::ui {

namespace {

#ifndef QUORVEL_ICONS_PNG
// Renders the SVG for every size it is asked, rather than scaling one picture.
class SvgIconEngine : public QIconEngine {
 public:
  explicit SvgIconEngine(const QString& file) : file_(file) {}

  void paint(QPainter* painter, const QRect& rect, QIcon::Mode mode, QIcon::State state) override {
    const qreal ratio = painter->device() ? painter->device()->devicePixelRatioF() : 1.0;
    QPixmap image = pixmap((QSizeF(rect.size()) * ratio).toSize(), mode, state);
    image.setDevicePixelRatio(ratio);
    painter->drawPixmap(rect, image);
  }

  QPixmap pixmap(const QSize& size, QIcon::Mode mode, QIcon::State) override {
    QImage image(size, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    {
      QSvgRenderer renderer(file_);
      QPainter painter(&image);
      painter.setRenderHint(QPainter::Antialiasing);
      renderer.render(&painter, QRectF(QPointF(0, 0), QSizeF(size)));
    }
    // Disabled: grey and faint, as the styles draw disabled icons.
    if (mode == QIcon::Disabled) {
      for (int y = 0; y < image.height(); ++y) {
        auto* line = reinterpret_cast<QRgb*>(image.scanLine(y));
        for (int x = 0; x < image.width(); ++x) {
          const int alpha = qAlpha(line[x]) * 2 / 5;
          const int grey = qGray(line[x]) * 2 / 5;
          line[x] = qRgba(grey, grey, grey, alpha);
        }
      }
    }
    return QPixmap::fromImage(image);
  }

  QSize actualSize(const QSize& size, QIcon::Mode, QIcon::State) override { return size; }
  QIconEngine* clone() const override { return new SvgIconEngine(file_); }
  QString key() const override { return QStringLiteral("quorvel-svg"); }
  QString iconName() override { return file_; }
  bool isNull() override { return !QFile::exists(file_); }

 private:
  QString file_;
};
#endif

}  // namespace

QIcon bundled_icon(const char* name) {
  // Menus are built on each right click: one engine per name for the run.
  static QHash<QString, QIcon> made;
  const QString key = QString::fromLatin1(name);
  auto it = made.find(key);
  if (it == made.end()) {
#ifdef QUORVEL_ICONS_PNG
    // A build without Qt SVG (the Windows one) has each icon drawn at build
    // time in the sizes toolbars and menus use, at 1x and 2x.
    QIcon icon;
    for (const int size : QUORVEL_ICONS_PNG) {
      icon.addFile(QStringLiteral(":/quorvel/actions/%1-%2.png").arg(key).arg(size), QSize(size, size));
    }
    it = made.insert(key, icon);
#else
    it = made.insert(key, QIcon(new SvgIconEngine(QStringLiteral(":/quorvel/actions/%1.svg").arg(key))));
#endif
  }
  return *it;
}

QIcon action_icon(const char* name) { return QIcon::fromTheme(QString::fromLatin1(name), bundled_icon(name)); }

}  // namespace quorvel::ui
