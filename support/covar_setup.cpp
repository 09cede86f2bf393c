#include "support/covar_setup.h"

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string_view>
#include <vector>

#include "support/assim_vars.h"
#include "support/covar_setup_testing.h"
#include "support/ferror.h"
#include "support/freeform.h"
#include "support/recio.h"
#include "support/textfmt.h"

namespace da::covar_setup {

using grid_types::LATG;
using grid_types::LEVS;
using textfmt::I;

namespace {

// The variable types inflation applies to.
constexpr std::array<int, 4> VARLIST = {grid_types::PRES_TYPE, grid_types::TEMP_TYPE,
                                        grid_types::UWIND_TYPE, grid_types::VWIND_TYPE};

struct state_t {
  farray<inflation_info, 2> inflation_table{range(LEVS), range(LATG)};
};
state_t& state() {
  static state_t s;
  return s;
}

// Lines of the file are texts of this many characters: longer ones are cut.
constexpr std::size_t LINE_LENGTH = 80;

bool is_blank_char(char c) { return c == ' ' || c == '\t' || c == '\r'; }

// The file's data lines, with the line number of each message.
class vert_file {
 public:
  vert_file(std::string name, std::ifstream& in) : name_(std::move(name)), in_(in) {}

  // Reads the next data line, skipping comments ("#" in the first column) and
  // empty lines; every line read counts, the failed read at the end too.
  // False at the end of the file.
  bool skip_comments(std::string& line) {
    for (;;) {
      ++lineno_;
      if (!std::getline(in_, line)) {
        if (in_.bad()) ferror::fexit(name_ + ": read error", ferror::IO_STATUS);
        return false;
      }
      if (line.size() > LINE_LENGTH) line.resize(LINE_LENGTH);
      if (!line.empty() && line[0] == '#') continue;
      bool empty = true;
      for (char c : line) empty = empty && is_blank_char(c);
      if (!empty) return true;
    }
  }

  // The first n items of a data line, separated by blanks or commas; a "/"
  // ends the items.  Fewer than n is a read error naming what was expected.
  std::vector<std::string_view> items(std::string_view line, std::size_t n, const char* what) {
    std::vector<std::string_view> out;
    std::size_t i = 0;
    while (out.size() < n) {
      while (i < line.size() && (is_blank_char(line[i]) || line[i] == ',')) ++i;
      if (i == line.size() || line[i] == '/') break;
      const std::size_t b = i;
      while (i < line.size() && !is_blank_char(line[i]) && line[i] != ',' && line[i] != '/') ++i;
      out.push_back(line.substr(b, i - b));
    }
    if (out.size() < n) read_error(what);
    return out;
  }

  int get_int(std::string_view item, const char* what) {
    std::int32_t v = 0;
    if (!freeform::parse_int(item, v)) read_error(what);
    return v;
  }

  float get_real(std::string_view item, const char* what) {
    float v = 0;
    if (!freeform::read_real(item, v)) read_error(what);
    return v;
  }

  [[noreturn]] void read_error(const char* what) {
    ferror::fexit(name_ + ": line " + I(lineno_) + ": cannot read " + what, ferror::IO_STATUS);
  }

  // The reason line (and a detail line), then the stop.
  [[noreturn]] void input_error(std::string_view reason, const std::string& detail = "") {
    ferror::put_line(name_ + ": line " + I(lineno_) + ": " + std::string(reason));
    if (!detail.empty()) ferror::put_line(detail);
    ferror::fexit(name_ + ": error in input", ferror::IO_STATUS);
  }

 private:
  std::string name_;
  std::ifstream& in_;
  int lineno_ = 0;
};

}  // namespace

void inflation(const grid_types::patch_index& loc, inflation_info& inflate,
               std::array<int, 4>* varlist) {
  if (loc.z < 1 || loc.z > LEVS || loc.y < 1 || loc.y > LATG)
    inflate = inflation_info{0.0f, 0.0f, 0.0f};
  else
    inflate = state().inflation_table(loc.z, loc.y);
  if (varlist) *varlist = VARLIST;
}

void read_vert_info_file(const std::string& file, farray<int, 2>& zrad) {
  const std::string name(textfmt::rtrim(file));
  if (textfmt::trim(name).empty()) return;
  if (assim_vars::verbosity() >= assim_vars::VERB_TERSE) {
    ferror::put_line("vertical localization data file: " + name, ferror::IOUT);
  }
  // A FIFO or device would block the open: refused unopened.  A missing file
  // gets this reader's own line below.
  recio::can_read(name);
  std::error_code ec;
  std::ifstream in;
  if (!std::filesystem::is_directory(name, ec)) in.open(name);
  if (!in.is_open()) ferror::fexit("read_vert_info_file: cannot open " + name, ferror::IO_STATUS);

  if (zrad.lbound(1) != 1 || zrad.ubound(1) != LEVS || zrad.lbound(2) != 1 ||
      zrad.ubound(2) != LATG)
    ferror::fabort("read_vert_info_file: radius table is not levels by rows");
  auto& table = state().inflation_table;
  vert_file vf(name, in);
  std::string line;
  int prevhigh = 0;
  static const char* const band_items = "lowlat, highlat";
  static const char* const level_items = "k, radius, covar, alpha, enhanced";
  while (vf.skip_comments(line)) {
    const auto b = vf.items(line, 2, band_items);
    const int lowlat = vf.get_int(b[0], band_items);
    const int highlat = vf.get_int(b[1], band_items);
    if (lowlat != prevhigh + 1 || highlat < lowlat)
      vf.input_error("latitudes overlap", "lowlat: " + I(lowlat) + " highlat: " + I(highlat) +
                                              " prevhigh: " + I(prevhigh));
    if (highlat < 1 || highlat > LATG) vf.input_error("bad latitude value");
    prevhigh = highlat;

    for (int m = 1; m <= LEVS; ++m) {
      // A file that ends inside a band keeps what was read for row lowlat.
      if (!vf.skip_comments(line)) return;
      const auto v = vf.items(line, 5, level_items);
      const int k = vf.get_int(v[0], level_items);
      const int radius = vf.get_int(v[1], level_items);
      const float covar = vf.get_real(v[2], level_items);
      const float alpha = vf.get_real(v[3], level_items);
      const float enhanced = vf.get_real(v[4], level_items);
      if (std::min({covar, alpha, enhanced}) < 0.0f || alpha >= 1.0f)
        vf.input_error("bad variance inflation value");
      if (k != m) vf.input_error("bad level index");
      if (k == 1 && radius == LEVS) {
        // Whole-column line: one setting for every level of the band.
        for (int z = 1; z <= LEVS; ++z) {
          zrad(z, lowlat) = LEVS;
          table(z, lowlat) = inflation_info{covar, enhanced, alpha};
        }
        break;
      }
      // A window must fit the column unclipped; a negative radius would give
      // an empty window.
      if (radius < 0 || k + radius > LEVS || k - radius < 1)
        vf.input_error("z radius out of range");
      zrad(k, lowlat) = radius;
      table(k, lowlat) = inflation_info{covar, enhanced, alpha};
    }
    for (int y = lowlat + 1; y <= highlat; ++y) {
      for (int z = 1; z <= LEVS; ++z) {
        zrad(z, y) = zrad(z, lowlat);
        table(z, y) = table(z, lowlat);
      }
    }
  }
}

void reset_for_testing() { state() = state_t{}; }

}  // namespace da::covar_setup
