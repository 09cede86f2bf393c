/*
 * Keeps the spectral model's set-up in one process-wide state: sigma header, 28 level weights,
 * Gaussian latitudes and Legendre tables. It uses that state for unit conversions, for reading and
 * writing big-endian sigma coefficient files, for header and rms printouts, and for transforms
 * between coefficients and the 192 x 94 x 28 grid. spectral_code_init must run first: it fills the
 * state, and both transforms refuse to run before it. The unit conversions read its factors and
 * weights, which are zero until then. from_physical_space takes the grid out of energy units and
 * then, level by level, moves it through Fourier rows and Legendre sums into coefficients;
 * to_physical_space runs the reverse path and ends back in energy units.
 */
#include "spectral/spectral.h"
#include "spectral/spectral_testing.h"
#include "spectral/spectral_transforms.h"

#include <bit>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "support/assim_vars.h"
#include "support/ferror.h"
#include "support/inf_and_nan.h"
#include "support/recio.h"
#include "support/textfmt.h"

namespace da::spectral {

namespace {

using spectral_tables::LATG2;

// temp_factor = sqrt(CP / T0) and pres_factor = sqrt(RD * T0) are both derived from this value.
constexpr double T0 = 270.0;  // reference temperature of the energy units

// 29 interfaces falling from 1 to 0 and 28 layer midpoints; every other header word is stored as a
// 32-bit real.
sigma_header build_default_header() {
  sigma_header h;
  h.si = {1.0f,     0.99f,    0.97418f, 0.95459f, 0.93054f, 0.90135f, 0.86642f, 0.82527f,
          0.77773f, 0.72401f, 0.66482f, 0.60135f, 0.53529f, 0.4686f,  0.40334f, 0.34137f,
          0.28421f, 0.23286f, 0.18783f, 0.14916f, 0.11654f, 0.08945f, 0.06723f, 0.0492f,
          0.03469f, 0.02309f, 0.01386f, 0.00657f, 0.0f};
  h.sl = {0.9949969f,    0.9820821f,  0.96437335f, 0.94254667f, 0.9159174f,  0.8838438f,
          0.8457853f,    0.80141604f, 0.7507556f,  0.6942649f,  0.6328956f,  0.5680914f,
          0.5016811f,    0.43567902f, 0.3720476f,  0.31247872f, 0.25823092f, 0.21005747f,
          0.16823024f,   0.1326109f,  0.10278224f, 0.0781517f,  0.058048047f, 0.041794762f,
          0.0287503f,    0.018336086f, 0.010056209f, 0.0027262336f};
  h.waves = 62.0f;
  h.xlayers = 28.0f;
  h.trun = 1.0f;
  h.order = 2.0f;
  h.ext210 = 1.0f;
  h.gencode = 78.0f;
  h.rlond = 192.0f;
  h.rlatd = 94.0f;
  h.rlonp = 192.0f;
  h.rlatp = 94.0f;
  h.rlonr = 192.0f;
  h.rlatr = 94.0f;
  h.tracers = 2.0f;
  return h;
}

// Process-wide set-up shared by every function here; reset_for_testing replaces it wholesale.
struct state {
  sigma_header default_header = build_default_header();  // never changed
  sigma_header current_header{};  // zero until the set-up
  double pres_factor = 0;
  double temp_factor = 0;
  farray<double, 1> level_weight{range(LEVS)};
  farray<double, 1> si{range(LEVP1)};
  farray<double, 1> sl{range(LEVS)};
  spectral_tables::vert_coeffs vert;
  // Zero until the set-up fills them.
  farray<double, 1> colrad{range(LATG2)}, wgt{range(LATG2)}, rcs2{range(LATG2)},
      sinlat{range(LATG2)}, coslat{range(LATG2)};
  double colat1 = 0;
  farray<double, 2> pln{range(spectral_tables::LNT), range(LATG2)};
  farray<double, 2> plntop{range(spectral_tables::JCAP1), range(LATG2)};
  farray<double, 2> pdert{range(spectral_tables::LNT), range(LATG2)};
  farray<int, 1> nlons{std::array<range, 1>{range(LATG2)}, 192};  // every pair: LONSPERLAT
  bool initialized = false;
};

state& st() {
  static state s;
  return s;
}

}  // namespace

// ---------------------------------------------------------------- layouts

bool same_header(const sigma_header& a, const sigma_header& b) {
  // A byte comparison: padding counts, +0 and -0 differ, and NaN words match only when
  // bit-identical.
  return std::memcmp(&a, &b, sizeof(sigma_header)) == 0;
}

sigma_coeffs make_sigma_coeffs() { return sigma_coeffs(range(NCOEF), range(2), range(NFIELDS)); }

physical_grid make_physical_grid() {
  return physical_grid(range(192), range(4), range(94), range(LEVS));
}

// Per latitude pair: 220 values per row (192 longitudes, then padding), two hemispheres and four
// variables.
work_rows make_work_rows() { return work_rows(range(220), range(2), range(4), range(LATG2)); }

// ---------------------------------------------------------------- set-up

namespace {

// si(k) - si(k + 1), whose square root is the level weight w(k).
double layer_depth(const sigma_header& h, int k) {
  // k runs 1..LEVS against zero-based si; with the default header, k = 1 gives 1.0 - 0.99 = 0.01,
  // so w(1) = 0.1.
  return static_cast<double>(h.si[k - 1]) - static_cast<double>(h.si[k]);
}

// The unit conversions multiply by the level weights and their inverses
// divide by them: interfaces that do not fall from level to level (a weight
// NaN or 0) would turn every value of the level into a NaN or an infinity.
void require_usable_weights(const std::string& file_in, const sigma_header& h,
                            const farray<double, 1>& w) {
  // Only weights that come from a file header are checked; the default si falls strictly, so its
  // weights are positive.
  for (int k = 1; k <= LEVS; ++k) {
    if (w(k) > 0.0 && std::isfinite(w(k))) continue;
    const std::string file(textfmt::rtrim(file_in));
    const std::string lo = "si(" + std::to_string(k) + ")", hi = "si(" + std::to_string(k + 1) + ")";
    ferror::fexit(file + ": sigma header words " + lo + " = " + textfmt::G9(h.si[k - 1]) + " and " +
                      hi + " = " + textfmt::G9(h.si[k]) + " give level weight w(" +
                      std::to_string(k) + ") = sqrt(" + textfmt::G9(layer_depth(h, k)) +
                      "), not a positive finite number",
                  ferror::IO_STATUS);
  }
}

}  // namespace

void spectral_code_init(const std::optional<std::string>& file, sigma_header* header,
                        sigma_coeffs* coef) {
  state& s = st();
  if (header) *header = s.default_header;
  s.current_header = s.default_header;
  if (file) read_sigma_file(*file, s.current_header, coef);
  if (header) *header = s.current_header;

  s.temp_factor = std::sqrt(CP / T0);
  s.pres_factor = std::sqrt(RD * T0);
  const sigma_header& h = s.current_header;
  for (int k = 1; k <= LEVS; ++k) {
    // Rounded to float and widened again, so the weights carry 32-bit precision: sqrt(0.01)
    // becomes 0.100000001490116.
    s.level_weight(k) = static_cast<double>(static_cast<float>(std::sqrt(layer_depth(h, k))));
  }
  if (file) require_usable_weights(*file, h, s.level_weight);
  for (int k = 1; k <= LEVP1; ++k) s.si(k) = h.si[k - 1];
  for (int k = 1; k <= LEVS; ++k) s.sl(k) = h.sl[k - 1];

  // glats must run before the loop, since pln2i takes rcs2(j) and colrad(j) from it; pln is
  // reordered by toevenodd only after every column is filled, while plntop and pdert keep their
  // order.
  spectral_tables::init_vert(s.sl, s.si, s.vert);
  spectral_tables::glats(s.colrad, s.wgt, s.rcs2, s.sinlat, s.coslat, s.colat1);
  spectral_tables::gpln2i();
  spectral_tables::ggozrm();
  for (int j = 1; j <= LATG2; ++j) {
    fview<double, 1> plnt(&s.pln(1, j), range(spectral_tables::LNT));
    fview<double, 1> pdert(&s.pdert(1, j), range(spectral_tables::LNT));
    fview<double, 1> top(&s.plntop(1, j), range(spectral_tables::JCAP1));
    spectral_tables::pln2i(plnt, pdert, top, s.rcs2(j), s.colrad(j));
  }
  spectral_tables::toevenodd(LATG2, s.pln.view());
  s.initialized = true;
}

// Afterwards initialized is false and current_header is all zero until spectral_code_init runs
// again.
void reset_for_testing() { st() = state(); }

bool initialized() { return st().initialized; }
const sigma_header& default_header() { return st().default_header; }
const sigma_header& current_header() { return st().current_header; }
double pres_factor() { return st().pres_factor; }
double temp_factor() { return st().temp_factor; }
double level_weight(int k) { return st().level_weight(k); }
const farray<double, 1>& si() { return st().si; }
const farray<double, 1>& sl() { return st().sl; }
const spectral_tables::vert_coeffs& vertical_coeffs() { return st().vert; }
const farray<double, 1>& colrad() { return st().colrad; }
const farray<double, 1>& wgt() { return st().wgt; }
const farray<double, 1>& rcs2() { return st().rcs2; }
const farray<double, 1>& sinlat() { return st().sinlat; }
const farray<double, 1>& coslat() { return st().coslat; }
const farray<double, 2>& pln() { return st().pln; }
const farray<double, 2>& plntop() { return st().plntop; }
const farray<double, 2>& pdert() { return st().pdert; }

// Linear interpolation of the weights at a real level: z = 2.5 gives w(2) + 0.5 * (w(3) - w(2)); z
// in [1, 28) gives iz 1..27, so w(iz + 1) stays in range.
double interpolated_weight(float z) {
  const auto& w = st().level_weight;
  // Compared as reals before truncating: a level beyond int's range (or NaN)
  // must not reach the conversion to int.  z >= 28 is iz >= 28, z < 1 is iz < 1.
  if (z >= static_cast<float>(LEVS)) return w(LEVS);
  // NaN fails this test too, so a NaN level gets weight 0.
  if (!(z >= 1.0f)) return 0.0;
  const int iz = static_cast<int>(z);  // truncation toward zero
  return w(iz) + (static_cast<double>(z) - iz) * (w(iz + 1) - w(iz));
}

// ---------------------------------------------------------------- unit conversions

namespace {
bool level_ok(int k) { return k >= 1 && k <= LEVS; }
}  // namespace

// The pressure conversion is the same at every level; the temperature and wind forms also multiply
// by the level weight.
float pres_to_energy_r(float x) { return static_cast<float>(x * st().pres_factor); }
double pres_to_energy_d(double x) { return st().pres_factor * x; }

// A level outside 1..LEVS converts to 0 rather than indexing the weight table.
float temp_to_energy_lev(float t, int k) {
  if (!level_ok(k)) return 0.0f;
  return static_cast<float>((t * st().temp_factor) * st().level_weight(k));
}

float temp_to_energy_z(float t, float z) {
  return static_cast<float>((t * st().temp_factor) * interpolated_weight(z));
}

float wind_to_energy_lev(float u, int k) {
  if (!level_ok(k)) return 0.0f;
  return static_cast<float>(u * st().level_weight(k));
}

float wind_to_energy_z(float u, float z) {
  return static_cast<float>(u * interpolated_weight(z));
}

float energy_to_pres_r(float x) { return static_cast<float>(x / st().pres_factor); }
double energy_to_pres_d(double x) { return x / st().pres_factor; }

float energy_to_temp_lev(float t, int k) {
  if (!level_ok(k)) return 0.0f;
  return static_cast<float>(t / (st().temp_factor * st().level_weight(k)));
}

// Weight 0 (z below 1 or NaN) yields 0 instead of a division; the level forms divide by w(k)
// without a test and rely on positive weights.
float energy_to_temp_z(float t, float z) {
  const double w = interpolated_weight(z);
  if (w == 0.0) return 0.0f;
  return static_cast<float>(t / (w * st().temp_factor));
}

float energy_to_wind_lev(float u, int k) {
  if (!level_ok(k)) return 0.0f;
  return static_cast<float>(u / st().level_weight(k));
}

float energy_to_wind_z(float u, float z) {
  const double w = interpolated_weight(z);
  if (w == 0.0) return 0.0f;
  return static_cast<float>(u / w);
}

namespace {

// The member's grid seen with rows lat1..lat2, whatever bounds the caller's
// view carries.
fview<float, 4> rows_view(fview<float, 4> grid, int lat1, int lat2) {
  // Size a full grid must have for the rows asked: rows 1..94 give 94 x 192 x 4 x 28 = 2,021,376
  // values.
  const std::size_t want = static_cast<std::size_t>(lat2 - lat1 + 1) * 192 * 4 * LEVS;
  if (lat2 < lat1 || grid.size() != want)
    ferror::fabort("spectral: grid does not hold rows " + std::to_string(lat1) + ".." +
                   std::to_string(lat2));
  // Rebinds the third dimension to lat1..lat2 so the row loops of convert_grid index it directly.
  return fview<float, 4>(grid.data(), range(192), range(4), range(lat1, lat2), range(LEVS));
}

template <class PresFn, class TempFn, class WindFn>
void convert_grid(fview<float, 4> g, int lat1, int lat2, PresFn pres, TempFn temp, WindFn wind) {
  // Variable 1 (pressure) is converted without regard to level; variables 2..4 (temperature, then
  // two wind components) use the weight of level k.
  for (int k = 1; k <= LEVS; ++k)
    for (int r = lat1; r <= lat2; ++r)
      for (int i = 1; i <= 192; ++i) g(i, 1, r, k) = pres(g(i, 1, r, k));
  for (int k = 1; k <= LEVS; ++k)
    for (int r = lat1; r <= lat2; ++r)
      for (int i = 1; i <= 192; ++i) {
        g(i, 2, r, k) = temp(g(i, 2, r, k), k);
        g(i, 3, r, k) = wind(g(i, 3, r, k), k);
        g(i, 4, r, k) = wind(g(i, 4, r, k), k);
      }
}

}  // namespace

void to_energy_units(fview<float, 4> grid, int lat1, int lat2) {
  convert_grid(rows_view(grid, lat1, lat2), lat1, lat2, pres_to_energy_r, temp_to_energy_lev,
               wind_to_energy_lev);
}

void from_energy_units(fview<float, 4> grid, int lat1, int lat2) {
  convert_grid(rows_view(grid, lat1, lat2), lat1, lat2, energy_to_pres_r, energy_to_temp_lev,
               energy_to_wind_lev);
}

// ---------------------------------------------------------------- sigma files

namespace {

constexpr int LABEL_BYTES = 32;
constexpr int HEADER_WORDS = 250;
// 2016 pairs, 4032 floats, so 16128 bytes per coefficient record.
constexpr int RECORD_VALUES = 2 * NCOEF;  // (real, imaginary) pairs

// Fields of the coefficient records in file order, up to the tracer blocks:
// orography, ln ps, temperature, then divergence and vorticity level by
// level, then specific humidity.
std::vector<int> leading_fields() {
  // Field numbers: 1 orography, 2 ln ps, 3..30 temperature, 31..58 divergence and 59..86 vorticity
  // (interleaved by level), 87..114 humidity; 114 records in all.
  std::vector<int> f = {1, 2};
  for (int k = 1; k <= LEVS; ++k) f.push_back(2 + k);
  for (int k = 1; k <= LEVS; ++k) {
    f.push_back(30 + k);
    f.push_back(58 + k);
  }
  for (int k = 1; k <= LEVS; ++k) f.push_back(86 + k);
  return f;
}

[[noreturn]] void unexpected_eof(const std::string& file) {
  ferror::finfo("read_sigma_file: unexpected EOF on read");
  ferror::fexit("read_sigma_file: " + file +
                    ": sigma files are big-endian and must be read as big-endian files",
                1);
}

// Next record of at least nbytes, or the end-of-file stop.
void need_record(recio::reader& r, std::int64_t nbytes, const std::string& file) {
  // A record longer than nbytes is accepted; one that is shorter stops the run just as a missing
  // one does.
  if (!r.next_record() || r.record_bytes() < nbytes) unexpected_eof(file);
}

// Fields that no transform produces (orography, humidity, ozone, cloud
// water): a reference's records of them pass unchanged into every file
// written from it.
bool passed_on(int f) { return f == 1 || f >= 87; }

std::string field_name(int f) {
  if (f == 1) return "orography";
  const char* name = f <= 114 ? "specific humidity" : f <= 142 ? "ozone" : "cloud water";
  // Level within the block: f = 115 gives (115 - 87) % 28 + 1 = 1, ozone level 1; f = 143 gives 56
  // % 28 + 1 = 1, cloud water level 1.
  return std::string(name) + ", level " + std::to_string((f - 87) % LEVS + 1);
}

// A record passed on must be finite: one test per value, the value named
// only once one has failed.
void need_finite_record(const std::vector<float>& buf, int f, long record, const std::string& file) {
  bool bad = false;
  for (const float x : buf) bad |= inf_and_nan::not_finite(x);
  if (!bad) return;
  for (std::size_t i = 0; i < buf.size(); ++i)
    if (inf_and_nan::not_finite(buf[i]))
      ferror::fexit(file + ": record " + std::to_string(record) + " (" + field_name(f) + ") value " +
                        std::to_string(i + 1) + " is " + textfmt::G9(buf[i]) + ", not a finite number",
                    ferror::IO_STATUS);
}

// One coefficient record into field f (nullptr: read and dropped).
void read_field(recio::reader& r, std::vector<float>& buf, sigma_coeffs* coef, int f,
                const std::string& file) {
  // The record is consumed even when coef is null, which is how unrouted tracer blocks are
  // skipped.
  need_record(r, static_cast<std::int64_t>(RECORD_VALUES) * 4, file);
  if (!coef) return;
  r.get(buf.data(), RECORD_VALUES);
  if (passed_on(f)) need_finite_record(buf, f, r.record_number(), file);
  for (int i = 1; i <= NCOEF; ++i) {
    (*coef)(i, 1, f) = buf[2 * i - 2];
    (*coef)(i, 2, f) = buf[2 * i - 1];
  }
}

int nint(double v) { return static_cast<int>(std::lround(v)); }

// A header word that the tracer routing rounds to an integer: NaN, an infinity
// or a value beyond the integer range has no integer to give (and would pass
// through the routing as an arbitrary number), so the file is refused.
void need_integer_word(float v, const std::string& file, const char* word) {
  // Values that fall inside the int range are accepted for the later nint; anything else stops
  // with a message naming the word.
  if (std::isfinite(v) && std::fabs(static_cast<double>(v)) < 2147483647.0) return;
  ferror::fexit(file + ": sigma header word " + word + " is " + textfmt::G9(v) +
                    (std::isfinite(v) ? ", beyond the integer range" : ", not a finite number"),
                ferror::IO_STATUS);
}

// The sigma levels: the vertical coordinate of every file written from the
// header, and the source of the unit conversions' level weights.
void need_finite_levels(const sigma_header& h, const std::string& file) {
  const auto need = [&file](const auto& words, const char* name) {
    for (std::size_t k = 0; k < words.size(); ++k)
      if (!std::isfinite(words[k]))
        ferror::fexit(file + ": sigma header word " + name + "(" + std::to_string(k + 1) + ") is " +
                          textfmt::G9(words[k]) + ", not a finite number",
                      ferror::IO_STATUS);
  };
  need(h.si, "si");
  need(h.sl, "sl");
}

}  // namespace

void read_sigma_file(const std::string& file_in, sigma_header& header, sigma_coeffs* coef) {
  const std::string file(textfmt::rtrim(file_in));
  const state& s = st();
  header = s.default_header;
  sigma_header buffer = s.default_header;

  // Tested before the record layer opens it, to give this reader's message.
  if (!recio::can_read(file)) ferror::fexit("read_sigma_file: cannot open " + file, ferror::IO_STATUS);
  // A damaged record stops with the reader's own text and IO_STATUS; every other failure takes the
  // end-of-file stop, with status 1.
  recio::reader r(file, recio::byte_order::big);
  // A record the file ends inside, or whose lengths disagree, is a read that
  // fails: the same stop as a missing record, with the byte-order hint that a
  // little-endian file (whose lengths read as nonsense) needs.
  // A record whose length markers contradict the framing is damage, not an
  // end: the stop names the record, after the reader's own line.
  r.on_failure([&file](recio::reader::failure kind, std::string_view what) {
    if (kind != recio::reader::failure::damaged) unexpected_eof(file);
    ferror::finfo("read_sigma_file: unexpected EOF on read");
    ferror::fexit(file + ": " + std::string(what), ferror::IO_STATUS);
  });

  // The 32-byte label record is passed over without being read.
  need_record(r, LABEL_BYTES, file);
  need_record(r, HEADER_WORDS * 4, file);
  std::array<std::int32_t, HEADER_WORDS> words;
  r.get(words.data(), HEADER_WORDS);
  // std::bit_cast requires sigma_header to be exactly 250 words; the words are reinterpreted, not
  // converted.
  buffer = std::bit_cast<sigma_header>(words);
  header = buffer;
  // For a file with forecast hour below 1, pdryini4 is zeroed in the returned header.
  if (header.fhour4 < 1.0f) header.pdryini4 = 0.0f;

  dump_header(file, ferror::IOUT, header, assim_vars::verbosity());
  // Checked after the dump, so at verbosity above 1 the rejected levels are printed before the
  // stop.
  need_finite_levels(header, file);
  // Header only: no coefficient record is read.
  if (!coef) {
    r.close();
    return;
  }

  // A coef array of the wrong size or bounds is replaced by a fresh 2016 x 2 x 170 array with
  // 1-based bounds.
  if (coef->size() != static_cast<std::size_t>(NCOEF) * 2 * NFIELDS || coef->lbound(1) != 1 ||
      coef->lbound(2) != 1 || coef->lbound(3) != 1)
    *coef = make_sigma_coeffs();

  std::vector<float> buf(RECORD_VALUES);
  for (int f : leading_fields()) read_field(r, buf, coef, f, file);
  // Fields 115..170 are zeroed first, so ozone or cloud water that the file does not route stays
  // 0.
  for (int f = 115; f <= NFIELDS; ++f)
    for (int h = 1; h <= 2; ++h)
      for (int i = 1; i <= NCOEF; ++i) (*coef)(i, h, f) = 0.0;

  // Tracer routing: which block holds ozone and which the cloud tracers.
  need_integer_word(header.tracers, file, "tracers");
  need_integer_word(header.vtid, file, "vtid");
  if (header.vtid > 0.0f) need_integer_word(header.xncld, file, "xncld");
  // Tracer blocks after humidity; the default tracers = 2 gives one block, which goes to ozone
  // because ioz = 1.
  const int nextra = nint(static_cast<double>(header.tracers - 1.0f));
  int ioz = 1, icld = 0, ncld = 0;
  if (header.vtid <= 0.0f) {
    if (nextra == 2) {
      icld = 2;
      ncld = 1;
    }
  } else {
    // vtid holds two digits: with vtid = 32, tenth = 3.2, so icld = 3 and ioz = 32 - 30 = 2.
    const float tenth = header.vtid * 0.1f;
    icld = nint(tenth);
    ioz = nint(static_cast<double>(header.vtid - 10.0f * static_cast<float>(icld)));
    ncld = nint(header.xncld);
  }
  // Each block is LEVS records; slot 2 alone is stored (fields 143..170), and later cloud blocks
  // (slots 3 and up) are read and dropped.
  for (int t = 1; t <= nextra; ++t) {
    int slot;
    if (t == ioz)
      slot = 1;
    else if (t < icld || ncld < 1)
      slot = 0;
    else if (t >= icld && t <= icld + ncld - 1)
      slot = 2 + (t - icld);
    else
      slot = 0;
    for (int k = 1; k <= LEVS; ++k) {
      if (slot == 1)
        read_field(r, buf, coef, 114 + k, file);
      else if (slot == 2)
        read_field(r, buf, coef, 142 + k, file);
      else
        read_field(r, buf, nullptr, 0, file);
    }
  }

  r.close();
  if (assim_vars::verbosity() > 1) report_rms(*coef, 5, header.tracers);
}

// Writes all 170 fields, ozone and cloud water included, whatever header.tracers says;
// coefficients are narrowed to 32-bit reals.
void write_sigma_file(const std::string& file_in, const sigma_header& header,
                      const sigma_coeffs& coef) {
  const std::string file(textfmt::rtrim(file_in));
  dump_header(file, ferror::IOUT, header, assim_vars::verbosity());

  recio::writer w(file, recio::byte_order::big);
  // The label record is 32 zero bytes.
  const std::array<std::int32_t, LABEL_BYTES / 4> label{};
  w.begin_record(LABEL_BYTES);
  w.put(label.data(), label.size());
  w.end_record();

  const auto words = std::bit_cast<std::array<std::int32_t, HEADER_WORDS>>(header);
  w.begin_record(HEADER_WORDS * 4);
  w.put(words.data(), words.size());
  w.end_record();

  std::vector<int> fields = leading_fields();
  for (int f = 115; f <= NFIELDS; ++f) fields.push_back(f);
  std::vector<float> buf(RECORD_VALUES);
  for (int f : fields) {
    for (int i = 1; i <= NCOEF; ++i) {
      buf[2 * i - 2] = static_cast<float>(coef(i, 1, f));
      buf[2 * i - 1] = static_cast<float>(coef(i, 2, f));
    }
    w.begin_record(static_cast<std::int64_t>(RECORD_VALUES) * 4);
    w.put(buf.data(), buf.size());
    w.end_record();
  }
  w.close();

  if (assim_vars::verbosity() > 1) report_rms(coef, 5, header.tracers);
}

namespace {

// Only IERR goes to stderr; every other unit number goes to stdout.
std::FILE* unit_stream(int unit) { return unit == ferror::IERR ? stderr : stdout; }

void put_line(std::FILE* f, const std::string& line) {
  const std::string s = ferror::shown(line);
  std::fwrite(s.data(), 1, s.size(), f);
  std::fputc('\n', f);
}

// A label and its values, seven a line, the first line led by the label and
// a blank, each further line by three blanks.
void put_sevens(std::FILE* f, const std::string& label, const float* v, int n) {
  // The 29 si values come out as lines of 7, 7, 7, 7 and 1.
  std::string line = textfmt::A(label) + textfmt::X(1);
  for (int i = 0; i < n; ++i) {
    if (i > 0 && i % 7 == 0) {
      put_line(f, line);
      line = textfmt::X(3);
    }
    line += textfmt::E(v[i], 11, 3);
  }
  put_line(f, line);
}

}  // namespace

void dump_header(const std::string& file, int unit, const sigma_header& h,
                 std::optional<int> verbose) {
  // With no verbosity passed, the global one applies; nothing is printed unless it exceeds 1.
  const int verb = verbose ? *verbose : assim_vars::verbosity();
  if (verb <= 1) return;
  using namespace textfmt;
  std::FILE* f = unit_stream(unit);
  // stdout is flushed first so earlier output appears before the dump, even when the dump goes to
  // stderr.
  std::fflush(stdout);
  put_line(f, A("header info for: ") + A(rtrim(file)));
  put_line(f, A("idate: ") + I(h.idate[0], 5) + I(h.idate[1], 5) + I(h.idate[2], 5) +
                  I(h.idate[3], 5) + X(3) + A("fhour4: ") + F(h.fhour4, 8, 3));
  put_sevens(f, "xi", h.si.data(), LEVP1);
  put_sevens(f, "xl", h.sl.data(), LEVS);
  struct labelled {
    const char* label;
    float value;
  };
  const std::vector<std::vector<labelled>> lines = {
      {{"waves: ", h.waves}, {"xlayers: ", h.xlayers}},
      {{"trun: ", h.trun}, {"order: ", h.order}},
      {{"gencode: ", h.gencode}, {"tracers: ", h.tracers}},
      {{"rlond: ", h.rlond}, {"rlatd: ", h.rlatd}},
      {{"rlonp: ", h.rlonp}, {"rlatp: ", h.rlatp}},
      {{"rlonr: ", h.rlonr}, {"rlatr: ", h.rlatr}},
      {{"subcen: ", h.subcen}, {"ppid: ", h.ppid}},
      {{"slid: ", h.slid}, {"vcid: ", h.vcid}},
      {{"vmid: ", h.vmid}, {"vtid: ", h.vtid}},
      {{"runid4: ", h.runid4}, {"usrid4: ", h.usrid4}},
      {{"pdryini4: ", h.pdryini4}, {"xncld: ", h.xncld}},
      {{"xgf: ", h.xgf}},
  };
  for (const auto& items : lines) {
    std::string line;
    for (std::size_t i = 0; i < items.size(); ++i) {
      if (i > 0) line += X(1);
      line += A(items[i].label, 9) + X(1) + E(items[i].value, 11, 3);
    }
    put_line(f, line);
  }
  std::fflush(f);
}

// sqrt(0.5 x sum of squares) over both parts of all 2016 coefficients of field f, summed in long
// double.
double rmsof(const sigma_coeffs& coef, int f) {
  long double sum = 0;
  for (int h = 1; h <= 2; ++h)
    for (int i = 1; i <= NCOEF; ++i) {
      const long double v = coef(i, h, f);
      sum += v * v;
    }
  return std::sqrt(static_cast<double>(0.5L * sum));
}

// Level 1 also prints a line for q (field 2, ln ps) and gz (orography); oz is printed only when
// tracers is at least 2.
void report_rms(const sigma_coeffs& coef, int lev, float tracers) {
  using namespace textfmt;
  auto item = [&](const char* label, int f) {
    return X(1) + A(label) + A(":") + E(rmsof(coef, f), 10, 3);
  };
  std::fflush(stdout);
  if (lev == 1) put_line(stdout, A("lev") + I(1, 3) + A(" rms") + item("q", 2) + item("gz", 1));
  std::string line = A("lev") + I(lev, 3) + A(" rms") + item("te", 2 + lev) + item("di", 30 + lev) +
                     item("ze", 58 + lev) + item("rq", 86 + lev);
  if (tracers >= 2.0f) line += item("oz", 114 + lev);
  put_line(stdout, line);
  std::fflush(stdout);
}

// Writes the sinlat and wgt tables of the state, which are zero if spectral_code_init has not run.
void output_coeffs(const std::string& file_in) {
  const std::string file(textfmt::rtrim(file_in));
  state& s = st();
  s.temp_factor = std::sqrt(CP / T0);
  s.pres_factor = std::sqrt(RD * T0);
  std::ofstream out(file, std::ios::trunc);
  if (!out) ferror::fexit(file + ": cannot open for writing", ferror::IO_STATUS);
  using namespace textfmt;
  for (int j = 1; j <= s.sinlat.extent(1); ++j)
    out << A("sinlat") << I(j, 4) << E(s.sinlat(j), 21, 14) << '\n';
  for (int j = 1; j <= s.wgt.extent(1); ++j)
    out << A("wgt") << I(j, 4) << E(s.wgt(j), 21, 14) << '\n';
  out.close();
  // Tested after close, so a failure while flushing is also caught.
  if (!out) ferror::fexit(file + ": write failed", ferror::IO_STATUS);
}

// ---------------------------------------------------------------- transforms

namespace {

constexpr int NVAR = 4;  // P, T, U, V
constexpr int LONF = 192;

// View of field f of coef as one (2016, 2) field.
fview<double, 2> field(sigma_coeffs& coef, int f) {
  // Field f as one contiguous 2016 x 2 block starting at coef(1, 1, f).
  return fview<double, 2>(&coef(1, 1, f), range(NCOEF), range(2));
}
fview<const double, 2> field(const sigma_coeffs& coef, int f) {
  return fview<const double, 2>(&coef(1, 1, f), range(NCOEF), range(2));
}
fview<double, 2> var_coeffs(farray<double, 3>& fln, int var) {
  return fview<double, 2>(&fln(1, 1, var), range(NCOEF), range(2));
}
fview<const double, 2> as_const(fview<double, 2> v) {
  return fview<const double, 2>(v.data(), range(NCOEF), range(2));
}

void check_grid(const fview<float, 4>& grid, const char* who) {
  // Only extents are checked; standard_view supplies the 1-based bounds afterwards.
  if (grid.extent(1) != LONF || grid.extent(2) != NVAR || grid.extent(3) != 94 ||
      grid.extent(4) != LEVS)
    ferror::fabort(std::string(who) + ": grid is not 192 x 4 x 94 x 28");
}

void check_coeffs(const sigma_coeffs& coef, const char* who) {
  if (coef.extent(1) != NCOEF || coef.extent(2) != 2 || coef.extent(3) != NFIELDS)
    ferror::fabort(std::string(who) + ": coefficients are not 2016 x 2 x 170");
}

// The same view with the documented 1-based bounds.
fview<float, 4> standard_view(fview<float, 4> grid) {
  return fview<float, 4>(grid.data(), range(LONF), range(NVAR), range(94), range(LEVS));
}

void copy_field(fview<const double, 2> from, fview<double, 2> to) {
  for (int h = 1; h <= 2; ++h)
    for (int i = 1; i <= NCOEF; ++i) to(i, h) = from(i, h);
}

}  // namespace

void from_standard_units(fview<float, 4> grid_in, int k, work_rows& work) {
  const state& s = st();
  fview<float, 4> grid = standard_view(grid_in);
  for (int j = 1; j <= LATG2; ++j) {
    // 1 / cos(latitude) from the sine: sinlat 0.5 gives 1.1547; only the wind variables 3 and 4
    // take this factor.
    const double rcos = 1.0 / std::sqrt(1.0 - s.sinlat(j) * s.sinlat(j));
    for (int var = 1; var <= NVAR; ++var) {
      const double f = var >= 3 ? rcos : 1.0;
      for (int i = 1; i <= LONF; ++i) {
        // Latitude pair j takes grid rows 95 - j and j into hemispheres 1 and 2: j = 1 pairs rows
        // 94 and 1.
        work(i, 1, var, j) = grid(i, var, 95 - j, k) * f;
        work(i, 2, var, j) = grid(i, var, j, k) * f;
      }
      // Values 193..220 of each row are zeroed as padding.
      for (int h = 1; h <= 2; ++h)
        for (int v = LONF + 1; v <= 220; ++v) work(v, h, var, j) = 0.0;
    }
  }
}

void to_standard_units(const work_rows& work, fview<float, 4> grid_in, int k) {
  const state& s = st();
  fview<float, 4> grid = standard_view(grid_in);
  for (int j = 1; j <= LATG2; ++j) {
    const double rcos = 1.0 / std::sqrt(1.0 - s.sinlat(j) * s.sinlat(j));
    for (int var = 1; var <= NVAR; ++var) {
      const double f = var >= 3 ? rcos : 1.0;
      for (int i = 1; i <= LONF; ++i) {
        // Rows go back by the same pairing as in from_standard_units: hemisphere 2 to row j and
        // hemisphere 1 to row 95 - j.
        grid(i, var, j, k) = static_cast<float>(work(i, 2, var, j) * f);
        grid(i, var, 95 - j, k) = static_cast<float>(work(i, 1, var, j) * f);
      }
    }
  }
}

void from_physical_space(fview<float, 4> grid, sigma_coeffs& coef) {
  const state& s = st();
  if (!s.initialized)
    ferror::fexit("from_physical_space: spectral_code_init must be called first", 1);
  check_grid(grid, "from_physical_space");
  check_coeffs(coef, "from_physical_space");
  // The caller's grid is converted in place and stays in standard units after this call.
  from_energy_units(grid, 1, 94);

  work_rows work = make_work_rows();
  // The wind rows are copied out after grid2four because uvsums takes them as separate arrays.
  farray<double, 3> dudt{range(220), range(2), range(LATG2)};
  farray<double, 3> dvdt{range(220), range(2), range(LATG2)};
  farray<double, 2> utop{range(0, spectral_tables::JCAP), range(2)};
  farray<double, 2> vtop{range(0, spectral_tables::JCAP), range(2)};
  farray<double, 3> fln{range(NCOEF), range(2), range(NVAR)};
  // Per level: rows into work, Fourier sums, top terms of the winds, Legendre sums, then
  // divergence and vorticity into fields 30 + k and 58 + k.
  for (int k = 1; k <= LEVS; ++k) {
    from_standard_units(grid, k, work);
    spectral_transforms::grid2four(NVAR, LATG2, NVAR, work, LATG2, s.wgt, s.nlons);
    for (int j = 1; j <= LATG2; ++j)
      for (int h = 1; h <= 2; ++h)
        for (int v = 1; v <= 220; ++v) {
          dudt(v, h, j) = work(v, h, 3, j);
          dvdt(v, h, j) = work(v, h, 4, j);
        }
    utop.fill(0.0);
    vtop.fill(0.0);
    spectral_transforms::uvsums(LATG2, dudt, dvdt, utop, vtop, s.plntop, LATG2, s.nlons);
    fln.fill(0.0);
    spectral_transforms::four2fln(NVAR, LATG2, NVAR, work, fln, s.pln, LATG2, s.nlons);
    spectral_transforms::uv2dz(as_const(var_coeffs(fln, 3)), as_const(var_coeffs(fln, 4)), utop, vtop,
                               field(coef, 30 + k), field(coef, 58 + k));
    // ln ps at every level; level 28's stays.
    copy_field(as_const(var_coeffs(fln, 1)), field(coef, 2));
    copy_field(as_const(var_coeffs(fln, 2)), field(coef, 2 + k));
  }
}

void to_physical_space(const sigma_coeffs& coef, fview<float, 4> grid) {
  const state& s = st();
  if (!s.initialized)
    ferror::fexit("to_physical_space: spectral_code_init must be called first", 1);
  check_grid(grid, "to_physical_space");
  check_coeffs(coef, "to_physical_space");

  work_rows work = make_work_rows();
  farray<double, 2> utop{range(0, spectral_tables::JCAP), range(2)};
  farray<double, 2> vtop{range(0, spectral_tables::JCAP), range(2)};
  farray<double, 3> ftop{range(0, spectral_tables::JCAP), range(2), range(2)};
  farray<double, 3> fln{range(NCOEF), range(2), range(NVAR)};
  // The variables (the two winds) whose top terms ftop supplies to fln2four.
  const std::vector<int> ivect = {3, 4};
  for (int k = 1; k <= LEVS; ++k) {
    utop.fill(0.0);
    vtop.fill(0.0);
    // work is cleared on every level, so the padding values 193..220 start from zero.
    work.fill(0.0);
    spectral_transforms::dz2uv(field(coef, 30 + k), field(coef, 58 + k), var_coeffs(fln, 3),
                               var_coeffs(fln, 4), utop, vtop);
    // ln ps comes from field 2 on every level.
    copy_field(field(coef, 2), var_coeffs(fln, 1));
    copy_field(field(coef, 2 + k), var_coeffs(fln, 2));
    // fln's four variables by two parts, viewed as 2016 x 8 columns for the reordering.
    spectral_tables::toevenodd(2 * NVAR, fview<double, 2>(fln.data(), range(NCOEF), range(2 * NVAR)));
    for (int l = 0; l <= spectral_tables::JCAP; ++l)
      for (int h = 1; h <= 2; ++h) {
        ftop(l, h, 1) = utop(l, h);
        ftop(l, h, 2) = vtop(l, h);
      }
    spectral_transforms::fln2four(NVAR, LATG2, NVAR, fln, work, s.pln, 2, ivect, ftop, s.plntop,
                                  LATG2, s.nlons);
    spectral_transforms::four2grid(NVAR, LATG2, NVAR, work, LATG2, s.nlons);
    to_standard_units(work, grid, k);
  }
  // The grid is returned in energy units.
  to_energy_units(grid, 1, 94);
}

}  // namespace da::spectral
