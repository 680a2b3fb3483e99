#include "ui/single_instance.h"

#include <QCryptographicHash>
#include <QDeadlineTimer>
#include <QDir>
#include <QLocalServer>
#include <QLocalSocket>
#include <QThread>
#include <algorithm>

#ifdef Q_OS_WIN
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#endif

namespace quorvel::ui {

namespace {

const QByteArray SHOW_REQUEST = "show\n";
const QByteArray SHOWN_REPLY = "ok\n";

// The same folder always gives the same name, whatever user or spelling; two
// folders (two portable copies) give two names.
QString name_for(const QString& data_folder) {
  const QString canonical = QDir(data_folder).canonicalPath();
  const QByteArray key = (canonical.isEmpty() ? QDir::cleanPath(data_folder) : canonical).toUtf8();
  return QStringLiteral("quorvel-") +
         QString::fromLatin1(QCryptographicHash::hash(key, QCryptographicHash::Sha256).toHex().left(24));
}

}  // namespace

SingleInstance::SingleInstance(const QString& data_folder, QObject* parent)
    : QObject(parent),
      lock_(QDir(data_folder).filePath(QStringLiteral("quorvel.lock"))),
      server_name_(name_for(data_folder)) {
  // Never stale by age: a long download run holds it for days. A lock whose
  // process is gone is still recognised and taken over.
  lock_.setStaleLockTime(0);
}

SingleInstance::~SingleInstance() { release(); }

bool SingleInstance::acquire() {
  if (!lock_.tryLock(0)) {
    // Only a lock held by a live program means someone else runs here.
    if (lock_.error() == QLockFile::LockFailedError) return false;
  }
  server_ = new QLocalServer(this);
  server_->setSocketOptions(QLocalServer::UserAccessOption);
  // A socket file left by a program that was killed would block listen().
  QLocalServer::removeServer(server_name_);
  server_->listen(server_name_);
  connect(server_, &QLocalServer::newConnection, this, &SingleInstance::_on_connection);
  return true;
}

void SingleInstance::_allow_running_to_come_forward() {
#ifdef Q_OS_WIN
  // Windows lets a program put its window in front only while the program in
  // front allows it. That is this copy, just started by the user: it hands the
  // right on to the running one (named in the lock), or to any when the lock
  // does not say.
  qint64 pid = 0;
  QString host;
  QString application;
  const bool known = lock_.getLockInfo(&pid, &host, &application) && pid > 0 && pid <= 0xFFFFFFFF;
  AllowSetForegroundWindow(known ? static_cast<DWORD>(pid) : ASFW_ANY);
#endif
}

bool SingleInstance::activate_running(int timeout_ms) {
  const QDeadlineTimer deadline(timeout_ms);
  // The running program takes its lock a moment before it listens.
  while (!deadline.hasExpired()) {
    QLocalSocket socket;
    socket.connectToServer(server_name_);
    if (socket.waitForConnected(static_cast<int>(std::max<qint64>(1, deadline.remainingTime())))) {
      _allow_running_to_come_forward();
      socket.write(SHOW_REQUEST);
      if (!socket.waitForBytesWritten(static_cast<int>(std::max<qint64>(1, deadline.remainingTime())))) return false;
      // Wait for the answer, so the request is not lost when we leave at once.
      QByteArray reply;
      while (!reply.contains('\n') && !deadline.hasExpired()) {
        if (!socket.waitForReadyRead(static_cast<int>(std::max<qint64>(1, deadline.remainingTime())))) break;
        reply += socket.readAll();
      }
      return reply == SHOWN_REPLY;
    }
    QThread::msleep(50);
  }
  return false;
}

void SingleInstance::release() {
  if (server_) {
    server_->close();
    delete server_;
    server_ = nullptr;
  }
  if (lock_.isLocked()) lock_.unlock();
}

void SingleInstance::_on_connection() {
  while (QLocalSocket* socket = server_->nextPendingConnection()) {
    connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
    connect(socket, &QLocalSocket::readyRead, this, [this, socket] {
      if (!socket->canReadLine()) {
        // Anything longer than a request is not one of ours.
        if (socket->bytesAvailable() > 64) socket->abort();
        return;
      }
      const QByteArray line = socket->readLine();
      if (line == SHOW_REQUEST) {
        socket->write(SHOWN_REPLY);
        socket->flush();
        emit activation_requested();
      }
      socket->disconnectFromServer();
    });
  }
}

}  // namespace quorvel::ui
