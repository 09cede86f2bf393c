/*
 * Runs one lokan analysis from the command line. parseline reads options and any -N namelists, in
 * their order, into one process-wide settings object, hands them to the other modules and checks
 * them. readin reports the settings, checks that the outputs may be written, and loads the
 * background grid, the observations and the optional diagnostics file. mainloop analyses each
 * point of the index box and counts the failures, stopping early past the error threshold.
 * lokan_main calls the three in that order and then puts the held outputs in place, so the order
 * matters: mainloop needs the assimilation rows that readin's loading sets.
 */
#include "driver/driver.h"

#include <cstdio>
#include <ctime>
#include <string>
#include <vector>

#include "analysis/assimilation.h"
#include "driver/diagnostics.h"
#include "driver/driver_testing.h"
#include "grid/grid_io.h"
#include "grid/grid_model.h"
#include "obs/grid_obs.h"
#include "support/assim_vars.h"
#include "support/command_line_support.h"
#include "support/farray.h"
#include "support/ferror.h"
#include "support/freeform.h"
#include "support/grid_setup.h"
#include "support/grid_types.h"
#include "support/namelist.h"
#include "support/replace.h"
#include "support/textfmt.h"

namespace da::driver {

using namespace da::textfmt;
using grid_types::patch_index;

namespace {

// Longest option text kept, as the fixed-length texts hold them.
constexpr std::size_t NAMELEN = 128;
// File names are read from a namelist at any length and then checked, so that
// a name too long is refused instead of cut.
constexpr std::size_t NAME_READ_LEN = 4096;

// Defaults of every option. Later -N namelists and command-line options overwrite them in the
// order they appear. A blank file name (tfile, mfile, zfile, dfile) means that file is not used.
struct settings_t {
  std::string bfile = "egrid";
  std::string afile = "egrid.out";
  std::string ofile = "yobs";
  std::string tfile;
  std::string dfile = "diag";
  std::string mfile;
  std::string zfile;
  // Every namelist file read (-N): inputs of the run like the files above.
  std::vector<std::string> nmlfiles;
  // (low|high, x|y|z); rows 0 mean the assimilation rows.
  farray<int, 2> idxgrid{range(1, 2), range(1, 3)};
  int verblev = 0;
  int nsol = 0;
  int lonrad = 3;
  int latrad = 3;
  float errthresh = 0.0f;
  bool partial_grid = true;
  // Padded or cut to 4 characters wherever it is set, one letter per assimilated type.
  std::string obstypes = "PTUV";
  int iseq = 0;
  // One letter, K or C, as the -T usage text describes.
  std::string obs_temp_units = "K";
  std::string obs_consistency_check = "none";
  // Header tags expected of the inputs.
  std::string gridhdr = "grid";
  std::string obshdr = "obs ";
  std::string header = "none";
  point_analysis analyse;  // empty: assimilation::assimilate

