#include "ui/app_setup.h"

#include <QCoreApplication>
#include <QDir>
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
  auto* translator = new QTranslator(&app);
  for (const QString& folder : folders) {
    if (translator->load(QStringLiteral("qtbase_zh_CN"), folder)) return QCoreApplication::installTranslator(translator);
  }
  delete translator;
  return false;
}

QIcon app_icon() {
  QIcon icon;
  for (const int size : {16, 24, 32, 48, 64, 128, 256}) {
    icon.addFile(QStringLiteral(":/quorvel/icons/quorvel-%1.png").arg(size), QSize(size, size));
  }
  return icon;
}

}  // namespace quorvel::ui
