/*
 * Names the local socket after the data folder, writes and reads the line-based requests, and
 * carries one request from client to listener. The receiving side can call parse_request again on
 * all bytes gathered so far, since it keeps no state between calls; acceptable_link is its test
 * for each line. send_request is the client's side and blocks the calling thread until a reply, a
 * failure or the timeout.
 */
#include "ui/instance_channel.h"

#include <QCryptographicHash>
#include <QDeadlineTimer>
#include <QDir>
#include <QLocalSocket>
#include <QStringDecoder>
#include <QUrl>
#include <algorithm>

namespace quorvel::ui::channel {

namespace {

const QByteArray LINKS_HEAD = "links\n";

bool is_control(char32_t c) {
  return c < 0x20 || (c >= 0x7F && c <= 0x9F) || c == 0x2028 || c == 0x2029;
}

int remaining(const QDeadlineTimer& deadline) {
  // At least 1, because Qt's wait functions take a negative time as no limit at all.
  return static_cast<int>(std::max<qint64>(1, deadline.remainingTime()));
}

}  // namespace

QString name_for(const QString& data_folder) {
  // canonicalPath resolves links and dots but is empty for a folder that does not exist; the
  // cleaned path then stands in.
  const QString canonical = QDir(data_folder).canonicalPath();
  const QByteArray key = (canonical.isEmpty() ? QDir::cleanPath(data_folder) : canonical).toUtf8();
  return QStringLiteral("quorvel-") +
         QString::fromLatin1(QCryptographicHash::hash(key, QCryptographicHash::Sha256).toHex().left(24));
}

bool acceptable_link(const QByteArray& utf8) {
  if (utf8.isEmpty() || utf8.size() > MAX_LINK_BYTES) return false;
  // Stateless makes a character cut off at the end an error, rather than bytes kept for a next
  // call.
  QStringDecoder decoder(QStringDecoder::Utf8, QStringConverter::Flag::Stateless);
  const QString text = decoder.decode(utf8);
  if (decoder.hasError()) return false;
  for (const char32_t c : text.toUcs4()) {
    if (is_control(c)) return false;
  }
  const QUrl url(text, QUrl::StrictMode);
  const QString scheme = url.scheme().toLower();
  return url.isValid() && (scheme == QLatin1String("http") || scheme == QLatin1String("https")) &&
         !url.host().isEmpty();
}

QByteArray links_request(const QStringList& links) {
  QByteArray request = LINKS_HEAD;
  for (const QString& link : links) request += link.toUtf8() + '\n';
  return request + '\n';
}

Request parse_request(const QByteArray& bytes) {
  const Request bad{Request::Kind::bad, {}};
  if (bytes.size() > MAX_REQUEST_BYTES) return bad;
  if (bytes == SHOW_REQUEST) return {Request::Kind::show, {}};
  // Nothing at all, "sh" or "links\n" alone can still grow into a request, so they are incomplete
  // and not bad.
  if (SHOW_REQUEST.startsWith(bytes) || LINKS_HEAD.startsWith(bytes)) return {};
  if (!bytes.startsWith(LINKS_HEAD)) return bad;
  Request request{Request::Kind::incomplete, {}};
  qsizetype pos = LINKS_HEAD.size();
  while (true) {
    const qsizetype end = bytes.indexOf('\n', pos);
    // An unfinished line already over the limit can't become a link, so it is refused without
    // waiting for its end.
    if (end < 0) return bytes.size() - pos > MAX_LINK_BYTES ? bad : Request{};
    const QByteArray line = bytes.mid(pos, end - pos);
    pos = end + 1;
    if (line.isEmpty()) {
      // The empty line ends the request; nothing may follow it.
      if (pos != bytes.size() || request.links.isEmpty()) return bad;
      request.kind = Request::Kind::links;
      return request;
    }
    // The 1000th link is taken; a 1001st makes the whole request bad.
    if (!acceptable_link(line) || request.links.size() >= MAX_LINKS) return bad;
    request.links.push_back(QString::fromUtf8(line));
  }
}

Delivery send_request(const QString& name, const QByteArray& request, int timeout_ms) {
  // One deadline covers connecting, writing and reading, so the three waits together share the
  // timeout.
  const QDeadlineTimer deadline(timeout_ms);
  QLocalSocket socket;
  socket.connectToServer(name);
  if (!socket.waitForConnected(remaining(deadline))) return Delivery::no_listener;
  socket.write(request);
  while (socket.bytesToWrite() > 0 && !deadline.hasExpired()) {
    if (!socket.waitForBytesWritten(remaining(deadline))) return Delivery::no_answer;
  }
  // The answer is awaited, so the request is not lost when the sender leaves at once.
  QByteArray reply;
  // 16 bytes is more than either known reply needs, so a listener that sends no line end cannot
  // keep this loop reading.
  while (!reply.contains('\n') && reply.size() < 16 && !deadline.hasExpired()) {
    if (!socket.waitForReadyRead(remaining(deadline))) break;
    reply += socket.readAll();
  }
  if (reply == OK_REPLY) return Delivery::delivered;
  if (reply == BAD_REPLY) return Delivery::refused;
  return Delivery::no_answer;
}

}  // namespace quorvel::ui::channel
