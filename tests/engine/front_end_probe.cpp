// Compiled by ctest as a front end is, without QUORVEL_INTERNAL: the public
// headers pass, and an internal one included after them (so already read
// once, for the manager's members) is refused.
#include "engine/download_manager.h"
#include "engine/format.h"
#include "engine/link_lists.h"
#include "hub/repo_tasks.h"
#ifdef QUORVEL_PROBE_INTERNAL
#include "engine/task_table.h"
#endif
