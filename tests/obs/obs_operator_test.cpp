// Levels per member, the observation operator and the start-up sequence, on
// small background grids held by the grid store.
#include "spectral/spectral.h"
#include "tests/obs/obs_fixture.h"

using namespace obsfix;
namespace go = da::grid_obs;
using da::grid_obs::SIGMA_LEV;
using da::grid_types::PRES_TYPE;
using da::grid_types::TEMP_TYPE;
using da::grid_types::UWIND_TYPE;

namespace {

class ObsOperator : public ObsTest {};

const double PF = std::sqrt(287.05 * 270.0);

// Energy-unit surface pressure of ps hPa.
float p_energy(double ps_hpa) { return static_cast<float>(PF * std::log(ps_hpa / 10.0)); }

// A field linear in longitude index, row and level, with a member offset:
// exactly representable in 32 bits.
float linear(int i, int j, int k, int m) { return float(i + 200 * j + 20000 * k) + 0.25f * m; }

model_obs at(int typ, float x, float y, float z) {
  model_obs o;
  o.typ = typ;
  o.x_grd = {x, y, z};
  o.p_lev = 500.0f;
  o.value = 1.0f;
  o.sdev = 1.0f;
  o.kept = true;
  return o;
}

// A store of the given observations for nsol members, with zlev(m, j) and
// surfpres(m, j) from the functions given; hxback etc. sized but zero.
go::obs_store store_of(const std::vector<model_obs>& v, int nsol,
                       const std::function<float(int, int)>& zlev,
                       const std::function<double(int, int)>& surfpres) {
  const int n = static_cast<int>(v.size());
  go::obs_store s = sized_store(n, nsol);
  for (int j = 1; j <= n; ++j) {
    s.obslist(j) = v[static_cast<std::size_t>(j - 1)];
    for (int m = 1; m <= nsol; ++m) {
      s.zlev(m, j) = zlev(m, j);
      s.surfpres(m, j) = surfpres(m, j);
    }
  }
  return s;
}

// The same for the winds, kept below the wind limit.
float wind(int i, int j, int k, int m) { return float(i + 20 * j + 200 * k) + 0.25f * m; }

// Background of rows 30..60: P from ps_hpa(m) plus a small linear slope, T,
// U, V linear.
void linear_background(const std::string& dir, int nsol, const std::function<double(int)>& ps_hpa) {
  load_background(dir, nsol, 30, 60, [&](int i, int v, int j, int k, int m) {
    if (v == PRES_TYPE) return p_energy(ps_hpa(m)) + 0.0078125f * i + 0.001953125f * j;
    return v == TEMP_TYPE ? linear(i, j, k, m) : wind(i, j, k, m) + 1000.0f * (v - 3);
  });
}

// Fractional position of s in the descending level table, by its definition.
double level_of(double s) {
  for (int k = 1; k < 28; ++k)
    if (SIGMA_LEV[k - 1] >= s && s >= SIGMA_LEV[k])
      return k + (s - SIGMA_LEV[k - 1]) / (double(SIGMA_LEV[k]) - SIGMA_LEV[k - 1]);
  return s > SIGMA_LEV[0] ? 0.0 : 29.0;
}

}  // namespace

