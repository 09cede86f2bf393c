// Division of the latitude rows into contiguous strips, one per run or per
// strip file.
#pragma once

#include "support/farray.h"

namespace da::split_defs {

// Divides rows 1..nlat into min(nstrips, nlat) contiguous strips, the first
// nlat mod n one row wider than the rest; nstrips is lowered to that count.
// iwidth: rows per strip; psouth..pnorth: each strip's own rows;
// startlat..endlat: the same widened by overlap rows on each side, clipped
// to 1..94.  All five tables are allocated here, 1..n.
void imod(int& nstrips, farray<int, 1>& iwidth, int nlat, int overlap, farray<int, 1>& startlat,
          farray<int, 1>& endlat, farray<int, 1>& psouth, farray<int, 1>& pnorth);

}  // namespace da::split_defs
