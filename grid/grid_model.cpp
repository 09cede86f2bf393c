#include "grid/grid_model.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <limits>
#include <new>
#include <stdexcept>

#include "grid/grid_io.h"
#include "grid/grid_model_testing.h"
#include "support/assim_vars.h"
#include "support/command_line_support.h"
#include "support/ferror.h"
#include "support/grid_indexing.h"
#include "support/grid_setup.h"
#include "support/inf_and_nan.h"
#include "support/textfmt.h"

namespace da::grid_model {

namespace {

using grid_types::LEVS;
using grid_types::LONF;
using grid_types::PRES_TYPE;
using grid_types::TEMP_TYPE;
using grid_types::UWIND_TYPE;
using grid_types::VWIND_TYPE;
using textfmt::E;
using textfmt::I;

constexpr int NVARS = assim_vars::NAVARS;

// Every array is in store layout with a member index; the means and the
// nature run have one member.
struct module_state {
  farray<float, 5> background;  // (nsol, south..north, 28, 192, 4)
  farray<float, 5> bmean;       // (1, south..north, 28, 192, 4)
  farray<float, 5> analysis;    // (nsol, psouth..pnorth, 28, 192, 4)
  farray<float, 5> amean;       // (1, psouth..pnorth, 28, 192, 4), when asked for
  farray<float, 5> natgrid;     // (1, south..north, 28, 192, 4), when read
  bool loaded = false;
  bool have_amean = false;
  bool have_natgrid = false;
  bool did_diffs = false;
  int south = 0, north = 0, psouth = 0, pnorth = 0;
  std::string analysis_filename;
  std::string amean_filename;
};
module_state state;
// Survives reset_for_testing, so that a store loaded anew never repeats a number.
unsigned generation = 0;

bool blank(std::string_view s) { return textfmt::rtrim(s).empty(); }

std::string loc_text(const patch_index& loc) {
  return "(" + I(loc.x) + ", " + I(loc.y) + ", " + I(loc.z) + ")";
}

// A detail line on the error output, after anything pending on standard output.
void detail(const std::string& line) { ferror::put_line(line); }

// Allocates a store-layout array of nsol members and rows lo..hi; an
// allocation failure hands the array's name to on_fail.
template <class F>
void allocate(farray<float, 5>& a, int nsol, int lo, int hi, F on_fail) {
  try {
    a.shape(range(1, nsol), range(lo, hi), range(1, LEVS), range(1, LONF), range(1, NVARS));
  } catch (const std::bad_alloc&) {
    on_fail();
  } catch (const std::length_error&) {
    on_fail();
  }
}

void allocate_or_stop(farray<float, 5>& a, const char* name, int nsol, int lo, int hi) {
  allocate(a, nsol, lo, hi, [&] {
    ferror::fexit("model_grid_init: cannot allocate " + std::string(name) +
                      " latitudes: " + I(lo, 3) + " to " + I(hi, 3),
                  2);
  });
}

// The values of variable v at level k that no value check of the load
// refuses are exactly those with lo < x < hi: finite, P at level 1 and T
// positive, |U| and |V| below WINDMAX.  A NaN fails both comparisons.
struct plausible {
  float lo, hi;
};
plausible plausible_range(int v, int k) {
  constexpr float inf = std::numeric_limits<float>::infinity();
  constexpr float wind = static_cast<float>(WINDMAX);
  if (v == PRES_TYPE) return k == 1 ? plausible{0.0f, inf} : plausible{-inf, inf};
  if (v == TEMP_TYPE) return {0.0f, inf};
  return {-wind, wind};
}

// out(m0 + g - 1, j, k, i, v) = slabs(i, v, j, g) for level k: slabs holds
// out's rows of members m0.. in file layout (192, 4, rows, members).  Returns
// whether every value copied lies in its plausible_range, found on the way so
// that a load reads its values once.
bool scatter_group(fview<const float, 4> slabs, farray<float, 5>& out, int k, int m0) {
  std::array<plausible, NVARS + 1> r;
  for (int v = 1; v <= NVARS; ++v) r[v] = plausible_range(v, k);
  bool ok = true;
  grid_io::for_group_values(out.lbound(2), out.ubound(2), slabs.extent(4),
                            [&](int i, int v, int j, int g) {
                              const float x = slabs(i, v, j, g);
                              out(m0 + g - 1, j, k, i, v) = x;
                              ok &= (x > r[v].lo) & (x < r[v].hi);
                            });
  return ok;
}

// Streams the data record of the grid file just opened into a store array;
// returns whether every value lies in its plausible_range.
bool load_store(farray<float, 5>& out, int south, int north, int nsol) {
  bool ok = true;
  grid_io::read_model_grid_by_group(south, north, nsol, grid_io::MEMBER_GROUP,
                                    [&](int k, int m0, fview<float, 4> slabs) {
                                      ok &= scatter_group(slabs, out, k, m0);
                                    });
  return ok;
}

// The first value of the background that is not finite, in the order of the
// value check (longitude, level, row, then P, T, U, V, then member); false
// when there is none.
bool first_not_finite(const farray<float, 5>& grid, int nsol, int south, int north,
                      patch_index& loc, int& var, int& member) {
  for (int x = 1; x <= LONF; ++x)
    for (int z = 1; z <= LEVS; ++z)
      for (int y = south; y <= north; ++y)
        for (int v = 1; v <= NVARS; ++v)
          for (int m = 1; m <= nsol; ++m)
            if (inf_and_nan::not_finite(grid(m, y, z, x, v))) {
              loc = {x, y, z};
              var = v;
              member = m;
              return true;
            }
  return false;
}

// ---- value checks of one variable's members (contiguous in the store)

bool any_nan(const float* p, int nsol) {
  bool nan = false;
  for (int m = 0; m < nsol; ++m) nan = nan || inf_and_nan::r_isnan(p[m]);
  return nan;
}

// First member not positive (P at level 1, T): its value.
bool first_not_positive(const float* p, int nsol, double& bad) {
  for (int m = 0; m < nsol; ++m)
    if (static_cast<double>(p[m]) <= 0.0) {
      bad = p[m];
      return true;
    }
  return false;
}

// First member whose magnitude is WINDMAX or more (U, V): its magnitude.
bool first_too_windy(const float* p, int nsol, double& bad) {
  for (int m = 0; m < nsol; ++m)
    if (std::fabs(static_cast<double>(p[m])) >= WINDMAX) {
      bad = std::fabs(static_cast<double>(p[m]));
      return true;
    }
  return false;
}

// ---- patch extraction

// Gathers the patch of loc from grid (rows south..north, nsol members) into
// x(1..nsol, 1..patchsz); typelist (same shape) when given.
void copy_from(const patch_index& loc, fview<double, 2> x, int patchsz,
               const farray<float, 5>& grid, int south, int north, int nsol,
               fview<int, 2>* typelist) {
  if (patchsz < grid_indexing::patchsize(loc))
    ferror::fabort("copy_from_mean: array X is too small");
  if (loc.x < 1 || loc.x > LONF || loc.z < 1 || loc.z > LEVS)
    ferror::frefuse("copy_from: bad index: point " + loc_text(loc));
  int xwin = 0, ywin = 0;
  grid_setup::patch_radius(nullptr, &xwin, &ywin);

  int offset = 1;  // running start of the column: the sum of the earlier columns' lengths
  for (int dx = -xwin; dx <= xwin; ++dx) {
    for (int dy = -ywin; dy <= ywin; ++dy) {
      patch_index nl;
      int zlo = 0, zhi = 0;
      bool over_pole = false;
      grid_indexing::xy_adjust(loc, dx, dy, nl, &zlo, &zhi, &over_pole);
      if (nl.y < south || nl.y > north)
        ferror::frefuse("copy_from: the patch of point " + loc_text(loc) + " needs row " +
                        I(nl.y) + ", outside the background strip " + I(south) + ".." +
                        I(north));
      const int nlev = zhi - zlo + 1;
      if (offset + 3 * nlev > patchsz) ferror::fabort("copy_from: patch offset out of range");

      // P at level 1.
      {
        const float* src = &grid(1, nl.y, 1, nl.x, PRES_TYPE);
        double* dst = &x(1, offset);
        for (int m = 0; m < nsol; ++m) dst[m] = src[m];
        if (typelist) {
          int* t = &(*typelist)(1, offset);
          for (int m = 0; m < nsol; ++m) t[m] = PRES_TYPE;
        }
      }
      // T, U, V over the column's window; winds change sign beyond a pole.
      for (int v = TEMP_TYPE; v <= VWIND_TYPE; ++v) {
        const double sign = (over_pole && v != TEMP_TYPE) ? -1.0 : 1.0;
        const int first = offset + 1 + (v - TEMP_TYPE) * nlev;
        for (int l = 0; l < nlev; ++l) {
          const float* src = &grid(1, nl.y, zlo + l, nl.x, v);
          double* dst = &x(1, first + l);
          for (int m = 0; m < nsol; ++m) dst[m] = sign * static_cast<double>(src[m]);
          if (typelist) {
            int* t = &(*typelist)(1, first + l);
            for (int m = 0; m < nsol; ++m) t[m] = v;
          }
        }
      }
      offset += 3 * nlev + 1;
    }
  }
}

// ---- write-back

void copy_to(const patch_index& loc, int nc, farray<float, 5>& agrid, int asouth, int anorth,
             int nsol, fview<double, 2> center) {
  const int iy = loc.y, ix = loc.x, iz = loc.z;
  if (iy < asouth || iy > anorth) ferror::frefuse("copy_to: bad latitude index");
  if (ix < 1 || ix > LONF) ferror::frefuse("copy_to: bad longitude index");
  if (iz < 1 || iz > LEVS) ferror::frefuse("copy_to: bad level index");
  if (center.lbound(1) != 1 || center.lbound(2) != 1 || center.extent(1) < nsol ||
      center.extent(2) < nc || agrid.extent(1) < nsol)
    ferror::fabort("copy_to: array of the wrong size");
  int zlow = 0, zhigh = 0;
  grid_setup::zdiam(loc, zlow, zhigh);
  const int nlev = zhigh - zlow + 1;

  // Member m of center column c goes to member m of (level, variable) of the column.
  auto put = [&](int level, int v, int c) {
    const double* src = &center(1, c);
    float* dst = &agrid(1, iy, level, ix, v);
    for (int m = 0; m < nsol; ++m) dst[m] = static_cast<float>(src[m]);
  };

  if (nlev == LEVS) {
    if (nc != 3 * LEVS + 1) ferror::fabort("copy_to: center indexing botched");
    for (int k = 1; k <= LEVS; ++k) {
      put(k, PRES_TYPE, 1);
      put(k, TEMP_TYPE, 1 + k);
      put(k, UWIND_TYPE, 1 + LEVS + k);
      put(k, VWIND_TYPE, 1 + 2 * LEVS + k);
    }
  } else {
    if (nc < 3 * nlev + 1) ferror::fabort("copy_to: center indexing botched");
    if (iz == 1)
      for (int k = 1; k <= LEVS; ++k) put(k, PRES_TYPE, 1);
    const int off = iz - zlow + 2;
    put(iz, TEMP_TYPE, off);
    put(iz, UWIND_TYPE, off + nlev);
    put(iz, VWIND_TYPE, off + 2 * nlev);
  }
}

// ---- access by name

struct source {
  const farray<float, 5>* grid;
  bool members;
  int lo, hi;
};

// The messages name who; they are built only when a check fails, since the
// observation operator asks for a source millions of times.
source pick(std::string_view what, const char* who) {
  const std::string_view two = what.substr(0, std::min<std::size_t>(2, what.size()));
  source s{};
  if (two == "ba") {
    s = {&state.background, true, state.south, state.north};
  } else if (two == "bm") {
    s = {&state.bmean, false, state.south, state.north};
  } else if (two == "an") {
    s = {&state.analysis, true, state.psouth, state.pnorth};
  } else if (two == "am") {
    if (!state.have_amean) ferror::fabort(std::string(who) + ": no analysis mean");
    s = {&state.amean, false, state.psouth, state.pnorth};
  } else if (two == "na") {
    if (!state.have_natgrid) ferror::fabort(std::string(who) + ": no nature grid");
    s = {&state.natgrid, false, state.south, state.north};
  } else {
    ferror::fabort(std::string(who) + ": unknown source");
  }
  if (!state.loaded) ferror::fabort(std::string(who) + ": grid store not loaded");
  return s;
}

// The 80-character message of a row outside the source's rows.
[[noreturn]] void bad_row(const char* who, std::string_view what, const patch_index& loc) {
  std::string msg = std::string(who) + ": bad index for " + std::string(what) +
                    ": loc: " + I(loc.x, 4) + I(loc.y, 4) + I(loc.z, 4);
  msg.resize(80, ' ');
  ferror::fabort(msg);
}

}  // namespace

// ---------------------------------------------------------------- store (life)

void transpose_grid(const farray<float, 5>& inbuf, farray<float, 5>& outbuf, int south, int north,
                    int nsol) {
  if (inbuf.lbound(3) != south || inbuf.ubound(3) != north || inbuf.extent(5) != nsol ||
      outbuf.lbound(2) != south || outbuf.ubound(2) != north || outbuf.extent(1) != nsol)
    ferror::fabort("transpose_grid: arrays of the wrong size");
  for (int m = 1; m <= nsol; ++m)
    for (int k = 1; k <= LEVS; ++k)
      (void)scatter_group(fview<const float, 4>(&inbuf(1, 1, south, k, m), range(1, LONF),
                                                range(1, NVARS), range(south, north), range(1, 1)),
                          outbuf, k, m);
}

void model_grid_init(const std::string& bfile, const std::string& afile, const std::string& mfile,
                     const std::string& dfile, const std::string& expect) {
  int south = 0, north = 0, psouth = 0, pnorth = 0, nfile = 0, nassim = 0, seqno = 0;
  grid_io::read_grid_header(bfile, expect, south, north, psouth, pnorth, nfile, nassim, seqno);
  grid_setup::set_model_grid_boundary(south, north, psouth, pnorth);
  const int nsol = assim_vars::ensemble_size();
  const std::string bname(textfmt::rtrim(bfile));
  if (nfile != nsol)
    ferror::fexit(bname + ": ensemble size is: " + I(nfile) + " expected: " + I(nsol), 2);

  // The data record goes straight from the file into the store, slab by slab.
  ++generation;
  allocate_or_stop(state.background, "background", nsol, south, north);
  const bool plausible = load_store(state.background, south, north, nsol);
  state.south = south;
  state.north = north;
  state.psouth = psouth;
  state.pnorth = pnorth;

  // Only a background with a value out of its plausible range can fail a
  // check: the checks then run in their own order to name the first bad point.
  int err = NONE, var = 0;
  patch_index bad_at;
  double bad = 0.0;
  int member = 0;
  if (!plausible) {
    check_model_grid(state.background, nsol, south, north, err, bad_at, var, bad);
    // The check lets a positive infinity in P or T pass, and any infinity in
    // P above level 1; the analysis would carry it into every patch that
    // holds it, so any value that is not finite is refused here as well.
    if (err == NONE && first_not_finite(state.background, nsol, south, north, bad_at, var, member))
      err = INF_OR_NAN;
  }
  if (err != NONE) {
    detail(bname + ": ");
    std::string line = std::string(err == INF_OR_NAN ? "inf or nan" : "bad value") +
                       ": variable " + grid_types::TYPEOF[var - 1] + " at lon:" + I(bad_at.x, 4) +
                       " lat:" + I(bad_at.y, 4) + " lev:" + I(bad_at.z, 3);
    if (err == BAD_VALUE) line += " value: " + E(bad, 13, 4);
    detail(line);
    if (err == INF_OR_NAN) {
      // The member too, which the line above leaves out.
      const float* p = &state.background(1, bad_at.y, bad_at.z, bad_at.x, var);
      if (member == 0)
        for (member = 1; member < nsol && !inf_and_nan::not_finite(p[member - 1]);) ++member;
      detail(grid_io::refused_value_line(bname, member, var, bad_at, p[member - 1]));
    }
    grid_io::refuse_grid_value();
  }

  // Mean over the members in member order, each sum rounded to 32 bits.
  allocate_or_stop(state.bmean, "bmean", 1, south, north);
  const float fn = static_cast<float>(nsol);
  for (int v = 1; v <= NVARS; ++v)
    for (int i = 1; i <= LONF; ++i)
      for (int k = 1; k <= LEVS; ++k)
        for (int j = south; j <= north; ++j) {
          const float* p = &state.background(1, j, k, i, v);
          float s = p[0];
          for (int m = 1; m < nsol; ++m) s = p[m] + s;
          state.bmean(1, j, k, i, v) = s / fn;
        }

  state.analysis_filename = afile;
  state.amean_filename.clear();
  if (!blank(mfile) || !blank(dfile)) {
    state.amean_filename = mfile;
    allocate_or_stop(state.amean, "analysis mean", 1, psouth, pnorth);
    state.have_amean = true;
  }
  allocate_or_stop(state.analysis, "analysis", nsol, psouth, pnorth);
  state.loaded = true;
}

void model_grid_fini() {
  if (!state.loaded) ferror::fabort("model_grid_fini: no grid store loaded");
  const int nsol = assim_vars::ensemble_size();
  grid_io::output_analysis(state.analysis, state.psouth, state.pnorth, nsol,
                           state.analysis_filename, "aout");
  if (!blank(state.amean_filename) && state.have_amean)
    grid_io::output_analysis(state.amean, state.psouth, state.pnorth, 1, state.amean_filename,
                             "mean");
}

unsigned store_generation() { return generation; }

void precompute_ensemble_differences() {
  if (state.did_diffs) return;
  ++generation;
  if (!state.loaded) ferror::fabort("precompute_ensemble_differences: no grid store loaded");
  const int nsol = state.background.extent(1);
  for (int v = 1; v <= NVARS; ++v)
    for (int i = 1; i <= LONF; ++i)
      for (int k = 1; k <= LEVS; ++k)
        for (int j = state.south; j <= state.north; ++j) {
          float* p = &state.background(1, j, k, i, v);
          const float mean = state.bmean(1, j, k, i, v);
          for (int m = 0; m < nsol; ++m) p[m] = p[m] - mean;
        }
  state.did_diffs = true;
  std::fputs("ensemble differences precomputed\n", stdout);
  std::fflush(stdout);
}

bool ensemble_diffs_precomputed(std::optional<std::string_view> grid) {
  if (!grid) return state.did_diffs;
  return state.did_diffs && textfmt::rtrim(*grid) == "background";
}

// ---------------------------------------------------------------- value checks

void check_grid_at(const farray<float, 5>& grid, int nsol, int south, int north,
                   const patch_index& loc, int& errtype, int& var, double& badval) {
  const int x = loc.x, y = loc.y, z = loc.z;
  if (x < 1 || x > LONF || z < 1 || z > LEVS || y < south || y > north ||
      y < grid.lbound(2) || y > grid.ubound(2) || nsol > grid.extent(1))
    ferror::fabort("check_grid_at: bad index");
  auto at = [&](int v) { return &grid(1, y, z, x, v); };

  errtype = NONE;
  var = PRES_TYPE;
  if (any_nan(at(PRES_TYPE), nsol))
    errtype = INF_OR_NAN;
  else if (z == 1 && first_not_positive(at(PRES_TYPE), nsol, badval))
    errtype = BAD_VALUE;
  if (errtype == NONE) {
    var = TEMP_TYPE;
    if (any_nan(at(TEMP_TYPE), nsol))
      errtype = INF_OR_NAN;
    else if (first_not_positive(at(TEMP_TYPE), nsol, badval))
      errtype = BAD_VALUE;
  }
  for (int v = UWIND_TYPE; v <= VWIND_TYPE && errtype == NONE; ++v) {
    var = v;
    if (any_nan(at(v), nsol))
      errtype = INF_OR_NAN;
    else if (first_too_windy(at(v), nsol, badval))
      errtype = BAD_VALUE;
  }
  if (errtype == NONE) var = 0;
}

void check_model_grid(const farray<float, 5>& grid, int nsol, int south, int north, int& errtype,
                      patch_index& loc, int& var, double& bad) {
  for (int x = 1; x <= LONF; ++x)
    for (int z = 1; z <= LEVS; ++z)
      for (int y = south; y <= north; ++y) {
        loc = {x, y, z};
        check_grid_at(grid, nsol, south, north, loc, errtype, var, bad);
        if (errtype != NONE) return;
      }
  errtype = NONE;
  var = 0;
}

void read_nature_grid(const std::string& header, const std::string& truthfn, int seq) {
  (void)seq;  // the header reader already requires the run's sequence id
  int isouth = 0, inorth = 0, ipsouth = 0, ipnorth = 0, nfile = 0, nassim = 0, seqno = 0;
  grid_io::read_grid_header(truthfn, header, isouth, inorth, ipsouth, ipnorth, nfile, nassim,
                            seqno);
  int south = 0, north = 0;
  grid_setup::model_grid_boundary(south, north);
  const std::string tname(textfmt::rtrim(truthfn));
  if (isouth != south || inorth != north) {
    detail("read_nature_grid: bad strip boundary: isouth: " + I(isouth) + " south: " + I(south) +
           " inorth: " + I(inorth) + " north: " + I(north) + " psouth: " + I(ipsouth) +
           " pnorth: " + I(ipnorth));
    ferror::fexit(tname + ": latitude boundary mismatch", 2);
  }
  if (nfile != 1) ferror::fexit(tname + ": contains more than one solution", 2);
  allocate(state.natgrid, 1, south, north, [] {
    detail("diag_init: cannot allocate natgrid info: 1");
    command_line_support::program_exit(1);
  });
  (void)load_store(state.natgrid, south, north, 1);  // no value check of the nature run
  state.have_natgrid = true;
}

// ---------------------------------------------------------------- patch extraction

void copy_from_ensemble(const patch_index& loc, fview<double, 2> x, int nsol, int patchsz,
                        fview<int, 2> typelist) {
  if (patchsz < grid_indexing::patchsize(loc) || nsol != assim_vars::ensemble_size() ||
      x.lbound(1) != 1 || x.lbound(2) != 1 || x.extent(1) < nsol || x.extent(2) < patchsz ||
      typelist.lbound(1) != 1 || typelist.lbound(2) != 1 || typelist.extent(1) < nsol ||
      typelist.extent(2) < patchsz)
    ferror::fabort("copy_from_ensemble: array X is wrong size");
  if (!state.loaded) ferror::fabort("copy_from_ensemble: grid store not loaded");
  int south = 0, north = 0;
  grid_setup::model_grid_boundary(south, north);
  copy_from(loc, x, patchsz, state.background, south, north, nsol, &typelist);
}

void copy_from_mean(const patch_index& loc, fview<double, 1> x, int patchsz,
                    fview<int, 1>* typelist) {
  if (x.lbound(1) != 1 || x.extent(1) < patchsz ||
      (typelist && (typelist->lbound(1) != 1 || typelist->extent(1) < patchsz)))
    ferror::fabort("copy_from_mean: array X is too small");
  if (!state.loaded) ferror::fabort("copy_from_mean: grid store not loaded");
  int south = 0, north = 0;
  grid_setup::model_grid_boundary(south, north);
  // The mean is a one-member patch.
  fview<double, 2> x2(x.data(), range(1, 1), range(1, x.extent(1)));
  fview<int, 2> t2;
  if (typelist) t2 = fview<int, 2>(typelist->data(), range(1, 1), range(1, typelist->extent(1)));
  copy_from(loc, x2, patchsz, state.bmean, south, north, 1, typelist ? &t2 : nullptr);
}

// ---------------------------------------------------------------- write-back

void copy_to_analysis(const patch_index& loc, int nc, int nsol, fview<double, 2> center,
                      int* error, int* var, double* badval) {
  if (!state.loaded) ferror::fabort("copy_to_analysis: grid store not loaded");
  int asouth = 0, anorth = 0;
  grid_setup::assimilation_boundary(asouth, anorth);
  copy_to(loc, nc, state.analysis, asouth, anorth, nsol, center);
  if (error || var) {
    int err = NONE, which = 0;
    double val = 0.0;
    check_grid_at(state.analysis, nsol, asouth, anorth, loc, err, which, val);
    if (error) *error = err;
    if (var) *var = which;
    if (badval && err == BAD_VALUE) *badval = val;
  }
}

void copy_to_mean(const patch_index& loc, int nc, fview<double, 1> cmean) {
  if (!state.have_amean) return;
  int asouth = 0, anorth = 0;
  grid_setup::assimilation_boundary(asouth, anorth);
  fview<double, 2> c2(cmean.data(), range(1, 1), range(cmean.lbound(1), cmean.ubound(1)));
  copy_to(loc, nc, state.amean, asouth, anorth, 1, c2);
}

// ---------------------------------------------------------------- access by name

void copy_grid_point(const patch_index& loc, fview<double, 1> x, int typ, std::string_view what) {
  const char* who = "copy_grid_point";
  if (loc.x < 1 || loc.x > LONF || loc.z < 1 || loc.z > LEVS)
    ferror::fabort(std::string(who) + ": bad index");
  if (!grid_indexing::valid_dynamical_type(typ)) ferror::fabort(std::string(who) + ": bad type");
  const source s = pick(what, who);
  if (loc.y < s.lo || loc.y > s.hi) bad_row(who, what, loc);
  const float* p = &(*s.grid)(1, loc.y, loc.z, loc.x, typ);
  double* out = x.data();
  const int len = static_cast<int>(x.size());
  if (s.members) {
    const int n = std::min({assim_vars::ensemble_size(), len, s.grid->extent(1)});
    for (int m = 0; m < n; ++m) out[m] = p[m];
  } else {
    for (int j = 0; j < len; ++j) out[j] = p[0];
  }
}

z_column locate_grid_z(const patch_index& loc, int lowest, int highest, std::size_t nlev,
                       std::size_t n, int typ, std::string_view what) {
  const char* who = "copy_grid_z";
  if (loc.x < 1 || loc.x > LONF || (nlev > 0 && (lowest < 1 || highest > LEVS)))
    ferror::fabort(std::string(who) + ": bad index");
  if (nlev != n) ferror::fabort(std::string(who) + ": array size mismatch");
  if (!grid_indexing::valid_dynamical_type(typ)) ferror::fabort(std::string(who) + ": bad type");
  const source s = pick(what, who);
  if (loc.y < s.lo || loc.y > s.hi) bad_row(who, what, loc);
  // Element j of a member source is member j: more elements than members would read past them.
  if (s.members && n > static_cast<std::size_t>(s.grid->extent(1)))
    ferror::fabort(std::string(who) + ": more elements than members");
  const float* at = &(*s.grid)(1, loc.y, 1, loc.x, typ);
  return {at, s.members ? 1 : 0, &(*s.grid)(1, loc.y, 2, loc.x, typ) - at};
}

void copy_grid_z(const patch_index& loc, fview<int, 1> iz, fview<double, 1> x, int typ,
                 std::string_view what) {
  int lowest = LEVS, highest = 1;
  for (int l : iz) {
    lowest = std::min(lowest, l);
    highest = std::max(highest, l);
  }
  const z_column c = locate_grid_z(loc, lowest, highest, iz.size(), x.size(), typ, what);
  gather_z(c, iz.data(), x.data(), static_cast<int>(x.size()));
}

void prefetch_grid_z(const patch_index& loc, int typ, std::string_view what) {
  const std::string_view two = what.substr(0, std::min<std::size_t>(2, what.size()));
  const farray<float, 5>* g = two == "ba" ? &state.background : two == "an" ? &state.analysis : nullptr;
  if (!g || !g->allocated() || loc.x < 1 || loc.x > LONF || loc.z < 1 || loc.z > LEVS ||
      typ < 1 || typ > NVARS || loc.y < g->lbound(2) || loc.y > g->ubound(2))
    return;
  const char* p = reinterpret_cast<const char*>(&(*g)(1, loc.y, loc.z, loc.x, typ));
  const std::size_t bytes = static_cast<std::size_t>(g->extent(1)) * sizeof(float);
  for (std::size_t b = 0; b < bytes; b += 64) __builtin_prefetch(p + b);
  __builtin_prefetch(p + bytes - 1);
}

void reset_for_testing() {
  state = module_state();
  ++generation;
}

}  // namespace da::grid_model
