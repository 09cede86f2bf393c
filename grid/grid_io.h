// Grid files: ensembles of the physical model grid for a strip of latitude
// rows, 32-bit reals in energy units, in the machine's byte order.
//
// A grid file holds two records: a header and one data record.  The header is
// either the full 32-byte form (tag, seqno, south, north, psouth, pnorth, nsol,
// nassim) or, when the tag is "none", the short global form (seqno, nsol) that
// implies rows 1..94 and nassim 4.  The data record holds every value in the
// order longitude (fastest), variable P T U V, row south..north, level 1..28,
// member 1..nsol ("file layout").
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "support/farray.h"
#include "support/grid_types.h"

namespace da::grid_io {

// Debug point of the analysis and observation dumps; initially (0, 0, 0).
// Only the namelist sets it (bind the reference); this module never reads it.
grid_types::patch_index& dump_loc();

// Opens `file`, reads and checks its header against the tag `expect` ("none"
// asks for the short global form; trailing blanks ignored) and the run's
// sequence id, and returns its fields.  The file stays open, positioned at the
// data record, for read_model_grid (or read_model_grid_by_slab).  Every check
// failure writes its detail lines on the error output and ends the run
// ("cannot open" 2, nassim 1, wrong tag 2, sequence id 2, rows 2).
void read_grid_header(const std::string& file, const std::string& expect, int& south, int& north,
                      int& psouth, int& pnorth, int& nsol, int& nassim, int& seqno);

// Bytes of the data record of nsol members of rows south..north.
std::int64_t data_record_bytes(int south, int north, int nsol);

// Reads the data record of the file opened by read_grid_header into grid, of
// shape (192, 4, south..north, 28, nsol) in file layout, and closes the file.
void read_model_grid(fview<float, 5> grid, int south, int north, int nsol);

// As read_model_grid, but hands the data record over one (level, member) slab
// at a time, in file order (member outer, level inner), so that no whole
// file-layout copy exists: take(k, m, slab) gets slab(i, v, j) for longitudes
// 1..192, variables 1..4, rows south..north.  Closes the file at the end.
void read_model_grid_by_slab(int south, int north, int nsol,
                             const std::function<void(int k, int m, fview<float, 3> slab)>& take);

// As read_model_grid_by_slab, but a group of up to `group` members at a time,
// read side by side from the file (one reader per member of the group), so
// that the members of one value can be stored together: for each group (in
// member order) and level k = 1..28, take(k, m0, slabs) gets slabs(i, v, j, g)
// of members m0..m0+n-1 (g = 1..n, n = group but for a shorter last group).
void read_model_grid_by_group(int south, int north, int nsol, int group,
                              const std::function<void(int k, int m0, fview<float, 4> slabs)>& take);

// The values of every member at one point (longitude i, variable v, row j,
// level k) of the file opened by read_grid_header, read without the rest of
// its data record; closes the file.  For messages about one value.
std::vector<float> read_point_values(int i, int v, int j, int k);

// A line that names one value of a grid: "<file>: member 2, variable T at
// lon: 5 lat: 44 lev: 3: <what>", whose ("member 2") left out when empty.
std::string value_line(const std::string& file, std::string_view whose, int var,
                       const grid_types::patch_index& at, std::string_view what);

// The line that names a value of a grid file refused on input, a NaN, an
// infinity or a value beyond the 32-bit real range (as a 64-bit file may
// hold): "<file>: member 2, variable T at lon: 5 lat: 44 lev: 3: +infinity is
// not a finite value".  member 0 leaves the member out (a file of one member).
std::string refused_value_line(const std::string& file, int member, int var,
                               const grid_types::patch_index& at, double x);

// Ends the run with status 2 after the lines that name a grid value refused
// on input: "<who>: bad value/infinity detected on input".
[[noreturn]] void refuse_grid_value(std::string_view who = "read_model_grid");

// Members of a store array read or written together: the members of one
// value are neighbours in the store, one after another in a grid file, so a
// group of them is moved between the two layouts at a time.
constexpr int MEMBER_GROUP = 16;

// Calls f(i, v, j, g) for every longitude i, variable v, row south..north and
// member g = 1..n of one level: a block of 16 longitudes of one member
// (contiguous in file layout) at a time, member after member, so that the
// store's cache lines the block meets (the group's members of each value)
// stay at hand until the group's other members are done.
template <class F>
inline void for_group_values(int south, int north, int n, F&& f) {
  constexpr int IBLOCK = 16;
  static_assert(grid_types::LONF % IBLOCK == 0);
  for (int v = 1; v <= 4; ++v)
    for (int j = south; j <= north; ++j)
      for (int i0 = 1; i0 <= grid_types::LONF; i0 += IBLOCK)
        for (int g = 1; g <= n; ++g)
          for (int i = i0; i < i0 + IBLOCK; ++i) f(i, v, j, g);
}

// Writes a complete grid file: rows south..north of grid (file layout, rows
// glo..ghi, nsol members).  The tag is the first 4 characters of ftype; "none"
// gives the short header.  The full header's psouth and pnorth are *asouth and
// *anorth when given, else south and north.  Requires
// 1 <= glo <= south <= north <= ghi <= 94 and nsol >= 1.
void write_grid_slice(const std::string& file, std::string_view ftype, int south, int north,
                      const farray<float, 5>& grid, int glo, int ghi, int nsol,
                      const int* asouth = nullptr, const int* anorth = nullptr);

// Writes the assimilation rows of a store array agrid (nsol, lo..hi, 28, 192,
// 4), member fastest, as a grid file with tag `tag`; a strip of rows 1..94 is
// always written in the short global form.  The values are transposed to file
// layout slab by slab while the record is written (no temporary copy).
void output_analysis(const farray<float, 5>& agrid, int lo, int hi, int nsol,
                     const std::string& file, std::string_view tag);

}  // namespace da::grid_io
