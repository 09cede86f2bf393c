// cycle_split: cuts a global cycle (background "egrid" and observations
// "yobs" in the short global form) into the strip files of n runs that share
// out the globe: run s analyses rows psouth..pnorth and reads the background
// and the observations of those rows widened by the latitude patch radius.
// Benchmark tooling, not one of the system's programs.
//
//   cycle_split DIR N [LATRAD]   writes DIR/egrid.S and DIR/yobs.S, S = 1..N,
//                                and prints "S psouth pnorth south north"
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "grid/grid_io.h"
#include "obs/grid_obs.h"
#include "support/command_line_support.h"
#include "support/grid_types.h"

int main(int argc, char** argv) {
  using namespace da;
  if (argc < 3) {
    std::fprintf(stderr, "usage: cycle_split DIR N [LATRAD]\n");
    return 1;
  }
  const std::string dir = argv[1];
  const int n = std::atoi(argv[2]);
  const int latrad = argc > 3 ? std::atoi(argv[3]) : 3;
  constexpr int LATG = grid_types::LATG, LONF = grid_types::LONF, LEVS = grid_types::LEVS;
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
    for (int s = 1; s <= n; ++s) {
      const int lo = (s - 1) * LATG / n + 1, hi = s * LATG / n;
      const int blo = std::max(1, lo - latrad), bhi = std::min(LATG, hi + latrad);
      const std::string tag = std::to_string(s);
      grid_io::write_grid_slice(dir + "/egrid." + tag, "grid", blo, bhi, grid, 1, LATG, nsol, &lo,
                                &hi);
      grid_obs::write_obs_slice(dir + "/yobs." + tag, "obs ", blo, bhi, obs, nobs);
      std::printf("%d %d %d %d %d\n", s, lo, hi, blo, bhi);
    }
    return 0;
  });
}
