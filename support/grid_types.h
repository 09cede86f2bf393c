// The model grid: its size, the grid point record and the variable types.
#pragma once

#include <array>

namespace da::grid_types {

// One grid point, also the centre of a patch.
struct patch_index {
  int x = 0;  // longitude index 1..LONF; index i lies at 1.875(i-1) degrees east
  int y = 0;  // latitude row 1..LATG, row 1 southernmost
  int z = 0;  // model level 1..LEVS, level 1 nearest the surface
};

bool patch_index_eq(const patch_index& p1, const patch_index& p2);

constexpr int PRES_TYPE = 1;
constexpr int TEMP_TYPE = 2;
constexpr int UWIND_TYPE = 3;
constexpr int VWIND_TYPE = 4;
constexpr int NUM_DYN_TYPES = 4;
constexpr int NO_TYPE = -1;
// Letter of variable types 1..4, index 1-based: TYPEOF[t - 1].
constexpr std::array<char, 4> TYPEOF = {'P', 'T', 'U', 'V'};

constexpr int LONF = 192;
constexpr int LATG = 94;
constexpr int LATG2 = LATG / 2;
constexpr int LEVS = 28;
constexpr int JCAP = 62;
constexpr int IOKIND = 4;    // bytes of a real value in files
constexpr int GRIDKIND = 4;  // bytes of a real value in the grid store
constexpr int R = 4;         // bytes of a single-precision real

// Latitudes in degrees of the rows, south to north: the Gaussian latitudes of
// the degree-94 Legendre polynomial, rounded to three decimals.  RLATS[j - 1]
// is row j.
constexpr std::array<float, LATG> RLATS = {
    -88.542f, -86.653f, -84.753f, -82.851f, -80.947f, -79.043f, -77.139f, -75.235f,
    -73.331f, -71.426f, -69.522f, -67.617f, -65.713f, -63.808f, -61.903f, -59.999f,
    -58.094f, -56.189f, -54.285f, -52.380f, -50.475f, -48.571f, -46.666f, -44.761f,
    -42.856f, -40.952f, -39.047f, -37.142f, -35.238f, -33.333f, -31.428f, -29.523f,
    -27.619f, -25.714f, -23.809f, -21.904f, -20.000f, -18.095f, -16.190f, -14.286f,
    -12.381f, -10.476f, -8.571f, -6.667f, -4.762f, -2.857f, -0.952f, 0.952f,
    2.857f, 4.762f, 6.667f, 8.571f, 10.476f, 12.381f, 14.286f, 16.190f,
    18.095f, 20.000f, 21.904f, 23.809f, 25.714f, 27.619f, 29.523f, 31.428f,
    33.333f, 35.238f, 37.142f, 39.047f, 40.952f, 42.856f, 44.761f, 46.666f,
    48.571f, 50.475f, 52.380f, 54.285f, 56.189f, 58.094f, 59.999f, 61.903f,
    63.808f, 65.713f, 67.617f, 69.522f, 71.426f, 73.331f, 75.235f, 77.139f,
    79.043f, 80.947f, 82.851f, 84.753f, 86.653f, 88.542f,
};

}  // namespace da::grid_types
