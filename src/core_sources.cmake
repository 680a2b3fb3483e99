# The core library's sources that every build of it shares, relative to src/:
# the program's, the tests', the Windows one and the fuzzers'. Each build adds
# its platform, transport and hash sources.
set(QUORVEL_CORE_SOURCES
  settings/app_settings.cpp
  engine/download_task.cpp
  engine/download_manager.cpp
  engine/download_worker.cpp
  engine/range_download.cpp
  engine/format.cpp
  engine/git_blob.cpp
  engine/glob.cpp
  engine/hash_pipe.cpp
  engine/hub_client.cpp
  engine/hub_access.cpp
  engine/rate_limit.cpp
  engine/speed_limiter.cpp
  engine/repo_tasks.cpp
  engine/hub_cache.cpp
  engine/task_file.cpp
  engine/part_file.cpp
  net/http_headers.cpp
  net/proxy.cpp
  platform/platform_common.cpp
)
