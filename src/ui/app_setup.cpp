/*
 * Prepares the application's look at start: Qt's own texts in Chinese, a Chinese interface font on
 * Windows, and the window icon. The font step queries and sets application-wide fonts, so it needs
 * the QApplication to exist first.
 */
#include "ui/app_setup.h"

#include <QCoreApplication>
#include <QApplication>
#include <QDir>
#include <QFontDatabase>
#include <QIcon>
#include <QLibraryInfo>
#include <QTranslator>

namespace quorvel::ui {

bool install_qt_translations(QCoreApplication& app) {
  QStringList folders;
#ifdef Q_OS_WIN
  // A Windows program ships its catalogue beside the executable.
  folders << QDir(QCoreApplication::applicationDirPath()).filePath(QStringLiteral("translations"));
#endif
  folders << QLibraryInfo::path(QLibraryInfo::TranslationsPath);
  // Installing a translator does not pass ownership, so the application is made its parent to keep
  // it alive as long as it is needed.
  auto* translator = new QTranslator(&app);
  for (const QString& folder : folders) {
    if (translator->load(QStringLiteral("qtbase_zh_CN"), folder)) return QCoreApplication::installTranslator(translator);
  }
  delete translator;
  return false;
}

QString chinese_ui_family(const QStringList& installed_families) {
  // The outer loop runs over the preferences, so the first name wins even when the second is
  // listed earlier among the installed families.
  for (const QString& wanted : {QStringLiteral("Microsoft YaHei UI"), QStringLiteral("Microsoft YaHei")}) {
    for (const QString& family : installed_families) {
      if (family.compare(wanted, Qt::CaseInsensitive) == 0) return family;
    }
  }
  return {};
}

void apply_ui_font() {
#ifdef Q_OS_WIN
  const QString family = chinese_ui_family(QFontDatabase::families());
  if (family.isEmpty()) return;
  QFont font = QApplication::font();
  font.setFamilies({family});
  QApplication::setFont(font);
#endif
}

QIcon app_icon() {
  QIcon icon;
  for (const int size : {16, 24, 32, 48, 64, 128, 256}) {
    icon.addFile(QStringLiteral(":/quorvel/icons/quorvel-%1.png").arg(size), QSize(size, size));
  }
  return icon;
}

}  // namespace quorvel::ui
