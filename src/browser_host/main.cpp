// quorvel-browser-host: the browser extension's way to the desktop program.
// The browser starts it for a message (native messaging, native_messaging.h);
// it hands the message's links to the running program through the program's
// local channel, starting the program beside it first when none runs, and
// answers with a small status. It writes nothing but its answers to standard
// output, which is the browser's channel.

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QProcess>
#include <QThread>
#include <cstdio>
#include <filesystem>
#include <iostream>

#ifdef _WIN32
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <fcntl.h>
#include <io.h>
#include <windows.h>
#endif

#include "browser_host/native_messaging.h"
#include "platform/platform.h"
#include "ui/instance_channel.h"

namespace {

using quorvel::ui::channel::Delivery;
namespace channel = quorvel::ui::channel;
namespace host = quorvel::browser_host;

// A running program answers at once; one just started has its task list to read first.
constexpr int RUNNING_ANSWER_MS = 15000;
constexpr int STARTED_ANSWER_MS = 60000;

QString qs(const std::filesystem::path& path) {
  const std::string utf8 = quorvel::platform::path_to_utf8(path);
  return QString::fromUtf8(utf8.data(), static_cast<qsizetype>(utf8.size()));
}

// The desktop program lies beside this helper, in the program's own folder.
bool start_program() {
  QProcess process;
#ifdef _WIN32
  process.setProgram(qs(quorvel::platform::program_dir() / "quorvel.exe"));
#else
  process.setProgram(qs(quorvel::platform::program_dir() / "quorvel"));
#endif
  process.setWorkingDirectory(qs(quorvel::platform::program_dir()));
  // Never the browser's pipes: the program would hold them open.
  process.setStandardInputFile(QProcess::nullDevice());
  process.setStandardOutputFile(QProcess::nullDevice());
  process.setStandardErrorFile(QProcess::nullDevice());
#ifdef _WIN32
  // Firefox keeps its helpers in a job that ends with them; the program must outlive
  // this one. Where the job allows no breaking away, it is started inside it.
  process.setCreateProcessArgumentsModifier([](QProcess::CreateProcessArguments* args) {
    args->flags |= CREATE_BREAKAWAY_FROM_JOB;
  });
  if (process.startDetached()) return true;
  process.setCreateProcessArgumentsModifier({});
#endif
  return process.startDetached();
}

Delivery deliver(const QByteArray& request) {
#ifdef _WIN32
  // Started by the browser in front, this helper may let the program come forward.
  AllowSetForegroundWindow(ASFW_ANY);
#endif
  const QString name = channel::name_for(qs(quorvel::platform::data_dir()));
  const Delivery first = channel::send_request(name, request, RUNNING_ANSWER_MS);
  if (first != Delivery::no_listener) return first;
  if (!start_program()) return Delivery::no_listener;
  const QDeadlineTimer deadline(STARTED_ANSWER_MS);
  while (!deadline.hasExpired()) {
    const Delivery later = channel::send_request(name, request, static_cast<int>(deadline.remainingTime()));
    if (later != Delivery::no_listener) return later;
    QThread::msleep(100);
  }
  return Delivery::no_listener;
}

std::string answer(const std::string& message) {
  const host::Request request = host::parse_request(message);
  if (request.kind == host::Request::Kind::bad) return host::error_reply("bad_message");
  if (request.kind == host::Request::Kind::ping) return host::ok_reply(0, 0);
  QStringList links;
  std::size_t refused = 0;
  for (const std::string& link : request.links) {
    const QByteArray bytes(link.data(), static_cast<qsizetype>(link.size()));
    if (channel::acceptable_link(bytes) && links.size() < channel::MAX_LINKS) {
      links.push_back(QString::fromUtf8(bytes));
    } else {
      ++refused;
    }
  }
  if (links.isEmpty()) return host::error_reply("no_links");
  switch (deliver(channel::links_request(links))) {
    case Delivery::delivered:
      return host::ok_reply(static_cast<std::size_t>(links.size()), refused);
    case Delivery::refused:
      return host::error_reply("refused");
    case Delivery::no_listener:
      return host::error_reply("not_running");
    case Delivery::no_answer:
      break;
  }
  return host::error_reply("no_answer");
}

}  // namespace

int main(int argc, char** argv) {
  quorvel::platform::init_process();
#ifdef _WIN32
  _setmode(_fileno(stdin), _O_BINARY);
  _setmode(_fileno(stdout), _O_BINARY);
#endif
  // The browser's arguments (the caller's origin, a window) are not needed.
  static int qt_argc = argc > 0 ? 1 : 0;
  QCoreApplication app(qt_argc, argv);
  std::string message;
  while (true) {
    switch (host::read_frame(std::cin, message)) {
      case host::Frame::message:
        if (!host::write_frame(std::cout, answer(message))) return 1;
        break;
      case host::Frame::end:
        return 0;
      case host::Frame::too_large:
        // What follows cannot be told from a message: the channel is given up.
        host::write_frame(std::cout, host::error_reply("too_large"));
        return 1;
      case host::Frame::truncated:
        return 1;
    }
  }
}
