// sigbuild: turns the analysed physical grids of an ensemble (one global grid
// file, strip files, or one perturbation file per member) into the spectral
// model's sigma files, one per member and optionally a mean, and averages the
// members' surface analysis files.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "sigbuild/surface.h"
#include "spectral/spectral.h"
#include "support/farray.h"

namespace da::sigbuild {

constexpr std::string_view VERSION = "08/25/05 (2001/04 models, energy units)";

// The run's settings; parseline fills them.  Texts hold no trailing blanks;
// file names are at most 128 characters, the tag exactly 4.
struct settings_t {
  std::string phys_grid_fn = "egrid.out";  // grid file, strip template or perturbation template
  std::string sigma_out_fn = "sigma.out";  // template of the member sigma files
  std::string mean_sigma_fn;               // mean sigma file; blank: none
  std::string ref_sig_fn;                  // reference sigma file, or template with "%n"
  std::string sfc_fn;                      // surface analysis template; blank: no surface step
  std::string expected_tag = "aout";       // tag required in every strip file's header
  int nsplit = 1;                          // number of strip files
  bool perturbation_input = false;         // members come from perturbation files
  std::vector<std::string> namelists;      // every namelist file read (-N)
};
const settings_t& settings();

// Options and namelist group `input` (option -N) in command-line order; the
// date (10 characters at most) and the member count come back, the rest goes
// into the settings.  Usage errors end the run with status 1.
void parseline(std::string& chardate, int& nsol);
// The usage text on the error output, then status 1.
[[noreturn]] void usage();

// Reads the analysed grid of nsol members from one global grid file
// (nsplit 1) or from nsplit strip files (template file with "%n"), which must
// cover every row exactly once.  egrid: (192, 4, 94, 28, nsol).  nsplit is
// lowered to 94 when larger.  mean, when given, receives the member mean
// (192, 4, 94, 28).
void read_grid_files(const std::string& file, farray<float, 5>& egrid, int nsol, int& nsplit,
                     farray<float, 4>* mean = nullptr);

// Reads one member (192, 4, 94, 28) from a big-endian perturbation file: one
// record of 64-bit reals indexed (440, 8, 47, 28), slots 1, 2, 5, 6 holding
// ln(ps in kPa), T (K), U and V (m/s).  The values are converted to energy
// units, as grid files hold them.  Needs the spectral set-up.
void read_perturbation_file(const std::string& file, fview<float, 4> grid);

// Reads the reference, the members' grids, and writes nsol member sigma files
// and, when a mean file is named, the mean sigma file.
void convert_to_sigma(const std::string& chardate, int nsol, const std::string& ref_sig_fn);

// Copies the fields that the analysis does not produce (1 and 87..170) from
// ref into out, sets the header's forecast hour to 0 and its date words from
// chardate, and writes the sigma file fname.  Coefficients beyond the 32-bit
// real range end the run (status 2) instead; culprit, when given, makes the
// line written before that stop, which names the input value at fault.
void writeout(spectral::sigma_header& hdr, const spectral::sigma_coeffs& ref,
              spectral::sigma_coeffs& out, const std::string& chardate, const std::string& fname,
              const std::function<std::string()>& culprit = nullptr);

// Averages the surface analyses of members 1..nsol (template sfc_fn) into rec;
// fhour is member 1's forecast hour.  Members whose forecast hour or date
// differ from member 1's end the run with status 2.
void read_surface_files(const std::string& sfc_fn, surface::surface_analysis& rec, float& fhour,
                        int nsol);

// The whole run: parse, convert, then the surface step.
void do_everything();

}  // namespace da::sigbuild
