#include "ui/single_instance.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QLocalServer>
#include <QLocalSocket>
#include <QThread>
#include <QTimer>
#include <algorithm>
#include <memory>

#include "ui/instance_channel.h"

#ifdef Q_OS_WIN
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#endif

namespace quorvel::ui {


SingleInstance::SingleInstance(const QString& data_folder, QObject* parent)
    : QObject(parent),
      lock_(QDir(data_folder).filePath(QStringLiteral("quorvel.lock"))),
      server_name_(channel::name_for(data_folder)) {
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
    _allow_running_to_come_forward();
    const int left = static_cast<int>(std::max<qint64>(1, deadline.remainingTime()));
    const channel::Delivery delivery = channel::send_request(server_name_, channel::SHOW_REQUEST, left);
    if (delivery != channel::Delivery::no_listener) return delivery == channel::Delivery::delivered;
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
    // A sender that stops halfway is let go.
    QTimer::singleShot(REQUEST_TIME_MS, socket, [socket] { socket->abort(); });
    struct Reading {
      QByteArray received;
      bool answered = false;
    };
    auto reading = std::make_shared<Reading>();
    const auto read_request = [this, socket, reading] {
      if (reading->answered) return;
      reading->received += socket->read(channel::MAX_REQUEST_BYTES + 1 - reading->received.size());
      const channel::Request request = channel::parse_request(reading->received);
      if (request.kind == channel::Request::Kind::incomplete) return;
      reading->answered = true;  // one request a connection
      socket->write(request.kind == channel::Request::Kind::bad ? channel::BAD_REPLY : channel::OK_REPLY);
      socket->flush();
      socket->disconnectFromServer();
      if (request.kind == channel::Request::Kind::show) emit activation_requested();
      if (request.kind == channel::Request::Kind::links) emit links_received(request.links);
    };
    connect(socket, &QLocalSocket::readyRead, this, read_request);
    // What arrived with the connection signals nothing more.
    if (socket->bytesAvailable() > 0) QMetaObject::invokeMethod(socket, read_request, Qt::QueuedConnection);
  }
}

}  // namespace quorvel::ui
