#include "grid/grid_io.h"
#include "grid/grid_io_testing.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <vector>

#include "support/assim_vars.h"
#include "support/ferror.h"
#include "support/grid_setup.h"
#include "support/recio.h"
#include "support/replace.h"
#include "support/textfmt.h"

namespace da::grid_io {

namespace {

using grid_types::LATG;
using grid_types::LEVS;
using grid_types::LONF;
using textfmt::A;
using textfmt::I;

constexpr int NVARS = assim_vars::NAVARS;
// Reals of one row of one level of one member: all longitudes and variables.
constexpr std::int64_t ROW_REALS = std::int64_t{LONF} * NVARS;

struct open_header {
  int south = 0, north = 0, nsol = 0;
};

struct module_state {
  grid_types::patch_index dump_loc{0, 0, 0};
  // The grid file between its header and its data record (unit 3).
  std::unique_ptr<recio::reader> unit3;
  open_header hdr;
};
module_state state;

// A detail line on the error output, after anything pending on standard output.
void detail(const std::string& line) { ferror::put_line(line); }

std::int64_t data_reals(int south, int north, int nsol) {
  return ROW_REALS * (north - south + 1) * LEVS * nsol;
}

// Opens the data record of the file left open by read_grid_header, checks the
// caller's shape against the header and the record's length, and hands the
// reader over (the file closes when it goes out of scope).
std::unique_ptr<recio::reader> open_data_record(const char* who, int south, int north, int nsol) {
  if (!state.unit3) ferror::fabort(std::string(who) + ": no grid file open");
  if (south != state.hdr.south || north != state.hdr.north || nsol != state.hdr.nsol)
    ferror::fabort(std::string(who) + ": shape differs from the header just read");
  std::unique_ptr<recio::reader> r = std::move(state.unit3);
  r->require_record("data record");
  const std::int64_t need = 4 * data_reals(south, north, nsol);
  if (r->record_bytes() < need)
    r->fail("data record is too short (" + std::to_string(r->record_bytes()) + " bytes, " +
            std::to_string(need) + " needed)");
  return r;
}

// Runs body(k, m0, slabs) for each group of up to `group` members, in member
// order (m0 its first member), and level k = 1..28: slabs(i, v, j, g) is a
// buffer of file layout for rows south..north of member m0 + g - 1.
void for_member_groups(int south, int north, int nsol, int group,
                       const std::function<void(int, int, fview<float, 4>)>& body) {
  group = std::clamp(group, 1, std::max(nsol, 1));
  const std::size_t slab_reals = static_cast<std::size_t>(ROW_REALS * (north - south + 1));
  // Every value is put into it before it is used.
  const std::unique_ptr<float[]> buf(new float[slab_reals * static_cast<std::size_t>(group)]);
  for (int m0 = 1; m0 <= nsol; m0 += group) {
    fview<float, 4> slabs(buf.get(), range(1, LONF), range(1, NVARS), range(south, north),
                          range(1, std::min(group, nsol - m0 + 1)));
    for (int k = 1; k <= LEVS; ++k) body(k, m0, slabs);
  }
}

void check_write_args(int south, int north, int glo, int ghi, int nsol) {
  if (!(1 <= glo && glo <= south && south <= north && north <= ghi && ghi <= LATG && nsol >= 1))
    ferror::frefuse("write_grid_slice: bad arguments");
}

// Writes the header and the data record; put_data(w) puts the record's
// reals (in file layout, in any order).
void write_grid_file(const std::string& file, std::string_view ftype, int south, int north,
                     int nsol, int psouth, int pnorth,
                     const std::function<void(recio::writer&)>& put_data) {
  const std::string fname(textfmt::rtrim(file));
  // Judged first so that an unwritable file gets this system's own message;
  // the judgement changes nothing and opens no FIFO, whose reader would take
  // a close for the end of the data.
  if (!replace::can_write(fname)) ferror::fexit(fname + ": cannot open", 2);
  recio::writer w(fname, recio::byte_order::native);

  std::string tag(ftype.substr(0, 4));
  tag.resize(4, ' ');
  if (tag == "none") {
    w.begin_record(8);
    w.put_i32(grid_setup::seqid());
    w.put_i32(nsol);
    w.end_record();
  } else {
    if (assim_vars::verbosity() >= assim_vars::VERB_STATUS) {
      detail("write_grid_slice: " + A(fname));
      detail("   south: " + I(south, 3) + " north: " + I(north, 3) + " nsol: " + I(nsol, 3) +
             " asouth: " + I(psouth, 3) + " anorth: " + I(pnorth, 3));
    }
    w.begin_record(32);
    w.put_chars(tag, 4);
    const std::int32_t h[7] = {grid_setup::seqid(), south, north, psouth, pnorth, nsol, NVARS};
    w.put(h, 7);
    w.end_record();
  }
  w.begin_record(4 * data_reals(south, north, nsol));
  put_data(w);
  w.end_record();
  w.close();
}

}  // namespace

grid_types::patch_index& dump_loc() { return state.dump_loc; }

std::int64_t data_record_bytes(int south, int north, int nsol) {
  return 4 * data_reals(south, north, nsol);
}

std::string value_line(const std::string& file, std::string_view whose, int var,
                       const grid_types::patch_index& at, std::string_view what) {
  return file + ": " + (whose.empty() ? std::string() : std::string(whose) + ", ") + "variable " +
         grid_types::TYPEOF[static_cast<std::size_t>(var - 1)] + " at lon: " + I(at.x) +
         " lat: " + I(at.y) + " lev: " + I(at.z) + ": " + std::string(what);
}

std::string refused_value_line(const std::string& file, int member, int var,
                               const grid_types::patch_index& at, double x) {
  std::string what;
  if (std::isnan(x)) {
    what = "not a number is not a finite value";
  } else if (std::isinf(x)) {
    what = std::string(x > 0 ? "+infinity" : "-infinity") + " is not a finite value";
  } else {
    what = textfmt::G9(x) + " is beyond the 32-bit real range";
  }
  return value_line(file, member > 0 ? "member " + I(member) : std::string(), var, at, what);
}

void refuse_grid_value(std::string_view who) {
  ferror::fexit(std::string(who) + ": bad value/infinity detected on input", 2);
}

void read_grid_header(const std::string& file, const std::string& expect, int& south, int& north,
                      int& psouth, int& pnorth, int& nsol, int& nassim, int& seqno) {
  const std::string fname(textfmt::rtrim(file));
  if (!recio::can_read(fname)) ferror::fexit(fname + ": cannot open", 2);

  state.unit3.reset();
  state.unit3 = std::make_unique<recio::reader>(fname, recio::byte_order::native);
  recio::reader& r = *state.unit3;
  r.require_record("header record");

  if (textfmt::rtrim(expect) == "none") {
    south = psouth = 1;
    north = pnorth = LATG;
    nassim = NVARS;
    seqno = r.get_i32();
    nsol = r.get_i32();
  } else {
    const std::string tag = r.get_chars(4);
    std::int32_t h[7];
    r.get(h, 7);
    seqno = h[0];
    south = h[1];
    north = h[2];
    psouth = h[3];
    pnorth = h[4];
    nsol = h[5];
    nassim = h[6];
    if (nassim != NVARS) {
      detail("read_grid_header: bad header");
      detail("ftype: " + A(tag) + " seqno: " + I(seqno));
      detail("read_grid_header: south: " + I(south) + " north: " + I(north) +
             " psouth: " + I(psouth) + " pnorth: " + I(pnorth));
      detail("read_grid_header: nsol: " + I(nsol) + " nassim: " + I(nassim));
      detail(fname + ": header record: nassim is " + I(nassim) + ", this version reads 4");
      ferror::fexit("read_grid_header: nassim must be 4 in this version");
    }
    if (textfmt::rtrim(tag) != textfmt::rtrim(expect)) {
      detail(fname + ": header is: " + A(tag) + " expected: " + A(expect));
      ferror::fexit(fname + ": wrong grid file header", 2);
    }
  }

  if (seqno != grid_setup::seqid()) {
    detail(fname + ": sequence id is: " + I(seqno) + " expected: " + I(grid_setup::seqid()));
    ferror::fexit(fname + ": unexpected sequence number", 2);
  }
  // The assimilation strip must be a non-empty part of the data rows: every
  // later use (the start-up echo's latitudes, the store's arrays, the writer)
  // takes its rows as indices.
  if (south < 1 || north > LATG || south > north || psouth < south || pnorth > north ||
      psouth > pnorth) {
    detail(fname + ": nonsensical values for south=" + I(south) + " north=" + I(north) +
           " psouth=" + I(psouth) + " pnorth=" + I(pnorth));
    ferror::fexit(fname + ": start/stop indices out of range", 2);
  }
  state.hdr = {south, north, nsol};
}

void read_model_grid(fview<float, 5> grid, int south, int north, int nsol) {
  if (grid.extent(1) != LONF || grid.extent(2) != NVARS || grid.lbound(3) != south ||
      grid.extent(3) != north - south + 1 || grid.extent(4) != LEVS || grid.extent(5) != nsol)
    ferror::fabort("read_model_grid: array of the wrong size");
  std::unique_ptr<recio::reader> r = open_data_record("read_model_grid", south, north, nsol);
  r->get(grid.data(), grid.size());
  r->close();
}

std::vector<float> read_point_values(int i, int v, int j, int k) {
  const open_header h = state.hdr;
  std::unique_ptr<recio::reader> r = open_data_record("read_point_values", h.south, h.north, h.nsol);
  if (i < 1 || i > LONF || v < 1 || v > NVARS || j < h.south || j > h.north || k < 1 || k > LEVS)
    ferror::fabort("read_point_values: point outside the file's grid");
  // Reals of one (level, member) slab, and the point's place in each.
  const std::int64_t slab = ROW_REALS * (h.north - h.south + 1);
  const std::int64_t in_slab = (i - 1) + LONF * ((v - 1) + std::int64_t{NVARS} * (j - h.south));
  std::vector<float> x(static_cast<std::size_t>(h.nsol));
  std::int64_t passed = 0;  // reals of the record read or skipped
  for (int m = 1; m <= h.nsol; ++m) {
    const std::int64_t at = (std::int64_t{m - 1} * LEVS + (k - 1)) * slab + in_slab;
    r->skip(4 * (at - passed));
    r->get(&x[static_cast<std::size_t>(m - 1)], 1);
    passed = at + 1;
  }
  r->close();
  return x;
}

void read_model_grid_by_group(int south, int north, int nsol, int group,
                              const std::function<void(int, int, fview<float, 4>)>& take) {
  std::unique_ptr<recio::reader> first = open_data_record("read_model_grid", south, north, nsol);
  const int g = std::clamp(group, 1, std::max(nsol, 1));
  const std::size_t slab_reals = static_cast<std::size_t>(ROW_REALS * (north - south + 1));
  const std::int64_t member_bytes = 4 * static_cast<std::int64_t>(slab_reals) * LEVS;
  // Reader r reads members r+1, r+1+g, ...: the first one is at the data
  // record already, the others open the file anew and pass over the header
  // and the members before theirs.
  std::vector<std::unique_ptr<recio::reader>> rd;
  rd.push_back(std::move(first));
  for (int r = 1; r < std::min(g, nsol); ++r) {
    rd.push_back(std::make_unique<recio::reader>(rd[0]->path(), recio::byte_order::native));
    rd[r]->require_record("header record");
    rd[r]->require_record("data record");
    rd[r]->skip(r * member_bytes);
  }
  for_member_groups(south, north, nsol, g, [&](int k, int m0, fview<float, 4> slabs) {
    const int n = slabs.extent(4);
    // At a later group, each reader passes over the members the others read.
    if (k == 1 && m0 > 1)
      for (int r = 0; r < n; ++r) rd[r]->skip((g - 1) * member_bytes);
    for (int r = 0; r < n; ++r) rd[r]->get(&slabs(1, 1, south, r + 1), slab_reals);
    take(k, m0, slabs);
  });
  for (std::unique_ptr<recio::reader>& r : rd) r->close();
}

void read_model_grid_by_slab(int south, int north, int nsol,
                             const std::function<void(int, int, fview<float, 3>)>& take) {
  read_model_grid_by_group(south, north, nsol, 1, [&](int k, int m, fview<float, 4> slabs) {
    take(k, m, fview<float, 3>(slabs.data(), range(1, LONF), range(1, NVARS), range(south, north)));
  });
}

void write_grid_slice(const std::string& file, std::string_view ftype, int south, int north,
                      const farray<float, 5>& grid, int glo, int ghi, int nsol, const int* asouth,
                      const int* anorth) {
  check_write_args(south, north, glo, ghi, nsol);
  if (grid.extent(1) != LONF || grid.extent(2) != NVARS || grid.lbound(3) != glo ||
      grid.ubound(3) != ghi || grid.extent(4) != LEVS || grid.extent(5) < nsol)
    ferror::fabort("write_grid_slice: array of the wrong size");
  const std::size_t n = static_cast<std::size_t>(ROW_REALS * (north - south + 1));
  // Rows south..north of one level and member are contiguous in file layout.
  write_grid_file(file, ftype, south, north, nsol, asouth ? *asouth : south,
                  anorth ? *anorth : north, [&](recio::writer& w) {
                    for (int m = 1; m <= nsol; ++m)
                      for (int k = 1; k <= LEVS; ++k) w.put(&grid(1, 1, south, k, m), n);
                  });
}

void output_analysis(const farray<float, 5>& agrid, int lo, int hi, int nsol,
                     const std::string& file, std::string_view tag) {
  std::string tag4(tag.substr(0, 4));
  int asouth = 0, anorth = 0;
  grid_setup::assimilation_boundary(asouth, anorth);
  if (asouth < lo || anorth > hi) ferror::fabort("output_analysis: analysis array too small");
  if (asouth == 1 && anorth >= LATG) {
    anorth = LATG;
    tag4 = "none";
  }
  check_write_args(asouth, anorth, lo, hi, nsol);
  if (agrid.extent(1) < nsol || agrid.lbound(2) != lo || agrid.ubound(2) != hi ||
      agrid.extent(3) != LEVS || agrid.extent(4) != LONF || agrid.extent(5) != NVARS)
    ferror::fabort("output_analysis: array of the wrong size");

  // A group of members at a time, level by level, gathered from the
  // member-fastest store into slabs of file layout, each put where it belongs
  // in the record.  A file that cannot be positioned gets one member at a
  // time, in file order.
  write_grid_file(file, tag4, asouth, anorth, nsol, asouth, anorth, [&](recio::writer& w) {
    const std::size_t slab_reals = static_cast<std::size_t>(ROW_REALS * (anorth - asouth + 1));
    for_member_groups(asouth, anorth, nsol, w.can_place() ? MEMBER_GROUP : 1,
                      [&](int k, int m0, fview<float, 4> slabs) {
                        const int n = slabs.extent(4);
                        for_group_values(asouth, anorth, n, [&](int i, int v, int j, int g) {
                          slabs(i, v, j, g) = agrid(m0 + g - 1, j, k, i, v);
                        });
                        for (int g = 1; g <= n; ++g) {
                          const std::int64_t slab_no = std::int64_t{m0 + g - 2} * LEVS + (k - 1);
                          w.put_at(4 * slab_no * static_cast<std::int64_t>(slab_reals),
                                   &slabs(1, 1, asouth, g), slab_reals);
                        }
                      });
  });
}

void reset_for_testing() {
  state.unit3.reset();
  state.hdr = {};
  state.dump_loc = {0, 0, 0};
}
}  // namespace da::grid_io
