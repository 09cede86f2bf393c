// Shared set-up of the observation tests: every module back to its initial
// state, small observation files and background grids built on the spot.
#pragma once

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "grid/grid_io.h"
#include "grid/grid_model.h"
#include "obs/grid_obs.h"
#include "support/assim_vars.h"
#include "support/grid_setup.h"
#include "support/ferror.h"
#include "support/recio.h"
#include "support/textfmt.h"
#include "tests/module_reset.h"
#include "tests/testkit.h"

namespace obsfix {

using da::farray;
using da::range;
using da::grid_obs::model_obs;
using da::grid_obs::raw_obs;
using da::grid_types::patch_index;

inline void reset_all() { testkit::reset_modules(); }

class ObsTest : public ::testing::Test {
 protected:
  void SetUp() override { reset_all(); }
  void TearDown() override { reset_all(); }
  testkit::tmpdir tmp;
};

inline raw_obs make_raw(const std::string& field, float lambda, float phi, float sigma,
                        float p_lev, float value, float sdev, float qcm = 0.0f, int typecode = 0) {
  raw_obs o;
  std::string f = field;
  f.resize(4, ' ');
  std::copy(f.begin(), f.end(), o.field.begin());
  o.lambda = lambda;
  o.phi = phi;
  o.sigma = sigma;
  o.p_lev = p_lev;
  o.value = value;
  o.sdev = sdev;
  o.qcm = qcm;
  o.typecode = typecode;
  return o;
}

inline farray<raw_obs, 1> to_array(const std::vector<raw_obs>& v) {
  farray<raw_obs, 1> a(range(1, static_cast<int>(v.size())));
  for (std::size_t i = 0; i < v.size(); ++i) a(static_cast<int>(i) + 1) = v[i];
  return a;
}

// The records, 19 words each, then the end of the file.
inline void put_records(da::recio::writer& w, const std::vector<raw_obs>& recs) {
  for (const auto& r : recs) {
    w.begin_record(76);
    w.put(reinterpret_cast<const std::int32_t*>(&r), 19);
    w.end_record();
  }
  w.close();
}

// A file whose header and records are written as given (count and tag free).
inline void write_strip_file(const std::string& path, const std::string& tag, int seqid,
                             int istart, int istop, int count, const std::vector<raw_obs>& recs) {
  da::recio::writer w(path, da::recio::byte_order::native);
  w.begin_record(20);
  w.put_chars(tag, 4);
  w.put_i32(seqid);
  w.put_i32(istart);
  w.put_i32(istop);
  w.put_i32(count);
  w.end_record();
  put_records(w, recs);
}

inline void write_global_file(const std::string& path, int seqid, const std::vector<raw_obs>& recs) {
  da::recio::writer w(path, da::recio::byte_order::native);
  w.begin_record(4);
  w.put_i32(seqid);
  w.end_record();
  put_records(w, recs);
}

// Loads a background of nsol members holding value(i, v, j, k, m) in rows
// south..north (assimilated rows the same) into the grid store.
inline void load_background(const std::string& dir, int nsol, int south, int north,
                            const std::function<float(int, int, int, int, int)>& value) {
  farray<float, 5> g(range(1, 192), range(1, 4), range(south, north), range(1, 28),
                     range(1, nsol));
  for (int m = 1; m <= nsol; ++m)
    for (int k = 1; k <= 28; ++k)
      for (int j = south; j <= north; ++j)
        for (int v = 1; v <= 4; ++v)
          for (int i = 1; i <= 192; ++i) g(i, v, j, k, m) = value(i, v, j, k, m);
  const std::string bfile = dir + "/egrid";
  da::grid_io::write_grid_slice(bfile, "grid", south, north, g, south, north, nsol);
  da::assim_vars::set_ensemble_size(nsol);
  da::grid_model::model_grid_init(bfile, dir + "/egrid.out", "", "", "grid");
}

// A store of n observations for nsol members, every array allocated, all kept.
inline da::grid_obs::obs_store sized_store(int n, int nsol) {
  da::grid_obs::obs_store s;
  s.obslist.resize(range(1, n));
  s.zlev.resize(range(1, nsol), range(1, n));
  s.surfpres.resize(range(1, nsol), range(1, n));
  s.hxback.resize(range(1, nsol), range(1, n));
  s.dhx.resize(range(1, nsol), range(1, n));
  s.bgstat.resize(range(1, n));
  s.total_obs_kept = n;
  return s;
}

// Runs f with the working folder switched to dir.
inline void in_folder(const std::string& dir, const std::function<void()>& f) {
  const auto old = std::filesystem::current_path();
  std::filesystem::current_path(dir);
  try {
    f();
  } catch (...) {
    std::filesystem::current_path(old);
    throw;
  }
  std::filesystem::current_path(old);
}

}  // namespace obsfix