  // The default box covers every longitude (1..LONF) and every level (1..LEVS). Its rows are 0
  // until mainloop fills in the assimilation rows.
  settings_t() {
    idxgrid(1, 1) = 1;
    idxgrid(2, 1) = grid_types::LONF;
    idxgrid(1, 2) = 0;
    idxgrid(2, 2) = 0;
    idxgrid(1, 3) = 1;
    idxgrid(2, 3) = grid_types::LEVS;
  }
};

// The one settings object shared by every function here; reset_for_testing replaces it with fresh
// defaults.
settings_t& S() {
  static settings_t s;
  return s;
}

// Processor time used by the process, from std::clock, not wall time.
float cpu_seconds() { return static_cast<float>(std::clock()) / static_cast<float>(CLOCKS_PER_SEC); }

void outline(const std::string& line) { ferror::put_line(line, ferror::IOUT); }

void errline(const std::string& line) { ferror::put_line(line); }

// A text value as the fixed-length texts keep it: cut to width, trailing
// blanks dropped (a blank name means "not given").
std::string fixed_text(std::string_view v, std::size_t width) {
  // For example, "egrid   " at width 128 becomes "egrid", and a name of only blanks becomes empty,
  // which means "not given".
  if (v.size() > width) v = v.substr(0, width);
  return std::string(rtrim(v));
}

// The first n characters of v, blank-padded to n.
std::string padded(std::string_view v, std::size_t n) {
  // For example, padded("PT", 4) is "PT  " and padded("PTUVX", 4) is "PTUV".
  std::string s(v.substr(0, std::min(v.size(), n)));
  s.resize(n, ' ');
  return s;
}

// A value that does not read as an integer goes to fexit with IO_STATUS, naming the option and its
// value.
int int_option(char opt, const std::string& value) {
  std::int32_t v = 0;
  if (!freeform::read_int(value, v))
    ferror::fexit(std::string("option -") + opt + ": value does not read as an integer: '" +
                      std::string(rtrim(value)) + "'",
                  ferror::IO_STATUS);
  return v;
}

float real_option(char opt, const std::string& value) {
  float v = 0.0f;
  if (!freeform::read_real(value, v))
    ferror::fexit(std::string("option -") + opt + ": value does not read as a number: '" +
                      std::string(rtrim(value)) + "'",
                  ferror::IO_STATUS);
  return v;
}

// Passes only the units; the type list argument is nullptr.
void set_temp_units(const std::string& units) {
  grid_obs::set_observation_types(nullptr, &units);
}

// Reads the group nlvars of a namelist file over the current settings.
void read_namelist(const std::string& nmlfile) {
  settings_t& s = S();
  namelist::group g("nlvars");
  // File names are read at up to NAME_READ_LEN characters and are judged by file_name after the
  // read.
  g.add("bfile", s.bfile, NAME_READ_LEN);
  g.add("afile", s.afile, NAME_READ_LEN);
  g.add("ofile", s.ofile, NAME_READ_LEN);
  g.add("tfile", s.tfile, NAME_READ_LEN);
  g.add("dfile", s.dfile, NAME_READ_LEN);
  g.add("mfile", s.mfile, NAME_READ_LEN);
  g.add("zfile", s.zfile, NAME_READ_LEN);
  g.add("idxgrid", s.idxgrid);
  g.add("verblev", s.verblev);
  g.add("nsol", s.nsol);
  g.add("lonrad", s.lonrad);
  g.add("latrad", s.latrad);
  g.add("errthresh", s.errthresh);
  g.add("partial_grid", s.partial_grid);
  // Limits on the text items match the padding applied after the read: 4, 1 and 12 characters.
  g.add("obstypes", s.obstypes, 4);
  g.add("iseq", s.iseq);
  g.add("obs_temp_units", s.obs_temp_units, 1);
  g.add("obs_consistency_check", s.obs_consistency_check, 12);
  // dump_loc is a reference into grid_io, so the namelist writes the dump point straight into that
  // module.
  grid_types::patch_index& dl = grid_io::dump_loc();
  g.add_components("dump_loc", {{"x", &dl.x}, {"y", &dl.y}, {"z", &dl.z}});
  namelist::read(nmlfile, g);
  // Texts keep the fixed-length semantics: cut, trailing blanks dropped.
  const std::pair<const char*, std::string*> names[] = {
      {"bfile", &s.bfile}, {"afile", &s.afile}, {"ofile", &s.ofile}, {"tfile", &s.tfile},
      {"dfile", &s.dfile}, {"mfile", &s.mfile}, {"zfile", &s.zfile}};
  for (const auto& [item, t] : names)
    *t = command_line_support::file_name(*t, nmlfile + ": namelist item " + item);
  // Padding again gives a shorter namelist value the same fixed width that parseline gives option
  // values.
  s.obstypes = padded(s.obstypes, 4);
  s.obs_temp_units = padded(s.obs_temp_units, 1);
  s.obs_consistency_check = padded(s.obs_consistency_check, 12);
}

std::string box_text(const farray<int, 2>& b) {
  // For example, "1..192, rows 0..0, levels 1..28" before the rows are known.
  return I(b(1, 1), 0) + ".." + I(b(2, 1), 0) + ", rows " + I(b(1, 2), 0) + ".." +
         I(b(2, 2), 0) + ", levels " + I(b(1, 3), 0) + ".." + I(b(2, 3), 0);
}

// The index box must lie inside the grid and the assimilation rows, each low
// bound not above its high bound: points outside would be read and written
// outside the store's arrays.  Before the strip is known (rows_known false)
// only longitudes and levels are checked, so that a bad box is refused before
// any file is read.
void check_index_box(const farray<int, 2>& b, bool rows_known, int asouth, int anorth) {
  // For example, longitudes 5..3 or 0..10 fail, as does a high level above LEVS.
  const bool x_ok = 1 <= b(1, 1) && b(1, 1) <= b(2, 1) && b(2, 1) <= grid_types::LONF;
  const bool y_ok =
      !rows_known || (asouth <= b(1, 2) && b(1, 2) <= b(2, 2) && b(2, 2) <= anorth);
  const bool z_ok = 1 <= b(1, 3) && b(1, 3) <= b(2, 3) && b(2, 3) <= grid_types::LEVS;
  if (x_ok && y_ok && z_ok) return;
  // Before the strip is known, the message names the rows in words because their numbers are not
  // yet available.
  const std::string rows = rows_known ? "rows " + I(asouth, 0) + ".." + I(anorth, 0)
                                     : std::string("the assimilation rows");
  ferror::fexit("idxgrid: index box (longitudes " + box_text(b) +
                    ") must lie within longitudes 1..192, " + rows + " and levels 1..28",
                2);
}

// Two outputs written to one file would leave only the later of them (the
// mean in place of the ensemble, diagnostics text in the analysis), and an
// output over an input would replace what the run reads: refused before any
// file is read or written.  The debug dumps are outputs when the dump point
// lies in the index box (any row, before the strip is known).
void refuse_outputs_under_one_name() {
  const settings_t& s = S();
  // Each file carries a label naming the option that set it, for the refusal message.
  std::vector<command_line_support::output_file> outputs = {
      {"-a " + s.afile, s.afile}, {"-m " + s.mfile, s.mfile}, {"-d " + s.dfile, s.dfile}};
  const patch_index& d = grid_io::dump_loc();
  const farray<int, 2>& b = s.idxgrid;
  // A row bound of 0 means the rows are not fixed yet, so a dump point in any latitude 1..LATG
  // counts as inside the box.
  const bool any_row = b(1, 2) == 0 || b(2, 2) == 0;
  if (b(1, 1) <= d.x && d.x <= b(2, 1) && b(1, 3) <= d.z && d.z <= b(2, 3) &&
      (any_row ? 1 <= d.y && d.y <= grid_types::LATG : b(1, 2) <= d.y && d.y <= b(2, 2)))
    for (const char* dump : {"assim.dump", "yobs.dump"})
      outputs.push_back({std::string("the debug dump ") + dump, dump});
  std::vector<command_line_support::input_file> inputs = {{"-b " + s.bfile, s.bfile},
                                                          {"-o " + s.ofile, s.ofile},
                                                          {"-t " + s.tfile, s.tfile},
                                                          {"-z " + s.zfile, s.zfile}};
  // Each namelist read counts as an input, so no output may replace it.
  for (const std::string& n : s.nmlfiles) inputs.push_back({"-N " + n, n});
  command_line_support::refuse_outputs_under_one_name(outputs, inputs);
}

// Returns only when the file may be written, judged without creating,
// opening or changing anything: a run that fails later leaves no file behind.
void check_writable(const std::string& filename) {
  // Not writable ends the run with status 2, and a file that cannot be opened ends it with
  // IO_STATUS.
  switch (replace::probe_output(filename)) {
    case replace::output_probe::not_writable: ferror::fexit(filename + ": not writable", 2);
    case replace::output_probe::cannot_open: ferror::fexit(filename + ": cannot open", ferror::IO_STATUS);
    case replace::output_probe::writable: break;
  }
}

std::string boundary_line(const std::string& label, int south, int north) {
  // RLATS is indexed from 0 while rows start at 1, so both rows must lie in 1..LATG.
  return label + "  S: " + I(south, 3) + " (" + F(grid_types::RLATS[south - 1], 7, 3) +
         " deg) N: " + I(north, 3) + " (" + F(grid_types::RLATS[north - 1], 7, 3) + " deg)";
}

}  // namespace

void print_usage() {
  // The program's name comes from argument 0, cut to NAMELEN.
  const std::string name = fixed_text(command_line_support::get_arg(0), NAMELEN);
  errline(A(name) + ": Version " + A(VERSION) + ": Options are:");
  for (const char* line : {"-A assim_variable_list (subset of PTUV)", "-a output_analysis_file",
                           "-b background_ensemble_file", "-d diagnostics_output_file",
                           "-e error_fraction_threshold", "-m analysis_mean_file",
                           "-n number_of_bred_vectors (kprime+1)", "-N namelist_input_file",
                           "-o observations_file",
                           "-q seqid (require specified sequence id for input grid)",
                           "-T obs_temp_units (C or K); default is K=Kelvin)",
                           "-t true_grid_file", "-v verbosity level (0:quiet), (1:default),",
                           "   (2:show progress), (3:chatty)",
                           "-W (apply Vantorel's data consistency check)",
                           "-x width (of longitude patch)", "-y width (of latitude patch)",
                           "   each patch is a (2x+1)*(2y+1) rectangle of grid points",
                           "-z zrad_dat_file"})
    errline(line);
}

// Options are handled in command-line order, so a later option overrides an earlier one, including
// a value read from a -N namelist. partial_grid starts at true on each call and only -g clears it.
void parseline(bool& partial_grid) {
  settings_t& s = S();
  // Starts the patch radii from grid_setup's current values, so -x and -y change only what they
  // name.
  grid_setup::patch_radius(nullptr, &s.lonrad, &s.latrad);
  s.partial_grid = true;

  // A 50-character text: the trailing blanks count as a known letter without
  // value, which is how a lone "-" is seen.
  const std::string options = padded("A:b:c:a:d:e:ghm:n:N:o:q:T:t:v:x:y:z:", 50);
  for (;;) {
    int iopt = 0;
    int optind = 0;
    std::string optarg;
    command_line_support::getopt(iopt, optarg, optind, options);
    if (iopt < 0) break;
    const char opt = static_cast<char>(iopt);
    switch (opt) {
      // Not validated here; set_observation_types receives the padded text after the loop.
      case 'A': s.obstypes = padded(optarg, 4); break;
      case 'a': s.afile = command_line_support::file_name(optarg, "option -a"); break;
      case 'b': s.bfile = command_line_support::file_name(optarg, "option -b"); break;
      case 'c': s.obs_consistency_check = padded(optarg, 12); break;
      case 'd': s.dfile = command_line_support::file_name(optarg, "option -d"); break;
      case 'e': s.errthresh = real_option(opt, optarg); break;
      case 'g': s.partial_grid = false; break;
      case 'h':
        print_usage();
        command_line_support::program_exit(1);
      case 'm': s.mfile = command_line_support::file_name(optarg, "option -m"); break;
      case 'n': s.nsol = int_option(opt, optarg); break;
      // The namelist is read at its place in the order, so options after it override it. Its
      // temperature units are applied at once because read_namelist only stores the text.
      case 'N': {
        const std::string nmlfile = command_line_support::file_name(optarg, "option -N");
        command_line_support::require_file_name(nmlfile, "namelist file");
        s.nmlfiles.push_back(nmlfile);
        read_namelist(nmlfile);
        set_temp_units(s.obs_temp_units);
        break;
      }
      case 'o': s.ofile = command_line_support::file_name(optarg, "option -o"); break;
      case 'q':
        s.iseq = int_option(opt, optarg);
        // Also handed to grid_setup at once, for the sequence-id requirement on the input grid.
        grid_setup::set_sequence_id(s.iseq);
        break;
      case 't': s.tfile = command_line_support::file_name(optarg, "option -t"); break;
      // Goes straight to grid_obs without updating s.obs_temp_units.
      case 'T': set_temp_units(fixed_text(optarg, NAMELEN)); break;
      case 'v': s.verblev = int_option(opt, optarg); break;
      case 'x': s.lonrad = int_option(opt, optarg); break;
      case 'y': s.latrad = int_option(opt, optarg); break;
      case 'z': s.zfile = command_line_support::file_name(optarg, "option -z"); break;
      // This also catches the blank option that a lone "-" yields.
      default:
        errline("unknown option " + std::string(1, opt));
        command_line_support::program_exit(1);
    }
  }

  // The parsed values reach the modules before the checks below, and all of this happens before
  // readin reads any file.
  assim_vars::set_verbosity(s.verblev);
  grid_obs::set_observation_types(&s.obstypes, nullptr);
  assim_vars::set_ensemble_size(s.nsol);
  grid_setup::set_patch_radius(s.lonrad, s.latrad);
  grid_obs::apply_consistency_check(s.obs_consistency_check);
  // Written so that a value that is not a number is refused too.
  if (!(s.errthresh >= 0.0f && s.errthresh <= 1.0f)) ferror::fexit("errthresh must be in [0,1]", 2);
  // Rows are not known yet, so only longitudes and levels are checked here; mainloop checks the
  // full box.
  check_index_box(s.idxgrid, false, 0, 0);
  refuse_outputs_under_one_name();
  partial_grid = s.partial_grid;
}

void readin(bool partial_grid) {
  settings_t& s = S();
  const float t0 = cpu_seconds();
  outline("lokan: Quarn's method: version " + A(VERSION));
  outline("background data file: " + s.bfile);
  outline(partial_grid ? "partial grids" : "global grids ");
  outline("observation data file: " + s.ofile);
  // One-character buffer that get_observation_types fills with the unit letter.
  std::string units(1, ' ');
  grid_obs::get_observation_types(nullptr, nullptr, &units);
  outline("observation temperature units: " + units);
  if (!s.tfile.empty()) outline("nature run grid file: " + s.tfile);
  // This tag is passed to diag_init as the one expected of the nature-run file.
  if (partial_grid) s.header = "true";
  command_line_support::require_file_name(s.afile, "analysis file");
  // The outputs are judged before any input is read, so an unwritable output stops the run early.
  check_writable(s.afile);
  outline("analysis file: " + s.afile);
  if (!s.mfile.empty()) {
    check_writable(s.mfile);
    outline("analysis mean file: " + s.mfile);
  }
  if (!s.zfile.empty()) {
    outline("file defining vertical localization: " + s.zfile);
    grid_setup::vertical_localization_setup(s.zfile);
  } else {
    outline("no vertical localization");
  }
  // Global grids carry no header tags, so neither the grid nor the observation file is checked
  // against one.
  if (!partial_grid) {
    s.gridhdr = "none";
    s.obshdr = "none";
  }
  // The ensemble size was handed to assim_vars by parseline (-n or a namelist).
  const int nsol = assim_vars::ensemble_size();
  outline("ensemble size: " + I(nsol, 8));
  command_line_support::require_file_name(s.bfile, "background data file");
  // The grid store is loaded first, then the observations, then the ensemble differences are
  // precomputed, in that order.
  grid_model::model_grid_init(s.bfile, s.afile, s.mfile, s.dfile, s.gridhdr);
  int nobs = 0;
  command_line_support::require_file_name(s.ofile, "observation data file");
  grid_obs::obs_init(s.ofile, s.obshdr, nobs, nsol);
  grid_model::precompute_ensemble_differences();
  int south = 0, north = 0;
  grid_setup::model_grid_boundary(south, north);
  outline(boundary_line("model grid boundaries:", south, north));
  outline("input grid sequence id: " + I(grid_setup::seqid(), 0));
  // A blank dfile opens no diagnostics file, so output_patch_diag and summary_diagnostics write
  // nothing.
  if (!s.dfile.empty()) {
    diagnostics::diag_init(s.header, s.dfile, s.tfile, s.bfile, grid_setup::seqid(), s.ofile,
                           s.afile);
    outline("diagnostics file: " + s.dfile);
  }
  outline("max tolerable fraction of patches with assimilation errors: " + F(s.errthresh, 6, 3));
  int ix = 0, iy = 0;
  grid_setup::patch_radius(nullptr, &ix, &iy);
  outline("patch width (long) x height (lat): " + I(2 * ix + 1, 0) + " x " + I(2 * iy + 1, 0));
  // south and north are reused here for the assimilation rows, which the loaded grid determines.
  grid_setup::assimilation_boundary(south, north);
  outline(boundary_line("assimilation latitude boundaries:", south, north));
  std::string list(4, ' ');
  grid_obs::get_observation_types(&list, nullptr, nullptr);
  outline("observation types assimilated: " + padded(list, 4));
  outline("initialization time (sec):" + F(cpu_seconds() - t0, 10, 2));
}

// Every point adds to attempted. Info 0 returns before the Quarn check, so a Quarn failure counts
// only alongside a nonzero info. INFLATION_FAIL, NO_OBS_UPDATE and PA_SINGULAR are counted but
// leave ok true, so they do not count toward the error threshold.
void update_errcount(const assimilation::patch_diag& diag, error_reason& errcount, bool& ok) {
  using namespace assimilation;
  errcount.attempted += 1;
  switch (diag.info) {
    case 0:
      ok = true;
      return;
    case INFLATION_FAIL: ok = true; errcount.enh_fail += 1; break;
    case SYM_SQRT_FAIL: ok = false; errcount.symsqrt_fail += 1; break;
    case PA_NO_EV: ok = false; errcount.no_pa_ev += 1; break;
    case P_NEG_EV: ok = false; errcount.neg_cov_ev += 1; break;
    case NO_OBS_UPDATE: ok = true; errcount.no_obs += 1; break;
    case PA_SINGULAR: ok = true; errcount.pa_sing += 1; break;
    case GARBAGE_VALUES: ok = false; errcount.garbage += 1; break;
    default: ok = false; errcount.other += 1; break;
  }
  if (diag.quarn_failed) errcount.quarn += 1;
}

void report(std::string_view label, const error_reason& e) {
  outline("");
  outline(std::string(label));
  // One line per counter, each count right-aligned in 8 columns.
  const std::pair<int, const char*> rows[] = {
      {e.attempted, "total attempts"},
      {e.no_obs, "patches with no observations"},
      {e.symsqrt_fail, "symmetric sqrt failed"},
      {e.no_pa_ev, "eigenval decomp of P^a failed"},
      {e.neg_cov_ev, "P^a had negative eigenvalues"},
      {e.pa_sing, "P^a was singular"},
      {e.enh_fail, "enhanced inflation failed"},
      {e.garbage, "method generated garbage values"},
      {e.other, "other reason"},
      {e.quarn, "Quarn's method failed; original substituted"},
  };
  for (const auto& [count, text] : rows) outline(I(count, 8) + X(1) + text);
}

void mainloop(int& retcode) {
  settings_t& s = S();
  assimilation::patch_diag diag{};
  error_reason errcount{};
  float t0 = cpu_seconds();
  const int nsol = assim_vars::ensemble_size();
  farray<double, 2> w(nsol, nsol);

  int asouth = 0, anorth = 0;
  grid_setup::assimilation_boundary(asouth, anorth);
  farray<int, 2>& box = s.idxgrid;
  // A row bound of 0 from the defaults or from the box setters now takes the assimilation rows.
  if (box(1, 2) == 0 || box(2, 2) == 0) {
    box(1, 2) = asouth;
    box(2, 2) = anorth;
  }
  check_index_box(box, true, asouth, anorth);

  // For example, 192 longitudes, 10 rows and 28 levels give 192*10*28 = 53760 points.
  const int npatch =
      (box(2, 1) - box(1, 1) + 1) * (box(2, 2) - box(1, 2) + 1) * (box(2, 3) - box(1, 3) + 1);
  int nfail = 0;
  int completed = 0;
  bool exceeded_errthresh = false;
  const auto& analyse = s.analyse;

  for (int x = box(1, 1); x <= box(2, 1) && !exceeded_errthresh; ++x) {
    for (int y = box(1, 2); y <= box(2, 2) && !exceeded_errthresh; ++y) {
      for (int z = box(1, 3); z <= box(2, 3); ++z) {
        const patch_index loc{x, y, z};
        if (analyse)
          analyse(loc, nsol, w, diag);
        else
          assimilation::assimilate(loc, nsol, w, diag);
        diagnostics::output_patch_diag(loc, diag);
        bool ok = true;
        update_errcount(diag, errcount, ok);
        completed += 1;
        if (!ok) nfail += 1;
        // Failures are divided by all points, not by those completed, and the test applies only
        // once a quarter of the box is done. With npatch 1000 and errthresh 0.1, the run stops at
        // the first point after completion 250 where more than 100 have failed.
        exceeded_errthresh = completed >= npatch / 4 &&
                             static_cast<double>(nfail) / static_cast<double>(npatch) >
                                 static_cast<double>(s.errthresh);
        // Leaves the level loop; the conditions of the row and longitude loops then end those
        // loops too.
        if (exceeded_errthresh) break;
      }
    }
    if (!exceeded_errthresh && assim_vars::verbosity() >= assim_vars::VERB_STATUS)
      errline("mainloop: finished longitude" + I(x, 4) + " time:" + F(cpu_seconds(), 9, 2) +
              " failures so far:" + I(nfail, 7));
  }

  float t1 = cpu_seconds();
  outline("assimilation processing time (sec):" + F(t1 - t0, 9, 2));
  t0 = t1;
  // An early stop returns 1 before report, model_grid_fini and summary_diagnostics run; lokan_main
  // still closes the diagnostics file.
  if (exceeded_errthresh) {
    if (assim_vars::verbosity() >= assim_vars::VERB_STATUS) ferror::finfo("error threshold exceeded");
    const float fraction = static_cast<float>(nfail) / static_cast<float>(npatch);
    outline("assimilation failed on " + I(nfail, 0) + " of " + I(npatch, 0) +
            " patches; fraction: " + F(fraction, 7, 4));
    retcode = 1;
    return;
  }
  report("Statistics on Quarn's method", errcount);
  // The grid store is finished before the summary, which reads the analysis values back from the
  // store.
  grid_model::model_grid_fini();
  diagnostics::summary_diagnostics(nsol, !s.tfile.empty());
  if (assim_vars::verbosity() >= assim_vars::VERB_TERSE) {
    t1 = cpu_seconds();
    outline("output time (sec):" + F(t1 - t0, 9, 2));
  }
  // Garbage values give return code 1 even though the outputs were written.
  if (errcount.garbage > 0) {
    ferror::finfo("Garbage values in analysis grid");
    retcode = 1;
  } else {
    retcode = 0;
  }
}

int lokan_main() {
  const float t0 = cpu_seconds();
  bool partial = true;
  parseline(partial);
  readin(partial);
  int retcode = 0;
  mainloop(retcode);
  // The outputs take their places together once all are written; a run
  // stopped early has written only its diagnostics, which it keeps.
  diagnostics::diag_close();
  // Called after diag_close, so the finished diagnostics file takes its place together with the
  // other held outputs.
  replace::put_held_outputs_in_place();
  const float t1 = cpu_seconds();
  outline("total cpu time (sec):" + F(t1 - t0, 9, 2));
  std::fflush(stdout);
  command_line_support::program_exit(retcode);
}

// Replaces the per-point analysis that mainloop calls; an empty function restores
// assimilation::assimilate.
void set_point_analysis(point_analysis f) { S().analyse = std::move(f); }

// Not checked here; mainloop checks the box, and rows given as 0 still take the assimilation rows.
void set_index_box(int xlo, int xhi, int ylo, int yhi, int zlo, int zhi) {
  farray<int, 2>& b = S().idxgrid;
  b(1, 1) = xlo;
  b(2, 1) = xhi;
  b(1, 2) = ylo;
  b(2, 2) = yhi;
  b(1, 3) = zlo;
  b(2, 3) = zhi;
}

// Not checked here; the [0,1] check is made only in parseline.
void set_errthresh(float e) { S().errthresh = e; }

// Resets only this file's settings; dump_loc and the values already handed to other modules keep
// their state.
void reset_for_testing() { S() = settings_t(); }

}  // namespace da::driver
