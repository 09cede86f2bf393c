#include "obs/grid_obs.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <filesystem>
#include <span>
#include <type_traits>
#include <utility>
#include <vector>

#include "grid/grid_io.h"
#include "grid/grid_model.h"
#include "obs/grid_obs_testing.h"
#include "obs/kdtree.h"
#include "obs/kdtree_testing.h"
#include "spectral/spectral.h"
#include "support/assim_vars.h"
#include "support/covar_setup.h"
#include "support/ferror.h"
#include "support/grid_indexing.h"
#include "support/grid_setup.h"
#include "support/interpolate.h"
#include "support/recio.h"
#include "support/replace.h"
#include "support/textfmt.h"
#include "spectral/work_space.h"

namespace da::grid_obs {

using namespace textfmt;
using grid_indexing::nearest;
using grid_types::LATG;
using grid_types::LEVS;
using grid_types::LONF;
using grid_types::PRES_TYPE;
using grid_types::TEMP_TYPE;
using grid_types::UWIND_TYPE;
using grid_types::VWIND_TYPE;

namespace {

// Validation failure codes.
constexpr int NONPOSITIVE_SDEV = 4;
constexpr int UNKNOWN_TYPE = 5;
constexpr int NONPOSITIVE_PRESSURE = 11;
constexpr int NONPOSITIVE_TEMPERATURE = 12;
constexpr int HUGE_WIND = 13;
constexpr int OFF_GRID = 14;
constexpr int NOT_FINITE = 15;

// The message of each validation failure code.
std::string validation_text(int code) {
  switch (code) {
    case NONPOSITIVE_SDEV: return "nonpositive standard error";
    case UNKNOWN_TYPE: return "unknown obs type";
    case NONPOSITIVE_PRESSURE: return "nonpositive pressure";
    case NONPOSITIVE_TEMPERATURE: return "nonpositive temperature";
    case HUGE_WIND: return "huge wind speed";
    case OFF_GRID: return "position outside the grid";
    case NOT_FINITE: return "value, error or pressure not finite";
    default: return "";
  }
}

// linear_interp's arrays, for up to n members.
struct interp_work {
  interp_work() = default;
  explicit interp_work(int n)
      : iz(n), iadz(n), dz(n), g0(n), gx(n), gy(n), gz(n), m0(n), mx(n), my(n), mz(n) {}
  farray<int, 1> iz, iadz;
  farray<double, 1> dz, g0, gx, gy, gz, m0, mx, my, mz;
  // Elements 1..n of a.
  template <class T>
  static fview<T, 1> first(farray<T, 1>& a, int n) {
    return fview<T, 1>(a.data(), range(1, n));
  }
};

struct state {
  std::string typelist = "PTUV";
  char obs_temperature_units = 'U';
  float qcm_max = 4.0f;
  int consistency_checktype = NO_CHECK;
  obs_store store;
  // Query stamps per kept observation: a patch query hands each observation
  // over once even when its boxes overlap, at a cost proportional to what it
  // finds.
  std::vector<unsigned> stamp;
  unsigned query = 0;
  interp_work interp;
  farray<double, 1> fixup_base, fixup_px, fixup_py;  // sigma_fixup's
  farray<kdtree::obsinfo, 1> found, scratch;  // copy_from_obs's result lists
};

state& st() {
  static state s;
  return s;
}

// Survives reset_for_testing, so that observations set up anew never repeat a number.
unsigned generation = 0;

void out_line(const std::string& line) {
  ferror::put_line(line, ferror::IOUT);
  std::fflush(stdout);
}
void err_line(const std::string& line) { ferror::put_line(line); }

std::string fitted(const std::string& s, std::size_t width) {
  std::string r = s.substr(0, std::min(s.size(), width));
  r.resize(width, ' ');
  return r;
}

template <std::size_t N>
std::string chars(const std::array<char, N>& a) {
  return std::string(a.begin(), a.end());
}

// The file and the observation, for the line before a stop whose message
// names neither.
std::string obs_where(const std::string& file, const model_obs& o) {
  const char letter = o.typ >= 1 && o.typ <= 4 ? grid_types::TYPEOF[o.typ - 1] : '?';
  const std::string_view f = rtrim(file);
  return (f.empty() ? "" : std::string(f) + ": ") + "observation " + letter + " at lon " +
         F(o.lambda, 0, 3) + " lat " + F(o.phi, 0, 3) + " p_lev " + F(o.p_lev, 0, 1);
}

fview<double, 1> column(farray<double, 2>& a, int k) {
  return fview<double, 1>(&a(1, k), range(1, a.extent(1)));
}

void check_open(const std::string& name, bool write) {
  if (!(write ? replace::can_write(name) : recio::can_read(name)))
    ferror::fexit(name + ": cannot open", ferror::IO_STATUS);
}

// One observation record, taken in one piece and split into its fields.  The
// observation files are read in the machine's byte order (read_obs_records),
// so the fields need no conversion.
raw_obs get_raw(recio::reader& r) {
  std::array<unsigned char, RAW_OBS_BYTES> rec;
  r.get_bytes(rec.data(), rec.size());
  raw_obs o;
  std::size_t at = 0;
  const auto next = [&](auto& field) {
    std::memcpy(&field, rec.data() + at, sizeof field);
    at += sizeof field;
  };
  next(o.typecode);
  next(o.lev);
  next(o.x_grd);
  next(o.y_grd);
  next(o.lambda);
  next(o.phi);
  next(o.time_diff);
  next(o.sigma);
  next(o.p_lev);
  next(o.value);
  next(o.sdev);
  next(o.qcm);
  next(o.cat);
  next(o.prss);
  next(o.grp);
  next(o.sid);
  next(o.field);
  return o;
}

}  // namespace

void put_raw_obs(recio::writer& w, const raw_obs& o) {
  w.begin_record(RAW_OBS_BYTES);
  w.put_i32(o.typecode);
  w.put_i32(o.lev);
  for (float v : {o.x_grd, o.y_grd, o.lambda, o.phi, o.time_diff, o.sigma, o.p_lev, o.value,
                  o.sdev, o.qcm})
    w.put_f32(v);
  w.put_i32(o.cat);
  w.put_f32(o.prss);
  w.put_chars(chars(o.grp), 8);
  w.put_chars(chars(o.sid), 8);
  w.put_chars(chars(o.field), 4);
  w.end_record();
}

namespace {

// The field's letters, without the blanks around them.
std::string_view field_letters(const raw_obs& o) {
  return trim(std::string_view(o.field.data(), o.field.size()));
}

int type_of_field(std::string_view f) {
  if (f == "P") return PRES_TYPE;
  if (f == "T") return TEMP_TYPE;
  if (f == "U") return UWIND_TYPE;
  if (f == "V") return VWIND_TYPE;
  return grid_types::NO_TYPE;
}

bool level_inside(float z) { return 1.0f <= z && z <= static_cast<float>(LEVS); }

// The spatial index of the kept observations 1..total_obs_kept.
void build_index() {
  state& s = st();
  const int kept = s.store.total_obs_kept;
  farray<kdtree::obsinfo, 1> list(range(1, kept));
  for (int j = 1; j <= kept; ++j) {
    list(j).coord = s.store.obslist(j).x_grd;
    list(j).index = j;
    list(j).typ = s.store.obslist(j).typ;
  }
  kdtree::build_kdtree(list, kept);
  s.stamp.assign(static_cast<std::size_t>(kept) + 1, 0);
  s.query = 0;
}

}  // namespace

// ---------------------------------------------------------------- test support

void reset_for_testing() {
  st() = state();
  ++generation;
}

void install_store_for_testing(obs_store s) {
  ++generation;
  st().store = std::move(s);
  kdtree::reset_for_testing();
  build_index();
}

const obs_store& store_for_testing() { return st().store; }

// ---------------------------------------------------------------- observation file

namespace {

template <class T>
void grow_list(farray<T, 1>& f) {
  const long long n = static_cast<long long>(f.size());
  const long long target = std::max(n + 1, (3 * n) / 2);
  farray<T, 1> bigger(range(1, static_cast<int>(target)));
  for (int i = 1; i <= n; ++i) bigger(i) = f(i);
  f = std::move(bigger);
}

}  // namespace

void grow(farray<raw_obs, 1>& f) { grow_list(f); }

namespace {

// Reads ofile's header and checks it, then hands each observation record over
// in turn: take(r, j) reads record j (1, 2, ...) from r.  shape(bound) comes
// first with the most records the file can hold, so that the caller can shape
// its list once.  nobs receives the number of records.
void read_obs_records(const std::string& ofile, const std::string& expect, int& nobs,
                      const std::function<void(int)>& shape,
                      const std::function<void(recio::reader&, int)>& take) {
  const std::string name(rtrim(ofile));
  check_open(name, false);
  if (assim_vars::verbosity() >= assim_vars::VERB_STATUS) ferror::finfo("reading " + name + "...");
  recio::reader r(name, recio::byte_order::native);
  const bool global = rtrim(expect) == "none";
  r.require_record("header record");
  int seqid = 0;
  int count = 0;
  if (global) {
    if (r.record_bytes() < GLOBAL_OBS_HEADER_BYTES)
      r.fail("header record is too short (" + std::to_string(r.record_bytes()) +
             " bytes, the global form needs 4)");
    seqid = r.get_i32();
  } else {
    if (r.record_bytes() < OBS_HEADER_BYTES)
      r.fail("header record is too short (" + std::to_string(r.record_bytes()) +
             " bytes, the strip form needs 20)");
    const std::string tag = r.get_chars(4);
    seqid = r.get_i32();
    const int istart = r.get_i32();
    const int istop = r.get_i32();
    count = r.get_i32();
    if (tag != "obs ") {
      ferror::finfo(name + ": wrong header: " + tag);
      ferror::fexit(name + ": not a split obs file", ferror::IO_STATUS);
    }
    if (count < 0) ferror::fexit(name + ": negative number of obs", ferror::IO_STATUS);
    int south = 0, north = 0;
    grid_setup::model_grid_boundary(south, north);
    if (south < istart || istop < north) {
      err_line(name + " obs file has istart=" + I(istart) + " istop=" + I(istop) +
               " but program requires south=" + I(south) + " and north=" + I(north));
      ferror::fexit(name + ": latitude limits disagree with grid", ferror::IO_STATUS);
    }
  }
  if (seqid != grid_setup::seqid()) {
    err_line(name + ": sequence id is: " + I(seqid) + " expected: " + I(grid_setup::seqid()));
    ferror::fexit(name + ": unexpected sequence id in input", ferror::IO_STATUS);
  }
  // A header count beyond what the file can hold would only waste memory: the
  // records are counted as they are read and compared at the end.
  std::error_code ec;
  const auto bytes = std::filesystem::file_size(name, ec);
  const long long fits = ec ? 0 : static_cast<long long>(bytes / (RAW_OBS_BYTES + 8));
  // The global form has no count: the file's size bounds it, so the list is
  // shaped once instead of grown record by record.
  shape(static_cast<int>(global ? std::min<long long>(fits, INT32_MAX)
                                : std::min<long long>(count, fits)));
  nobs = 0;
  while (r.next_record()) {
    // A record of another length is a damaged file, not its end: stopping
    // there would drop the records after it without a word.
    r.require_length(RAW_OBS_BYTES, "an observation");
    nobs += 1;
    take(r, nobs);
  }
  if (!global && nobs != count) {
    err_line(name + ": the header counts " + I(count) + " observations, the file holds " + I(nobs));
    ferror::frefuse(fitted("read_obs_slice: expected " + I(count) + " obs; got " + I(nobs), 80));
  }
  if (assim_vars::verbosity() >= assim_vars::VERB_STATUS) {
    ferror::finfo("number of observations: " + I(nobs, 8));
    ferror::finfo("done reading observations");
  }
}

}  // namespace

void read_obs_slice(const std::string& ofile, const std::string& expect, int& nobs,
                    farray<raw_obs, 1>& obsarray) {
  read_obs_records(
      ofile, expect, nobs,
      [&](int bound) {
        obsarray.clear();
        obsarray.resize(range(1, bound));
      },
      [&](recio::reader& r, int j) {
        if (j > static_cast<int>(obsarray.size())) grow(obsarray);
        obsarray(j) = get_raw(r);
      });
}

void write_obs_slice(const std::string& ofile, const std::string& tag, int south, int north,
                     const farray<raw_obs, 1>& obs, int nobs) {
  if (south < 1 || north > LATG || south > north) ferror::fabort("write_obs_slice: bad latitude band");
  const std::string name(rtrim(ofile));
  check_open(name, true);
  const float lo = grid_types::RLATS[south - 1];
  const float hi = grid_types::RLATS[north - 1];
  auto inside = [&](const raw_obs& o) { return lo <= o.phi && o.phi <= hi; };
  int count = 0;
  for (int i = 1; i <= nobs; ++i) count += inside(obs(i)) ? 1 : 0;
  if (assim_vars::verbosity() >= assim_vars::VERB_STATUS) ferror::finfo("writing " + name + "...");
  const std::string tag4 = fitted(tag, 4);
  recio::writer w(name, recio::byte_order::native);
  if (tag4 == "none") {
    w.begin_record(GLOBAL_OBS_HEADER_BYTES);
    w.put_i32(grid_setup::seqid());
  } else {
    w.begin_record(OBS_HEADER_BYTES);
    w.put_chars(tag4, 4);
    w.put_i32(grid_setup::seqid());
    w.put_i32(south);
    w.put_i32(north);
    w.put_i32(count);
  }
  w.end_record();
  for (int i = 1; i <= nobs; ++i)
    if (inside(obs(i))) put_raw_obs(w, obs(i));
  w.close();
}

// ---------------------------------------------------------------- settings

void apply_consistency_check(const std::string& checktype) {
  const std::string_view c = rtrim(checktype);
  int t = -1;
  if (c == "Vantorel" || c == "vantorel")
    t = VANTOREL_CHECK;
  else if (c == "observation" || c == "obs" || c == "Observation" || c == "Obs")
    t = OBSERR_CHECK;
  else if (c == "absdiff")
    t = ABSDIFF_CHECK;
  else if (c == "none")
    t = NO_CHECK;
  if (t < 0) ferror::frefuse("apply_consistency_check: unknown check type " + std::string(c));
  st().consistency_checktype = t;
  out_line("observation consistency check: " + std::string(c));
}

int consistency_checktype() { return st().consistency_checktype; }

void set_observation_types(const std::string* list, const std::string* temp_units) {
  state& s = st();
  if (list) {
    std::string t;
    for (std::size_t i = 0; i < std::min<std::size_t>(4, list->size()); ++i) {
      const char c = static_cast<char>(std::toupper(static_cast<unsigned char>((*list)[i])));
      if (c == 'P' || c == 'T' || c == 'U' || c == 'V') t.push_back(c);
    }
    s.typelist = fitted(t, 4);
  }
  if (temp_units) {
    const char c = temp_units->empty() ? ' ' : (*temp_units)[0];
    if (c != 'C' && c != 'K' && c != 'U')
      ferror::fexit("set_observation_types: unknown temp_units value: " + *temp_units,
                    ferror::IO_STATUS);
    s.obs_temperature_units = c;
  }
}

void get_observation_types(std::string* list, int* num, std::string* temp_units) {
  const state& s = st();
  if (list) *list = list->empty() ? s.typelist : fitted(s.typelist, list->size());
  if (num) *num = static_cast<int>(rtrim(s.typelist).size());
  if (temp_units) {
    const std::string u(1, s.obs_temperature_units);
    *temp_units = temp_units->empty() ? u : fitted(u, temp_units->size());
  }
}

void set_qcm_threshold(float q) {
  if (q <= 1.0f) ferror::fexit("set_qcm_threshold: bad value", ferror::IO_STATUS);
  st().qcm_max = q;
}

// ---------------------------------------------------------------- screening and conversion

namespace {

// The screen by type and quality mark that a record must pass to be kept.
struct obs_screen {
  std::string_view letters;  // the types assimilated
  float qcm_max;
  obs_screen() : letters(rtrim(st().typelist)), qcm_max(st().qcm_max) {}
  bool passes(const raw_obs& o) const {
    const std::string_view f = field_letters(o);
    return o.qcm < qcm_max && !f.empty() && letters.find(f[0]) != std::string_view::npos;
  }
};

model_obs to_model_obs(const raw_obs& o) {
  model_obs m;
  // 360 degrees is the meridian 0 (what 32-bit rounding makes of 359.99999).
  const float lambda = o.lambda == 360.0f ? 0.0f : o.lambda;
  m.x_grd = {grid_indexing::xgrid(lambda), grid_indexing::ygrid(o.phi), o.sigma};
  m.lambda = lambda;
  m.phi = o.phi;
  m.time_diff = o.time_diff;
  m.p_lev = o.p_lev;
  m.value = o.value;
  m.sdev = o.sdev;
  m.typecode = o.typecode;
  m.kept = true;
  m.typ = type_of_field(field_letters(o));
  return m;
}

// What the screen did: nobs records read, mdlobs(1..kept) passed it.
void report_screen(const farray<model_obs, 1>& mdlobs, int nobs, int kept) {
  std::string types(4, ' ');
  get_observation_types(&types);
  out_line("raw_to_model_obs: Observation types assimilated: " + types);
  out_line("observation quality control threshold:" + F(st().qcm_max, 5, 1));
  out_line(I(nobs, 8) + X(1) + "observations in data file");
  out_line(I(kept, 8) + X(1) + "obs retained based on type and quality control");
  retained(mdlobs, kept);
}

}  // namespace

void raw_to_model_obs(farray<model_obs, 1>& mdlobs, const farray<raw_obs, 1>& raw, int& nobs) {
  const obs_screen screen;
  int kept = 0;
  for (int i = 1; i <= nobs; ++i) kept += screen.passes(raw(i)) ? 1 : 0;
  mdlobs.clear();
  mdlobs.resize(range(1, kept));
  int j = 0;
  for (int i = 1; i <= nobs; ++i)
    if (screen.passes(raw(i))) mdlobs(++j) = to_model_obs(raw(i));
  report_screen(mdlobs, nobs, kept);
  nobs = kept;
}

void retained(const farray<model_obs, 1>& obs, int nobs) {
  std::array<int, NUM_OBS_TYPES> count{};
  for (int i = 1; i <= nobs; ++i) {
    const int t = obs(i).typ;
    if (t >= 1 && t <= NUM_OBS_TYPES) count[t - 1] += 1;
  }
  out_line(X(9) + "retained observations by type");
  out_line(X(9) + "type" + X(3) + "count");
  for (int t = 1; t <= NUM_OBS_TYPES; ++t)
    out_line(X(9) + std::string(1, grid_types::TYPEOF[t - 1]) + X(3) + I(count[t - 1], 8));
}

void validate(farray<model_obs, 1>& obs, int nobs, int& info, int* pos, const std::string& file) {
  state& s = st();
  info = 0;
  for (int j = 1; j <= nobs; ++j) {
    model_obs& o = obs(j);
    int code = 0;
    switch (o.typ) {
      case PRES_TYPE:
        if (o.value <= 0.0f) {
          code = NONPOSITIVE_PRESSURE;
        } else {
          o.x_grd[2] = 1.0f;
        }
        break;
      case TEMP_TYPE:
        if (s.obs_temperature_units == 'U') {
          if (o.value <= 0.0f)
            s.obs_temperature_units = 'C';
          else if (o.value >= 150.0f)
            s.obs_temperature_units = 'K';
          else {
            err_line(obs_where(file, o) + ": the first temperature, " + E(o.value, 13, 4) +
                     ", is neither <= 0 (C) nor >= 150 (K)");
            ferror::fexit("validate: can't determine temperature units", ferror::IO_STATUS);
          }
        }
        if (s.obs_temperature_units == 'C') {
          o.value = o.value + 273.15f;
        } else if (o.value <= 0.0f) {
          code = NONPOSITIVE_TEMPERATURE;
        }
        break;
      case UWIND_TYPE:
      case VWIND_TYPE:
        if (std::fabs(o.value) >= 500.0f) {
          code = HUGE_WIND;
        }
        break;
      default:
        code = UNKNOWN_TYPE;
    }
    if (code == 0 && o.sdev <= 0.0f) {
      code = NONPOSITIVE_SDEV;
    }
    // A NaN passes every test above and an infinity some: either would spoil
    // every patch that holds the observation.
    if (code == 0 &&
        !(std::isfinite(o.value) && std::isfinite(o.sdev) && std::isfinite(o.p_lev))) {
      code = NOT_FINITE;
    }
    // A longitude outside [0, 360) or a latitude outside [-90, 90] has no
    // place on the grid; taken as it stands it would be put somewhere else.
    if (code == 0 && !(o.x_grd[0] >= 1.0f && o.x_grd[1] >= 0.0f)) {
      code = OFF_GRID;
    }
    if (code != 0) {
      const float optval = static_cast<float>(code);
      dump_obs(o, validation_text(code), &optval);
      info = code;
      if (pos) *pos = j;
      return;
    }
  }
}

void obs_energy_units(farray<model_obs, 1>& obs, int nobs, const std::string& file) {
  ferror::allocate_or_stop("obs_energy_units", [] { spectral::spectral_code_init(); },
                           [] { return std::string("the spectral tables"); });
  for (int j = 1; j <= nobs; ++j) {
    model_obs& o = obs(j);
    auto stop = [&](const char* what, const char* msg) {
      err_line(obs_where(file, o) + ": " + what);
      ferror::frefuse(msg);
    };
    const float z = o.x_grd[2];
    if (o.typ == PRES_TYPE) {
      if (o.value > 10.0f || std::isnan(o.value)) {
        o.sdev = spectral::pres_to_energy_r(o.sdev / o.value);
        o.value = spectral::pres_to_energy_r(std::log(o.value / 10.0f));
      } else {
        o.value = spectral::pres_to_energy_r(o.value);
        o.sdev = (o.sdev > 0.001f || std::isnan(o.sdev))
                     ? o.sdev * spectral::pres_to_energy_r(1.0f)
                     : 0.0004f * spectral::pres_to_energy_r(1.0f);
      }
      if (o.value <= 0.0f) stop("pressure not positive in energy units", "obs_energy_units: P < 0");
    } else {
      // An observation outside the model's levels has no level weight (it
      // would convert to 0 and stop the run); the level screen that follows
      // drops it, so it is left as it is.
      if (!level_inside(z)) continue;
      if (o.typ == TEMP_TYPE) {
        o.value = spectral::temp_to_energy_z(o.value, z);
        o.sdev = spectral::temp_to_energy_z(o.sdev, z);
        if (o.value <= 0.0f)
          stop("temperature not positive in energy units", "obs_energy_units: T < 0");
      } else {
        o.value = spectral::wind_to_energy_z(o.value, z);
        o.sdev = spectral::wind_to_energy_z(o.sdev, z);
      }
    }
    if (o.sdev <= 0.0f)
      stop("error not positive in energy units", "obs_energy_units: negative sdev");
  }
}

void move_to_head(farray<model_obs, 1>& list, int nobs, int& kept, farray<int, 1>* index) {
  // In place: the kept entries move forward (never over one not yet moved),
  // only the rejected ones are set aside.
  std::vector<model_obs> rejected;
  std::vector<int> rejected_index;
  int front = 0;
  for (int j = 1; j <= nobs; ++j) {
    if (list(j).kept) {
      ++front;
      if (front != j) {
        list(front) = list(j);
        if (index) (*index)(front) = (*index)(j);
      }
    } else {
      rejected.push_back(list(j));
      if (index) rejected_index.push_back((*index)(j));
    }
  }
  kept = front;
  // The rejected ones follow in reverse order of their positions.
  for (std::size_t r = rejected.size(); r-- > 0;) {
    list(++front) = rejected[r];
    if (index) (*index)(front) = rejected_index[r];
  }
}

void dump_obs(const model_obs& obs, const std::string& msg, const float* optval,
              const raw_obs* raw) {
  err_line("------------");
  err_line("model_obs dump: " + msg);
  err_line("location (x,y,z): " + F(obs.x_grd[0], 11, 3) + F(obs.x_grd[1], 11, 3) +
           F(obs.x_grd[2], 11, 3));
  if (optval) err_line("optval: " + F(*optval, 11, 3));
  err_line("value, sdev: " + E(obs.value, 13, 4) + E(obs.sdev, 13, 4));
  err_line("p_lev, type: " + E(obs.p_lev, 12, 3) + I(obs.typ, 4));
  if (raw) {
    err_line("raw_obs dump: typecode: " + I(raw->typecode) + " lev: " + I(raw->lev));
    err_line("x_grd, y_grd: " + F(raw->x_grd, 11, 4) + F(raw->y_grd, 11, 4) +
             " lambda, phi: " + F(raw->lambda, 11, 4) + F(raw->phi, 11, 4));
    err_line("sigma, p_lev: " + F(raw->sigma, 11, 4) + E(raw->p_lev, 12, 3));
    err_line("value, sdev, qcm: " + E(raw->value, 13, 4) + E(raw->sdev, 13, 4) +
             E(raw->qcm, 13, 4));
  }
}

// ---------------------------------------------------------------- start-up

void sigma_fixup(model_obs& obs, fview<float, 1> z, fview<double, 1> pinterp, int nsol,
                 bool& keep, const std::string& file) {
  if (obs.p_lev <= 0.0f) {
    err_line(obs_where(file, obs) + ": pressure level not positive");
    ferror::frefuse("sigma_fixup: obs p_lev <= 0");
  }
  if (obs.typ == PRES_TYPE) obs.x_grd[2] = 1.0f;
  patch_index ix, iadj;
  std::array<float, 3> dx;
  gridpt_interp(obs.x_grd, ix, iadj, dx);
  // An observation whose corner rows lie outside the background strip cannot
  // be placed: an orderly stop with the store's message, not an abort.
  int south = 0, north = 0;
  grid_setup::model_grid_boundary(south, north);
  for (const patch_index& p : {patch_index{ix.x, ix.y, 1}, patch_index{ix.x, iadj.y, 1}}) {
    if (p.y < south || p.y > north) {
      err_line(obs_where(file, obs) + ": row " + I(p.y, 0) + " is outside the background's rows " +
               I(south, 0) + ".." + I(north, 0));
      ferror::frefuse(fitted("copy_grid_point: bad index for background: loc: " + I(p.x, 4) +
                                 I(p.y, 4) + I(p.z, 4),
                             80));
    }
  }
  // Work arrays of the module: this runs for every observation at start-up.
  state& s = st();
  if (s.fixup_base.extent(1) < nsol) {
    s.fixup_base.resize(range(1, nsol));
    s.fixup_px.resize(range(1, nsol));
    s.fixup_py.resize(range(1, nsol));
  }
  const fview<double, 1> base = interp_work::first(s.fixup_base, nsol),
                         px = interp_work::first(s.fixup_px, nsol),
                         py = interp_work::first(s.fixup_py, nsol);
  grid_model::copy_grid_point({ix.x, ix.y, 1}, base, PRES_TYPE, "background");
  grid_model::copy_grid_point({iadj.x, ix.y, 1}, px, PRES_TYPE, "background");
  grid_model::copy_grid_point({ix.x, iadj.y, 1}, py, PRES_TYPE, "background");
  const double d1 = dx[0], d2 = dx[1];
  for (int k = 1; k <= nsol; ++k)
    pinterp(k) = base(k) + d1 * (px(k) - base(k)) + d2 * (py(k) - base(k));
  if (grid_model::ensemble_diffs_precomputed()) {
    farray<double, 1> m0(1), m1(1), m2(1);
    grid_model::copy_grid_point({ix.x, ix.y, 1}, m0, PRES_TYPE, "bmean");
    grid_model::copy_grid_point({iadj.x, ix.y, 1}, m1, PRES_TYPE, "bmean");
    grid_model::copy_grid_point({ix.x, iadj.y, 1}, m2, PRES_TYPE, "bmean");
    const double m = m0(1) + d1 * (m1(1) - m0(1)) + d2 * (m2(1) - m0(1));
    for (int k = 1; k <= nsol; ++k) pinterp(k) += m;
  }
  if (obs.typ == PRES_TYPE) {
    for (int k = 1; k <= nsol; ++k) z(k) = 1.0f;
    keep = true;
    return;
  }
  // Each member's sigma, then all of them placed among the levels at once.
  for (int k = 1; k <= nsol; ++k) {
    const float ps = static_cast<float>(10.0 * std::exp(spectral::energy_to_pres_d(pinterp(k))));
    z(k) = obs.p_lev / ps;
  }
  interpolate::index_interp(std::span<float>(z.data(), static_cast<std::size_t>(nsol)), SIGMA_LEV,
                            LEVS);
  keep = true;
  for (int k = 1; k <= nsol; ++k) keep = keep && level_inside(z(k));
}

unsigned obs_generation() { return generation; }

void obs_init(const std::string& ofile, const std::string& expect, int& nobs, int nsol) {
  state& s = st();
  ++generation;
  // The analysis's first call of the linear algebra would otherwise find no
  // room for its work buffer once the observations fill the address space.
  work_space::reserve_blas_buffer("obs_init");
  const std::string name(rtrim(ofile));
  // The records are screened and converted as they are read (what
  // read_obs_slice and raw_to_model_obs do, without holding the raw list).
  farray<model_obs, 1> work;
  {
    const obs_screen screen;
    int kept = 0;
    auto no_room = [&] { return "the observations of " + name; };
    read_obs_records(
        ofile, expect, nobs,
        [&](int bound) {
          ferror::allocate_or_stop("obs_init", [&] { work.shape(range(1, bound)); }, no_room);
        },
        [&](recio::reader& r, int) {
          const raw_obs o = get_raw(r);
          if (!screen.passes(o)) return;
          kept += 1;
          if (kept > work.extent(1))
            ferror::allocate_or_stop("obs_init", [&] { grow_list(work); }, no_room);
          work(kept) = to_model_obs(o);
        });
    report_screen(work, nobs, kept);
    nobs = kept;
  }
  const int nobs_in = nobs;

  int info = 0, pos = 0;
  validate(work, nobs, info, &pos, ofile);
  if (info != 0) {
    err_line("obs_init: bad observation :" + I(pos, 8) + " info: " + I(info, 3));
    err_line(obs_where(ofile, work(pos)) + ": " + validation_text(info));
    ferror::fexit("obs_init: bad observation", 1);
  }
  obs_energy_units(work, nobs, ofile);

  for (int j = 1; j <= nobs; ++j)
    if (!level_inside(work(j).x_grd[2])) work(j).kept = false;
  move_to_head(work, nobs, nobs);

  // The levels of every member go straight into the store, column by
  // column; an observation left out is overwritten by the next one kept.
  obs_store& store = s.store;
  store = obs_store();
  auto store_text = [&](int n) {
    return "the observation store of " + I(n, 0) + " observations and " + I(nsol, 0) + " members";
  };
  ferror::allocate_or_stop(
      "obs_init",
      [&] {
        store.zlev.shape(range(1, nsol), range(1, nobs));
        store.surfpres.shape(range(1, nsol), range(1, nobs));
      },
      [&] { return store_text(nobs); });
  // The surface pressures each observation reads lie anywhere in the grid
  // store: they are asked for a few observations ahead.
  constexpr int AHEAD = 4;
  auto prefetch = [&](int k) {
    patch_index ix, iadj;
    std::array<float, 3> dx{};
    gridpt_interp({work(k).x_grd[0], work(k).x_grd[1], 1.0f}, ix, iadj, dx);
    for (const patch_index& p : {patch_index{ix.x, ix.y, 1}, patch_index{iadj.x, ix.y, 1},
                                 patch_index{ix.x, iadj.y, 1}})
      grid_model::prefetch_grid_z(p, PRES_TYPE, "background");
  };
  for (int k = 1; k <= std::min(AHEAD, nobs); ++k) prefetch(k);
  int count = 0;
  for (int j = 1; j <= nobs; ++j) {
    if (j + AHEAD <= nobs) prefetch(j + AHEAD);
    bool keep = false;
    model_obs o = work(j);
    sigma_fixup(o, fview<float, 1>(&store.zlev(1, count + 1), range(1, nsol)),
                column(store.surfpres, count + 1), nsol, keep, ofile);
    if (!keep) continue;
    count += 1;
    work(count) = o;
  }
  nobs = count;
  out_line(I(count, 8) + " observations retained with 1 <= sigma <= LEVS");
  retained(work, count);

  const int n = count;
  work.truncate_last(n);
  store.zlev.truncate_last(n);
  store.surfpres.truncate_last(n);
  store.obslist = std::move(work);
  store.total_obs_kept = n;
  ferror::allocate_or_stop(
      "obs_init",
      [&] {
        store.hxback.shape(range(1, nsol), range(1, n));
        store.bgstat.shape(range(1, n));
        store.dhx.shape(range(1, nsol), range(1, n));
      },
      [&] { return store_text(n); });

  int kept = n;
  h_operator(nsol, n, kept);
  retained(store.obslist, kept);
  nobs = kept;
  store.total_obs_kept = kept;

  // With no observation entering validation the fraction is 0 / 0: shown as 0.
  const float fraction =
      nobs_in > 0 ? static_cast<float>(100.0 * store.total_obs_kept / nobs_in) : 0.0f;
  out_line(F(fraction, 8, 2) + " percent obs retention fraction");

  ferror::allocate_or_stop("obs_init", build_index, [&] {
    return "the spatial index of " + I(store.total_obs_kept, 0) + " observations";
  });
}

// ---------------------------------------------------------------- observation operator

namespace {

// The level part of gridpt_interp, which depends on the level alone: the
// nearest level (28 above the top), the next level toward z, the distance.
// In two steps, so that a loop over the members can take the first for all
// of them at once, without branches, and then mend the few above the top.
// Small: z is known to pass small_for_nearest (no call needed).
template <bool Small>
inline void level_below_top(float z, int& iz, int& iadz, float& dz) {
  const int level = Small ? grid_indexing::nearest_small(z) : nearest(z);
  const float d = z - static_cast<float>(level);
  iz = level;
  iadz = std::clamp(level + grid_indexing::signum(d), 1, LEVS);
  dz = std::fabs(d);
}
// Above the top: the top level, at distance 0.
template <class Distance>
inline void level_top(float z, int& iz, int& iadz, Distance& dz) {
  if (z > static_cast<float>(LEVS)) {
    iz = LEVS;
    iadz = LEVS;
    dz = 0;
  }
}
inline void level_interp(float z, int& iz, int& iadz, float& dz) {
  level_below_top<false>(z, iz, iadz, dz);
  level_top(z, iz, iadz, dz);
}

}  // namespace

void gridpt_interp(const std::array<float, 3>& x, patch_index& ix, patch_index& iadj,
                   std::array<float, 3>& dx) {
  patch_index near{nearest(x[0]), nearest(x[1]), 0};
  const std::array<float, 2> d = {x[0] - static_cast<float>(near.x),
                                  x[1] - static_cast<float>(near.y)};
  grid_indexing::neighbour(near, 0, 0, ix);
  grid_indexing::neighbour(ix, grid_indexing::signum(d[0]), grid_indexing::signum(d[1]), iadj);
  level_interp(x[2], ix.z, iadj.z, dx[2]);
  for (int i = 0; i < 2; ++i) dx[i] = std::fabs(d[i]);
}

void linear_interp(int idx, int n, fview<double, 1> hx, const std::string& gridname,
                   ensemble_stat* ensstat, const fview<double, 1>* dh) {
  const obs_store& store = st().store;
  if (idx < 1 || idx > static_cast<int>(store.obslist.size()))
    ferror::fabort("linear_interp: obs index out of range");
  const int nsol = assim_vars::ensemble_size();
  if (n != 1 && n != nsol) ferror::fabort("linear_interp: bad solution count");
  const model_obs o = store.obslist(idx);
  if (o.typ < 1 || o.typ > NUM_OBS_TYPES) ferror::fabort("linear_interp: unknown obs type");
  const bool pres = o.typ == PRES_TYPE;

  if (pres && !gridname.empty() && gridname[0] == 'b') {
    // Surface pressure of the background: the values placed at start-up.
    if (n == 1) {
      double sum = 0;
      for (int j = 1; j <= store.surfpres.extent(1); ++j) sum += store.surfpres(j, idx);
      hx(1) = sum / nsol;
    } else {
      for (int j = 1; j <= n; ++j) hx(j) = store.surfpres(j, idx);
    }
  } else {
    // Work arrays of the module, sized once for the ensemble: the operator
    // runs for every observation at start-up and again for the diagnostics.
    interp_work& wk = st().interp;
    if (wk.iz.extent(1) < n) wk = interp_work(n);
    int* const iz = wk.iz.data();
    int* const iadz = wk.iadz.data();
    double* const dz = wk.dz.data();
    patch_index ix, iadj;
    std::array<float, 3> dx{};
    // The members share the horizontal position; only their levels differ.
    const float* const zlev = pres ? nullptr : &store.zlev(1, idx);
    gridpt_interp({o.x_grd[0], o.x_grd[1], pres ? 1.0f : zlev[0]}, ix, iadj, dx);
    iz[0] = ix.z;
    iadz[0] = iadj.z;
    dz[0] = dx[2];
    if (pres) {
      // Level 1 for every member, as for the first.
      std::fill(iz + 1, iz + n, ix.z);
      std::fill(iadz + 1, iadz + n, iadj.z);
      std::fill(dz + 1, dz + n, dz[0]);
    } else {
      int large = 0;
      for (int j = 1; j < n; ++j) large |= static_cast<int>(!grid_indexing::small_for_nearest(zlev[j]));
      auto levels = [zlev, iz, iadz, dz, n](auto small) {
        for (int j = 1; j < n; ++j) {
          float d = 0.0f;
          level_below_top<decltype(small)::value>(zlev[j], iz[j], iadz[j], d);
          dz[j] = d;
        }
      };
      if (large == 0)
        levels(std::true_type{});
      else
        levels(std::false_type{});
      for (int j = 1; j < n; ++j) level_top(zlev[j], iz[j], iadz[j], dz[j]);
    }
    // The extremes of the levels, for the column reads' index checks.
    int zmin = ix.z, zmax = ix.z, admin = iadj.z, admax = iadj.z;
    for (int j = 1; j < n; ++j) {
      zmin = std::min(zmin, iz[j]);
      zmax = std::max(zmax, iz[j]);
      admin = std::min(admin, iadz[j]);
      admax = std::max(admax, iadz[j]);
    }
    const bool perturbations = grid_model::ensemble_diffs_precomputed(gridname) && n > 1;
    const std::string themean = perturbations ? gridname.substr(0, 1) + "mean" : std::string();
    double* const g0 = wk.g0.data();
    double* const gx = wk.gx.data();
    double* const gy = wk.gy.data();
    double* const gz = wk.gz.data();
    double* const m0 = wk.m0.data();
    double* const mx = wk.mx.data();
    double* const my = wk.my.data();
    double* const mz = wk.mz.data();
    const std::size_t len = static_cast<std::size_t>(n);
    auto read = [&](int x, int y, const int* levels, int lo, int hi, double* g, double* m) {
      const patch_index at{x, y, 0};
      grid_model::gather_z(grid_model::locate_grid_z(at, lo, hi, len, len, o.typ, gridname),
                           levels, g, n);
      if (perturbations)
        grid_model::gather_z(grid_model::locate_grid_z(at, lo, hi, len, len, o.typ, themean),
                             levels, m, n);
    };
    read(ix.x, ix.y, iz, zmin, zmax, g0, m0);
    read(ix.x, iadj.y, iz, zmin, zmax, gy, my);
    if (!pres) read(ix.x, ix.y, iadz, admin, admax, gz, mz);
    read(iadj.x, ix.y, iz, zmin, zmax, gx, mx);
    const double d1 = dx[0], d2 = dx[1];
    for (int j = 0; j < n; ++j) {
      double v = g0[j] + d1 * (gx[j] - g0[j]) + d2 * (gy[j] - g0[j]);
      if (!pres) v += dz[j] * (gz[j] - g0[j]);
      if (perturbations) {
        const double w0 = static_cast<double>(1.0f - dx[0] - dx[1]) - dz[j];
        v += w0 * m0[j] + d1 * mx[j] + d2 * my[j];
        if (!pres) v += dz[j] * mz[j];
      }
      hx(j + 1) = v;
    }
  }

  // Statistics in observation space.
  if (ensstat || dh) {
    double sum = 0;
    for (int j = 1; j <= n; ++j) sum += hx(j);
    const double mean = sum / n;
    double ss = 0;
    for (int j = 1; j <= n; ++j) {
      const double e = hx(j) - mean;
      if (dh) (*dh)(j) = e;
      ss += e * e;
    }
    if (ensstat) {
      ensstat->mean = mean;
      ensstat->sdev = std::sqrt(ss / n);
    }
  }
}

std::vector<int> store_order(std::vector<int> which) {
  const obs_store& store = st().store;
  std::vector<std::uint64_t> keys;
  keys.reserve(which.size());
  for (int k : which) {
    if (k < 1 || k > static_cast<int>(store.obslist.size()))
      ferror::fabort("store_order: obs index out of range");
    const model_obs& o = store.obslist(k);
    patch_index ix, iadj;
    std::array<float, 3> dx{};
    const float z = o.typ == PRES_TYPE ? 1.0f : store.zlev(1, k);
    gridpt_interp({o.x_grd[0], o.x_grd[1], z}, ix, iadj, dx);
    // Each part shifted into a small non-negative range; ties keep list order.
    const auto part = [](int v, int lo, int hi) {
      return static_cast<std::uint64_t>(std::clamp(v, lo, hi) - lo);
    };
    const std::uint64_t cell = ((part(o.typ, 0, 7) * 256 + part(ix.x, 0, 255)) * 32 +
                                part(ix.z, 0, 31)) * 128 + part(ix.y, -1, 126);
    keys.push_back(cell << 32 | static_cast<std::uint32_t>(k));
  }
  std::sort(keys.begin(), keys.end());
  for (std::size_t i = 0; i < keys.size(); ++i) which[i] = static_cast<int>(keys[i] & 0xffffffffu);
  return which;
}

void prefetch_obs(int k) {
  const obs_store& store = st().store;
  if (k < 1 || k > static_cast<int>(store.obslist.size())) return;
  __builtin_prefetch(&store.obslist(k));
  const int n = store.zlev.extent(1);
  if (n < 1 || k > store.zlev.extent(2)) return;
  const char* z = reinterpret_cast<const char*>(&store.zlev(1, k));
  const std::size_t bytes = static_cast<std::size_t>(n) * sizeof(float);
  for (std::size_t b = 0; b < bytes; b += 64) __builtin_prefetch(z + b);
  __builtin_prefetch(z + bytes - 1);
}

void prefetch_grid_reads(int k, std::string_view gridname) {
  const obs_store& store = st().store;
  if (k < 1 || k > static_cast<int>(store.obslist.size())) return;
  const model_obs& o = store.obslist(k);
  const bool pres = o.typ == PRES_TYPE;
  // The background's surface pressure comes from the values placed at start-up.
  if (o.typ < 1 || o.typ > NUM_OBS_TYPES || (pres && !gridname.empty() && gridname[0] == 'b'))
    return;
  patch_index ix, iadj;
  std::array<float, 3> dx{};
  gridpt_interp({o.x_grd[0], o.x_grd[1], pres ? 1.0f : store.zlev(1, k)}, ix, iadj, dx);
  for (int lev : {ix.z, iadj.z}) {
    grid_model::prefetch_grid_z({ix.x, ix.y, lev}, o.typ, gridname);
    grid_model::prefetch_grid_z({ix.x, iadj.y, lev}, o.typ, gridname);
    grid_model::prefetch_grid_z({iadj.x, ix.y, lev}, o.typ, gridname);
  }
}

void h_operator(int nsol, int nobs, int& kept) {
  if (nobs == 0) return;
  obs_store& store = st().store;
  const std::string background = "background";
  // The values each observation reads lie anywhere in the grid store: they
  // are asked for a few observations ahead, while the results are written
  // column after column.  (Visiting the observations in store order instead
  // scatters these writes over the 1 GB of result columns, which costs more
  // than the reads it saves.)  The observations' own entries and levels come
  // in list order, which the processor foresees by itself.
  constexpr int AHEAD = 8;
  for (int k = 1; k <= std::min(AHEAD, nobs); ++k) prefetch_grid_reads(k, background);
  for (int k = 1; k <= nobs; ++k) {
    if (k + AHEAD <= nobs) prefetch_grid_reads(k + AHEAD, background);
    const fview<double, 1> dh = column(store.dhx, k);
    linear_interp(k, nsol, column(store.hxback, k), background, &store.bgstat(k), &dh);
  }
  if (st().consistency_checktype == NO_CHECK)
    kept = nobs;
  else
    quality_control(store.obslist, store.bgstat, nobs, kept);
}

namespace {

// a(:, p) = a(:, index(p)) for every column p, where index is the order
// move_to_head made: increasing over the kept columns 1..kept, so those move
// forward in place; only the rejected columns are set aside first.
template <class T>
void permute_columns(farray<T, 2>& a, const farray<int, 1>& index, int nobs, int kept) {
  if (a.extent(2) != nobs) ferror::fabort("quality_control: observation arrays out of step");
  const int lo = a.lbound(1), rows = a.extent(1);
  std::vector<T> rejected(static_cast<std::size_t>(rows) * static_cast<std::size_t>(nobs - kept));
  for (int p = kept + 1; p <= nobs; ++p)
    std::copy_n(&a(lo, index(p)), rows, &rejected[static_cast<std::size_t>(p - kept - 1) * rows]);
  for (int p = 1; p <= kept; ++p) {
    if (index(p) < p) ferror::fabort("quality_control: observation order botched");
    if (index(p) != p) std::copy_n(&a(lo, index(p)), rows, &a(lo, p));
  }
  for (int p = kept + 1; p <= nobs; ++p)
    std::copy_n(&rejected[static_cast<std::size_t>(p - kept - 1) * rows], rows, &a(lo, p));
}

}  // namespace

void quality_control(farray<model_obs, 1>& obslist, farray<ensemble_stat, 1>& es, int nobs,
                     int& kept) {
  const state& s = st();
  const int check = s.consistency_checktype;
  if (check == NO_CHECK) return;
  for (int j = 1; j <= nobs; ++j) {
    model_obs& o = obslist(j);
    float threshold = static_cast<float>(6.0 * es(j).sdev);
    const patch_index loc{nearest(o.x_grd[0]), nearest(o.x_grd[1]), nearest(o.x_grd[2])};
    covar_setup::inflation_info infl;
    std::array<int, 4> vars{};
    covar_setup::inflation(loc, infl, &vars);
    if (std::find(vars.begin(), vars.end(), o.typ) != vars.end())
      threshold = threshold * (1.0f + infl.covar);
    // A floor that is not a number leaves the threshold alone, and a threshold
    // that is not a number rejects nothing.
    if (check != VANTOREL_CHECK) {
      const float floor = 6.0f * o.sdev;
      if (floor > threshold) threshold = floor;
    }
    if (check == ABSDIFF_CHECK) {
      const float floor = std::fabs(o.value) / 10.0f;
      if (floor > threshold) threshold = floor;
    }
    if (std::fabs(es(j).mean - static_cast<double>(o.value)) > static_cast<double>(threshold))
      o.kept = false;
  }
  farray<int, 1> index(range(1, nobs));
  for (int j = 1; j <= nobs; ++j) index(j) = j;
  move_to_head(obslist, nobs, kept, &index);
  if (kept < nobs) {
    obs_store& store = st().store;
    permute_columns(store.hxback, index, nobs, kept);
    permute_columns(store.dhx, index, nobs, kept);
    permute_columns(store.zlev, index, nobs, kept);
    permute_columns(store.surfpres, index, nobs, kept);
    const farray<ensemble_stat, 1> old = es;
    for (int p = 1; p <= nobs; ++p) es(p) = old(index(p));
  }
  out_line(I(kept, 8) + " observations pass quality control checks");
}

// ---------------------------------------------------------------- observations of one patch

namespace {

// Adds the matches of one box search after the first nobs entries of found;
// with stamps, leaves out observations already handed over by an earlier box.
void add_box(const patch_index& low, const patch_index& high, const std::vector<int>* types,
             farray<kdtree::obsinfo, 1>& found, int& nobs, farray<kdtree::obsinfo, 1>& scratch,
             bool stamps) {
  state& s = st();
  int n = 0;
  kdtree::search(low, high, scratch, n, types);
  if (n == 0) return;
  const int need = nobs + n;
  if (static_cast<int>(found.size()) < need) kdtree::enlarge(found, &need);
  for (int i = 1; i <= n; ++i) {
    if (stamps) {
      const int p = scratch(i).index;
      if (s.stamp[static_cast<std::size_t>(p)] == s.query) continue;
      s.stamp[static_cast<std::size_t>(p)] = s.query;
    }
    found(++nobs) = scratch(i);
  }
}

// How far ahead the copies below ask for the observations' data: the
// observations of a patch lie scattered over the list.
constexpr int PREFETCH_AHEAD = 8;

int wrap_x(int x) { return x < 1 ? x + LONF : x > LONF ? x - LONF : x; }

}  // namespace

void copy_from_obs(const patch_index& loc, farray<double, 1>& yobs, farray<double, 1>& hbar,
                   farray<double, 1>& rdiag, int nsol, int& nobs, farray<double, 2>* hx,
                   farray<double, 2>* dh) {
  state& s = st();
  const obs_store& store = s.store;
  int xwin = 0, ywin = 0, zlow = 1, zhigh = LEVS;
  grid_setup::patch_radius(&loc, &xwin, &ywin);
  grid_setup::zdiam(loc, zlow, zhigh);

  if (s.stamp.size() < static_cast<std::size_t>(store.total_obs_kept) + 1)
    s.stamp.assign(static_cast<std::size_t>(store.total_obs_kept) + 1, 0);
  if (++s.query == 0) {
    std::fill(s.stamp.begin(), s.stamp.end(), 0u);
    s.query = 1;
  }

  // Longitude range of the patch: a radius that reaches all the way round
  // takes every column once (up to 193, the records beyond the last grid
  // longitude included) instead of a wrapped range that would miss some.
  const bool full_circle = 2 * xwin + 1 >= LONF;
  const int lowx = full_circle ? 1 : wrap_x(loc.x - xwin);
  const int highx = full_circle ? LONF + 1 : wrap_x(loc.x + xwin);
  auto mirrored = [&](int x) { return full_circle ? x : wrap_x(x + LONF / 2); };
  const bool over_south = loc.y - ywin < 1;
  const bool over_north = loc.y + ywin > LATG;
  // A patch that reaches over a pole also takes the observations between the
  // outermost row and the pole (rows 0..1 and 94..95).
  const int lowy = over_south ? 0 : loc.y - ywin;
  const int highy = over_north ? LATG + 1 : loc.y + ywin;

  static const std::vector<int> pres{PRES_TYPE};
  // The result lists live on between calls: found is overwritten from its start.
  farray<kdtree::obsinfo, 1>& found = s.found;
  farray<kdtree::obsinfo, 1>& scratch = s.scratch;
  if (!found.allocated()) found.resize(range(1, 100));
  // Only the mirrored boxes can meet a box searched before them: the surface
  // pressure box (level 1) lies below a window that starts above level 1.
  const bool stamps = over_south || over_north;
  nobs = 0;
  auto search_levels = [&](int x0, int y0, int x1, int y1) {
    add_box({x0, y0, zlow}, {x1, y1, zhigh}, nullptr, found, nobs, scratch, stamps);
    if (zlow > 1) add_box({x0, y0, 1}, {x1, y1, 1}, &pres, found, nobs, scratch, stamps);
  };
  search_levels(lowx, lowy, highx, highy);
  if (over_south) search_levels(mirrored(lowx), 0, mirrored(highx), 1 - (loc.y - ywin));
  // Both mirrors when the patch crosses both poles; the stamps keep any
  // observation from being handed over twice.
  if (over_north)
    search_levels(mirrored(lowx), 189 - (loc.y + ywin), mirrored(highx), LATG + 1);

  if (nobs == 0) return;
  yobs.resize(range(1, nobs));
  hbar.resize(range(1, nobs));
  rdiag.resize(range(1, nobs));
  std::FILE* dump = nullptr;
  if (grid_types::patch_index_eq(loc, grid_io::dump_loc())) {
    dump = std::fopen("yobs.dump", "w");
    if (!dump) ferror::finfo("yobs.dump: cannot open; no dump written");
  }
  for (int i = 1; i <= nobs; ++i) {
    if (i + PREFETCH_AHEAD <= nobs) {
      const int q = found(i + PREFETCH_AHEAD).index;
      __builtin_prefetch(&store.obslist(q));
      __builtin_prefetch(&store.bgstat(q));
    }
    const int p = found(i).index;
    const model_obs& o = store.obslist(p);
    yobs(i) = o.value;
    rdiag(i) = static_cast<double>(o.sdev) * static_cast<double>(o.sdev);
    hbar(i) = store.bgstat(p).mean;
    if (dump) {
      const std::string letter(1, o.typ >= 1 && o.typ <= 4 ? grid_types::TYPEOF[o.typ - 1] : '?');
      const std::string line = letter + X(1) + F(o.x_grd[0], 7, 1) + F(o.x_grd[1], 7, 1) +
                               F(o.x_grd[2], 7, 1) + E(yobs(i), 13, 5) + E(rdiag(i), 13, 5) +
                               I(p, 6) + "\n";
      std::fputs(line.c_str(), dump);
    }
  }
  if (dump) std::fclose(dump);
  auto copy_columns = [&](farray<double, 2>* out, const farray<double, 2>& from) {
    if (!out) return;
    out->resize(range(1, nsol), range(1, nobs));
    for (int i = 1; i <= nobs; ++i) {
      if (i + PREFETCH_AHEAD <= nobs) {
        const double* ahead = &from(1, found(i + PREFETCH_AHEAD).index);
        for (int k = 0; k < nsol; k += 8) __builtin_prefetch(ahead + k);
      }
      const double* col = &from(1, found(i).index);
      std::copy(col, col + nsol, &(*out)(1, i));
    }
  };
  copy_columns(hx, store.hxback);
  copy_columns(dh, store.dhx);
}

void kth_obs(int k, model_obs& obs, int& ierr, ensemble_stat* bg, float* zmean) {
  const obs_store& store = st().store;
  if (k < 1 || k > static_cast<int>(store.obslist.size())) {
    ierr = -1;
    return;
  }
  obs = store.obslist(k);
  if (bg) *bg = store.bgstat(k);
  if (zmean) {
    float sum = 0.0f;
    for (int j = 1; j <= store.zlev.extent(1); ++j) sum += store.zlev(j, k);
    *zmean = sum / static_cast<float>(assim_vars::ensemble_size());
  }
  ierr = 0;
}

void obs_count(int* kept, int* total) {
  const obs_store& store = st().store;
  if (kept) *kept = store.total_obs_kept;
  if (total) *total = static_cast<int>(store.obslist.size());
}

}  // namespace da::grid_obs
