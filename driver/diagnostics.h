// The diagnostics file of a lokan run: a "#" header, a record group per
// analysed point whose patch had observations, the rms of the analysis mean
// against a nature run, and one record per observation, all in physical units.
#pragma once

#include <string>
#include <string_view>

#include "analysis/assimilation.h"
#include "support/farray.h"
#include "support/grid_types.h"

namespace da::diagnostics {

constexpr std::string_view VERSION = "09/24/05";

// Opens the file and writes the header; reads the nature-run grid when truthfn
// is not blank.  header: the tag expected of the nature-run file.
void diag_init(const std::string& header, const std::string& diagfn, const std::string& truthfn,
               const std::string& backfn, int seq, const std::string& obsfn,
               const std::string& analfn);
// The point's records; nothing when its patch held no observation or when no
// diagnostics file is open.
void output_patch_diag(const grid_types::patch_index& loc, const assimilation::patch_diag& pd);
// The end sections: rms (with a nature-run grid) and the observation records.
void summary_diagnostics(int nsol, bool have_natgrid);
// Finishes the file (a write error ends the run), which then takes its name's
// place with the run's other outputs; nothing when no file is open.
void diag_close();

void compute_rms();
void report_rms(int asouth, int anorth, const farray<int, 1>& levlist, int typ);
// Energy units back to physical units at fractional level z (hPa for P).
void standard_units(float& val, int typ, float z, float* sdev = nullptr);
void standard_units(double& val, int typ, float z, double* sdev = nullptr);

}  // namespace da::diagnostics
