// Fixtures of the grid tests: grid files built byte by byte (independently of
// the module under test), a value that encodes its own position, and a clean
// set of run settings for every test.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "grid/grid_io_testing.h"
#include "grid/grid_model_testing.h"
#include "support/assim_vars.h"
#include "support/assim_vars_testing.h"
#include "support/grid_setup_testing.h"
#include "tests/testkit.h"

namespace gridtest {

// Value (i, v, j, k, m) of a test grid: a distinct multiple of 2^-11, exact
// in 32 bits for up to 8 members, positive and below 10000, so that it passes
// every value check and tells where it came from.
inline float code_value(int i, int v, int j, int k, int m) {
  const std::int64_t code = i + 192 * (v - 1) + 768 * (j - 1) + 72192 * (k - 1) +
                            std::int64_t{2021376} * (m - 1);
  return static_cast<float>(code) / 2048.0f;
}

using value_fn = std::function<float(int i, int v, int j, int k, int m)>;

// The framing of one record: length, bytes, length (machine byte order).
inline void put_record(std::ofstream& out, const std::string& bytes) {
  const std::int32_t n = static_cast<std::int32_t>(bytes.size());
  out.write(reinterpret_cast<const char*>(&n), 4);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  out.write(reinterpret_cast<const char*>(&n), 4);
}

template <class T>
void append(std::string& s, T v) {
  s.append(reinterpret_cast<const char*>(&v), sizeof v);
}

struct header {
  std::string tag = "grid";  // "none": the short 8-byte form
  int seqno = 0, south = 1, north = 94, psouth = 1, pnorth = 94, nsol = 1, nassim = 4;
};

inline std::string header_bytes(const header& h) {
  std::string s;
  if (h.tag == "none") {
    append<std::int32_t>(s, h.seqno);
    append<std::int32_t>(s, h.nsol);
    return s;
  }
  std::string tag = h.tag;
  tag.resize(4, ' ');
  s += tag;
  for (int v : {h.seqno, h.south, h.north, h.psouth, h.pnorth, h.nsol, h.nassim})
    append<std::int32_t>(s, v);
  return s;
}

// A grid file: header h and a data record of rows south..north, h.nsol
// members, in file order (longitude fastest, then variable, row, level, member).
inline void write_grid_file(const std::string& path, const header& h, const value_fn& f) {
  const int south = h.tag == "none" ? 1 : h.south, north = h.tag == "none" ? 94 : h.north;
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  put_record(out, header_bytes(h));
  std::string data;
  data.reserve(static_cast<std::size_t>(86016) * (north - south + 1) * h.nsol);
  for (int m = 1; m <= h.nsol; ++m)
    for (int k = 1; k <= 28; ++k)
      for (int j = south; j <= north; ++j)
        for (int v = 1; v <= 4; ++v)
          for (int i = 1; i <= 192; ++i) append<float>(data, f(i, v, j, k, m));
  put_record(out, data);
}

inline std::uint32_t bits(float f) {
  std::uint32_t u;
  std::memcpy(&u, &f, 4);
  return u;
}

inline std::int32_t i32_at(const std::string& bytes, std::size_t off) {
  std::int32_t v;
  std::memcpy(&v, bytes.data() + off, 4);
  return v;
}
inline float f32_at(const std::string& bytes, std::size_t off) {
  float v;
  std::memcpy(&v, bytes.data() + off, 4);
  return v;
}

// Every test starts from the initial settings and an empty store.
class grid_test : public testing::Test {
 protected:
  void SetUp() override { reset(); }
  void TearDown() override { reset(); }
  static void reset() {
    da::assim_vars::reset_for_testing();
    da::grid_setup::reset_for_testing();
    da::grid_io::reset_for_testing();
    da::grid_model::reset_for_testing();
  }
  testkit::tmpdir dir;
};

}  // namespace gridtest
