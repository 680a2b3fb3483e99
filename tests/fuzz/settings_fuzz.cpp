// The settings file as the user (or a broken disk) may leave it: load must never
// crash, must keep a damaged file aside as it was, must leave a usable record,
// and what it loaded must survive a save and a second load unchanged.

#include <cstddef>
#include <cstdint>

#include "fuzz_support.h"
#include "settings/app_settings.h"

using namespace quorvel;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto file = fuzz::scratch() / "settings.json";
  fuzz::write_file(file, std::string_view(reinterpret_cast<const char*>(data), size));

  AppSettings settings(file);
  const platform::FileLoadReport report = settings.load();
  // A file that could not be read whole is kept beside it, byte for byte,
  // before anything writes over it.
  if (report.damaged()) {
    FUZZ_CHECK(!report.kept_as.empty(), report.keep_error);
    FUZZ_CHECK(fuzz::read_file(report.kept_as) == std::string_view(reinterpret_cast<const char*>(data), size),
               "the kept copy differs");
    fuzz::fs::remove(report.kept_as);
  }
  FUZZ_CHECK(settings.url_replacements.size() >= 3, "fewer than three rules");
  // Rewriting any link with whatever rules were loaded must be safe.
  (void)settings.apply_replacements("https://huggingface.co/org/model/blob/main/model.safetensors");

  if (!settings.save()) return 0;
  AppSettings again(file);
  FUZZ_CHECK(!again.load().damaged(), "a saved file reads as damaged");
  FUZZ_CHECK(again.default_save_dir == settings.default_save_dir, settings.default_save_dir);
  FUZZ_CHECK(again.url_replacements == settings.url_replacements, "rules changed by a save");
  FUZZ_CHECK(again.speed_limit == settings.speed_limit, "speed_limit changed by a save");
  FUZZ_CHECK(again.max_concurrent_tasks == settings.max_concurrent_tasks, "max_concurrent_tasks changed by a save");
  return 0;
}
