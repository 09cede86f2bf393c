// The in-memory grid store of lokan: the background ensemble of the latitude
// strip and its mean, the analysis ensemble and analysis mean of the
// assimilation strip, and the nature-run grid.
//
// Store layout (first index fastest): member 1..nsol, row, level 1..28,
// longitude 1..192, variable 1..4 (P, T, U, V), 32-bit reals in energy units;
// the means and the nature run have no member index.  All members of one grid
// value are contiguous, which the patch extraction and the write-back walk.
// P is held on every level; the store's readers take it from level 1.
//
// Life of the store: model_grid_init (load, check, mean), the observation
// set-up (reads full members), precompute_ensemble_differences (members become
// perturbations about the mean), the loop over points (copy_from_*,
// copy_to_*), model_grid_fini (write the analysis and its mean).
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "support/farray.h"
#include "support/grid_types.h"

namespace da::grid_model {

// Results of the value checks.
constexpr int NONE = 0;        // no bad value
constexpr int BAD_VALUE = 1;   // P (level 1) or T not positive, |U| or |V| >= WINDMAX
constexpr int INF_OR_NAN = 2;  // a NaN in some member
constexpr double WINDMAX = 10000.0;
constexpr int MAX_FILE_NAME_LEN = 128;

using grid_types::patch_index;

// ---------------------------------------------------------------- store (life)

// Reads and checks the background file bfile (tag expect: "grid", or "none"
// for the short global form), registers the strips with grid_setup, fills the
// background and its mean, allocates the analysis (and the analysis mean when
// mfile or dfile is not blank) and records the output file names afile, mfile.
// Stops with status 2 on a member count other than the ensemble size, on a
// NaN or bad value (two detail lines naming the first bad point) and on every
// grid-file fault.
void model_grid_init(const std::string& bfile, const std::string& afile, const std::string& mfile,
                     const std::string& dfile, const std::string& expect);

// Writes the analysis ("aout") and, when a mean file was named, the analysis
// mean ("mean"); a strip of rows 1..94 is written in the short global form.
void model_grid_fini();

// outbuf(m, j, k, i, v) = inbuf(i, v, j, k, m): file layout to store layout.
void transpose_grid(const farray<float, 5>& inbuf, farray<float, 5>& outbuf, int south, int north,
                    int nsol);

// Turns the background members into perturbations about the mean, once;
// prints "ensemble differences precomputed".  A second call does nothing.
void precompute_ensemble_differences();

// A number that changes whenever the background store is loaded, changed or
// emptied, so that results derived from it can be kept while it holds.
unsigned store_generation();
// Whether the background holds perturbations.  With grid given: true only
// when it does and grid is "background" (trailing blanks ignored).
bool ensemble_diffs_precomputed(std::optional<std::string_view> grid = std::nullopt);

// ---------------------------------------------------------------- value checks

// Checks point loc of a store-layout array grid (nsol, south..north, 28, 192,
// 4) for every member, in the order P, T, U, V: errtype NONE, BAD_VALUE or
// INF_OR_NAN; var the failing variable 1..4 (0 when all pass); badval the
// failing value (its magnitude for U, V), set only for BAD_VALUE.
void check_grid_at(const farray<float, 5>& grid, int nsol, int south, int north,
                   const patch_index& loc, int& errtype, int& var, double& badval);

// Runs check_grid_at over every point (longitude outermost, then level, then
// row) up to the first failure; loc is the failing point.
void check_model_grid(const farray<float, 5>& grid, int nsol, int south, int north, int& errtype,
                      patch_index& loc, int& var, double& bad);

// Reads the one-member nature-run grid of truthfn (tag header: "true", or
// "none" in global runs); its rows must be exactly the model-grid strip.
void read_nature_grid(const std::string& header, const std::string& truthfn, int seq);

// ---------------------------------------------------------------- patch extraction

// x(m, j) = element j of member m's background patch state vector (the
// columns of the patch, dx outer, dy inner; each column P at level 1, then T,
// U, V over the column's window; winds negated beyond a pole), widened to
// 64 bits; typelist(m, j) = the element's variable type.  x and typelist have
// nsol rows (nsol must be the ensemble size) and at least patchsz columns,
// patchsz >= grid_indexing::patchsize(loc); elements beyond the patch are
// left alone.  A patch that reaches rows outside the background strip is
// refused (status 3).
void copy_from_ensemble(const patch_index& loc, fview<double, 2> x, int nsol, int patchsz,
                        fview<int, 2> typelist);

// The same for the background mean: x(1..patchsz); typelist only when given.
void copy_from_mean(const patch_index& loc, fview<double, 1> x, int patchsz,
                    fview<int, 1>* typelist = nullptr);

// ---------------------------------------------------------------- write-back

// Writes the analysed centre column center(1..nsol, 1..nc) (layout of
// grid_indexing: P, then T, U, V over the point's window) into the analysis,
// narrowed to 32 bits: the whole column when the window spans all 28 levels,
// else level loc.z only (and P on every level when loc.z is 1).  With error
// or var given, then checks the stored values at the point (check_grid_at)
// and returns its result; badval (only when given) gets the failing value.
// A point outside the assimilation strip or longitudes 1..192 is refused
// (status 3).
void copy_to_analysis(const patch_index& loc, int nc, int nsol, fview<double, 2> center,
                      int* error = nullptr, int* var = nullptr, double* badval = nullptr);

// Writes the mean column cmean(1..nc) into the analysis mean when it exists;
// otherwise does nothing.
void copy_to_mean(const patch_index& loc, int nc, fview<double, 1> cmean);

// ---------------------------------------------------------------- access by name

// Sources by the first two characters of what: "ba" background, "bm" bmean,
// "an" analysis, "am" amean, "na" nature.

// Fills x with variable typ at level loc.z of column (loc.x, loc.y): member m
// in x(m) for m up to min(ensemble size, length of x) for a member source;
// the one value in every element for a one-value source.
void copy_grid_point(const patch_index& loc, fview<double, 1> x, int typ, std::string_view what);

// Asks the processor to start loading the members of variable typ at point
// loc of member source what ("ba" background or "an" analysis; others are
// small enough to be left alone), which copy_grid_z will read soon; no effect
// on results, and nothing for a point outside the source.
void prefetch_grid_z(const patch_index& loc, int typ, std::string_view what);

// x(j) = variable typ of column (loc.x, loc.y) at level iz(j): member j for a
// member source, the one value for a one-value source.  loc.z is not used.
// locate_grid_z and gather_z below in one.
void copy_grid_z(const patch_index& loc, fview<int, 1> iz, fview<double, 1> x, int typ,
                 std::string_view what);

// Where copy_grid_z reads a column: element j (from 0) at level l lies at
// at[j * member_step + (l - 1) * level_step].  For the observation operator,
// which reads a few columns per observation at the members' own levels: the
// checks once per column, then plain loads.
struct z_column {
  const float* at = nullptr;
  std::ptrdiff_t member_step = 0;  // 1 for a member source, 0 for a one-value source
  std::ptrdiff_t level_step = 0;
};

// copy_grid_z's checks, in its order and with its messages, for n elements
// read at nlev levels of which lowest and highest are the extremes (not used
// when nlev is 0); then where the column lies.
z_column locate_grid_z(const patch_index& loc, int lowest, int highest, std::size_t nlev,
                       std::size_t n, int typ, std::string_view what);

// x[j] = element j of column c at level iz[j], for j = 0..n-1.
inline void gather_z(const z_column& c, const int* iz, double* x, int n) {
  for (int j = 0; j < n; ++j)
    x[j] = c.at[j * c.member_step + static_cast<std::ptrdiff_t>(iz[j] - 1) * c.level_step];
}

}  // namespace da::grid_model
