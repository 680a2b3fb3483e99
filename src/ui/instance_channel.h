#pragma once
// The local channel between a running desktop program and whoever reaches it:
// a later start of the program (which only asks for the window) and the
// browser's helper, quorvel-browser-host (which hands over links). QtCore and
// QtNetwork only, so the helper links it without the widgets.
//
// A request is text on a local socket, answered with one line:
//   "show\n"                                   -> "ok\n"
//   "links\n" <link> "\n" ... <link> "\n" "\n" -> "ok\n", or "bad\n" when any
//                                                 link or the request is not
//                                                 acceptable (nothing is taken)
// Whatever reaches the socket is outside input: it is bounded, and anything
// else is refused.

#include <QByteArray>
#include <QString>
#include <QStringList>

namespace quorvel::ui::channel {

inline constexpr qsizetype MAX_REQUEST_BYTES = 1 << 20;
inline constexpr qsizetype MAX_LINK_BYTES = 8192;
inline constexpr int MAX_LINKS = 1000;

inline const QByteArray SHOW_REQUEST = "show\n";
inline const QByteArray OK_REPLY = "ok\n";
inline const QByteArray BAD_REPLY = "bad\n";

// The socket's name for a data folder: the same folder always gives the same
// name, whatever its spelling; two folders (two portable copies) give two.
QString name_for(const QString& data_folder);

// A link the program takes from outside: valid UTF-8 of at most
// MAX_LINK_BYTES, http or https with a host, and no control character
// (C0, DEL, C1, nor the line and paragraph separators).
bool acceptable_link(const QByteArray& utf8);

QByteArray links_request(const QStringList& links);

struct Request {
  enum class Kind { incomplete, show, links, bad };
  Kind kind = Kind::incomplete;
  QStringList links;
};
// Reads what arrived so far: incomplete while a request may still be coming
// (and `bytes` is within MAX_REQUEST_BYTES), bad as soon as it cannot be one.
Request parse_request(const QByteArray& bytes);

// For a client: one connection, one request, the reply awaited.
enum class Delivery { delivered, refused, no_listener, no_answer };
Delivery send_request(const QString& name, const QByteArray& request, int timeout_ms);

}  // namespace quorvel::ui::channel
