// Observations: the observation file, the run's observation settings, the
// screening and conversion of the raw records, the levels of every member, the
// observation operator with its consistency check, and the observations of one
// patch handed to the analysis.
#pragma once

#include <array>
#include <string>
#include <string_view>
#include <vector>

#include "support/farray.h"
#include "support/grid_types.h"
#include "support/recio.h"

namespace da::grid_obs {

using grid_types::patch_index;

// One record of the observation file, 76 bytes, in the file's field order.
// Texts are fixed-length and blank-padded.
struct raw_obs {
  int typecode = 0;
  int lev = 0;
  float x_grd = 0;      // fractional longitude index (listed, not used by lokan)
  float y_grd = 0;      // fractional latitude row (listed, not used by lokan)
  float lambda = 0;     // longitude, degrees east
  float phi = 0;        // latitude, degrees north
  float time_diff = 0;
  float sigma = 0;      // fractional model level
  float p_lev = 0;      // pressure, hPa
  float value = 0;      // physical units
  float sdev = 0;       // error standard deviation, units of value
  float qcm = 0;        // quality mark
  int cat = 0;
  float prss = 0;
  std::array<char, 8> grp = {' ', ' ', ' ', ' ', ' ', ' ', ' ', ' '};
  std::array<char, 8> sid = {' ', ' ', ' ', ' ', ' ', ' ', ' ', ' '};
  std::array<char, 4> field = {' ', ' ', ' ', ' '};  // "P", "T", "U" or "V"
};
static_assert(sizeof(raw_obs) == 76, "raw_obs must match the 76-byte file record");

constexpr int RAW_OBS_BYTES = 76;

// Header of the strip form (20 bytes).
struct obs_header {
  std::array<char, 4> tag = {'o', 'b', 's', ' '};
  int seqid = 0;
  int istart = 0;  // southernmost row covered
  int istop = 0;   // northernmost row covered
  int nobs = 0;    // records that follow
};
constexpr int OBS_HEADER_BYTES = 20;

// Header of the global form (4 bytes): the sequence id alone.
struct global_obs_header {
  int seqid = 0;
};
constexpr int GLOBAL_OBS_HEADER_BYTES = 4;

// An observation prepared for the analysis.
struct model_obs {
  std::array<float, 3> x_grd = {0, 0, 0};  // longitude index, row, level
  float lambda = 0;
  float phi = 0;
  float time_diff = 0;
  float p_lev = 0;
  float value = 0;  // physical units, energy units after obs_energy_units
  float sdev = 0;
  int typ = grid_types::NO_TYPE;
  int typecode = 0;
  bool kept = false;
};

// Mean and spread (divisor n) of an ensemble in observation space.
struct ensemble_stat {
  double mean = 0;
  double sdev = 0;
};

// Consistency checks.
constexpr int NO_CHECK = 0;
constexpr int VANTOREL_CHECK = 1;
constexpr int OBSERR_CHECK = 2;
constexpr int ABSDIFF_CHECK = 3;
constexpr int NUM_OBS_TYPES = 4;

// Sigma of the model's levels, from the bottom.
constexpr std::array<float, grid_types::LEVS> SIGMA_LEV = {
    0.9949969f,  0.9820821f,  0.96437335f, 0.94254667f,  0.9159174f,  0.8838438f,  0.8457853f,
    0.80141604f, 0.7507556f,  0.6942649f,  0.6328956f,   0.5680914f,  0.5016811f,  0.43567902f,
    0.3720476f,  0.31247872f, 0.25823092f, 0.21005747f,  0.16823024f, 0.1326109f,  0.10278224f,
    0.0781517f,  0.058048047f, 0.041794762f, 0.0287503f, 0.018336086f, 0.010056209f,
    0.0027262336f};

// ---- Observation file ------------------------------------------------------

// Reads the records of ofile into obsarray(1..nobs) (the array may hold more
// entries). expect "none" (trailing blanks ignored) selects the global form,
// anything else the strip form.
void read_obs_slice(const std::string& ofile, const std::string& expect, int& nobs,
                    farray<raw_obs, 1>& obsarray);
// Enlarges f by half its size (at least one entry), keeping its contents.
void grow(farray<raw_obs, 1>& f);
// Writes one observation record.
void put_raw_obs(recio::writer& w, const raw_obs& o);
// Writes obs(1..nobs) whose latitude lies within RLATS(south)..RLATS(north);
// tag "none" selects the global form.
void write_obs_slice(const std::string& ofile, const std::string& tag, int south, int north,
                     const farray<raw_obs, 1>& obs, int nobs);

// ---- Settings ----------------------------------------------------------------

void apply_consistency_check(const std::string& checktype);
// The check in force (NO_CHECK .. ABSDIFF_CHECK).
int consistency_checktype();
// Either, both or neither may be given.
void set_observation_types(const std::string* list = nullptr,
                           const std::string* temp_units = nullptr);
// list receives the type list fitted to list's own length (all four characters
// when it arrives empty); num the number of letters; temp_units the units.
void get_observation_types(std::string* list = nullptr, int* num = nullptr,
                           std::string* temp_units = nullptr);
void set_qcm_threshold(float q);

// ---- Screening and conversion -------------------------------------------------

void raw_to_model_obs(farray<model_obs, 1>& mdlobs, const farray<raw_obs, 1>& raw, int& nobs);
void retained(const farray<model_obs, 1>& obs, int nobs);
// info: 0, or the code of the first failure; pos (when given) its 1-based
// position.  file (when given) is named, with the observation, before a stop.
void validate(farray<model_obs, 1>& obs, int nobs, int& info, int* pos = nullptr,
              const std::string& file = "");
// file (when given) is named, with the observation, before a stop.
void obs_energy_units(farray<model_obs, 1>& obs, int nobs, const std::string& file = "");
void move_to_head(farray<model_obs, 1>& list, int nobs, int& kept,
                  farray<int, 1>* index = nullptr);
void dump_obs(const model_obs& obs, const std::string& msg, const float* optval = nullptr,
              const raw_obs* raw = nullptr);

// ---- Start-up and levels per member ------------------------------------------

void obs_init(const std::string& ofile, const std::string& expect, int& nobs, int nsol);
void sigma_fixup(model_obs& obs, fview<float, 1> z, fview<double, 1> pinterp, int nsol,
                 bool& keep, const std::string& file = "");

// ---- Observation operator and consistency check ---------------------------------

void gridpt_interp(const std::array<float, 3>& x, patch_index& ix, patch_index& iadj,
                   std::array<float, 3>& dx);
// hx(1..n): the values of observation idx in array gridname for n members (n is
// 1 or the ensemble size); ensstat and dh optional.
void linear_interp(int idx, int n, fview<double, 1> hx, const std::string& gridname,
                   ensemble_stat* ensstat = nullptr, const fview<double, 1>* dh = nullptr);
// The list positions in which, reordered to follow the grid store (variable,
// longitude, level, row of the values the operator reads), so that the
// operator run over them in that order finds its neighbours' values in cache.
std::vector<int> store_order(std::vector<int> which);
// Asks the processor to start loading what linear_interp reads of observation
// k besides the grid (its entry and its members' levels), for a caller that
// visits the list out of order; no effect on results.
void prefetch_obs(int k);
// Asks for the values of member grid gridname near those linear_interp of
// observation k will read (its columns at the first member's levels); reads
// the observation's entry and first level, so best called once prefetch_obs
// has had time to bring them in; no effect on results.
void prefetch_grid_reads(int k, std::string_view gridname);
void h_operator(int nsol, int nobs, int& kept);
void quality_control(farray<model_obs, 1>& obslist, farray<ensemble_stat, 1>& es, int nobs,
                     int& kept);

// ---- Observations of one patch ------------------------------------------------------

// Allocates and fills the outputs (indexed from 1) when the patch holds
// observations; with nobs 0 nothing is allocated. hx and dh are nsol by nobs.
void copy_from_obs(const patch_index& loc, farray<double, 1>& yobs, farray<double, 1>& hbar,
                   farray<double, 1>& rdiag, int nsol, int& nobs,
                   farray<double, 2>* hx = nullptr, farray<double, 2>* dh = nullptr);
// Entry k of the observation list (kept ones first, then the rejected); ierr -1
// when k is outside the list.
void kth_obs(int k, model_obs& obs, int& ierr, ensemble_stat* bg = nullptr,
             float* zmean = nullptr);
void obs_count(int* kept = nullptr, int* total = nullptr);
// A number that changes whenever the observations are set up anew or
// emptied, so that results derived from them can be kept while they hold.
unsigned obs_generation();

}  // namespace da::grid_obs
