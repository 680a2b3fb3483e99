/*
 * Classifies the head of an HTTP response to a download request, before any body is used.
 * judge_head sorts by status first, then hands 416 and 206 to their own helpers, which compare the
 * headers with what was asked and what is known of the file. The outcome is a Verdict value;
 * nothing is changed or retried here.
 */
#include "engine/download/answer.h"

#include <algorithm>
#include <string>
#include <utility>

#include "engine/rate_limit.h"

namespace quorvel::download {

using namespace worker;

namespace {

Verdict of(Verdict::Kind kind, TaskError why = {}) {
  Verdict v;
  v.kind = kind;
  v.why = std::move(why);
  return v;
}

Verdict unsatisfiable(const net::HttpHeaders& headers) {
  Verdict v = of(Verdict::Kind::unsatisfiable);
  v.status = 416;
  const auto range = headers.get("content-range");
  std::int64_t size = 0;
  if (range && parse_unsatisfied_range(*range, size)) v.unsatisfied_size = size;
  v.unsized = !range || trim(*range) == "bytes */*";
  return v;
}

// With kept set, a differing version becomes changed and an unknown one is let through with
// v.version saying so. Without it, an unknown version is bad, while a differing one stays a range
// verdict that the caller must check through v.version.
Verdict partial(const net::HttpHeaders& headers, const Asked& asked, const PartState& known, bool kept) {
  RangeAnswer checked;
  const auto bad = check_range(headers, asked.from, asked.end, checked);
  const std::int64_t total = checked.range.total;
  // A range of another total is another version, whatever else is wrong with
  // it (a range that does not parse leaves the total unknown).
  if (kept && total >= 0 && known.total_size > 0 && total != known.total_size) {
    // With a known size of 1000, a range out of 1200 ends here carrying 1200, even if check_range
    // also found an error. A known size of 0 skips this test.
    Verdict v = of(Verdict::Kind::changed);
    v.answer.total_size = total;
    return v;
  }
  if (bad) return of(Verdict::Kind::bad, *bad);
  Verdict v = of(Verdict::Kind::range);
  v.status = 206;
  v.range = checked;
  v.answer = describe(headers, std::max<std::int64_t>(0, total));
  // Bytes join only what is shown to be the same version; an answer without
  // the validator the file is known by proves nothing.
  v.version = compare_versions(known, v.answer);
  if (kept && v.version == Version::differs) v.kind = Verdict::Kind::changed;
  if (!kept && v.version == Version::unknown) return of(Verdict::Kind::bad, version_unknown());
  return v;
}

}  // namespace

Verdict judge_head(const net::HttpResponseHead& head, const Asked& asked, const PartState& known, bool kept) {
  const int code = head.status;
  if (server_busy(code)) {
    Verdict v = of(Verdict::Kind::busy);
    v.status = code;
    v.wait = server_wait(head.headers);
    return v;
  }
  if (code == 416) return unsatisfiable(head.headers);
  if (code != 200 && code != 206) {
    Verdict v = of(Verdict::Kind::status);
    v.status = code;
    return v;
  }
  if (auto refused = encoding_refused(head.headers)) return of(Verdict::Kind::refused, std::move(*refused));
  // Stays -1 when there is no Content-Length; v.length keeps that, while the description below
  // gets 0 instead.
  std::int64_t length = -1;
  if (auto value = head.headers.get("content-length")) {
    if (!parse_size(*value, length)) {
      return of(Verdict::Kind::bad, described(ErrorKind::bad_answer, "无效的 Content-Length: " + *value));
    }
  }
  // For a 206 the length is only checked for being well formed; the sizes come from Content-Range.
  if (code == 206) return partial(head.headers, asked, known, kept);
  Verdict v = of(Verdict::Kind::whole);
  v.status = code;
  v.length = length;
  v.answer = describe(head.headers, std::max<std::int64_t>(0, length));
  v.version = compare_versions(known, v.answer);
  return v;
}

}  // namespace quorvel::download
