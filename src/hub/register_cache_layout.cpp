// Compiled into every program that links the hub (an interface source of
// quorvel_hub, so no linker can leave it out): the managers it makes put
// completed blobs at their snapshot paths in the hub's cache layout.
#include "engine/snapshot_layout.h"
#include "hub/hub_cache.h"

namespace quorvel::hub {
namespace {

[[maybe_unused]] const bool registered = [] {
  register_snapshot_layout(cache_layout());
  return true;
}();

}  // namespace
}  // namespace quorvel::hub
