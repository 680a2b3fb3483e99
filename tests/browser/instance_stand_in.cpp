// Stands in for the running desktop program in the browser tests: it takes the
// program's channel with the program's own SingleInstance and writes every link
// it receives to `received.txt`, one a line, in its data folder.
//   instance_stand_in FOLDER   listens for FOLDER until killed
//   (no arguments)             as the program does: for its own data folder, and
//                              it leaves a moment after the first links
// It says it listens by writing `listening` in the folder, and ends by itself
// after a while, so no test leaves it behind.

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QTimer>

#include "../support/test_time.h"
#include "platform/platform.h"
#include "ui/single_instance.h"

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  const bool as_program = argc < 2;
  QString folder;
  if (as_program) {
    const std::string dir = quorvel::platform::path_to_utf8(quorvel::platform::data_dir());
    folder = QString::fromUtf8(dir.data(), static_cast<qsizetype>(dir.size()));
  } else {
    folder = QString::fromLocal8Bit(argv[1]);
  }
  quorvel::ui::SingleInstance instance(folder);
  if (!instance.acquire()) return 3;
  QObject::connect(&instance, &quorvel::ui::SingleInstance::links_received, &app, [&](const QStringList& links) {
    QFile file(QDir(folder).filePath(QStringLiteral("received.txt")));
    if (!file.open(QIODevice::Append)) return;
    for (const QString& link : links) file.write(link.toUtf8() + '\n');
    file.close();
    if (as_program) QTimer::singleShot(500, &app, &QCoreApplication::quit);
  });
  QFile ready(QDir(folder).filePath(QStringLiteral("listening")));
  if (ready.open(QIODevice::WriteOnly)) ready.write(QByteArray::number(QCoreApplication::applicationPid()));
  ready.close();
  QTimer::singleShot(quorvel::test::scaled_ms(120000), &app, &QCoreApplication::quit);
  return app.exec();
}