TEST_F(ObsOperator, NearestPointAndNeighbours) {
  struct gcase {
    std::array<float, 3> x;
    patch_index ix, iadj;
    std::array<float, 3> dx;
  };
  const std::vector<gcase> cases = {
      {{10, 20, 5}, {10, 20, 5}, {10, 20, 5}, {0, 0, 0}},
      {{192.5f, 20, 5}, {1, 20, 5}, {192, 20, 5}, {0.5f, 0, 0}},
      {{192.75f, 20.25f, 5}, {1, 20, 5}, {192, 21, 5}, {0.25f, 0.25f, 0}},
      {{10, 20, 28.0f}, {10, 20, 28}, {10, 20, 28}, {0, 0, 0}},
      {{10, 20, 28.7f}, {10, 20, 28}, {10, 20, 28}, {0, 0, 0}},
      {{10.5f, 20.5f, 5.5f}, {11, 21, 6}, {10, 20, 5}, {0.5f, 0.5f, 0.5f}},
      {{10.25f, 0.25f, 1}, {106, 1, 1}, {107, 2, 1}, {0.25f, 0.25f, 0}},
      {{10, 94.75f, 1.25f}, {106, 94, 1}, {106, 93, 2}, {0, 0.25f, 0.25f}},
  };
  for (const auto& c : cases) {
    patch_index ix, iadj;
    std::array<float, 3> dx;
    go::gridpt_interp(c.x, ix, iadj, dx);
    EXPECT_TRUE(da::grid_types::patch_index_eq(ix, c.ix)) << c.x[0] << " " << c.x[1] << " " << c.x[2];
    EXPECT_TRUE(da::grid_types::patch_index_eq(iadj, c.iadj)) << c.x[0] << " " << c.x[1];
    EXPECT_EQ(dx, c.dx);
  }
}

TEST_F(ObsOperator, ReproducesLinearFieldsPerMemberLevel) {
  const int nsol = 3;
  linear_background(tmp.path().string(), nsol, [](int m) { return 1000.0 - 10 * m; });
  const std::vector<model_obs> obs = {
      at(TEMP_TYPE, 50.3f, 40.7f, 9.0f),    // each member at its own level
      at(TEMP_TYPE, 50.0f, 40.0f, 7.0f),    // a grid point and level
      at(UWIND_TYPE, 50.5f, 40.5f, 7.5f),   // every offset one half
      at(PRES_TYPE, 50.3f, 40.7f, 1.0f),    // from the stored surface pressures
  };
  go::install_store_for_testing(store_of(
      obs, nsol,
      [](int m, int j) { return j == 1 ? 3.2f + 0.35f * m : j == 2 ? 7.0f : 7.5f; },
      [](int m, int j) { return 100.0 * j + m; }));

  farray<double, 1> hx(nsol), dh(nsol);
  go::ensemble_stat es;
  const da::fview<double, 1> dhv = dh;
  go::linear_interp(1, nsol, hx, "background", &es, &dhv);
  std::vector<double> want;
  for (int m = 1; m <= nsol; ++m)
    want.push_back(double(50.3f) + 200.0 * double(40.7f) + 20000.0 * double(3.2f + 0.35f * m) +
                   0.25 * m);
  double mean = 0, var = 0;
  for (double w : want) mean += w / nsol;
  for (double w : want) var += (w - mean) * (w - mean) / nsol;
  // Every term is exact in 64 bits (32-bit offsets times small integers), so
  // the linear field comes back exactly.
  for (int m = 1; m <= nsol; ++m) {
    EXPECT_EQ(hx(m), want[m - 1]) << m;
    EXPECT_NEAR(dh(m), want[m - 1] - mean, 1e-9);
  }
  EXPECT_NEAR(es.mean, mean, 1e-9);
  EXPECT_NEAR(es.sdev, std::sqrt(var), 1e-9);

  go::linear_interp(2, nsol, hx, "background");
  for (int m = 1; m <= nsol; ++m) EXPECT_EQ(hx(m), double(linear(50, 40, 7, m)));
  go::linear_interp(3, nsol, hx, "background");
  for (int m = 1; m <= nsol; ++m) EXPECT_NEAR(hx(m), 50.5 + 20 * 40.5 + 200 * 7.5 + 0.25 * m, 1e-9);

  go::linear_interp(4, nsol, hx, "background", &es);
  for (int m = 1; m <= nsol; ++m) EXPECT_EQ(hx(m), 400.0 + m);
  farray<double, 1> one(1);
  go::linear_interp(4, 1, one, "bmean");
  EXPECT_EQ(one(1), 402.0);

  // Stored perturbations: the mean is added back, so the values stay the same.
  go::linear_interp(1, nsol, hx, "background");
  farray<double, 1> before = hx;
  testkit::capture([] { da::grid_model::precompute_ensemble_differences(); });
  go::linear_interp(1, nsol, hx, "background");
  for (int m = 1; m <= nsol; ++m) EXPECT_NEAR(hx(m), before(m), 0.1);
}

