#include "driver/diagnostics.h"

#include <array>
#include <cmath>
#include <cstdio>
#include <memory>
#include <vector>

#include "driver/diagnostics_testing.h"
#include "grid/grid_model.h"
#include "obs/grid_obs.h"
#include "spectral/spectral.h"
#include "support/covar_setup.h"
#include "support/ferror.h"
#include "support/grid_setup.h"
#include "support/replace.h"
#include "support/textfmt.h"

namespace da::diagnostics {

using namespace da::textfmt;
using grid_types::patch_index;

namespace {

struct state_t {
  // Written to a temporary file that takes the name's place with the run's
  // other outputs, so that a run that fails keeps an earlier file.
  std::unique_ptr<replace::output> file;
  std::string name;
  // Observations whose analysis statistics are computed together, in the
  // order of the grid store: enough for neighbours to share cache lines, few
  // enough to keep the memory small.
  int analysis_block = 1 << 18;
};

state_t& S() {
  static state_t s;
  return s;
}

// Writes text as it stands (whole lines).
void write_text(std::string_view text) {
  S().file->write(text.data(), text.size());
}

void line(const std::string& text) { write_text(text + '\n'); }

char letter(int typ) {
  return typ >= 1 && typ <= grid_types::NUM_DYN_TYPES ? grid_types::TYPEOF[typ - 1] : ' ';
}

// One value of a named store array at (x, y, lev), as a 64-bit value.
double store_value(const patch_index& loc, int typ, const char* what) {
  farray<double, 1> v(1);
  grid_model::copy_grid_point(loc, v, typ, what);
  return v(1);
}

}  // namespace

void diag_init(const std::string& header, const std::string& diagfn, const std::string& truthfn,
               const std::string& backfn, int seq, const std::string& obsfn,
               const std::string& analfn) {
  state_t& s = S();
  if (rtrim(diagfn).empty()) ferror::fexit("diag_init: no diagnostic output file specified", 2);
  s.name = std::string(rtrim(diagfn));
  if (!replace::can_write(s.name)) ferror::fexit(s.name + ": cannot open", ferror::IO_STATUS);
  s.file = std::make_unique<replace::output>(s.name);
  line("#diagnostics package: version " + A(VERSION));
  if (!rtrim(truthfn).empty()) grid_model::read_nature_grid(header, truthfn, seq);
  if (!rtrim(backfn).empty()) line("#" + A("background") + X(1) + A(rtrim(backfn)));
  line("#" + A("seqid") + X(1) + I(seq, 0));
  if (!rtrim(obsfn).empty()) line("#" + A("observations") + X(1) + A(rtrim(obsfn)));
  if (!rtrim(analfn).empty()) line("#" + A("analysis") + X(1) + A(rtrim(analfn)));
  for (const char* legend : {"loc gives (ix iy iz thickness inflation)",
                             "  where inflation=simple,enhanced,Marbek-Telso)",
                             "output values are in physical units",
                             "patch gives nobs edim rcondice [rcondpb], where",
                             "  nobs is number of observations in the patch",
                             "  edim is E-dimension over entire patch",
                             "  rcondice is recip cond number of I+Eb^T*inv(R)*Eb",
                             "  rcondpb is reciprocal condition number of Pb^",
                             "SV is singular vals of I+Eb^T*inv(R)*Eb"})
    line("#" + A(legend));
}

void output_patch_diag(const patch_index& loc, const assimilation::patch_diag& pd) {
  // Without a diagnostics file the records go nowhere.
  if (!S().file || pd.nobs == 0) return;
  int zlo = 0, zhi = 0;
  grid_setup::zdiam(loc, zlo, zhi);
  covar_setup::inflation_info inflate{};
  covar_setup::inflation(loc, inflate);
  line("loc " + I(loc.x, 4) + I(loc.y, 4) + I(loc.z, 4) + I(zhi - zlo + 1, 4) +
       F(inflate.covar, 9, 3) + F(inflate.enhanced, 9, 3) + F(inflate.alpha, 9, 3));
  std::string p = "p " + I(pd.nobs, 4) + F(pd.edim, 9, 3) + E(pd.rcondice, 11, 3);
  if (pd.quarn_failed) p += E(pd.rcondpb, 11, 3);
  line(p);
  if (pd.info != 0) line("failed:" + X(1) + A(assimilation::errcode_text(pd.info)));
  if (pd.effrank > 0) line("F" + I(pd.effrank, 4) + E(pd.smax, 11, 3));
  if (pd.iceb_sing != nullptr) {
    const auto& sv = *pd.iceb_sing;
    std::string l = "SV";
    int on_line = 0;
    for (int i = sv.lbound(1); i <= sv.ubound(1); ++i) {
      if (on_line == 7) {
        line(l);
        l = "> ";
        on_line = 0;
      }
      l += E(sv(i), 11, 4);
      ++on_line;
    }
    line(l);
  }
}

void standard_units(float& val, int typ, float z, float* sdev) {
  switch (typ) {
    case grid_types::PRES_TYPE:
      val = 10.0f * std::exp(spectral::energy_to_pres_r(val));
      // Divided by 10, as the files of this system have always carried it.
      if (sdev != nullptr) *sdev = spectral::energy_to_pres_r(*sdev) * val / 10.0f;
      break;
    case grid_types::TEMP_TYPE:
      val = spectral::energy_to_temp_z(val, z);
      if (sdev != nullptr) *sdev = spectral::energy_to_temp_z(*sdev, z);
      break;
    case grid_types::UWIND_TYPE:
    case grid_types::VWIND_TYPE:
      val = spectral::energy_to_wind_z(val, z);
      if (sdev != nullptr) *sdev = spectral::energy_to_wind_z(*sdev, z);
      break;
    default:
      val = 0.0f;
      if (sdev != nullptr) *sdev = 0.0f;
  }
}

void standard_units(double& val, int typ, float z, double* sdev) {
  float v = static_cast<float>(val);
  float sd = sdev != nullptr ? static_cast<float>(*sdev) : 0.0f;
  standard_units(v, typ, z, sdev != nullptr ? &sd : nullptr);
  val = v;
  if (sdev != nullptr) *sdev = sd;
}

void report_rms(int asouth, int anorth, const farray<int, 1>& levlist, int typ) {
  const int nlev = levlist.extent(1);
  farray<double, 2> rms(range(asouth, anorth), range(1, nlev));
  rms.fill(0.0);
  for (int x = 1; x <= grid_types::LONF; ++x) {
    for (int l = 1; l <= nlev; ++l) {
      const int lev = levlist(l);
      for (int y = asouth; y <= anorth; ++y) {
        const patch_index loc{x, y, lev};
        double a = store_value(loc, typ, "amean");
        double t = store_value(loc, typ, "nature");
        standard_units(a, typ, static_cast<float>(lev));
        standard_units(t, typ, static_cast<float>(lev));
        rms(y, l) += (a - t) * (a - t);
      }
    }
  }
  for (int l = 1; l <= nlev; ++l)
    for (int y = asouth; y <= anorth; ++y) {
      rms(y, l) = std::sqrt(rms(y, l) / grid_types::LONF);
      line("rms " + std::string(1, letter(typ)) + I(y, 4) + I(levlist(l), 4) + E(rms(y, l), 11, 3));
    }
}

void compute_rms() {
  int asouth = 0, anorth = 0;
  grid_setup::assimilation_boundary(asouth, anorth);
  line("#rms var lat lev value");
  farray<int, 1> surface(1);
  surface(1) = 1;
  farray<int, 1> levels(3);
  levels(1) = 1;
  levels(2) = 5;
  levels(3) = 15;
  report_rms(asouth, anorth, surface, grid_types::PRES_TYPE);
  report_rms(asouth, anorth, levels, grid_types::TEMP_TYPE);
  report_rms(asouth, anorth, levels, grid_types::UWIND_TYPE);
}

void summary_diagnostics(int nsol, bool have_natgrid) {
  // Without a diagnostics file there is neither an analysis mean nor a
  // nature-run grid to report on, and nowhere to write.
  if (!S().file) return;
  farray<double, 1> hx(nsol);
  if (have_natgrid) compute_rms();
  int asouth = 0, anorth = 0;
  grid_setup::assimilation_boundary(asouth, anorth);
  const float phisouth = asouth <= 1 ? -90.0f : grid_types::RLATS[asouth - 1];
  const float phinorth = anorth >= grid_types::LATG ? 90.0f : grid_types::RLATS[anorth - 1];

  line("#o|r" + X(2) + A("lambda", 8) + A("phi", 8) + A("z", 7) + A("value", 11) +
       A("sdev", 11) + A("back mean", 11) + A("back sdev", 11) + A("anal mean", 11) +
       A("anal sdev", 11) + A("nature val", 11));

  int kept = 0, total = 0;
  grid_obs::obs_count(&kept, &total);
  // The analysis statistics of the kept observations are computed a block of
  // the list at a time in the order of the grid store (far faster than in
  // list order), and held as the 32-bit values standard_units starts from.
  const int BLOCK = S().analysis_block;
  std::vector<std::array<float, 2>> analysed;
  int block_first = 0;  // 0: no block yet
  auto analyse_block = [&](int first) {
    const int last = std::min(kept, first + BLOCK - 1);
    std::vector<int> which;
    for (int k = first; k <= last; ++k) {
      grid_obs::model_obs obs{};
      int ierr = 0;
      grid_obs::kth_obs(k, obs, ierr);
      if (ierr == 0 && phisouth <= obs.phi && obs.phi < phinorth) which.push_back(k);
    }
    analysed.assign(static_cast<std::size_t>(std::max(0, last - first + 1)), {0.0f, 0.0f});
    const std::vector<int> order = grid_obs::store_order(std::move(which));
    // In this order the observations' own entries lie scattered over the
    // list: they are asked for well ahead, the grid values they lead to a
    // little later.
    constexpr std::size_t AHEAD = 8;
    const std::string analysis = "analysis";
    for (std::size_t i = 0; i < order.size(); ++i) {
      if (i + 2 * AHEAD < order.size()) grid_obs::prefetch_obs(order[i + 2 * AHEAD]);
      if (i + AHEAD < order.size()) grid_obs::prefetch_grid_reads(order[i + AHEAD], analysis);
      const int k = order[i];
      grid_obs::ensemble_stat anstat{};
      grid_obs::linear_interp(k, nsol, hx, analysis, &anstat, nullptr);
      analysed[static_cast<std::size_t>(k - first)] = {static_cast<float>(anstat.mean),
                                                       static_cast<float>(anstat.sdev)};
    }
    block_first = first;
  };

  farray<double, 1> nat(1);
  // Records are built in place, field by field, many to a write.
  constexpr std::size_t BATCH_BYTES = std::size_t{1} << 16;
  std::string batch;
  batch.reserve(BATCH_BYTES + 256);
  for (int k = 1; k <= total; ++k) {
    grid_obs::model_obs obs{};
    grid_obs::ensemble_stat bgstat{};
    float zmean = 0.0f;
    int ierr = 0;
    grid_obs::kth_obs(k, obs, ierr, &bgstat, &zmean);
    if (ierr != 0) continue;
    // A latitude that is not a number fails the test too.
    if (!(phisouth <= obs.phi && obs.phi < phinorth)) continue;
    const bool is_kept = k <= kept;

    float value = obs.value;
    float sdev = obs.sdev;
    standard_units(value, obs.typ, is_kept ? zmean : obs.x_grd[2], &sdev);
    double bmean = bgstat.mean;
    double bsdev = bgstat.sdev;
    standard_units(bmean, obs.typ, zmean, &bsdev);

    batch += is_kept ? 'o' : 'r';
    put_I(batch, obs.typecode, 4);
    batch += ' ';
    batch += letter(obs.typ);
    put_F(batch, obs.lambda, 8, 3);
    put_F(batch, obs.phi, 8, 3);
    put_F(batch, obs.x_grd[2], 7, 3);
    put_E(batch, value, 11, 3);
    put_E(batch, sdev, 11, 3);
    put_E(batch, bmean, 11, 3);
    put_E(batch, bsdev, 11, 3);
    if (is_kept) {
      if (block_first == 0 || k >= block_first + BLOCK) analyse_block(k);
      double amean = analysed[static_cast<std::size_t>(k - block_first)][0];
      double asdev = analysed[static_cast<std::size_t>(k - block_first)][1];
      standard_units(amean, obs.typ, zmean, &asdev);
      put_E(batch, amean, 11, 3);
      put_E(batch, asdev, 11, 3);
    }
    if (have_natgrid) {
      grid_obs::linear_interp(k, 1, nat, "nature", nullptr, nullptr);
      double tv = nat(1);
      standard_units(tv, obs.typ, zmean);
      put_E(batch, tv, 11, 3);
    }
    batch += '\n';
    if (batch.size() >= BATCH_BYTES) {
      write_text(batch);
      batch.clear();
    }
  }
  write_text(batch);
}

void diag_close() {
  state_t& s = S();
  if (!s.file) return;
  // The last lines may reach the file only here (a file size limit, a full disk).
  s.file->finish();
  s.file.reset();
}

void set_analysis_block_for_testing(int n) { S().analysis_block = n; }

void close_for_testing() {
  diag_close();
  S().name.clear();
}

}  // namespace da::diagnostics
