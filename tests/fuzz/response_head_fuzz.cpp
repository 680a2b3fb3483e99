// The response heads the worker acts on (status, Content-Length, Content-Range,
// the hub's size and hash headers), fed through a scripted transport into a real
// manager writing real files. Whatever the server says:
//   - the task ends, completed or failed (failed with a short, valid error text);
//   - every request asks for a range from the partial file's end, or from 0 for
//     a fresh copy;
//   - a refused answer changes nothing on disk, and a 206 whose range starts
//     anywhere but the requested offset is refused;
//   - the partial file only ever grows by the body's own bytes, or is replaced
//     by a fresh copy longer than it; good partial bytes are never lost;
//   - a file already at the final name is never touched;
//   - a completed task's sizes match its file, and no partial file is left.

#include <fuzzer/FuzzedDataProvider.h>

#include <charconv>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <vector>

#include "engine/download_manager.h"
#include "fuzz_support.h"
#include "../support/engine_access.h"

using namespace quorvel;
using quorvel::test::EngineAccess;
namespace fs = std::filesystem;

namespace {

struct Response {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  net::TransferResult::Kind end = net::TransferResult::Kind::ok;
};

// The start of a Content-Range the way a careful client reads it.
std::optional<std::int64_t> range_start(std::string_view value) {
  if (value.starts_with("bytes ")) value.remove_prefix(6);
  const auto dash = value.find('-');
  if (dash == std::string_view::npos) return std::nullopt;
  std::string_view digits = value.substr(0, dash);
  while (!digits.empty() && (digits.front() == ' ' || digits.front() == '\t')) digits.remove_prefix(1);
  while (!digits.empty() && (digits.back() == ' ' || digits.back() == '\t')) digits.remove_suffix(1);
  std::int64_t start = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), start);
  if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size() || start < 0) return std::nullopt;
  return start;
}

class FuzzTransport : public net::HttpTransport {
 public:
  FuzzTransport(fs::path final, std::vector<Response> script)
      : final_(final), part_(final.string() + ".part"), fresh_(final.string() + ".part.new"), script_(std::move(script)) {}

  net::TransferResult get(const net::HttpRequest& request, net::HttpReceiver& receiver) override {
    const Response& r = script_[std::min(calls_++, script_.size() - 1)];
    FUZZ_CHECK(request.range.has_value(), "a request without a range");
    std::int64_t offset = 0;
    {
      // "bytes=N-", or "bytes=N-M" closed at most 4 GiB on.
      std::string_view text(*request.range);
      FUZZ_CHECK(text.starts_with("bytes="), text);
      const char* end = text.data() + text.size();
      const auto [p, ec] = std::from_chars(text.data() + 6, end, offset);
      FUZZ_CHECK(ec == std::errc() && p < end && *p == '-' && offset >= 0, text);
      if (p + 1 < end) {
        std::int64_t last = 0;
        const auto [q, ec2] = std::from_chars(p + 1, end, last);
        FUZZ_CHECK(ec2 == std::errc() && q == end && last >= offset && last - offset < (std::int64_t{4} << 30), text);
      }
    }
    std::error_code ec;
    const bool existed = fs::exists(part_, ec);
    const std::string before = fuzz::read_file(part_);
    const std::string final_before = fuzz::read_file(final_);
    const bool final_existed = fs::exists(final_, ec);
    FUZZ_CHECK(offset == 0 || static_cast<std::int64_t>(before.size()) == offset,
               "the Range does not match the partial file");

    net::HttpResponseHead head;
    head.status = r.status;
    head.headers.fields = r.headers;
    const bool accepted = receiver.on_head(head);
    if (accepted) {
      FUZZ_CHECK(r.status == 200 || r.status == 206, std::to_string(r.status));
      if (r.status == 206) {
        const auto range = head.headers.get("content-range");
        FUZZ_CHECK(range.has_value(), "a 206 without Content-Range was accepted");
        const auto start = range_start(*range);
        FUZZ_CHECK(start && *start == offset, "a 206 at the wrong offset was accepted: " + *range);
      }
      if (!r.body.empty()) receiver.on_body(r.body.data(), r.body.size());
    }
    // The worker keeps the file open until get() returns, but writes go straight
    // to the descriptor, so the content is final here.
    const std::string after = fuzz::read_file(part_);
    FUZZ_CHECK(fuzz::read_file(final_) == final_before && fs::exists(final_, ec) == final_existed,
               "the final name changed during a transfer");
    if (!accepted) {
      FUZZ_CHECK(after == before && fs::exists(part_, ec) == existed, "a refused answer changed the partial file");
      FUZZ_CHECK(!fs::exists(fresh_, ec), "a refused answer left a fresh copy");
    } else {
      // A partial file asked from 0 counted for nothing (no record of ours
      // vouched for it): the answer writes over it from its start.
      const bool written_over = offset == 0 && std::string_view(r.body).starts_with(after);
      FUZZ_CHECK(grown_from(before, after, r.body, offset) || replaced_by(before, after, r.body) || written_over,
                 "the partial file is neither the old bytes plus the body, a longer fresh copy, nor written over "
                 "from its start");
    }
    if (!accepted) return {net::TransferResult::Kind::aborted, {}};
    return {r.end, r.end == net::TransferResult::Kind::ok ? std::string() : std::string("scripted failure")};
  }