TEST_F(ObsOperator, MembersAboveTheTopReadTheTopLevel) {
  // Levels above 28 (ties among them) read level 28 with no vertical term;
  // the others the linear field at their own level, whichever member they are.
  const int nsol = 4;
  const std::array<float, nsol> z = {28.7f, 27.6f, 28.5f, 29.5f};
  linear_background(tmp.path().string(), nsol, [](int m) { return 1000.0 - 10 * m; });
  go::install_store_for_testing(store_of({at(TEMP_TYPE, 50.3f, 40.7f, 28.0f)}, nsol,
                                         [&](int m, int) { return z[m - 1]; },
                                         [](int, int) { return 0.0; }));
  farray<double, 1> hx(nsol);
  go::linear_interp(1, nsol, hx, "background");
  for (int m = 1; m <= nsol; ++m)
    EXPECT_EQ(hx(m), double(50.3f) + 200.0 * double(40.7f) +
                         20000.0 * double(std::min(z[m - 1], 28.0f)) + 0.25 * m)
        << m;
}

TEST_F(ObsOperator, NatureRunOneValue) {
  const int nsol = 2;
  linear_background(tmp.path().string(), nsol, [](int) { return 1000.0; });
  farray<float, 5> nat(range(1, 192), range(1, 4), range(30, 60), range(1, 28), range(1, 1));
  for (int k = 1; k <= 28; ++k)
    for (int j = 30; j <= 60; ++j)
      for (int v = 1; v <= 4; ++v)
        for (int i = 1; i <= 192; ++i)
          nat(i, v, j, k, 1) = v == PRES_TYPE ? float(2 * i + 3 * j) : float(3 * i + 5 * j + 7 * k);
  const std::string tf = tmp.file("truth");
  da::grid_io::write_grid_slice(tf, "true", 30, 60, nat, 30, 60, 1);
  da::grid_model::read_nature_grid("true", tf, 0);
  go::install_store_for_testing(store_of({at(TEMP_TYPE, 20.25f, 45.5f, 3), at(PRES_TYPE, 20.25f, 45.5f, 1)},
                                         nsol, [](int m, int) { return 4.0f + m; },
                                         [](int, int) { return 0.0; }));
  farray<double, 1> one(1);
  go::linear_interp(1, 1, one, "nature");  // member 1's level, 5.0
  EXPECT_DOUBLE_EQ(one(1), 3 * 20.25 + 5 * 45.5 + 7 * 5.0);
  go::linear_interp(2, 1, one, "nature");  // level 1, no vertical term
  EXPECT_DOUBLE_EQ(one(1), 2 * 20.25 + 3 * 45.5);
}

