// cycle_phases: lokan's start-up and output phases run one by one through the
// library, each timed (wall and cpu) with the process's peak memory after it,
// so that the cycle benchmark can split what lokan's own timing lines lump
// together.  The loop over the points is left out (lokan's own line times
// it); the analysis written is therefore the untouched store.  Benchmark
// tooling, not one of the system's programs.
//
//   cycle_phases [lokan options]     run in the cycle folder; writes
//                                    phases.out and phases.diag
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <ctime>
#include <functional>
#include <string>

#include "driver/diagnostics.h"
#include "driver/driver.h"
#include "grid/grid_model.h"
#include "obs/grid_obs.h"
#include "support/assim_vars.h"
#include "support/command_line_support.h"
#include "support/grid_setup.h"
#include "support/grid_types.h"
#include "support/replace.h"

namespace {

double peak_mb() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_maxrss) / 1024.0;
}

// Runs f and prints one line: phase, wall seconds, cpu seconds, peak MB so far.
void phase(const char* name, const std::function<void()>& f) {
  const auto w0 = std::chrono::steady_clock::now();
  const std::clock_t c0 = std::clock();
  f();
  const double cpu = static_cast<double>(std::clock() - c0) / CLOCKS_PER_SEC;
  const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - w0).count();
  std::fprintf(stderr, "PHASE %-22s %10.2f %10.2f %10.0f\n", name, wall, cpu, peak_mb());
}

}  // namespace

int main(int argc, char** argv) {
  using namespace da;
  return command_line_support::run_main(argc, argv, [] {
    bool partial = true;
    driver::parseline(partial);
    // The names lokan uses by default; the outputs go elsewhere.
    const std::string bfile = "egrid", ofile = "yobs", afile = "phases.out", dfile = "phases.diag";
    const std::string hdr = partial ? "grid" : "none", ohdr = partial ? "obs " : "none";
    std::string zfile;
    // The vertical localization file of option -z (parseline keeps it to itself).
    for (int i = 1; i < command_line_support::arg_count(); ++i)
      if (command_line_support::get_arg(i) == "-z") zfile = command_line_support::get_arg(i + 1);
    const int nsol = assim_vars::ensemble_size();
    std::fprintf(stderr, "PHASE %-22s %10s %10s %10s\n", "phase", "wall", "cpu", "peakMB");
    phase("vertical localization", [&] {
      if (!zfile.empty()) grid_setup::vertical_localization_setup(zfile);
    });
    phase("background read", [&] { grid_model::model_grid_init(bfile, afile, "", dfile, hdr); });
    phase("observation start-up", [&] {
      int nobs = 0;
      grid_obs::obs_init(ofile, ohdr, nobs, nsol);
    });
    phase("perturbations", [] { grid_model::precompute_ensemble_differences(); });
    phase("diagnostics set-up", [&] {
      diagnostics::diag_init(partial ? "true" : "none", dfile, "", bfile, grid_setup::seqid(),
                             ofile, afile);
    });
    // The loop, which is left out, writes every analysis value: done here
    // untimed in the table, so that writing reads a store already in memory
    // (as in lokan) instead of paying for its first touch.
    phase("analysis stored", [&] {
      int asouth = 0, anorth = 0;
      grid_setup::assimilation_boundary(asouth, anorth);
      farray<double, 2> center(range(1, nsol), range(1, 3 * grid_types::LEVS + 1));
      farray<double, 1> cmean(range(1, 3 * grid_types::LEVS + 1));
      for (int x = 1; x <= grid_types::LONF; ++x)
        for (int y = asouth; y <= anorth; ++y)
          for (int z = 1; z <= grid_types::LEVS; ++z) {
            const grid_types::patch_index loc{x, y, z};
            int zlo = 0, zhi = 0;
            grid_setup::zdiam(loc, zlo, zhi);
            if (zhi - zlo + 1 == grid_types::LEVS && z > 1) break;  // the whole column is done
            grid_model::copy_to_analysis(loc, 3 * grid_types::LEVS + 1, nsol, center);
            grid_model::copy_to_mean(loc, 3 * grid_types::LEVS + 1, cmean);
          }
    });
    const double synced = replace::sync_seconds();
    // As in lokan, the outputs take their places together at the end.
    phase("writing", [&] {
      grid_model::model_grid_fini();
      diagnostics::summary_diagnostics(nsol, false);
      diagnostics::diag_close();
      replace::put_held_outputs_in_place();
    });
    // The part of writing spent waiting for the outputs to reach the disk.
    std::fprintf(stderr, "PHASE %-22s %10.2f %10s %10s\n", "flushing to disk", replace::sync_seconds() - synced,
                 "-", "-");
    return 0;
  });
}
