// cycle_split: cuts a global cycle (background "egrid" and observations
// "yobs" in the short global form) into the strip files of n runs that share
// out the globe: run s analyses rows psouth..pnorth and reads the background
// and the observations of those rows widened by the latitude patch radius.
// The rows are shared out by work, not by number: a point costs a fixed part
// and a part that grows with the observations its patch sees, so that with
// observations spread evenly over the sphere a row near a pole costs about
// half of one near the equator.  Equal row counts would leave the runs of the
// tropics working long after the polar ones are done.
// Benchmark tooling, not one of the system's programs.
//
//   cycle_split DIR N [LATRAD]   writes DIR/egrid.S and DIR/yobs.S, S = 1..N,
//                                and prints "S psouth pnorth south north"
#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "grid/grid_io.h"
#include "obs/grid_obs.h"
#include "support/command_line_support.h"
#include "support/grid_types.h"
#include "support/replace.h"

namespace {
using namespace da;
constexpr int LATG = grid_types::LATG;

// The last row of each run s = 1..n (last[0] = 0): runs of contiguous rows
// whose estimated costs are as near equal as whole rows allow.
std::array<int, LATG + 1> balanced_rows(const farray<grid_obs::raw_obs, 1>& obs, int nobs, int n,
                                        int latrad) {
  const auto& lat = grid_types::RLATS;
  // band[j]: observations between the latitudes of rows j and j + 1 (0 and
  // LATG: beyond the outermost rows).
  std::array<double, LATG + 1> band{};
  for (int i = 1; i <= nobs; ++i)
    band[std::upper_bound(lat.begin(), lat.end(), obs(i).phi) - lat.begin()] += 1;
  std::array<double, LATG + 1> cost{};  // cost[y], rows 1..LATG
  double most = 0;
  for (int y = 1; y <= LATG; ++y) {
    const int lo = y - latrad <= 1 ? 0 : y - latrad;
    const int hi = y + latrad >= LATG ? LATG : y + latrad - 1;
    for (int j = lo; j <= hi; ++j) cost[y] += band[j];
    most = std::max(most, cost[y]);
  }
  // The fixed part, measured on full-size cycles: about 0.4 of the cost of an
  // equatorial point.
  double total = 0;
  for (int y = 1; y <= LATG; ++y) total += cost[y] += 0.4 * most + 1;
  std::array<int, LATG + 1> last{};
  double done = 0;
  int y = 0;
  for (int s = 1; s < n; ++s) {
    const double target = total * s / n;
    // At least one row for this run and for each one after it.
    while (y < LATG - (n - s) && (y < last[s - 1] + 1 || done + cost[y + 1] / 2 < target))
      done += cost[++y];
    last[s] = y;
  }
  last[n] = LATG;
  return last;
}
}  // namespace

int main(int argc, char** argv) {
  using namespace da;
  if (argc < 3) {
    std::fprintf(stderr, "usage: cycle_split DIR N [LATRAD]\n");
    return 1;
  }
  const std::string dir = argv[1];
  const int n = std::atoi(argv[2]);
  const int latrad = argc > 3 ? std::atoi(argv[3]) : 3;
  constexpr int LONF = grid_types::LONF, LEVS = grid_types::LEVS;
  if (n < 1 || n > LATG || latrad < 1) {
    std::fprintf(stderr, "cycle_split: bad strip count or radius\n");
    return 1;
  }
  return command_line_support::run_main(argc, argv, [&] {
    int south = 0, north = 0, psouth = 0, pnorth = 0, nsol = 0, nassim = 0, seqno = 0;
    grid_io::read_grid_header(dir + "/egrid", "none", south, north, psouth, pnorth, nsol, nassim,
                              seqno);
    farray<float, 5> grid(range(1, LONF), range(1, 4), range(1, LATG), range(1, LEVS),
                          range(1, nsol));
    grid_io::read_model_grid(grid, 1, LATG, nsol);
    farray<grid_obs::raw_obs, 1> obs(1000);
    int nobs = 0;
    grid_obs::read_obs_slice(dir + "/yobs", "none", nobs, obs);
    const std::array<int, LATG + 1> last = balanced_rows(obs, nobs, n, latrad);
    for (int s = 1; s <= n; ++s) {
      const int lo = last[s - 1] + 1, hi = last[s];
      const int blo = std::max(1, lo - latrad), bhi = std::min(LATG, hi + latrad);
      const std::string tag = std::to_string(s);
      grid_io::write_grid_slice(dir + "/egrid." + tag, "grid", blo, bhi, grid, 1, LATG, nsol, &lo,
                                &hi);
      grid_obs::write_obs_slice(dir + "/yobs." + tag, "obs ", blo, bhi, obs, nobs);
      std::printf("%d %d %d %d %d\n", s, lo, hi, blo, bhi);
    }
    replace::put_held_outputs_in_place();
    return 0;
  });
}