TEST_F(ObsOperator, LevelsPerMember) {
  const int nsol = 2;
  // Member 1 at 1000 hPa, member 2 at 900 hPa, with a gentle slope.
  linear_background(tmp.path().string(), nsol, [](int m) { return m == 1 ? 1000.0 : 900.0; });
  da::spectral::spectral_code_init();
  farray<float, 1> z(nsol);
  farray<double, 1> pinterp(nsol);
  bool keep = false;
  auto ps_at = [&](int m, float x, float y) {
    return 10.0 * std::exp((double(p_energy(m == 1 ? 1000.0 : 900.0)) + 0.0078125 * x +
                            0.001953125 * y) / PF);
  };
  auto fix = [&](model_obs o) {
    go::sigma_fixup(o, z, pinterp, nsol, keep);
    return o;
  };
  // Inside for both members.
  model_obs o = at(TEMP_TYPE, 40.25f, 45.5f, 5.0f);
  o.p_lev = 700.0f;
  fix(o);
  EXPECT_TRUE(keep);
  for (int m = 1; m <= nsol; ++m) EXPECT_NEAR(z(m), level_of(700.0 / ps_at(m, 40.25f, 45.5f)), 2e-4);
  EXPECT_LT(z(2), z(1));  // lower surface pressure: the same pressure lies nearer the ground
  // Below the lowest level for member 2 only: level 0, dropped.
  o.p_lev = 950.0f;
  fix(o);
  EXPECT_FALSE(keep);
  EXPECT_GT(z(1), 1.0f);
  EXPECT_EQ(z(2), 0.0f);
  // Above the top level for every member: level 29, dropped.
  o.p_lev = 2.0f;
  fix(o);
  EXPECT_FALSE(keep);
  EXPECT_EQ(z(1), 29.0f);
  // Surface pressure: level 1 for all, the interpolated pressures kept.
  model_obs p = fix(at(PRES_TYPE, 40.25f, 45.5f, 3.0f));
  EXPECT_TRUE(keep);
  EXPECT_EQ(p.x_grd[2], 1.0f);
  for (int m = 1; m <= nsol; ++m) {
    EXPECT_EQ(z(m), 1.0f);
    EXPECT_NEAR(pinterp(m), double(p_energy(m == 1 ? 1000.0 : 900.0)) + 0.0078125 * 40.25 + 0.001953125 * 45.5,
                1e-5);
  }
  // Exactly at a grid point: the grid value itself.
  fix(at(PRES_TYPE, 40.0f, 45.0f, 1.0f));
  EXPECT_EQ(pinterp(1), double(p_energy(1000.0) + 0.0078125f * 40 + 0.001953125f * 45));

  model_obs bad = at(PRES_TYPE, 40.0f, 45.0f, 1.0f);
  bad.p_lev = 0.0f;
  auto out = testkit::capture([&] { fix(bad); });
  EXPECT_EQ(out.status, da::ferror::REFUSED_STATUS);
  EXPECT_EQ(out.err,
            "observation P at lon 0.000 lat 0.000 p_lev 0.0: pressure level not positive\n"
            "prog: sigma_fixup: obs p_lev <= 0\n");
  // A nearest row outside the background strip: an orderly stop, after a
  // line naming the observation and its row.
  out = testkit::capture([&] { fix(at(TEMP_TYPE, 40.0f, 60.6f, 3.0f)); });
  EXPECT_EQ(out.status, da::ferror::REFUSED_STATUS);
  std::string msg = "copy_grid_point: bad index for background: loc:   40  61   1";
  msg.resize(80, ' ');
  EXPECT_EQ(out.err,
            "observation T at lon 0.000 lat 0.000 p_lev 500.0: row 61 is outside the "
            "background's rows 30..60\nprog: " + msg + "\n");

  // A store of perturbations: the mean is added back, giving the full pressures.
  fix(at(PRES_TYPE, 40.25f, 45.5f, 3.0f));
  const farray<double, 1> full = pinterp;
  testkit::capture([] { da::grid_model::precompute_ensemble_differences(); });
  fix(at(PRES_TYPE, 40.25f, 45.5f, 3.0f));
  for (int m = 1; m <= nsol; ++m) EXPECT_NEAR(pinterp(m), full(m), 1e-3) << m;
}

