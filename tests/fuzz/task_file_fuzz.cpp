// The task file as a crash, a full disk or a hand edit may leave it: loading must
// never crash or start anything, a damaged file must be kept aside as it was,
// and a save of what was loaded must parse again and load back to the same list.

#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>

#include "../support/engine_access.h"
#include "engine/download_manager.h"
#include "fuzz_support.h"

using namespace quorvel;

namespace {

// Loading starts nothing; any request would be a fault.
class NoNetwork : public net::HttpTransport {
 public:
  net::TransferResult get(const net::HttpRequest& request, net::HttpReceiver&) override {
    fuzz::fail("a loaded task made a request", request.url);
  }
};

std::unique_ptr<DownloadManager> make_manager(AppSettings& settings, const fuzz::fs::path& tasks_file) {
  DownloadManager::Options options;
  options.transport = std::make_shared<NoNetwork>();
  options.tasks_file = tasks_file;
  options.backoff_sleep = [](double, const std::atomic<bool>&) {};
  return std::make_unique<DownloadManager>(settings, options);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto file = fuzz::scratch() / "tasks.json";
  fuzz::write_file(file, std::string_view(reinterpret_cast<const char*>(data), size));
  AppSettings settings(fuzz::scratch() / "settings.json");

  auto manager = make_manager(settings, file);
  platform::FileLoadReport report;
  manager->load_tasks(report);
  // A file that could not be read whole is kept beside it, byte for byte,
  // before anything writes over it.
  if (report.damaged()) {
    FUZZ_CHECK(!report.kept_as.empty(), report.keep_error);
    FUZZ_CHECK(fuzz::read_file(report.kept_as) == std::string_view(reinterpret_cast<const char*>(data), size),
               "the kept copy differs");
    fuzz::fs::remove(report.kept_as);
  }
  const auto loaded = manager->snapshot();
  std::int64_t next_id = 0;
  {
    std::lock_guard lock(test::EngineAccess::lock(*manager));
    next_id = test::EngineAccess::next_id(*manager);
  }
  std::size_t kept = 0;
  for (const auto& row : loaded) {
    FUZZ_CHECK(row.task_id >= 1 && row.task_id < next_id, row.url);
    // Nothing runs at start-up; a paused task may stay paused.
    FUZZ_CHECK(row.status != TaskStatus::downloading, row.url);
    FUZZ_CHECK(row.progress >= 0.0 && row.progress <= 100.0, row.url);
    FUZZ_CHECK(row.total_size >= 0 && row.downloaded_size >= 0, row.url);
    if (row.status != TaskStatus::cancelled) ++kept;
  }

  manager->save_tasks();
  const std::string saved = fuzz::read_file(file);
  nlohmann::json doc;
  try {
    doc = nlohmann::json::parse(saved);
  } catch (const std::exception& e) {
    fuzz::fail("saved task file does not parse", e.what());
  }
  FUZZ_CHECK(doc.is_object() && doc["next_id"].is_number_integer() && doc["tasks"].is_array(), saved);
  // Entries that are no task stay in the file as they were read.
  FUZZ_CHECK(doc["tasks"].size() == kept + report.kept_as_is, saved);

  auto reloaded = make_manager(settings, file);
  platform::FileLoadReport again_report;
  reloaded->load_tasks(again_report);
  FUZZ_CHECK(!again_report.damaged() && again_report.kept_as_is == report.kept_as_is, saved);
  const auto again = reloaded->snapshot();
  FUZZ_CHECK(again.size() == kept, saved);
  std::size_t i = 0;
  for (const auto& row : loaded) {
    if (row.status == TaskStatus::cancelled) continue;
    const auto& other = again[i++];
    FUZZ_CHECK(other.task_id == row.task_id && other.url == row.url && other.save_dir == row.save_dir, saved);
    FUZZ_CHECK(other.status == row.status, saved);
    FUZZ_CHECK(other.total_size == row.total_size, saved);
    if (row.status == TaskStatus::failed) FUZZ_CHECK(other.error_msg == row.error_msg, saved);
  }
  return 0;
}
