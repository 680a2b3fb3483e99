#pragma once
// quorvel-cli --repo: a whole repository of the hub, listed, filtered and
// added as tasks (or only shown with --dry-run).

#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "engine/download_manager.h"
#include "hub/hub_cache.h"
#include "hub/hub_client.h"

namespace quorvel::cli {

struct RepoOptions {
  std::optional<std::string> repo;  // as the user wrote it
  std::optional<std::string> revision;
  std::vector<std::string> include;
  std::vector<std::string> exclude;
  bool dry_run = false;
  hub::Layout layout = hub::Layout::folder;
  bool layout_given = false;
};

// A listed repository and the files chosen from it.
struct RepoJob {
  hub::RepoRef ref;
  std::string endpoint;
  std::string token;  // never printed
  std::string commit;
  std::vector<hub::RepoFile> files;
};

// The hub's token where its own tools keep it: HF_TOKEN, else the file
// $HF_HOME/token (HF_HOME defaults to ~/.cache/huggingface). Empty when none.
std::string hub_token();

// Lists the repository and chooses its files. Returns 0 when `job` is ready,
// else the exit status after saying why on standard error: 1 (no access, no
// such repository, no file chosen, the hub unreachable), 130 (interrupted).
int list_repository(const RepoOptions& options, const AppSettings& settings, RepoJob& job);

// --dry-run: one line per file with its size, then the count and total.
void print_files(const RepoJob& job, std::FILE* out);

// Adds the chosen files' tasks (the manager holds the token already) below `save_dir`/<name>/, or in the hub's
// cache layout with `save_dir` its root. Says on standard error how many were added and which could not be;
// false when any could not.
bool add_repository(DownloadManager& manager, const RepoJob& job, const std::string& save_dir,
                    hub::Layout layout = hub::Layout::folder);

}  // namespace quorvel::cli
