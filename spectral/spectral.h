// Everything the system knows of the spectral model: the set-up that fills the
// Gaussian and Legendre tables from a sigma header, the conversions between
// standard and energy units, the sigma file reader and writer with their text
// diagnostics, and the transforms between a member's physical grid and its
// spectral coefficients.
//
// Energy units (values are 32-bit reals unless said otherwise):
//   P   ln(surface pressure in kPa)          -> P x pres_factor
//   T   kelvin at level k                   -> T x temp_factor x w(k)
//   U,V m/s at level k                      -> U x w(k), V x w(k)
// with pres_factor = sqrt(RD x 270), temp_factor = sqrt(CP / 270) and the level
// weight w(k) = sqrt(si(k) - si(k+1)) of the header in use, rounded to 32 bits.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>

#include "spectral/spectral_tables.h"
#include "support/farray.h"

namespace da::spectral {

constexpr double RD = spectral_tables::RD;
constexpr double CP = spectral_tables::CP;
constexpr double REARTH = spectral_tables::REARTH;
constexpr int LEVS = 28;
constexpr int LEVP1 = 29;
// Fortran unit numbers the file operations are documented with.
constexpr int INSWAP = 1;
constexpr int OUTSWAP = 2;
constexpr int OUTNOSWAP = 4;

// Header record of a sigma file: 250 words of 4 bytes, in file order (word i
// at byte 4i).  All words are 32-bit reals except idate.  Arrays are 0-based:
// si[k - 1] is si(k), sl[k - 1] is sl(k).
struct sigma_header {
  float fhour4 = 0;                  // word 0: forecast hour
  std::array<std::int32_t, 4> idate{};  // 1-4: hour, month, day, year
  std::array<float, 29> si{};        // 5-33: sigma at the interfaces, 1 (surface) to 0
  std::array<float, 28> sl{};        // 34-61: sigma of the layers, bottom first
  std::array<float, 144> reserved{}; // 62-205: carried unchanged
  float waves = 0;                   // 206: spectral truncation
  float xlayers = 0;                 // 207: number of levels
  float trun = 0;                    // 208
  float order = 0;                   // 209
  float ext210 = 0;                  // 210 (unnamed)
  float gencode = 0;                 // 211
  float rlond = 0, rlatd = 0;        // 212, 213
  float rlonp = 0, rlatp = 0;        // 214, 215
  float rlonr = 0, rlatr = 0;        // 216, 217
  float tracers = 0;                 // 218: tracer fields including specific humidity
  float subcen = 0;                  // 219
  std::array<float, 2> ext220{};     // 220, 221 (unnamed)
  float ppid = 0;                    // 222
  float slid = 0;                    // 223
  float vcid = 0;                    // 224
  float vmid = 0;                    // 225
  float vtid = 0;                    // 226: tracer identification
  float runid4 = 0;                  // 227
  float usrid4 = 0;                  // 228
  float pdryini4 = 0;                // 229: 0 after reading a file with fhour4 < 1
  float xncld = 0;                   // 230: number of cloud tracers
  float xgf = 0;                     // 231
  std::array<float, 18> ext232{};    // 232-249 (unnamed)
};
static_assert(sizeof(sigma_header) == 1000, "sigma_header must be exactly 250 words");

// Bitwise equality of two headers (every word, NaN payloads included).
bool same_header(const sigma_header& a, const sigma_header& b);

// Spectral coefficients of a sigma file, sigma_coeffs(i, h, f):
//   i = 1..2016 coefficient in triangular order (spectral_tables::tri_index),
//   h = 1 real parts, 2 imaginary parts,
//   f = 1 orography, 2 ln ps, 3..30 temperature at levels 1..28, 31..58
//       divergence, 59..86 vorticity, 87..114 specific humidity, 115..142
//       ozone, 143..170 cloud water.
using sigma_coeffs = farray<double, 3>;
constexpr int NCOEF = 2016;
constexpr int NFIELDS = 170;
sigma_coeffs make_sigma_coeffs();  // zero-filled, with the bounds above

// One member's physical grid, physical_grid(i, v, r, k):
//   i = 1..192 longitude at 1.875 (i - 1) degrees east,
//   v = 1 P (ln of the surface pressure in kPa), 2 T (K), 3 U, 4 V (m/s),
//   r = 1..94 latitude row, south to north, k = 1..28 level (P repeated at
//   every level).  At the module's boundary the values are in energy units.
using physical_grid = farray<float, 4>;
physical_grid make_physical_grid();  // zero-filled, with the bounds above

// Work rows of the transforms, work(v, h, var, j): value v = 1..220 of
// half-row h (1 northern row, 2 southern row) of variable var (P, T, U, V) of
// latitude pair j = 1..47.  As grid values: 192 longitudes then 28 zeros; as
// Fourier coefficients: wavenumber m as (real, imaginary) at 2m + 1, 2m + 2.
using work_rows = farray<double, 4>;
work_rows make_work_rows();

// ---------------------------------------------------------------- set-up

// Set-up of the module.  Without file: the built-in default header is used.
// With file: the sigma file's header (and, with coef, its coefficients) is
// read through read_sigma_file, whose failures end the program.  header, when
// given, receives the header in use.  Rebuilds every table; may run again.
void spectral_code_init(const std::optional<std::string>& file = std::nullopt,
                        sigma_header* header = nullptr, sigma_coeffs* coef = nullptr);

bool initialized();
const sigma_header& default_header();
const sigma_header& current_header();
double pres_factor();
double temp_factor();
// Level weight w(k), k = 1..28 (0 before the set-up).
double level_weight(int k);
// Interpolated weight W(z) of a fractional level: w(28) from 28 up, 0 below 1.
double interpolated_weight(float z);
// si(1..29), sl(1..28) of the header in use, widened to 64 bits.
const farray<double, 1>& si();
const farray<double, 1>& sl();
const spectral_tables::vert_coeffs& vertical_coeffs();

// Gaussian and Legendre tables of the last set-up (pairs j = 1..47).
const farray<double, 1>& colrad();
const farray<double, 1>& wgt();
const farray<double, 1>& rcs2();
const farray<double, 1>& sinlat();
const farray<double, 1>& coslat();
// pln(i, j): P(l, n) at pair j's northern row, i = 1..2016 in even/odd order.
const farray<double, 2>& pln();
// plntop(l + 1, j) = P(l, 63), l = 0..62.
const farray<double, 2>& plntop();
// pdert(i, j): the derivative table in triangular order.
const farray<double, 2>& pdert();

// ---------------------------------------------------------------- unit conversions

float pres_to_energy_r(float x);
double pres_to_energy_d(double x);
float temp_to_energy_lev(float t, int k);  // 0 for k outside 1..28
float temp_to_energy_z(float t, float z);
float wind_to_energy_lev(float u, int k);  // 0 for k outside 1..28
float wind_to_energy_z(float u, float z);
float energy_to_pres_r(float x);
double energy_to_pres_d(double x);
float energy_to_temp_lev(float t, int k);  // 0 for k outside 1..28
// The fractional-level inverses are defined for z >= 1; below 1 (weight 0)
// they return 0 rather than divide by zero.
float energy_to_temp_z(float t, float z);
float energy_to_wind_lev(float u, int k);  // 0 for k outside 1..28
float energy_to_wind_z(float u, float z);

// In place on one member's grid holding exactly rows lat1..lat2 (192 x 4 x
// (lat2 - lat1 + 1) x 28 values, column-major as physical_grid).
void to_energy_units(fview<float, 4> grid, int lat1, int lat2);
void from_energy_units(fview<float, 4> grid, int lat1, int lat2);

// ---------------------------------------------------------------- sigma files

// Reads a big-endian sigma file: header (pdryini4 set to 0 when fhour4 < 1),
// and with coef (resized to make_sigma_coeffs' bounds) fields 1..114 and the
// tracer blocks routed to ozone (115..142) and cloud water (143..170) as the
// header's tracers, vtid and xncld say.  A file that cannot be opened ends
// the program with status 2; a missing, short, torn or misframed record with
// "read_sigma_file: unexpected EOF on read", a big-endian hint and status 1.
void read_sigma_file(const std::string& file, sigma_header& header, sigma_coeffs* coef = nullptr);

// Writes a complete sigma file: 32 zero bytes, the header bit for bit, and the
// 170 coefficient records rounded to 32-bit reals.
void write_sigma_file(const std::string& file, const sigma_header& header,
                      const sigma_coeffs& coef);

// Header dump on unit (6 standard output, 0 error output) when verbose (the
// run's verbosity when absent) is above 1.
void dump_header(const std::string& file, int unit, const sigma_header& header,
                 std::optional<int> verbose = std::nullopt);

// Rms lines of level lev on standard output.
void report_rms(const sigma_coeffs& coef, int lev, float tracers);

// sqrt(0.5 x sum of squares of the 4032 values of field f of coef).
double rmsof(const sigma_coeffs& coef, int f);

// Writes the Gaussian sines and weights of the last set-up to a text file.
void output_coeffs(const std::string& file);

// ---------------------------------------------------------------- transforms

// Grid to spectral: grid (energy units in, left in standard units) to fields
// 2..86 of coef (ln ps from level 28's P, temperature, divergence, vorticity).
// Fields 1 and 87..170 are not touched.  Needs the set-up (status 1 without).
void from_physical_space(fview<float, 4> grid, sigma_coeffs& coef);

// Spectral to grid: fields 2..86 of coef to grid (energy units, P repeated at
// every level, winds from divergence and vorticity).  Needs the set-up.
void to_physical_space(const sigma_coeffs& coef, fview<float, 4> grid);

// Level k of grid (standard units) into the work rows, winds divided by the
// cosine of latitude; values 193..220 of every half-row zero.
void from_standard_units(fview<float, 4> grid, int k, work_rows& work);
// The inverse: work rows into level k of grid, winds divided by the cosine.
void to_standard_units(const work_rows& work, fview<float, 4> grid, int k);

}  // namespace da::spectral
