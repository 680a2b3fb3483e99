# The libraries' sources that every build of them shares, relative to src/:
# the program's, the tests', the Windows one and the fuzzers'. Each build adds
# its platform, transport and hash sources to the core.

# The ground floor: text, links and the kinds of failure.
set(QUORVEL_BASE_SOURCES
  base/error_kind.cpp
  base/text.cpp
  base/url.cpp
)

# Platform, net, settings and the engine.
set(QUORVEL_CORE_SOURCES
  settings/app_settings.cpp
  settings/schedule.cpp
  engine/download_task.cpp
  engine/download_manager.cpp
  engine/download_worker.cpp
  engine/range_download.cpp
  engine/download/answer.cpp
  engine/download/piece_table.cpp
  engine/download/wait_timers.cpp
  engine/format.cpp
  engine/git_blob.cpp
  engine/hash_pipe.cpp
  engine/rate_limit.cpp
  engine/speed_limiter.cpp
  engine/task_file.cpp
  engine/task_saver.cpp
  engine/link_lists.cpp
  engine/worker_pool.cpp
  engine/host_access.cpp
  engine/part_file.cpp
  engine/listed_files.cpp
  net/http_headers.cpp
  net/http_operation.cpp
  net/proxy.cpp
  platform/platform_common.cpp
  platform/state_file.cpp
)

# The hub, above the engine: its client, repository tasks and cache layout.
# hub/register_cache_layout.cpp goes into every program that links it.
set(QUORVEL_HUB_SOURCES
  hub/glob.cpp
  hub/hub_cache.cpp
  hub/hub_client.cpp
  hub/repo_tasks.cpp
)