 private:
  // The old bytes followed by a piece of the body: from its start (a range, or
  // a whole answer to a request from 0), or past the bytes already held (a whole
  // answer of the same version to a resume).
  static bool grown_from(const std::string& before, const std::string& after, const std::string& body,
                         std::int64_t offset) {
    if (!after.starts_with(before)) return false;
    const std::string_view added = std::string_view(after).substr(before.size());
    if (added.empty()) return true;
    if (std::string_view(body).starts_with(added)) return true;
    const auto skip = static_cast<std::size_t>(offset);
    return skip <= body.size() && std::string_view(body).substr(skip).starts_with(added);
  }

  // A fresh copy from byte 0 that took the partial's place once it was longer.
  static bool replaced_by(const std::string& before, const std::string& after, const std::string& body) {
    return after.size() > before.size() && body.starts_with(after);
  }

  fs::path final_;
  fs::path part_;
  fs::path fresh_;
  std::vector<Response> script_;
  std::size_t calls_ = 0;  // one worker calls at a time
};

std::string header_name(FuzzedDataProvider& in) {
  static const char* names[] = {"Content-Length", "content-range", "CONTENT-RANGE", "content-length",
                                "X-Linked-Size",  "X-Linked-Etag", "ETag",          "Content-Type"};
  const auto pick = in.ConsumeIntegralInRange<std::size_t>(0, std::size(names));
  return pick < std::size(names) ? names[pick] : in.ConsumeRandomLengthString(16);
}

