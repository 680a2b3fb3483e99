/*
 * Turns a repository reference, revision and file patterns into a list of files at one commit,
 * which can then be printed or added to the download manager as tasks. RepoJob carries the state
 * between the steps: list_repository fills in the endpoint, reference, token, commit and files,
 * and the other two functions only read them. The job is ready for them only after list_repository
 * has returned 0. Progress, notices and errors go to standard error, while the file list goes to
 * the stream the caller passes.
 */
#include "cli/repo.h"

#include "base/text.h"
#include "cli/console.h"
#include "engine/format.h"
#include "hub/repo_tasks.h"
#include "platform/platform.h"

namespace quorvel::cli {
namespace {

// Trims the end first, so an all-blank string is already empty when the start is scanned and
// substr(0) stays valid. For " ab\n" the newline is popped, start becomes 1 and "ab" is returned.
std::string trim_token(std::string text) {
  const auto space = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  while (!text.empty() && space(text.back())) text.pop_back();
  std::size_t start = 0;
  while (start < text.size() && space(text[start])) ++start;
  return text.substr(start);
}

}  // namespace

std::string hub_token() {
  // A variable holding only blanks trims to empty and counts as unset, so the lookup goes on to
  // the token file.
  if (std::string token = trim_token(platform::environment_variable("HF_TOKEN")); !token.empty()) return token;
  std::filesystem::path home;
  if (const std::string hf_home = platform::environment_variable("HF_HOME"); !hf_home.empty()) {
    home = platform::path_from_utf8(hf_home);
  } else if (const auto user = platform::home_dir(); !user.empty()) {
    home = user / ".cache" / "huggingface";
  } else {
    return {};
  }
  std::string content;
  // An unreadable token file gives the same empty result as having no token, so callers cannot
  // tell the two apart.
  if (!platform::read_file(home / "token", content)) return {};
  return trim_token(std::move(content));
}

// options.repo must hold a value, since it is dereferenced unchecked. On failure the job may be
// partly filled: a failed listing leaves ref and token set but commit and files untouched.
int list_repository(const RepoOptions& options, const AppSettings& settings, RepoJob& job) {
  job.endpoint = hub::endpoint_for(settings);
  const auto ref = hub::parse_repo_ref(*options.repo, job.endpoint);
  if (!ref) {
    std::fprintf(stderr, "quorvel-cli: not a repository of the hub: %s\n", options.repo->c_str());
    return 1;
  }
  job.ref = *ref;
  // An explicit revision replaces whatever revision the parsed reference carried.
  if (options.revision) job.ref.revision = *options.revision;
  job.token = hub_token();

  const bool live = is_live_terminal(stderr);
  bool shown = false;
  hub::HubClient::Options client_options;
  client_options.transport = net::make_default_transport();
  client_options.endpoint = job.endpoint;
  client_options.token = job.token;
  client_options.cancelled = [] { return interrupted(); };
  // Captures live, shown and job by reference, so the callback must not outlive this call. Output
  // that is not a live terminal gets no progress, which keeps carriage returns out of logs.
  client_options.on_progress = [&](const hub::ListProgress& p) {
    if (!live) return;
    shown = true;
    std::fprintf(stderr, "\rlisting %s: %d pages, %zu files", job.ref.display().c_str(), p.pages, p.files);
    std::fflush(stderr);
  };
  hub::HubClient client(client_options);
  const hub::Listing listing = client.list(job.ref);
  // Returns to column one and erases the progress line, so that the next message does not land on
  // its remains. Skipped if no progress was drawn.
  if (shown) std::fputs("\r\x1b[K", stderr);
  // Tested before the general failure check, so that an interruption exits with 130 rather than 1.
  if (listing.error == hub::ListError::cancelled) {
    std::fprintf(stderr, "quorvel-cli: interrupted\n");
    return 130;
  }
  if (!listing.ok()) {
    std::fprintf(stderr, "quorvel-cli: %s\n", listing.message.c_str());
    return 1;
  }
  job.commit = listing.commit;
  FileFilter filter{options.include, options.exclude};
  job.files = hub::select_files(listing.files, filter);
  // Also reached when the repository itself has no files; the message then says 0 in all.
  if (job.files.empty()) {
    std::fprintf(stderr, "quorvel-cli: no file of %s (%zu in all) matches the patterns\n", job.ref.display().c_str(),
                 listing.files.size());
    return 1;
  }
  return 0;
}

void print_files(const RepoJob& job, std::FILE* out) {
  for (const auto& file : job.files) {
    std::fprintf(out, "%10s  %s\n", format_size(file.size).c_str(), printable_text(file.path).c_str());
  }
  // The listing's sizes are the hub's word; their sum stops at the largest.
  const std::int64_t total = hub::total_size(job.files);
  // A total equal to INT64_MAX is a capped sum, hence "at least" before it.
  std::fprintf(out, "%zu files, %s%s (%s at %s)\n", job.files.size(), total == INT64_MAX ? "at least " : "",
               format_size(total).c_str(), job.ref.display().c_str(), job.commit.c_str());
}

bool add_repository(DownloadManager& manager, const RepoJob& job, const std::string& save_dir,
                    hub::Layout layout) {
  // Both layouts get the same stop callback, so an interrupt can be noticed while tasks are being
  // added.
  const auto stop = [] { return interrupted(); };
  const hub::RepoAddResult result =
      layout == hub::Layout::hub_cache
          ? hub::add_repository_to_cache(manager, save_dir, job.ref, job.endpoint, job.commit, job.files, stop)
          : hub::add_repository_files(manager, save_dir, job.ref, job.endpoint, job.commit, job.files, stop);
  for (const auto& clash : result.clashes) {
    std::fprintf(stderr, "quorvel-cli: %s: %s and %s would write the same file; %s is saved as %s\n",
                 job.ref.display().c_str(), printable_text(clash.other_path).c_str(),
                 printable_text(clash.path).c_str(), printable_text(clash.path).c_str(),
                 printable_text(clash.saved_as).c_str());
  }
  for (const auto& rename : result.renamed) {
    std::fprintf(stderr, "quorvel-cli: %s: %s is saved as %s (a name this system does not allow as it stands)\n",
                 job.ref.display().c_str(), printable_text(rename.path).c_str(),
                 printable_text(rename.saved_as).c_str());
  }
  for (const auto& [path, reason] : result.refused) {
    std::fprintf(stderr, "quorvel-cli: %s: not added (%s): %s\n", job.ref.display().c_str(), reason.c_str(),
                 printable_text(path).c_str());
  }
  std::fprintf(stderr, "quorvel-cli: %s at %.12s: %zu files added, %zu already in the task list\n",
               job.ref.display().c_str(), job.commit.c_str(), result.added, result.already);
  if (layout == hub::Layout::hub_cache) {
    if (result.shared > 0) {
      std::fprintf(stderr, "quorvel-cli: %zu files share their bytes with another file's task and are linked from it\n",
                   result.shared);
    }
    std::fprintf(stderr, "quorvel-cli: in the hub's cache at %s\n", printable_text(save_dir).c_str());
  }
  // Clashes and renames are only reported, because those files are still saved under another name;
  // a refused file alone makes the result false.
  return result.refused.empty();
}

}  // namespace quorvel::cli
