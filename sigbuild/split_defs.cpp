/*
 * Splits latitude rows into strips. imod fills per-strip widths, then each strip's own rows, then
 * those rows widened by the overlap. For example, nlat 94 and nstrips 4 give widths 24, 24, 23,
 * 23, own rows 1–24, 25–48, 49–71 and 72–94, and overlap 2 widens these to 1–26, 23–50, 47–73 and
 * 70–94.
 */
#include "sigbuild/split_defs.h"

#include <algorithm>

#include "support/ferror.h"
#include "support/grid_types.h"

namespace da::split_defs {

void imod(int& nstrips, farray<int, 1>& iwidth, int nlat, int overlap, farray<int, 1>& startlat,
          farray<int, 1>& endlat, farray<int, 1>& psouth, farray<int, 1>& pnorth) {
  // Callers refuse a strip count below 1 before they get here.
  if (nstrips < 1 || nlat < 1) ferror::fabort("imod: strip and row counts must be at least 1");
  // A strip can't be narrower than one row, so there are never more strips than rows.
  const int n = std::min(nstrips, nlat);
  const int q = nlat / n;
  const int r = nlat % n;

  iwidth.resize(n);
  for (int k = 1; k <= n; ++k) iwidth(k) = k <= r ? q + 1 : q;
  nstrips = n;

  startlat.resize(n);
  endlat.resize(n);
  psouth.resize(n);
  pnorth.resize(n);
  startlat(1) = 1;
  endlat(1) = iwidth(1);
  for (int k = 2; k <= n; ++k) {
    startlat(k) = endlat(k - 1) + 1;
    endlat(k) = endlat(k - 1) + iwidth(k);
  }
  // endlat(n) always equals nlat here, so this stops any nlat larger than the model grid's row
  // count.
  if (endlat(n) > grid_types::LATG) ferror::fabort("imod: processor allocation botched");

  for (int k = 1; k <= n; ++k) {
    psouth(k) = startlat(k);
    pnorth(k) = endlat(k);
  }
  // The overlap is clipped to the model grid's rows, whatever nlat is.
  for (int k = 1; k <= n; ++k) {
    // psouth and pnorth were copied above, so they keep the strips' own rows unwidened.
    startlat(k) = std::max(startlat(k) - overlap, 1);
    endlat(k) = std::min(endlat(k) + overlap, grid_types::LATG);
  }
}

}  // namespace da::split_defs
