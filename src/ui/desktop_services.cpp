// Qt's real desktop services; every call runs on the interface thread.

#include "ui/desktop_services.h"

#include <QClipboard>
#include <QDesktopServices>
#include <QDir>
#include <QFileInfo>
#include <QFileDialog>
#include <QGuiApplication>
#include <QMessageBox>
#include <QProcess>
#include <QSystemTrayIcon>
#include <QUrl>
#ifndef _WIN32
#include <qt6keychain/keychain.h>
#endif

namespace quorvel::ui {

void QtDesktopServices::information(QWidget* owner, const QString& title, const QString& text) {
  QMessageBox::information(owner, title, text);
}

void QtDesktopServices::warning(QWidget* owner, const QString& title, const QString& text) {
  QMessageBox::warning(owner, title, text);
}

bool QtDesktopServices::question(QWidget* owner, const QString& title, const QString& text) {
  // No is the default button, so a hasty Return or closing the box answers false.
  return QMessageBox::question(owner, title, text, QMessageBox::Yes | QMessageBox::No, QMessageBox::No) ==
         QMessageBox::Yes;
}

QString QtDesktopServices::pick_folder(QWidget* owner, const QString& title, const QString& start_dir) {
  return QFileDialog::getExistingDirectory(owner, title, start_dir);
}

QString QtDesktopServices::pick_open_file(QWidget* owner, const QString& title, const QString& start_dir,
                                          const QString& filters) {
  return QFileDialog::getOpenFileName(owner, title, start_dir, filters);
}

QString QtDesktopServices::pick_save_file(QWidget* owner, const QString& title, const QString& start_path,
                                          const QString& filters, QString& chosen_filter) {
  // chosen_filter works both ways: Qt preselects the filter it names on entry and writes back the
  // one in use at the end.
  return QFileDialog::getSaveFileName(owner, title, start_path, filters, &chosen_filter);
}

void QtDesktopServices::watch_clipboard(std::function<void(const QString& text)> changed) {
  // The old watch goes first in either case, so there is at most one, and an empty function leaves
  // none. Before the first watch the handle is empty and disconnecting it does nothing.
  QObject::disconnect(clipboard_watch_);
  if (!changed) return;
  QClipboard* clipboard = QGuiApplication::clipboard();
  // The handle is kept because a connection to a lambda can be cut only through it. A clipboard
  // without text, such as a copied picture, gives an empty text.
  clipboard_watch_ = QObject::connect(clipboard, &QClipboard::dataChanged, clipboard,
                                      [clipboard, changed = std::move(changed)] { changed(clipboard->text()); });
}

// A running watch hears this change too, as Qt also reports the program's own.
void QtDesktopServices::set_clipboard(const QString& text) {
  QClipboard* clipboard = QGuiApplication::clipboard();
  clipboard->clear();
  clipboard->setText(text);
}

// fromLocalFile takes the path literally, so a "#" or "%" in a folder's name is not read as part
// of a web address.
void QtDesktopServices::open_folder(const QString& path) { QDesktopServices::openUrl(QUrl::fromLocalFile(path)); }

void QtDesktopServices::open_file(const QString& path) { QDesktopServices::openUrl(QUrl::fromLocalFile(path)); }

void QtDesktopServices::show_in_folder(const QString& path) {
#ifdef Q_OS_WIN
  // Explorer takes "/select," and the path as two words and marks the file.
  if (QProcess::startDetached(QStringLiteral("explorer.exe"), {QStringLiteral("/select,"), QDir::toNativeSeparators(path)})) {
    // Reached only when Explorer started; otherwise the plain folder is opened below.
    return;
  }
#endif
  // The folder is worked out from the path alone, so it opens even when the file is gone:
  // "/a/b.bin" opens "/a".
  QDesktopServices::openUrl(QUrl::fromLocalFile(QFileInfo(path).absolutePath()));
}

bool QtDesktopServices::run_detached(const QString& program, const QStringList& arguments) {
  // True means that the program started, not that it succeeded.
  return QProcess::startDetached(program, arguments);
}

void QtDesktopServices::notify(QSystemTrayIcon* tray, const QString& title, const QString& text) {
  if (tray && tray->isVisible() && QSystemTrayIcon::supportsMessages()) {
    tray->showMessage(title, text, QSystemTrayIcon::Information);
  }
}

#ifndef _WIN32  // Windows: desktop_services_wincred.cpp
namespace {

// Every entry of the program sits under this service name.
const QString SECRET_SERVICE = QStringLiteral("Quorvel");

// Sorts the store's errors into the four states and leaves the value empty; the reader fills it
// in. Errors without a case of their own, such as access denied by the user, count as failed.
SecretAnswer answer_of(const QKeychain::Job& job) {
  SecretAnswer answer;
  switch (job.error()) {
    case QKeychain::NoError: answer.state = SecretAnswer::State::done; break;
    case QKeychain::EntryNotFound: answer.state = SecretAnswer::State::missing; break;
    case QKeychain::NoBackendAvailable:
    case QKeychain::NotImplemented: answer.state = SecretAnswer::State::no_store; break;
    default: answer.state = SecretAnswer::State::failed; break;
  }
  return answer;
}

}  // namespace

void QtDesktopServices::read_secret(const QString& name, std::function<void(const SecretAnswer&)> done) {
  auto* job = new QKeychain::ReadPasswordJob(SECRET_SERVICE);  // deletes itself once finished
  job->setKey(name);
  QObject::connect(job, &QKeychain::Job::finished, job, [job, done = std::move(done)] {
    SecretAnswer answer = answer_of(*job);
    // Copied only on success, so every other state comes with an empty value.
    if (answer.state == SecretAnswer::State::done) answer.value = job->textData();
    done(answer);
  });
  // Started last, once the key is set and the handler is connected, so the answer cannot be
  // missed.
  job->start();
}

void QtDesktopServices::write_secret(const QString& name, const QString& value,
                                     std::function<void(const SecretAnswer&)> done) {
  QKeychain::Job* job = nullptr;
  // Both kinds of job share the base class, so the key, the handler and the start below are
  // written once.
  if (value.isEmpty()) {
    job = new QKeychain::DeletePasswordJob(SECRET_SERVICE);
  } else {
    auto* write = new QKeychain::WritePasswordJob(SECRET_SERVICE);
    write->setTextData(value);
    job = write;
  }
  job->setKey(name);
  // Whether this is a removal is noted now: `value` is a reference and may be gone when the job
  // finishes.
  QObject::connect(job, &QKeychain::Job::finished, job, [job, removing = value.isEmpty(), done = std::move(done)] {
    SecretAnswer answer = answer_of(*job);
    // Removing what was never stored leaves the store as asked.
    if (removing && answer.state == SecretAnswer::State::missing) answer.state = SecretAnswer::State::done;
    done(answer);
  });
  job->start();
}

#endif

}  // namespace quorvel::ui