TEST_F(ObsOperator, StartUpCountsAndStore) {
  const int nsol = 2;
  linear_background(tmp.path().string(), nsol, [](int) { return 1000.0; });
  const float sig55 = 0.5f * (SIGMA_LEV[4] + SIGMA_LEV[5]);
  // 90 degrees east is column 49; the equator row 47.5.
  const std::vector<raw_obs> recs = {
      make_raw("T", 90.0f, 0.0f, 5.5f, 1000.0f * sig55, 250.0f, 2.0f, 0.0f, 1),
      make_raw("U", 90.0f, 0.0f, 5.5f, 700.0f, 5.0f, 1.0f, 5.0f, 2),   // quality mark
      make_raw("V", 90.0f, 0.0f, 0.5f, 700.0f, 5.0f, 1.0f, 0.0f, 3),   // below level 1
      make_raw("T", 90.0f, 0.0f, 5.5f, 2.0f, 250.0f, 1.0f, 0.0f, 4),   // above the top
      make_raw("P", 90.0f, 0.0f, 1.0f, 1000.0f, 1000.0f, 0.5f, 0.0f, 5),
      make_raw("Q", 90.0f, 0.0f, 5.5f, 700.0f, 5.0f, 1.0f, 0.0f, 6),   // not a type
  };
  const std::string f = tmp.file("yobs");
  write_strip_file(f, "obs ", 0, 1, 94, 6, recs);
  int nobs = -1;
  auto o = testkit::capture([&] { go::obs_init(f, "obs ", nobs, nsol); });
  ASSERT_FALSE(o.status) << o.err;
  EXPECT_EQ(nobs, 2);
  auto table = [](int p, int t, int u, int v) {
    auto line = [](char c, int n) { return "         " + std::string(1, c) + "   " + da::textfmt::I(n, 8) + "\n"; };
    return "         retained observations by type\n         type   count\n" + line('P', p) +
           line('T', t) + line('U', u) + line('V', v);
  };
  EXPECT_EQ(o.out,
            "raw_to_model_obs: Observation types assimilated: PTUV\n"
            "observation quality control threshold:  4.0\n"
            "       6 observations in data file\n"
            "       4 obs retained based on type and quality control\n" +
                table(1, 2, 0, 1) + "       2 observations retained with 1 <= sigma <= LEVS\n" +
                table(1, 1, 0, 0) + table(1, 1, 0, 0) + "   50.00 percent obs retention fraction\n");
  int kept = 0, total = 0;
  go::obs_count(&kept, &total);
  EXPECT_EQ(kept, 2);
  EXPECT_EQ(total, 2);
  model_obs first;
  go::ensemble_stat bg;
  float zmean = 0;
  int ierr = -5;
  go::kth_obs(1, first, ierr, &bg, &zmean);
  EXPECT_EQ(ierr, 0);
  EXPECT_EQ(first.typecode, 1);
  // Near 5.5: the surface pressure there is slightly above 1000 hPa.
  EXPECT_NEAR(zmean, 5.5f, 0.1);
  // Column 49 lies at 90 degrees; both members have the same level there.
  EXPECT_NEAR(bg.mean, 49.0 + 200 * 47.5 + 20000.0 * zmean + 0.375, 0.1);

  // Both observations reach the patch of the point nearest them.
  farray<double, 1> yobs, hbar, rdiag;
  int n = 0;
  go::copy_from_obs({49, 47, 5}, yobs, hbar, rdiag, nsol, n);
  ASSERT_EQ(n, 2);
  const double sdev = float(double(0.5f / 1000.0f) * PF);
  EXPECT_EQ(rdiag(2), sdev * sdev);
}

