# The core library's sources that every build of it shares, relative to src/:
# the program's, the tests', the Windows one and the fuzzers'. Each build adds
# its platform, transport and hash sources.
set(QUORVEL_CORE_SOURCES
  settings/app_settings.cpp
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
  engine/hub/glob.cpp
  engine/hub/hub_cache.cpp
  engine/hub/hub_client.cpp
  engine/hub/listed_files.cpp
  engine/hub/repo_tasks.cpp
  net/http_headers.cpp
  net/http_operation.cpp
  net/proxy.cpp
  platform/platform_common.cpp
  platform/state_file.cpp
)
