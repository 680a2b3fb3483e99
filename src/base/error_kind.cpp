// The names the task file gives the kinds of failure.
#include "base/error_kind.h"

#include <utility>

namespace quorvel {
namespace {

// Translates between failure kinds and the fixed texts the task file stores, with one table
// serving both directions. error_kind_name scans it by kind and parse_error_kind by text, so a
// kind written through one comes back the same through the other. That holds only while each kind
// and each text stands in a single row, since the first match wins. A changed text is no longer
// recognised in task files saved with the old one.
constexpr std::pair<ErrorKind, const char*> ERROR_KIND_NAMES[] = {
    {ErrorKind::none, "none"},
    {ErrorKind::other, "other"},
    {ErrorKind::name_not_resolved, "name_not_resolved"},
    {ErrorKind::proxy_not_resolved, "proxy_not_resolved"},
    {ErrorKind::connection_refused, "connection_refused"},
    {ErrorKind::connect_timeout, "connect_timeout"},
    {ErrorKind::tls, "tls"},
    {ErrorKind::certificate, "certificate"},
    {ErrorKind::certificate_problem, "certificate_problem"},
    {ErrorKind::connection_reset, "connection_reset"},
    {ErrorKind::got_nothing, "got_nothing"},
    {ErrorKind::body_cut, "body_cut"},
    {ErrorKind::head_cut, "head_cut"},
    {ErrorKind::too_many_redirects, "too_many_redirects"},
    {ErrorKind::unsupported_protocol, "unsupported_protocol"},
    {ErrorKind::bad_link, "bad_link"},
    {ErrorKind::proxy, "proxy"},
    {ErrorKind::proxy_unreachable, "proxy_unreachable"},
    {ErrorKind::proxy_auth, "proxy_auth"},
    {ErrorKind::read_timeout, "read_timeout"},
    {ErrorKind::head_timeout, "head_timeout"},
    {ErrorKind::too_slow, "too_slow"},
    {ErrorKind::https_downgrade, "https_downgrade"},
    {ErrorKind::head_too_large, "head_too_large"},
    {ErrorKind::http_status, "http_status"},
    {ErrorKind::bad_answer, "bad_answer"},
    {ErrorKind::empty_range, "empty_range"},
    {ErrorKind::size_mismatch, "size_mismatch"},
    {ErrorKind::file_changed, "file_changed"},
    {ErrorKind::local_larger, "local_larger"},
    {ErrorKind::incomplete, "incomplete"},
    {ErrorKind::interrupted, "interrupted"},
    {ErrorKind::check_size, "check_size"},
    {ErrorKind::check_sha256, "check_sha256"},
    {ErrorKind::check_sha1, "check_sha1"},
    {ErrorKind::disk_full, "disk_full"},
    {ErrorKind::permission_denied, "permission_denied"},
    {ErrorKind::read_only, "read_only"},
    {ErrorKind::file_error, "file_error"},
    {ErrorKind::not_a_file, "not_a_file"},
    {ErrorKind::part_missing, "part_missing"},
    {ErrorKind::foreign_file, "foreign_file"},
    {ErrorKind::same_output, "same_output"},
    {ErrorKind::cannot_start, "cannot_start"},
    {ErrorKind::link_failed, "link_failed"},
    {ErrorKind::unknown, "unknown"},
};

}  // namespace

// A kind without a row falls through to "unknown", which parse_error_kind then reads back as
// ErrorKind::unknown; a new enumerator needs its row as well, or the kind is lost on saving.
const char* error_kind_name(ErrorKind kind) {
  for (const auto& [k, name] : ERROR_KIND_NAMES) {
    if (k == kind) return name;
  }
  return "unknown";
}

bool parse_error_kind(std::string_view name, ErrorKind& kind) {
  for (const auto& [k, n] : ERROR_KIND_NAMES) {
    // The whole text must match, case included: "tls" is found, "TLS" and an empty text are not.
    if (name == n) {
      kind = k;
      return true;
    }
  }
  // `kind` is untouched on this path and still holds what the caller put there.
  return false;
}

}  // namespace quorvel
