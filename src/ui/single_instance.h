#pragma once
// One running desktop program per data folder: two on one task file would each
// save their own list over the other's. The first start holds a lock file in the
// data folder and listens on a local socket named after that folder; a later
// start finds the lock taken, asks the running program to show its window, and
// leaves. The browser's helper hands links over the same socket
// (instance_channel.h). A lock left by a program that died is taken over.
// Interface thread only.

#include <QLockFile>
#include <QObject>
#include <QString>
#include <QStringList>

class QLocalServer;

namespace quorvel::ui {

class SingleInstance : public QObject {
  Q_OBJECT
 public:
  explicit SingleInstance(const QString& data_folder, QObject* parent = nullptr);
  ~SingleInstance() override;

  // True when this process is the one to run: it holds the lock (or the folder
  // allows no lock at all, so nothing can be shared through it either) and
  // listens for later starts.
  bool acquire();
  // For a later start: asks the running program to come to the front. False
  // when none answered within `timeout_ms`.
  bool activate_running(int timeout_ms = 5000);
  // Gives the lock back; the program calls it just before it leaves.
  void release();

  const QString& server_name() const { return server_name_; }

 signals:
  // A later start asked for the window.
  void activation_requested();
  // Links handed over from outside (the browser), each one acceptable_link().
  void links_received(const QStringList& links);

 private:
  static constexpr int REQUEST_TIME_MS = 10000;
  void _on_connection();
  // On Windows: lets the running program bring its window to the front.
  void _allow_running_to_come_forward();

  QLockFile lock_;
  QString server_name_;
  QLocalServer* server_ = nullptr;
};

}  // namespace quorvel::ui
