// Qt's real desktop services; every call runs on the interface thread.

#include "ui/desktop_services.h"

#include <QClipboard>
#include <QDesktopServices>
#include <QFileDialog>
#include <QGuiApplication>
#include <QMessageBox>
#include <QProcess>
#include <QSystemTrayIcon>
#include <QUrl>

namespace quorvel::ui {

void QtDesktopServices::information(QWidget* owner, const QString& title, const QString& text) {
  QMessageBox::information(owner, title, text);
}

void QtDesktopServices::warning(QWidget* owner, const QString& title, const QString& text) {
  QMessageBox::warning(owner, title, text);
}

bool QtDesktopServices::question(QWidget* owner, const QString& title, const QString& text) {
  return QMessageBox::question(owner, title, text, QMessageBox::Yes | QMessageBox::No, QMessageBox::No) ==
         QMessageBox::Yes;
}

QString QtDesktopServices::pick_folder(QWidget* owner, const QString& title, const QString& start_dir) {
  return QFileDialog::getExistingDirectory(owner, title, start_dir);
}

void QtDesktopServices::set_clipboard(const QString& text) {
  QClipboard* clipboard = QGuiApplication::clipboard();
  clipboard->clear();
  clipboard->setText(text);
}

void QtDesktopServices::open_folder(const QString& path) { QDesktopServices::openUrl(QUrl::fromLocalFile(path)); }

bool QtDesktopServices::run_detached(const QString& program, const QStringList& arguments) {
  return QProcess::startDetached(program, arguments);
}

void QtDesktopServices::notify(QSystemTrayIcon* tray, const QString& title, const QString& text) {
  if (tray && tray->isVisible() && QSystemTrayIcon::supportsMessages()) {
    tray->showMessage(title, text, QSystemTrayIcon::Information);
  }
}

}  // namespace quorvel::ui
