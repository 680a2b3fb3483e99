// The desktop program itself, started as a user starts it (offscreen): a second
// start hands over to the running one and leaves; a lock left by a killed
// program does not block the next start; a program in a folder it cannot write
// keeps its files in the user's config folder.

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>
#include <sys/stat.h>
#include <unistd.h>

#include "qt_test_waits.h"

namespace {

constexpr int WAIT_MS = 15000;
constexpr uid_t NOBODY = 65534;

// A copy of the program in `folder`, so that folder is its program folder.
QString install_copy(const QString& folder) {
  QDir().mkpath(folder);
  const QString exe = QDir(folder).filePath(QStringLiteral("quorvel"));
  QFile::remove(exe);
  if (!QFile::copy(QStringLiteral(QUORVEL_PROGRAM), exe)) return {};
  QFile::setPermissions(exe, QFile::permissions(exe) | QFileDevice::ExeOwner | QFileDevice::ExeGroup |
                                 QFileDevice::ExeOther | QFileDevice::ReadOther);
  return exe;
}

struct Start {
  QString exe;
  QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
  bool as_nobody = false;  // root writes anywhere; "nobody" shows what a user sees
};

void launch(QProcess& process, const Start& start) {
  QProcessEnvironment env = start.env;
  env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
  process.setProcessEnvironment(env);
  process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
  if (start.as_nobody) {
    process.setChildProcessModifier([] {
      if (::setgid(NOBODY) != 0 || ::setuid(NOBODY) != 0) ::_exit(90);
    });
  }
  process.start(start.exe, {});
}

// The process that holds a lock file: the first line of QLockFile's format.
qint64 lock_owner(const QString& lock) {
  QFile file(lock);
  if (!file.open(QIODevice::ReadOnly)) return -1;
  return file.readLine().trimmed().toLongLong();
}

void stop(QProcess& process) {
  if (process.state() == QProcess::NotRunning) return;
  process.kill();
  process.waitForFinished(quorvel::test::scaled_ms(WAIT_MS));
}

}  // namespace

class TestProgramStart : public QObject {
  Q_OBJECT

 private slots:
  void second_start_hands_over_and_leaves() {
    QTemporaryDir dir;
    const QString exe = install_copy(dir.filePath("程序"));
    QVERIFY(!exe.isEmpty());
    const QString lock = dir.filePath("程序/quorvel.lock");

    QProcess first;
    launch(first, {exe});
    QVERIFY(first.waitForStarted(quorvel::test::scaled_ms(WAIT_MS)));
    QTRY_VERIFY_WITH_TIMEOUT(QFile::exists(lock), WAIT_MS);

    QProcess second;
    launch(second, {exe});
    QVERIFY(second.waitForFinished(quorvel::test::scaled_ms(WAIT_MS)));
    QCOMPARE(second.exitStatus(), QProcess::NormalExit);
    QCOMPARE(second.exitCode(), 0);  // the running one answered
    QCOMPARE(first.state(), QProcess::Running);

    // Killed, the first leaves its lock behind; the next start takes it over.
    stop(first);
    QVERIFY(QFile::exists(lock));
    QProcess third;
    launch(third, {exe});
    QVERIFY(third.waitForStarted(quorvel::test::scaled_ms(WAIT_MS)));
    QTRY_COMPARE_WITH_TIMEOUT(lock_owner(lock), third.processId(), WAIT_MS);
    QVERIFY(!third.waitForFinished(1000));  // it runs, as the one program
    stop(third);
  }

  void read_only_program_folder_uses_the_config_folder() {
    QTemporaryDir dir;
    const bool root = ::geteuid() == 0;
    ::chmod(QFile::encodeName(dir.path()).constData(), 0755);  // reachable for "nobody"
    const QString bin = dir.filePath("bin");
    const QString exe = install_copy(bin);
    QVERIFY(!exe.isEmpty());
    if (!root) ::chmod(QFile::encodeName(bin).constData(), 0555);
    const QString config = dir.filePath("配置");
    QDir().mkpath(config);
    ::chmod(QFile::encodeName(config).constData(), 0777);

    Start start{exe};
    start.env.insert(QStringLiteral("XDG_CONFIG_HOME"), config);
    start.env.insert(QStringLiteral("HOME"), config);
    start.as_nobody = root;
    QProcess program;
    launch(program, start);
    QVERIFY(program.waitForStarted(quorvel::test::scaled_ms(WAIT_MS)));
    QTRY_VERIFY_WITH_TIMEOUT(QFile::exists(config + "/quorvel/quorvel.lock"), WAIT_MS);

    // A second start finds the same folder and hands over.
    QProcess second;
    launch(second, start);
    QVERIFY(second.waitForFinished(quorvel::test::scaled_ms(WAIT_MS)));
    QCOMPARE(second.exitCode(), 0);
    QCOMPARE(program.state(), QProcess::Running);
    stop(program);
    ::chmod(QFile::encodeName(bin).constData(), 0755);
    QCOMPARE(QDir(bin).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot), QStringList{"quorvel"});
  }
};

QTEST_GUILESS_MAIN(TestProgramStart)
#include "program_start_test.moc"
