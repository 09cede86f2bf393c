#include "sigbuild/sigbuild.h"

#include <array>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <limits>
#include <new>
#include <numeric>
#include <vector>

#include "grid/grid_io.h"
#include "sigbuild/sigbuild_testing.h"
#include "sigbuild/split_defs.h"
#include "spectral/fft.h"
#include "spectral/work_space.h"
#include "support/assim_vars.h"
#include "support/command_line_support.h"
#include "support/ferror.h"
#include "support/freeform.h"
#include "support/grid_types.h"
#include "support/inf_and_nan.h"
#include "support/namelist.h"
#include "support/recio.h"
#include "support/replace.h"
#include "support/textfmt.h"

namespace da::sigbuild {

namespace {

using assim_vars::verbosity;
using assim_vars::VERB_STATUS;
using assim_vars::VERB_TERSE;
using command_line_support::numeric_filename;
using grid_types::LATG;
using grid_types::LATG2;
using grid_types::LEVS;
using grid_types::LONF;
using textfmt::A;
using textfmt::I;
using textfmt::rtrim;

constexpr int NVARS = assim_vars::NAVARS;
// File names are read from a namelist at any length and then checked, so that
// a name too long is refused instead of cut.
constexpr std::size_t FN_READ_LEN = 4096;
constexpr std::size_t DATE_LEN = 10;
constexpr std::size_t TAG_LEN = 4;

// Perturbation files: 440 values per latitude pair and slot (the northern row
// in 1..220, the southern in 221..440, 192 used of each), 8 slots, 47 pairs.
constexpr int PERT_A = 440;
constexpr int PERT_HALF = 220;
constexpr int PERT_SLOTS = 8;
// Slots of P, T, U and V; slots 3, 4, 7 and 8 are not read.
constexpr std::array<int, 4> SLOT_OF_VAR = {1, 2, 5, 6};

// One level of a perturbation file's record, indexed (position, slot, pair).
farray<double, 3> perturbation_level() {
  return farray<double, 3>{range(PERT_A), range(PERT_SLOTS), range(LATG2)};
}
// Value (i, v, j) of a level: row j of pair j is its southern row (221..412),
// row 95 - p of pair p its northern row (1..192).
double perturbation_value(const farray<double, 3>& lev, int i, int v, int j) {
  const bool south = j <= LATG2;
  return lev(south ? PERT_HALF + i : i, SLOT_OF_VAR[v - 1], south ? j : LATG + 1 - j);
}

struct module_state {
  settings_t set;
  // Reference, output and mean coefficients, reused for every member.
  spectral::sigma_coeffs refc, outc, meanc;
  spectral::sigma_header hdr;
  // The analysed grids of all members and their mean (allocated per run).
  farray<float, 5> egrid;
  farray<float, 4> mean;
  // The running surface record (ends as the mean) and the member being read.
  surface::surface_analysis sfc_run, sfc_member;
};
module_state& state() {
  static module_state s;
  return s;
}

void out_line(const std::string& line) {
  ferror::put_line(line, ferror::IOUT);
  std::fflush(stdout);
}

void err_line(const std::string& line) { ferror::put_line(line); }

std::string cut(std::string_view s, std::size_t len) {
  return std::string(rtrim(s.substr(0, std::min(s.size(), len))));
}

bool blank(std::string_view s) { return rtrim(s).empty(); }

bool has_pattern(std::string_view s) { return s.find("%n") != std::string_view::npos; }

std::string numbered(std::string_view templ, int n) {
  std::string name;
  numeric_filename(templ, "%n", n, name);
  return name;
}

// An integer option value; one that does not read ends the run.
int option_int(char letter, const std::string& value) {
  int v = 0;
  if (!freeform::read_int(value, v))
    ferror::fexit(std::string("option -") + letter + ": \"" + value + "\" does not read as an integer",
                  ferror::IO_STATUS);
  return v;
}

// The fields that the transform does not produce: orography (1), humidity
// (87..114), ozone and cloud water (115..170).
template <class F>
void for_copied_fields(F f) {
  f(1);
  for (int fld = 87; fld <= 170; ++fld) f(fld);
}

fview<float, 4> member_view(farray<float, 5>& egrid, int n) {
  return fview<float, 4>(&egrid(1, 1, 1, 1, n), range(LONF), range(NVARS), range(LATG), range(LEVS));
}

// sum += member, and sum *= 1/nsol: the member mean in 32-bit reals.
void add_member(farray<float, 4>& sum, const fview<float, 4>& mem) {
  float* p = sum.data();
  for (const float x : mem) *p++ += x;
}
void divide_by_members(farray<float, 4>& sum, int nsol) {
  const float rn = 1.0f / static_cast<float>(nsol);
  for (float& x : sum.view()) x *= rn;
}

// The run's outputs: the member sigma files, the mean sigma file and the
// surface mean (number 0 of the surface template).
std::vector<command_line_support::output_file> run_outputs(int nsol) {
  const settings_t& s = state().set;
  std::vector<command_line_support::output_file> outputs;
  for (int n = 1; n <= nsol; ++n) {
    const std::string name = numbered(s.sigma_out_fn, n);
    outputs.push_back({"-s " + s.sigma_out_fn + " (member " + I(n) + ": " + name + ")", name});
  }
  outputs.push_back({"-m " + s.mean_sigma_fn, std::string(rtrim(s.mean_sigma_fn))});
  if (!blank(s.sfc_fn)) {
    const std::string name = numbered(s.sfc_fn, 0);
    outputs.push_back({"-S " + s.sfc_fn + " (mean: " + name + ")", name});
  }
  return outputs;
}

// Every file the run reads: the reference sigma file(s), the grid file or its
// strips or the perturbation files, the surface members and the namelists.
std::vector<command_line_support::input_file> run_inputs(int nsol, const std::string& reftempl) {
  const settings_t& s = state().set;
  std::vector<command_line_support::input_file> inputs;
  // One file per member from a template, or the one file named.
  const auto add = [&](const std::string& what, const std::string& templ, int count,
                       const char* each) {
    if (count == 0) inputs.push_back({what + " " + templ, templ});
    for (int n = 1; n <= count; ++n) {
      const std::string name = numbered(templ, n);
      inputs.push_back({what + " " + templ + " (" + each + " " + I(n) + ": " + name + ")", name});
    }
  };
  add("-f", reftempl, has_pattern(reftempl) ? nsol : 0, "member");
  const std::string grid(rtrim(s.phys_grid_fn));
  if (s.perturbation_input)
    add("-P", grid, nsol == 1 ? 0 : nsol, "member");
  else
    add("grid file", grid, s.nsplit == 1 ? 0 : std::min(s.nsplit, LATG), "strip");
  if (!blank(s.sfc_fn)) add("-S", s.sfc_fn, nsol, "member");
  for (const std::string& n : s.namelists) inputs.push_back({"-N " + n, n});
  return inputs;
}

void check_members(const std::string& file, int found, int nsol) {
  if (found == nsol) return;
  err_line(file + ": contains " + I(found) + " solutions; expected " + I(nsol) + " members");
  ferror::fexit(file + ": unexpected number of solutions", 2);
}

// The line that refuses nsol members of rows south..north for a grid file too
// small to hold their data record, or "" when it can.  A mistaken -n that a
// damaged header happens to match would otherwise have a name made and room
// asked for every member it counts.
std::string count_beyond_file(const std::string& file, int south, int north, int nsol) {
  std::error_code ec;
  const std::uintmax_t size = std::filesystem::file_size(file, ec);
  if (ec) return "";  // the reader has its own message for a file it cannot read
  const std::int64_t need = grid_io::data_record_bytes(south, north, nsol);
  if (static_cast<std::uintmax_t>(need) <= size) return "";
  return file + ": a data record of " + I(nsol) + " members of rows " + I(south) + ".." + I(north) +
         " needs " + std::to_string(need) + " bytes; the file has " + std::to_string(size);
}
void refuse_count_beyond_file(const std::string& file, int south, int north, int nsol) {
  const std::string why = count_beyond_file(file, south, north, nsol);
  if (!why.empty()) ferror::fexit(why, 2);
}

// Whether the first grid file's header (read alone; read_grid_files reads the
// data later) holds nsol members and the file has room for them.  When it
// does not, read_grid_files refuses the count with its own lines before any
// output is written.
bool members_confirmed(const std::string& file, int nsplit, int nsol) {
  const std::string fname(rtrim(file));
  const std::string first = nsplit == 1 ? fname : numbered(fname, 1);
  int south = 0, north = 0, psouth = 0, pnorth = 0, found = 0, nassim = 0, seqno = 0;
  grid_io::read_grid_header(first, nsplit == 1 ? "none" : state().set.expected_tag, south, north,
                            psouth, pnorth, found, nassim, seqno);
  return found == nsol && count_beyond_file(first, south, north, nsol).empty();
}

// Shapes the grids of nsol members and their mean (when asked for).  Grid
// files call it once their first header has confirmed the count, so that a
// mistaken -n is refused before gigabytes are asked for.
void shape_grids(farray<float, 5>& egrid, farray<float, 4>* mean, int nsol) {
  // The transform's libraries take their work space on first use and cannot
  // report running short of it: they take it now, before the grids fill the
  // address space.  The FFT plans of a row need far less than 1 MiB.
  work_space::reserve_blas_buffer("convert_to_sigma");
  work_space::require_room("convert_to_sigma", std::size_t{1} << 20, "the FFT plans");
  std::array<double, LONF + 2> row{};
  fft::drcft(row.data(), LONF, row.data(), LONF / 2 + 1, LONF, 1, 1.0);
  try {
    egrid.resize(range(LONF), range(NVARS), range(LATG), range(LEVS), range(nsol));
    if (mean) mean->resize(range(LONF), range(NVARS), range(LATG), range(LEVS));
  } catch (const std::bad_alloc&) {
    ferror::fexit("convert_to_sigma: cannot allocate the grids of " + I(nsol) + " members", 2);
  }
}

// A grid value that is not finite would spread through the transform into
// every coefficient of its level, so the input step refuses it, naming the
// file, member, point and variable.  One test per value; the place is looked
// for only once a slab (rows of one level and member) has failed.
void require_finite(const std::string& file, int k, int m, fview<const float, 3> slab) {
  bool bad = false;
  for (const float x : slab) bad |= inf_and_nan::not_finite(x);
  if (!bad) return;
  for (int j = slab.lbound(3); j <= slab.ubound(3); ++j)
    for (int v = 1; v <= NVARS; ++v)
      for (int i = 1; i <= LONF; ++i)
        if (inf_and_nan::not_finite(slab(i, v, j))) {
          err_line(grid_io::refused_value_line(file, m, v, {i, j, k}, slab(i, v, j)));
          grid_io::refuse_grid_value();
        }
}

// Member n's perturbation file: the name itself for one member.
std::string perturbation_file(int n, int nsol) {
  const std::string& templ = state().set.phys_grid_fn;
  return nsol == 1 ? std::string(rtrim(templ)) : numbered(templ, n);
}

// A point of the grid: variable v at (longitude, row, level).
struct grid_point {
  int v = 1;
  grid_types::patch_index at{1, 1, 1};
};

// Where g (a grid as the transform leaves it, in standard units) holds its
// value of largest magnitude, a NaN (an overflowed sum) counting as the
// largest.  The transform is linear: that value is the one that carries the
// coefficients beyond the 32-bit range.
grid_point largest_value(const fview<float, 4>& g) {
  grid_point p;
  float most = -1.0f;
  for (int k = 1; k <= LEVS; ++k)
    for (int j = 1; j <= LATG; ++j)
      for (int v = 1; v <= NVARS; ++v)
        for (int i = 1; i <= LONF; ++i) {
          const float a = std::fabs(g(i, v, j, k));
          if (std::isnan(a)) return {v, {i, j, k}};
          if (a > most) {
            most = a;
            p = {v, {i, j, k}};
          }
        }
  return p;
}

// The values of members m1..m2 at p as their input files hold them (grid
// files in energy units, perturbation files in the units of their slots), and
// the file to name for them: the grid file, the strip file that holds the
// row, or the member's perturbation file (their template for several).
std::vector<double> input_values(const grid_point& p, int m1, int m2, int nsol, std::string& file) {
  const settings_t& s = state().set;
  std::vector<double> x;
  if (s.perturbation_input) {
    file = m1 == m2 ? perturbation_file(m1, nsol) : std::string(rtrim(s.phys_grid_fn));
    farray<double, 3> lev = perturbation_level();
    for (int m = m1; m <= m2; ++m) {
      recio::reader r(perturbation_file(m, nsol), recio::byte_order::big);
      r.require_record("perturbation record");
      r.skip(8 * static_cast<std::int64_t>(lev.size()) * (p.at.z - 1));
      r.get(lev.data(), lev.size());
      x.push_back(perturbation_value(lev, p.at.x, p.v, p.at.y));
    }
    return x;
  }
  const std::string fname(rtrim(s.phys_grid_fn));
  const int nsplit = std::min(s.nsplit, LATG);
  for (int k = 1; k <= nsplit; ++k) {
    file = nsplit == 1 ? fname : numbered(fname, k);
    int south = 0, north = 0, psouth = 0, pnorth = 0, found = 0, nassim = 0, seqno = 0;
    grid_io::read_grid_header(file, nsplit == 1 ? "none" : s.expected_tag, south, north, psouth,
                              pnorth, found, nassim, seqno);
    if (south <= p.at.y && p.at.y <= north) {
      const std::vector<float> all = grid_io::read_point_values(p.at.x, p.v, p.at.y, p.at.z);
      return std::vector<double>(all.begin() + (m1 - 1), all.begin() + m2);
    }
  }
  ferror::fabort("input_values: no grid file holds row " + I(p.at.y));
}

// The line before the refusal of a sigma file whose coefficients leave the
// 32-bit range: where grid (member m1 = m2, or the mean of members m1..m2)
// holds its largest value, and the value there as the input files hold it
// (the members' mean, computed anew in 64-bit reals, for the mean).
std::string too_large_value(const fview<float, 4>& grid, int m1, int m2, int nsol,
                            const std::string& whose) {
  const grid_point p = largest_value(grid);
  std::string file;
  const std::vector<double> x = input_values(p, m1, m2, nsol, file);
  const double mean = std::accumulate(x.begin(), x.end(), 0.0) / static_cast<double>(x.size());
  return grid_io::value_line(file, whose, p.v, p.at, textfmt::G9(mean) + " is finite but too large to convert");
}

}  // namespace

const settings_t& settings() { return state().set; }
settings_t& settings_for_testing() { return state().set; }
void reset_for_testing() { state().set = settings_t{}; }

void usage() {
  std::string t;
  t += "sigbuild: version " + std::string(VERSION) + "\n";
  t += "usage: [options] grid_file, where options are\n";
  t += " [-f ref_sigma_file] (required option; gives spectral coeffs)\n";
  t += " [-N input_file] - all options taken from namelist in input_file\n";
  t += " [-n number_of_ensembles]\n";
  t += " [-d date in yyyymmddhh format]\n";
  t += " [-s output_sigma_file_template]\n";
  t += " [-P (input is physical perturbation file)]\n";
  t += " [-S surface_analysis_file_template; mean placed in 0]\n";
  t += " [-H expected_tag; default \"aout\"]\n";
  t += " [-v verblev]\n";
  t += " [-p nsplit (number of pieces for input physical grid)]\n";
  t += " [-m output_mean_sigma_file]\n";
  t += "-s specifies a family of sigma files for output, one per\n";
  t += "   ensemble member; default: sigma.outN\n";
  t += "grid_file specifies the name of a physical model grid file\n";
  t += "   in latitude-major format\n";
  std::fflush(stdout);
  std::fputs(t.c_str(), stderr);
  std::fflush(stderr);
  command_line_support::program_exit(1);
}

void parseline(std::string& chardate, int& nsol) {
  settings_t& s = state().set;
  const int nargs = command_line_support::arg_count();
  int verblev = 0;
  std::string nml_file;
  // The namelist reads the date into this copy, which then replaces the date:
  // a -d before -N is lost unless the file names a date.
  std::string date_copy = chardate;
  // What last named the grid file and the output template, so that a blank
  // name is refused naming the option, argument or namelist item that gave it.
  std::string grid_named_by = "grid file argument", out_named_by = "option -s";

  if (nargs < 2) usage();

  int iopt = 0, optind = 1;
  std::string optarg;
  for (;;) {
    command_line_support::getopt(iopt, optarg, optind, "d:f:hH:m:n:N:Pp:S:s:v:");
    if (iopt == -1) break;
    switch (iopt) {
      case 'd': chardate = cut(optarg, DATE_LEN); break;
      case 'f': s.ref_sig_fn = command_line_support::file_name(optarg, "option -f"); break;
      case 'h': usage();
      case 'H': {
        std::string tag = optarg.substr(0, std::min(optarg.size(), TAG_LEN));
        tag.resize(TAG_LEN, ' ');
        s.expected_tag = tag;
        break;
      }
      case 'm': s.mean_sigma_fn = command_line_support::file_name(optarg, "option -m"); break;
      case 'n': nsol = option_int('n', optarg); break;
      case 'N': {
        nml_file = command_line_support::file_name(optarg, "option -N");
        command_line_support::require_file_name(nml_file, "option -N");
        s.namelists.push_back(nml_file);
        namelist::group g("input");
        g.add("chardate", date_copy, DATE_LEN);
        g.add("ref_sig_fn", s.ref_sig_fn, FN_READ_LEN);
        g.add("mean_sigma_fn", s.mean_sigma_fn, FN_READ_LEN);
        g.add("nsol", nsol);
        g.add("nsplit", s.nsplit);
        g.add("sigma_out_fn", s.sigma_out_fn, FN_READ_LEN);
        g.add("sfc_fn", s.sfc_fn, FN_READ_LEN);
        g.add("verblev", verblev);
        g.add("phys_grid_fn", s.phys_grid_fn, FN_READ_LEN);
        const std::string grid_before = s.phys_grid_fn, out_before = s.sigma_out_fn;
        namelist::read(nml_file, g);
        chardate = cut(date_copy, DATE_LEN);
        const std::pair<const char*, std::string*> names[] = {
            {"ref_sig_fn", &s.ref_sig_fn},     {"mean_sigma_fn", &s.mean_sigma_fn},
            {"sigma_out_fn", &s.sigma_out_fn}, {"sfc_fn", &s.sfc_fn},
            {"phys_grid_fn", &s.phys_grid_fn}};
        for (const auto& [item, t] : names)
          *t = command_line_support::file_name(*t, nml_file + ": namelist item " + item);
        if (s.phys_grid_fn != grid_before) grid_named_by = nml_file + ": namelist item phys_grid_fn";
        if (s.sigma_out_fn != out_before) out_named_by = nml_file + ": namelist item sigma_out_fn";
        break;
      }
      case 'P': s.perturbation_input = true; break;
      case 'p': s.nsplit = option_int('p', optarg); break;
      case 'S': s.sfc_fn = command_line_support::file_name(optarg, "option -S"); break;
      case 's':
        s.sigma_out_fn = command_line_support::file_name(optarg, "option -s");
        out_named_by = "option -s";
        break;
      case 'v':
        verblev = option_int('v', optarg);
        assim_vars::set_verbosity(verblev);
        break;
      default: break;  // getopt reported the letter; go on
    }
  }

  if (nml_file.empty()) {
    if (optind > nargs) usage();
    s.phys_grid_fn = command_line_support::file_name(command_line_support::get_arg(nargs), grid_named_by);
  }
  if (blank(s.ref_sig_fn)) ferror::fexit("-f must be used to specify a sigma file", 1);
  if (nsol < 1) ferror::fexit("nsol must be > 0", 1);
  // The strip division needs at least one strip.
  if (!s.perturbation_input && s.nsplit < 1) ferror::fexit("nsplit must be > 0", 1);
  // A blank mean or surface name means none; these two are always used.
  command_line_support::require_file_name(s.phys_grid_fn, grid_named_by);
  command_line_support::require_file_name(s.sigma_out_fn, out_named_by);

  if (verblev >= 1) {
    out_line(A("sigbuild: version ") + A(VERSION));
    out_line(A("input grid: ") + A(s.phys_grid_fn));
    out_line(A("ref sigma file (-f): ") + A(s.ref_sig_fn));
    out_line(A("output sigma files: ") + A(s.sigma_out_fn));
    if (!blank(s.mean_sigma_fn)) out_line(A("mean sigma file: ") + A(s.mean_sigma_fn));
    if (!blank(s.sfc_fn)) out_line(A("surface analysis files: ") + A(s.sfc_fn));
  }
}

void read_grid_files(const std::string& file, farray<float, 5>& egrid, int nsol, int& nsplit,
                     farray<float, 4>* mean) {
  farray<int, 1> iwidth, startlat, endlat, psouth, pnorth;
  split_defs::imod(nsplit, iwidth, LATG, 0, startlat, endlat, psouth, pnorth);
  const std::string fname(rtrim(file));
  if (verbosity() >= VERB_TERSE) err_line(A("sigbuild: input: ") + A(fname));

  farray<int, 2> row_coverage{range(LONF), range(LATG)};
  // The strips that supplied each row first and last, for the message.
  std::vector<int> first_strip(LATG + 1, 0), last_strip(LATG + 1, 0);
  int south = 0, north = 0, found = 0, nassim = 0, seqno = 0;
  if (nsplit == 1) {
    int ps = 0, pn = 0;
    grid_io::read_grid_header(fname, "none", south, north, ps, pn, found, nassim, seqno);
    check_members(fname, found, nsol);
    refuse_count_beyond_file(fname, south, north, nsol);
    shape_grids(egrid, mean, nsol);
    grid_io::read_model_grid(egrid.view(), 1, LATG, nsol);
    for (int m = 1; m <= nsol; ++m)
      for (int k = 1; k <= LEVS; ++k)
        require_finite(fname, k, m,
                       fview<const float, 3>(&egrid(1, 1, 1, k, m), range(LONF), range(NVARS), range(LATG)));
    row_coverage.fill(1);
  } else {
    row_coverage.fill(0);
    for (int k = 1; k <= nsplit; ++k) {
      const std::string name = numbered(fname, k);
      if (verbosity() >= VERB_STATUS) err_line(A("sigbuild: reading ") + A(name));
      grid_io::read_grid_header(name, state().set.expected_tag, south, north, psouth(k), pnorth(k),
                                found, nassim, seqno);
      check_members(name, found, nsol);
      if (k == 1) {
        refuse_count_beyond_file(name, south, north, nsol);
        shape_grids(egrid, mean, nsol);  // all zero
      }
      if (verbosity() >= VERB_STATUS)
        err_line(A("assimilation region: S:") + I(psouth(k), 4) + A(" N:") + I(pnorth(k), 4));
      // The header's south..north decide which rows the strip supplies.
      grid_io::read_model_grid_by_slab(south, north, nsol, [&](int lev, int m, fview<float, 3> slab) {
        require_finite(name, lev, m, slab);
        for (int j = south; j <= north; ++j)
          for (int v = 1; v <= NVARS; ++v)
            for (int i = 1; i <= LONF; ++i) egrid(i, v, j, lev, m) = slab(i, v, j);
      });
      for (int j = south; j <= north; ++j) {
        for (int i = 1; i <= LONF; ++i) ++row_coverage(i, j);
        if (first_strip[j] == 0) first_strip[j] = k;
        last_strip[j] = k;
      }
    }
  }
  for (int j = 1; j <= LATG; ++j)
    for (int i = 1; i <= LONF; ++i)
      if (row_coverage(i, j) != 1) {
        err_line(row_coverage(i, j) == 0
                     ? fname + ": row " + I(j) + " is in none of the " + I(nsplit) + " strip files"
                     : numbered(fname, first_strip[j]) + " and " + numbered(fname, last_strip[j]) +
                           " both hold row " + I(j));
        ferror::fexit("missing or overlapping grid centers in data", 2);
      }

  if (mean) {
    farray<float, 4>& mn = *mean;
    const fview<float, 4> first = member_view(egrid, 1);
    std::copy(first.begin(), first.end(), mn.data());
    for (int m = 2; m <= nsol; ++m) add_member(mn, member_view(egrid, m));
    divide_by_members(mn, nsol);
  }
}

void read_perturbation_file(const std::string& file, fview<float, 4> grid) {
  const std::string fname(rtrim(file));
  // The open failure has its own message and status, not the record layer's.
  if (!recio::can_read(fname)) ferror::fexit("read_perturbation_file: cannot open " + fname, 1);
  if (verbosity() >= VERB_STATUS) ferror::finfo("sigsplit: reading " + fname);

  recio::reader r(fname, recio::byte_order::big);
  r.require_record("perturbation record");
  // The record is read one level at a time; levels are its slowest index.
  farray<double, 3> lev = perturbation_level();
  const auto value = [&lev](int i, int v, int j) { return perturbation_value(lev, i, v, j); };
  constexpr double REAL32_MAX = std::numeric_limits<float>::max();
  for (int k = 1; k <= LEVS; ++k) {
    r.get(lev.data(), lev.size());
    // A NaN, an infinity, or a value beyond the 32-bit range (which would
    // become one) would spread through the transform: one range test per
    // value, the place looked for only when one has failed.
    bool in_range = true;
    for (int j = 1; j <= LATG; ++j)
      for (int v = 1; v <= NVARS; ++v)
        for (int i = 1; i <= LONF; ++i) in_range &= std::fabs(value(i, v, j)) <= REAL32_MAX;
    if (!in_range)
      for (int j = 1; j <= LATG; ++j)
        for (int v = 1; v <= NVARS; ++v)
          for (int i = 1; i <= LONF; ++i)
            if (!(std::fabs(value(i, v, j)) <= REAL32_MAX)) {
              err_line(grid_io::refused_value_line(fname, 0, v, {i, j, k}, value(i, v, j)));
              grid_io::refuse_grid_value("read_perturbation_file");
            }
    for (int j = 1; j <= LATG; ++j)
      for (int v = 1; v <= NVARS; ++v)
        for (int i = 1; i <= LONF; ++i) grid(i, v, j, k) = static_cast<float>(value(i, v, j));
  }
  r.close();
  // The slots are in standard units; grids are handed on in energy units.
  spectral::to_energy_units(grid, 1, LATG);
}


void writeout(spectral::sigma_header& hdr, const spectral::sigma_coeffs& ref,
              spectral::sigma_coeffs& out, const std::string& chardate, const std::string& fname,
              const std::function<std::string()>& culprit) {
  for_copied_fields([&](int f) {
    for (int h = 1; h <= 2; ++h)
      for (int i = 1; i <= spectral::NCOEF; ++i) out(i, h, f) = ref(i, h, f);
  });
  // Finite inputs so large that the unit conversion or the transform carries
  // them beyond the 32-bit range would reach the file as infinities.
  bool in_range = true;
  for (const double c : out.view()) in_range &= std::fabs(c) <= std::numeric_limits<float>::max();
  if (!in_range) {
    if (culprit) err_line(culprit());
    ferror::fexit(fname + ": not written: coefficients beyond the 32-bit real range (input values too large)",
                  ferror::IO_STATUS);
  }
  hdr.fhour4 = 0.0f;
  hdr.idate = surface::date_from_text(chardate);
  spectral::write_sigma_file(fname, hdr, out);
}

void convert_to_sigma(const std::string& chardate, int nsol, const std::string& ref_sig_fn) {
  module_state& st = state();
  const settings_t& s = st.set;

  const std::string reftempl(rtrim(ref_sig_fn));
  const bool per_member_ref = has_pattern(reftempl);
  const std::string ref1 = per_member_ref ? numbered(reftempl, 1) : reftempl;
  const bool want_mean = !blank(s.mean_sigma_fn);

  // Before anything is read or written: no output may be an input or another
  // output, and every output must be writable, so that a run that cannot
  // finish writes nothing.  Names are made only for a member count known to
  // be sound (a mistaken -n would make them without end): one the grid file's
  // header holds, or perturbation members that fit in memory.
  bool count_sound = true;
  if (!s.perturbation_input)
    count_sound = members_confirmed(s.phys_grid_fn, s.nsplit, nsol);
  else
    shape_grids(st.egrid, want_mean ? &st.mean : nullptr, nsol);  // the mean all zero
  if (count_sound) {
    const std::vector<command_line_support::output_file> outputs = run_outputs(nsol);
    command_line_support::refuse_outputs_under_one_name(outputs, run_inputs(nsol, reftempl));
    command_line_support::refuse_unwritable_outputs(outputs);
  }

  st.hdr = spectral::default_header();
  st.refc = spectral::make_sigma_coeffs();
  spectral::spectral_code_init(ref1, &st.hdr, &st.refc);

  const int v = verbosity();
  if (v >= VERB_TERSE) out_line(A("sigbuild: output family: ") + A(rtrim(s.sigma_out_fn)));

  st.outc = spectral::make_sigma_coeffs();
  if (want_mean) st.meanc = spectral::make_sigma_coeffs();  // copied fields start at zero

  // The input step.
  if (!s.perturbation_input) {
    int nsplit = s.nsplit;
    read_grid_files(s.phys_grid_fn, st.egrid, nsol, nsplit, want_mean ? &st.mean : nullptr);
  } else {
    for (int n = 1; n <= nsol; ++n) {
      const fview<float, 4> mem = member_view(st.egrid, n);
      read_perturbation_file(perturbation_file(n, nsol), mem);
      if (want_mean) add_member(st.mean, mem);
    }
    if (want_mean) divide_by_members(st.mean, nsol);
  }

  for (int n = 1; n <= nsol; ++n) {
    spectral::from_physical_space(member_view(st.egrid, n), st.outc);
    const std::string name = numbered(s.sigma_out_fn, n);
    if (v >= VERB_STATUS) out_line(A("sigbuild: writing ") + A(name));
    // Later members' references are read without a new set-up: the level
    // weights of the first reference stay in use.
    if (per_member_ref && n > 1) spectral::read_sigma_file(numbered(reftempl, n), st.hdr, &st.refc);
    writeout(st.hdr, st.refc, st.outc, chardate, name,
             [&] { return too_large_value(member_view(st.egrid, n), n, n, nsol, "member " + I(n)); });
    if (want_mean)
      for_copied_fields([&](int f) {
        for (int h = 1; h <= 2; ++h)
          for (int i = 1; i <= spectral::NCOEF; ++i) st.meanc(i, h, f) += st.outc(i, h, f);
      });
  }

  if (want_mean) {
    const std::string mname(rtrim(s.mean_sigma_fn));
    if (v >= VERB_TERSE) out_line(A("sigbuild: writing ") + A(mname));
    spectral::from_physical_space(st.mean.view(), st.meanc);
    const double rn = 1.0 / nsol;
    for_copied_fields([&](int f) {
      for (int h = 1; h <= 2; ++h)
        for (int i = 1; i <= spectral::NCOEF; ++i) st.refc(i, h, f) = st.meanc(i, h, f) * rn;
    });
    writeout(st.hdr, st.refc, st.meanc, chardate, mname,
             [&] { return too_large_value(st.mean.view(), 1, nsol, nsol, "the members' mean"); });
  }

  st.egrid.clear();
  st.mean.clear();
}

void read_surface_files(const std::string& sfc_fn, surface::surface_analysis& rec, float& fhour,
                        int nsol) {
  module_state& st = state();
  // The mean is the 32-bit sum divided by nsol, so that it stays what it has
  // always been; the 64-bit sum serves the words where that sum overflowed.
  surface::surface_sum sum;
  surface::date_words date1{};
  surface::read_sfcanl(numbered(sfc_fn, 1), rec, fhour, date1);
  surface::add_to_sum(sum, rec);
  for (int n = 2; n <= nsol; ++n) {
    const std::string name = numbered(sfc_fn, n);
    float fh = 0.0f;
    surface::date_words date{};
    surface::read_sfcanl(name, st.sfc_member, fh, date);
    // A NaN forecast hour never equals member 1's.
    if (!(fh == fhour) || date != date1)
      ferror::fexit("read_surface_files: " + name + " forecast hour and/or dates disagree", 2);
    rec = surface::add_sfcanl(rec, st.sfc_member);
    surface::add_to_sum(sum, st.sfc_member);
  }
  rec = surface::div_sfcanl_n(rec, nsol);
  surface::mend_overflowed_words(rec, sum, nsol);
}

void do_everything() {
  std::string chardate;
  int nsol = 0;
  parseline(chardate, nsol);
  const settings_t& s = state().set;
  convert_to_sigma(chardate, nsol, s.ref_sig_fn);
  if (!blank(s.sfc_fn)) {
    module_state& st = state();
    float fhour = 0.0f;
    read_surface_files(s.sfc_fn, st.sfc_run, fhour, nsol);
    // The members' forecast hour is not passed on: the mean is an analysis.
    surface::write_sfcanl(numbered(s.sfc_fn, 0), st.sfc_run, 0.0f, chardate);
  }
  // Every output is written: they take their places together, so that a run
  // that cannot finish changes none of them.
  replace::put_held_outputs_in_place();
}

}  // namespace da::sigbuild
