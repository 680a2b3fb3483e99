#pragma once
// Why a transfer or a task failed, as kinds and numbers: the transport names
// its failures with these, the engine its own, and the task file stores them.
// The texts are the engine's (engine/format.h), never made down here.

#include <cstdint>
#include <string>
#include <string_view>

namespace quorvel {

enum class ErrorKind {
  none,
  // A text without a kind (a task file of an older version, a transport of a
  // test): `detail` says it all.
  other,
  // The network, as the transport reports it; `detail` is libcurl's text.
  name_not_resolved,
  proxy_not_resolved,
  connection_refused,
  connect_timeout,
  tls,
  certificate,          // the server's certificate failed verification
  certificate_problem,  // our certificate store or client certificate
  connection_reset,
  got_nothing,  // closed before any answer
  body_cut,     // closed before the announced end
  head_cut,     // closed inside an answer's head
  too_many_redirects,
  unsupported_protocol,
  bad_link,
  proxy,
  proxy_unreachable,  // the proxy itself refused the connection
  proxy_auth,         // the proxy refused the login, or wanted one
  read_timeout,     // no data for `seconds`
  head_timeout,     // no complete head within `seconds`
  too_slow,         // fewer than `size` bytes in `seconds`
  https_downgrade,  // an https link redirected to http: `detail` is where
  head_too_large,
  // What the server answered.
  http_status,   // `code`; `size` the file's size when known (the storage bridge's 400)
  bad_answer,    // an answer that cannot be used: `detail` says how
  empty_range,   // answers that brought nothing new
  size_mismatch,  // a whole answer of another length than the file's
  file_changed,  // the remote file kept changing during the download
  local_larger,  // the partial file (`size` bytes) is larger than the remote one (`total`)
  incomplete,    // the connections ended with bytes missing
  interrupted,   // transfers kept being cut short by the user's own actions
  // The finished file failed its check; the bytes are dropped.
  check_size,
  check_sha256,
  check_sha1,
  // The disk. `detail` is the system's text with the path (it reads reason first).
  disk_full,
  permission_denied,
  read_only,
  file_error,
  not_a_file,     // `detail` the path; `code` 1 when it is the final name
  part_missing,   // `detail` the partial file's path
  foreign_file,   // the final name holds a file this task did not make: `detail` says what to do
  same_output,    // another task of the list writes this file: `size` its number, `detail` the path
  // The program.
  cannot_start,  // no thread for the worker: `detail` the system's text
  link_failed,   // the hub's cache layout could not link the file: `detail` why
  unknown,
};

// The kind's name as the task file stores it ("http_status"); parse_error_kind
// is false for a name it does not know (a later version's kind).
const char* error_kind_name(ErrorKind kind);
bool parse_error_kind(std::string_view name, ErrorKind& kind);

// A failure: its kind, the numbers its reason names, and the technical text
// (libcurl's, the system's, a path) shown after the reason.
struct TaskError {
  ErrorKind kind = ErrorKind::none;
  int code = 0;            // HTTP status; see ErrorKind
  std::int64_t size = 0;   // bytes; see ErrorKind
  std::int64_t total = 0;  // bytes; see ErrorKind
  double seconds = 0.0;    // see ErrorKind
  std::string detail = {};

  bool empty() const { return kind == ErrorKind::none; }
  bool operator==(const TaskError&) const = default;
};

}  // namespace quorvel