std::string header_value(FuzzedDataProvider& in, std::int64_t offset) {
  switch (in.ConsumeIntegralInRange(0, 3)) {
    case 0: {  // a well-formed range near the offset, with a total that may be off
      const std::int64_t start = offset + in.ConsumeIntegralInRange<std::int64_t>(-2, 2);
      const std::int64_t total = in.ConsumeIntegralInRange<std::int64_t>(0, 1024);
      return "bytes " + std::to_string(start) + "-" + std::to_string(total - 1) + "/" + std::to_string(total);
    }
    case 1:
      return std::to_string(in.ConsumeIntegral<std::int64_t>());
    default:
      return in.ConsumeRandomLengthString(64);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider in(data, size);
  const fs::path out = fuzz::scratch() / "out";
  const fs::path file = out / "model.bin";
  std::error_code ec;
  fs::remove_all(out, ec);
  fs::create_directories(out);

  // The partial file left by an earlier run, if any, and perhaps a file of
  // someone else's at the final name.
  const bool partial = in.ConsumeBool();
  const std::string before = partial ? in.ConsumeRandomLengthString(64) : std::string();
  if (partial) fuzz::write_file(file.string() + ".part", before);
  const bool foreign = in.ConsumeBool();
  const std::string foreign_bytes = foreign ? in.ConsumeRandomLengthString(32) : std::string();
  if (foreign) fuzz::write_file(file, foreign_bytes);

  std::vector<Response> script(in.ConsumeIntegralInRange(1, 3));
  for (auto& r : script) {
    static const int statuses[] = {200, 206, 206, 416, 503, 0};
    r.status = statuses[in.ConsumeIntegralInRange<std::size_t>(0, std::size(statuses) - 1)];
    if (r.status == 0) r.status = in.ConsumeIntegralInRange(-1, 1000);
    const int count = in.ConsumeIntegralInRange(0, 4);
    for (int i = 0; i < count; ++i) {
      std::string name = header_name(in);
      r.headers.emplace_back(std::move(name), header_value(in, static_cast<std::int64_t>(before.size())));
    }
    r.body = in.ConsumeRandomLengthString(256);
    static const net::TransferResult::Kind ends[] = {net::TransferResult::Kind::ok,
                                                     net::TransferResult::Kind::transient,
                                                     net::TransferResult::Kind::failed};
    r.end = ends[in.ConsumeIntegralInRange<std::size_t>(0, 2)];
  }

  AppSettings settings(fuzz::scratch() / "settings.json");
  // The checks above follow one connection's requests one at a time; pieces
  // over several connections are tested against a real server instead.
  settings.connections_per_file = 1;
  std::mutex mutex;
  std::condition_variable cv;
  bool finished = false;
  {
    DownloadManager::Options options;
    options.transport = std::make_shared<FuzzTransport>(file, script);
    options.tasks_file = fuzz::scratch() / "tasks.json";
    options.backoff_sleep = [](double, const std::atomic<bool>&) {};
    DownloadManager manager(settings, options);
    manager.on_task_finished = [&] {
      std::lock_guard lock(mutex);
      finished = true;
      cv.notify_all();
    };
    auto task = EngineAccess::task(manager, manager.add_task("http://127.0.0.1:9/model.bin", out.string()));
    FUZZ_CHECK(task != nullptr, "task refused");
    {
      std::unique_lock lock(mutex);
      FUZZ_CHECK(cv.wait_for(lock, std::chrono::seconds(20), [&] { return finished; }), "the task never ended");
    }
    const auto row = manager.snapshot().at(0);
    FUZZ_CHECK(row.status == TaskStatus::completed || row.status == TaskStatus::failed, status_word(row.status));
    if (foreign) FUZZ_CHECK(fuzz::read_file(file) == foreign_bytes, "a file of someone else's was changed");
    if (row.status == TaskStatus::completed) {
      const auto on_disk = static_cast<std::int64_t>(fs::file_size(file, ec));
      FUZZ_CHECK(!ec && row.downloaded_size == on_disk, "downloaded_size differs from the file");
      FUZZ_CHECK(row.progress == 100.0, "completed below 100%");
      FUZZ_CHECK(row.error_msg.empty(), row.error_msg);
      if (!foreign) FUZZ_CHECK(!fs::exists(file.string() + ".part", ec), "a partial file left beside a completed one");
    } else {
      FUZZ_CHECK(!row.error_msg.empty() && fuzz::valid_utf8(row.error_msg), row.error_msg);
      // No record vouches for the partial file left here, so it counts for
      // nothing and an answer may write over it: what each answer may do to
      // it is checked request by request above.
      std::size_t chars = 0;
      for (unsigned char c : row.error_msg) chars += (c & 0xC0) != 0x80;
      FUZZ_CHECK(chars <= DownloadManager::ERROR_TEXT_LENGTH, row.error_msg);
    }
  }
  return 0;
}
