// Run-wide grid settings: the patch radii, the model-grid and assimilation
// strips, the sequence id of the cycle and the vertical localization radii.
// Every module reads them here; only the driver, the grid store and the
// vertical localization reader set them.
#pragma once

#include <optional>
#include <string>

#include "support/farray.h"
#include "support/grid_types.h"

namespace da::grid_setup {

using grid_types::patch_index;

// Largest patch radii the patch geometry places exactly (one reflection at a
// pole, one longitude wrap).
constexpr int MAX_XRAD = grid_types::LONF / 2;
constexpr int MAX_YRAD = grid_types::LATG;

// x = xrad, y = yrad when asked for; z = zrad(loc.z, loc.y), or 0 without loc.
void patch_radius(const patch_index* loc = nullptr, int* x = nullptr, int* y = nullptr,
                  int* z = nullptr);
// Vertical window of level loc.z in row loc.y: loc.z -+ zrad clipped to 1..LEVS.
void zdiam(const patch_index& loc, int& zlo, int& zhi);
void model_grid_boundary(int& south, int& north);
void assimilation_boundary(int& south, int& north);
int seqid();

// Stores the radii given, then refuses a radius below 1 or beyond
// MAX_XRAD/MAX_YRAD (the orderly stop for refused input).
void set_patch_radius(std::optional<int> x = std::nullopt, std::optional<int> y = std::nullopt);
// Both strips, once per run (internal precondition: fabort otherwise).
void set_model_grid_boundary(int south, int north, int psouth, int pnorth);
// Once per run; a negative id takes the system clock's count instead.
void set_sequence_id(int i);
// Fills zrad and the inflation table from the vertical localization file; a
// blank name changes nothing.
void vertical_localization_setup(const std::string& file);

}  // namespace da::grid_setup