TEST_F(ObsOperator, StartUpWithNothingLeftAndWithABadObservation) {
  const int nsol = 2;
  linear_background(tmp.path().string(), nsol, [](int) { return 1000.0; });
  const std::string f = tmp.file("yobs");
  write_global_file(f, 0, {make_raw("T", 90, 0, 5, 700, 250, 1, 9.0f), make_raw(" ", 90, 0, 5, 700, 250, 1)});
  int nobs = -1;
  auto o = testkit::capture([&] { go::obs_init(f, "none", nobs, nsol); });
  ASSERT_FALSE(o.status) << o.err;
  EXPECT_EQ(nobs, 0);
  EXPECT_NE(o.out.find("       0 obs retained based on type and quality control\n"), std::string::npos);
  EXPECT_NE(o.out.find("       0 observations retained with 1 <= sigma <= LEVS\n"), std::string::npos);
  EXPECT_NE(o.out.find("    0.00 percent obs retention fraction\n"), std::string::npos);
  int kept = -1, total = -1;
  go::obs_count(&kept, &total);
  EXPECT_EQ(kept + total, 0);
  farray<double, 1> yobs, hbar, rdiag;
  int n = -1;
  go::copy_from_obs({49, 47, 5}, yobs, hbar, rdiag, nsol, n);
  EXPECT_EQ(n, 0);

  reset_all();
  linear_background(tmp.path().string(), nsol, [](int) { return 1000.0; });
  write_global_file(f, 0, {make_raw("T", 90, 0, 5, 700, 250, 1), make_raw("U", 90, 0, 5, 700, 600, 1)});
  o = testkit::capture([&] { go::obs_init(f, "none", nobs, nsol); });
  EXPECT_EQ(o.status, 1);
  EXPECT_NE(o.err.find("model_obs dump: huge wind speed\n"), std::string::npos);
  EXPECT_NE(o.err.find("obs_init: bad observation :       2 info:  13\n" + f +
                       ": observation U at lon 90.000 lat 0.000 p_lev 700.0: huge wind speed\n"
                       "prog: obs_init: bad observation\n"),
            std::string::npos)
      << o.err;
}

TEST_F(ObsOperator, OneMemberAndNoObservations) {
  da::assim_vars::set_ensemble_size(1);
  go::install_store_for_testing(store_of({at(PRES_TYPE, 5, 5, 1)}, 1, [](int, int) { return 1.0f; },
                                         [](int, int) { return 777.0; }));
  // No observations: nothing is interpolated and kept keeps its value.
  int kept = -3;
  go::h_operator(1, 0, kept);
  EXPECT_EQ(kept, -3);
  EXPECT_EQ(go::store_for_testing().hxback(1, 1), 0.0);
  // One member: the one stored surface pressure, no spread.
  go::h_operator(1, 1, kept);
  const go::obs_store& s = go::store_for_testing();
  EXPECT_EQ(kept, 1);
  EXPECT_EQ(s.hxback(1, 1), 777.0);
  EXPECT_EQ(s.bgstat(1).mean, 777.0);
  EXPECT_EQ(s.bgstat(1).sdev, 0.0);
  EXPECT_EQ(s.dhx(1, 1), 0.0);
}

TEST_F(ObsOperator, PreconditionsOfTheOperator) {
  da::assim_vars::set_ensemble_size(2);
  go::install_store_for_testing(store_of({at(TEMP_TYPE, 5, 5, 5), at(da::grid_types::NO_TYPE, 5, 5, 5)}, 2,
                                         [](int, int) { return 5.0f; }, [](int, int) { return 0.0; }));
  farray<double, 1> hx(3);
  EXPECT_DEATH(go::linear_interp(0, 2, hx, "background"), "linear_interp: obs index out of range");
  EXPECT_DEATH(go::linear_interp(3, 2, hx, "background"), "linear_interp: obs index out of range");
  EXPECT_DEATH(go::linear_interp(1, 3, hx, "background"), "linear_interp: bad solution count");
  EXPECT_DEATH(go::linear_interp(2, 2, hx, "background"), "linear_interp: unknown obs type");
  // A member whose level rounds below 1 (here the second) stops the column reads.
  go::install_store_for_testing(store_of({at(TEMP_TYPE, 5, 5, 5)}, 2,
                                         [](int m, int) { return m == 1 ? 5.0f : 0.3f; },
                                         [](int, int) { return 0.0; }));
  EXPECT_DEATH(go::linear_interp(1, 2, hx, "background"), "copy_grid_z: bad index");
}
