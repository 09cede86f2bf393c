/*
 * Grid point equality: true when x, y and z all match.
 */
#include "support/grid_types.h"

namespace da::grid_types {

bool patch_index_eq(const patch_index& p1, const patch_index& p2) {
  return p1.x == p2.x && p1.y == p2.y && p1.z == p2.z;
}

}  // namespace da::grid_types
