// The consistency check and the observations of one patch.
#include <algorithm>
#include <cstdio>
#include <set>

#include "tests/obs/obs_fixture.h"

using namespace obsfix;
namespace go = da::grid_obs;
using da::grid_types::PRES_TYPE;
using da::grid_types::TEMP_TYPE;
using da::grid_types::UWIND_TYPE;

namespace {

class ObsCheck : public ObsTest {};
class ObsPatch : public ObsTest {};

constexpr int NSOL = 2;

struct ob {
  int typ;
  float x, y, z;
  float value = 1.0f, sdev = 1.0f;
  double mean = 1.0, spread = 0.0;
};

// A store of these observations for two members; every observation-space
// column carries its observation's number, so that moves can be traced.
go::obs_store store_of(const std::vector<ob>& v) {
  const int n = static_cast<int>(v.size());
  go::obs_store s = sized_store(n, NSOL);
  for (int j = 1; j <= n; ++j) {
    const ob& o = v[static_cast<std::size_t>(j - 1)];
    model_obs& m = s.obslist(j);
    m.typ = o.typ;
    m.x_grd = {o.x, o.y, o.z};
    m.value = o.value;
    m.sdev = o.sdev;
    m.typecode = j;
    m.kept = true;
    s.bgstat(j) = {o.mean, o.spread};
    for (int k = 1; k <= NSOL; ++k) {
      s.zlev(k, j) = 100.0f * j + k;
      s.surfpres(k, j) = 200.0 * j + k;
      s.hxback(k, j) = 300.0 * j + k;
      s.dhx(k, j) = 400.0 * j + k;
    }
  }
  return s;
}

// Runs the check on a fresh store; returns the typecodes in their new order.
// The list and bgstat handed to the check are copies of the store's (es stands
// for the caller's bgstat); *handed receives them after the check.
// zfile, when given, is read as the vertical localization file first.
std::vector<int> run_check(const std::string& check, const std::vector<ob>& v, int& kept,
                           std::string* out = nullptr, go::obs_store* handed = nullptr,
                           const std::string& zfile = "") {
  reset_all();
  if (!zfile.empty()) testkit::capture([&] { da::grid_setup::vertical_localization_setup(zfile); });
  da::assim_vars::set_ensemble_size(NSOL);
  testkit::capture([&] { go::apply_consistency_check(check); });
  go::install_store_for_testing(store_of(v));
  go::obs_store s = go::store_for_testing();
  auto o = testkit::capture([&] {
    go::quality_control(s.obslist, s.bgstat, static_cast<int>(v.size()), kept);
  });
  if (out) *out = o.out;
  if (handed) *handed = s;
  std::vector<int> order;
  for (int j = 1; j <= static_cast<int>(v.size()); ++j) order.push_back(s.obslist(j).typecode);
  return order;
}

ob temp_at(double departure, double spread, float row = 20.0f, float sdev = 1.0f) {
  return {TEMP_TYPE, 30.0f, row, 5.0f, 250.0f, sdev, 250.0 + departure, spread};
}

}  // namespace

TEST_F(ObsCheck, KeepsAndRejectsPerVariant) {
  int kept = 0;
  const double t624 = double(6.0f * 1.04f);  // 6 spreads, inflated by the default 0.04
  struct ccase {
    std::string check;
    ob o;
    bool pass;
  };
  const std::vector<ccase> cases = {
      {"vantorel", temp_at(0.0, 0.0), true},
      {"vantorel", temp_at(1e-3, 0.0), false},  // no spread: any difference rejects
      {"obs", temp_at(6.0, 0.0), true},         // up to 6 observation errors
      {"obs", temp_at(6.001, 0.0), false},
      {"vantorel", temp_at(t624, 1.0), true},   // on the threshold: passes
      {"vantorel", temp_at(-t624, 1.0), true},
      {"vantorel", temp_at(6.2, 1.0), true},    // beyond 6 spreads, inside 6.24
      {"vantorel", temp_at(6.3, 1.0), false},
      {"vantorel", temp_at(6.1, 1.0, 0.3f), false},  // polar cap: no inflation
      {"vantorel", temp_at(5.9, 1.0, 0.3f), true},
      {"Observation", temp_at(6.3, 1.0, 20.0f, 1.1f), true},  // 6.6 from the error
      {"absdiff", temp_at(24.9, 0.0, 20.0f, 0.1f), true},     // 250 / 10
      {"absdiff", temp_at(25.1, 0.0, 20.0f, 0.1f), false},
      {"absdiff", temp_at(0.7, 0.0, 20.0f, 0.1f), true},
      // A small value (|value| / 10 = 2) and spread (0.5, 3.12 inflated):
      // the floor of 6 observation errors decides.
      {"absdiff", {TEMP_TYPE, 30.0f, 20.0f, 5.0f, 20.0f, 1.0f, 20.0 + 5.99, 0.5}, true},
      {"absdiff", {TEMP_TYPE, 30.0f, 20.0f, 5.0f, 20.0f, 1.0f, 20.0 - 6.01, 0.5}, false},
      {"vantorel", temp_at(std::nan(""), 1.0), true},  // not a number never rejects
  };
  for (const auto& c : cases) {
    run_check(c.check, {c.o}, kept);
    EXPECT_EQ(kept, c.pass ? 1 : 0) << c.check << " " << c.o.mean - c.o.value << " " << c.o.spread;
  }
}

TEST_F(ObsCheck, RejectedGoToTheTailAndEveryArrayMovesAlike) {
  std::vector<ob> v;
  for (int j = 1; j <= 6; ++j) v.push_back(temp_at(j == 2 || j == 5 ? 10.0 : 1.0, 1.0));
  int kept = 0;
  std::string out;
  go::obs_store handed;
  auto order = run_check("vantorel", v, kept, &out, &handed);
  EXPECT_EQ(kept, 4);
  EXPECT_EQ(out, "       4 observations pass quality control checks\n");
  const std::vector<int> want = {1, 3, 4, 6, 5, 2};
  EXPECT_EQ(order, want);
  const go::obs_store& s = go::store_for_testing();
  for (int p = 1; p <= 6; ++p) {
    const int j = want[static_cast<std::size_t>(p - 1)];
    EXPECT_EQ(handed.bgstat(p).mean, v[static_cast<std::size_t>(j - 1)].mean);
    for (int k = 1; k <= NSOL; ++k) {
      EXPECT_EQ(s.zlev(k, p), 100.0f * j + k);
      EXPECT_EQ(s.surfpres(k, p), 200.0 * j + k);
      EXPECT_EQ(s.hxback(k, p), 300.0 * j + k);
      EXPECT_EQ(s.dhx(k, p), 400.0 * j + k);
    }
  }

  // Nothing rejected: nothing moves, and the line still reports the count.
  for (auto& o : v) o.mean = o.value;
  order = run_check("obs", v, kept, &out);
  EXPECT_EQ(order, (std::vector<int>{1, 2, 3, 4, 5, 6}));
  EXPECT_EQ(out, "       6 observations pass quality control checks\n");
  // Everything rejected.
  for (auto& o : v) o.mean = o.value + 100.0;
  run_check("vantorel", v, kept, &out);
  EXPECT_EQ(kept, 0);
  EXPECT_EQ(out, "       0 observations pass quality control checks\n");
}

// Inflation that differs from row to row and level to level (each row its own
// band of 28 level lines; every value a multiple of 1/64, exact in the file and
// in 32 bits), with alpha and enhanced of their own, so that a slip of row or
// level, a swap of the two, or another field of the entry changes the threshold.
namespace {

double covar_at(int row, int k) { return ((row * 7 + k * 3) % 61) / 64.0; }

std::string varying_inflation_file() {
  std::string s = "# covar, alpha, enhanced per row and level\n";
  char line[96];
  for (int row = 1; row <= 94; ++row) {
    s += std::to_string(row) + " " + std::to_string(row) + "\n";
    for (int k = 1; k <= 28; ++k) {
      std::snprintf(line, sizeof line, "%d 0 %.6f %.6f %.3f\n", k, covar_at(row, k),
                    ((row * 5 + k * 11) % 60) / 64.0, ((row + k) % 13) / 8.0);
      s += line;
    }
  }
  return s;
}

}  // namespace

TEST_F(ObsCheck, InflationOfTheNearestRowAndLevel) {
  const std::string zfile = tmp.file("zrad.dat");
  testkit::write_file(zfile, varying_inflation_file());
  struct place {
    float y, z;
    int row, level;  // nearest, halves away from zero
  };
  const place places[] = {
      {1.0f, 1.0f, 1, 1},      {30.5f, 4.5f, 31, 5},    {30.49f, 4.49f, 30, 4},
      {47.0f, 28.0f, 47, 28},  {93.5f, 27.5f, 94, 28},  {94.0f, 14.2f, 94, 14},
      {0.5f, 3.0f, 1, 3},      {62.51f, 9.0f, 63, 9},   {9.0f, 62.0f / 3.0f, 9, 21},
      // outside the table: no inflation
      {0.49f, 3.0f, 0, 3},     {94.5f, 3.0f, 95, 3},    {10.0f, 28.5f, 10, 29},
      {10.0f, 0.49f, 10, 0},
  };
  // At each place one observation just inside the threshold and one just
  // beyond it; neighbouring entries differ by far more than this margin.
  std::vector<ob> v;
  std::vector<int> want_kept;
  const int types[] = {PRES_TYPE, TEMP_TYPE, UWIND_TYPE, da::grid_types::VWIND_TYPE};
  for (const place& p : places) {
    const bool inside = p.row >= 1 && p.row <= 94 && p.level >= 1 && p.level <= 28;
    const float covar = inside ? static_cast<float>(covar_at(p.row, p.level)) : 0.0f;
    const double spread = 0.75;
    const float threshold = static_cast<float>(6.0 * spread) * (1.0f + covar);
    for (double f : {1.0 - 1e-4, 1.0 + 1e-4}) {
      const int typ = types[v.size() % 4];
      v.push_back({typ, 17.3f, p.y, p.z, 250.0f, 1.0f, 250.0 + f * threshold, spread});
      if (f < 1.0) want_kept.push_back(static_cast<int>(v.size()));
    }
  }
  int kept = 0;
  const auto order = run_check("vantorel", v, kept, nullptr, nullptr, zfile);
  EXPECT_EQ(std::vector<int>(order.begin(), order.begin() + kept), want_kept);
}

// ---------------------------------------------------------------- patch query

namespace {

std::vector<int> query(const patch_index& loc, int* count = nullptr) {
  farray<double, 1> yobs, hbar, rdiag;
  int n = -1;
  go::copy_from_obs(loc, yobs, hbar, rdiag, NSOL, n);
  if (count) *count = n;
  std::vector<int> idx;
  for (int i = 1; i <= n; ++i) idx.push_back(static_cast<int>(yobs(i)));
  return idx;
}

// Observations whose value is their own number, so that the query's yobs
// names them.
void install(std::vector<ob> v) {
  for (std::size_t i = 0; i < v.size(); ++i) v[i].value = static_cast<float>(i + 1);
  da::assim_vars::set_ensemble_size(NSOL);
  go::install_store_for_testing(store_of(v));
}

std::vector<int> sorted(std::vector<int> v) {
  std::sort(v.begin(), v.end());
  return v;
}

}  // namespace

TEST_F(ObsPatch, SeamSplitsAtBothEnds) {
  install({{TEMP_TYPE, 192.0f, 50, 10}, {TEMP_TYPE, 6.0f, 50, 10}, {TEMP_TYPE, 7.0f, 50, 10},
           {TEMP_TYPE, 191.0f, 50, 10}, {TEMP_TYPE, 192.5f, 50, 10}, {TEMP_TYPE, 1.0f, 50, 10},
           {TEMP_TYPE, 187.0f, 50, 10}, {TEMP_TYPE, 186.9f, 50, 10}, {TEMP_TYPE, 2.0f, 50, 10},
           {TEMP_TYPE, 3.0f, 53, 10}, {TEMP_TYPE, 3.0f, 53.1f, 10}});
  // 192..6: the western part (192 up to 193) first, then 1..6.
  auto got = query({3, 50, 10});
  ASSERT_EQ(got.size(), 6u);
  EXPECT_EQ(sorted({got[0], got[1]}), (std::vector<int>{1, 5}));
  EXPECT_EQ(sorted({got.begin() + 2, got.end()}), (std::vector<int>{2, 6, 9, 10}));
  // 187..1.
  EXPECT_EQ(sorted(query({190, 50, 10})), (std::vector<int>{1, 4, 5, 6, 7}));
}

TEST_F(ObsPatch, MirroredRowsAtBothPoles) {
  install({{TEMP_TYPE, 106.0f, 1.5f, 10},   // mirrored side, row 1.5
           {TEMP_TYPE, 106.0f, 3.0f, 10},   // mirrored side, beyond the mirror's rows
           {TEMP_TYPE, 10.0f, 5.0f, 10},    // direct
           {TEMP_TYPE, 10.0f, 5.5f, 10},
           {TEMP_TYPE, 10.0f, 0.5f, 10},    // between row 1 and the pole
           {TEMP_TYPE, 106.0f, 93.0f, 10},  // north: mirror rows 93..94
           {TEMP_TYPE, 106.0f, 92.9f, 10},
           {TEMP_TYPE, 10.0f, 90.0f, 10},
           {TEMP_TYPE, 10.0f, 89.9f, 10}});
  int n = 0;
  EXPECT_EQ(sorted(query({10, 2, 10}, &n)), (std::vector<int>{1, 3, 5}));
  EXPECT_EQ(n, 3);  // row 1.5 handed over once
  EXPECT_EQ(sorted(query({10, 93, 10})), (std::vector<int>{6, 8}));
}

TEST_F(ObsPatch, SurfacePressureWhateverTheWindowAndNeverTwice) {
  install({{TEMP_TYPE, 20.0f, 50, 7}, {PRES_TYPE, 21.0f, 50, 1}, {TEMP_TYPE, 20.0f, 50, 3},
           {UWIND_TYPE, 20.0f, 50, 1}});
  // Levels 5..9 at level 7 of row 50: the surface pressure from its own search.
  da::grid_setup::zrad_for_testing()(7, 50) = 2;
  EXPECT_EQ(query({20, 50, 7}), (std::vector<int>{1, 2}));
  // A window from level 1: one search finds everything at once.
  EXPECT_EQ(sorted(query({20, 50, 2})), (std::vector<int>{1, 2, 3, 4}));
}

TEST_F(ObsPatch, OrderIsMainBoxItsSurfacePressureThenTheMirrorAndItsSurfacePressure) {
  // Installed in the reverse of the order in which the analysis receives them.
  install({{PRES_TYPE, 106.0f, 1.5f, 1},    // mirrored side, surface pressure
           {TEMP_TYPE, 106.0f, 2.0f, 6},    // mirrored side, inside the window
           {PRES_TYPE, 11.0f, 3.0f, 1},     // own side, surface pressure
           {TEMP_TYPE, 10.0f, 4.0f, 8},     // own side, inside the window
           {TEMP_TYPE, 106.0f, 2.0f, 3}});  // mirrored side, below the window
  // Row 2, level 7 with a vertical radius of 2: levels 5..9.
  da::grid_setup::zrad_for_testing()(7, 2) = 2;
  EXPECT_EQ(query({10, 2, 7}), (std::vector<int>{4, 3, 2, 1}));
}

TEST_F(ObsPatch, HandedOverValuesAndTheDumpFile) {
  std::vector<ob> v = {{TEMP_TYPE, 20.0f, 50, 7, 2.5f, 0.5f, 3.0, 0.0},
                       {PRES_TYPE, 21.5f, 50.3f, 1, 700.0f, 0.1f, 699.0, 0.0}};
  da::assim_vars::set_ensemble_size(NSOL);
  go::install_store_for_testing(store_of(v));
  da::grid_io::dump_loc() = {20, 50, 7};
  in_folder(tmp.path().string(), [&] {
    farray<double, 1> yobs, hbar, rdiag;
    farray<double, 2> hx, dh;
    int n = 0;
    go::copy_from_obs({20, 50, 7}, yobs, hbar, rdiag, NSOL, n, &hx, &dh);
    ASSERT_EQ(n, 2);
    // Within one search the order is the index's walk order: find each one.
    const int t = yobs(1) == 2.5 ? 1 : 2, p = 3 - t;
    EXPECT_EQ(yobs(t), 2.5);
    EXPECT_EQ(rdiag(t), 0.25);
    EXPECT_EQ(hbar(t), 3.0);
    EXPECT_EQ(yobs(p), 700.0);
    EXPECT_EQ(rdiag(p), double(0.1f) * double(0.1f));
    EXPECT_EQ(hbar(p), 699.0);
    ASSERT_EQ(hx.extent(1), NSOL);
    ASSERT_EQ(dh.extent(2), 2);
    for (int i = 1; i <= 2; ++i)
      for (int k = 1; k <= NSOL; ++k) {
        const int j = i == t ? 1 : 2;  // position in the observation list
        EXPECT_EQ(hx(k, i), 300.0 * j + k);
        EXPECT_EQ(dh(k, i), 400.0 * j + k);
      }
    const std::string tline = "T    20.0   50.0    7.0  2.50000E+00  2.50000E-01     1\n";
    const std::string pline = "P    21.5   50.3    1.0  7.00000E+02  1.00000E-02     2\n";
    EXPECT_EQ(testkit::read_file("yobs.dump"), t == 1 ? tline + pline : pline + tline);

    // A patch without observations: nothing allocated, no dump even at dump_loc.
    std::filesystem::remove("yobs.dump");
    da::grid_io::dump_loc() = {120, 20, 7};
    farray<double, 1> y2, h2, r2;
    farray<double, 2> d2;
    go::copy_from_obs({120, 20, 7}, y2, h2, r2, NSOL, n, nullptr, &d2);
    EXPECT_EQ(n, 0);
    EXPECT_FALSE(y2.allocated() || h2.allocated() || r2.allocated() || d2.allocated());
    EXPECT_FALSE(std::filesystem::exists("yobs.dump"));
  });
}

TEST_F(ObsPatch, PatchesThatReachAllTheWayRound) {
  std::vector<ob> v;
  for (int i = 0; i < 40; ++i)
    v.push_back({TEMP_TYPE, 1.0f + 4.8f * i, i % 2 ? 3.0f : 1.5f, 10});
  install(v);
  // A radius of 96 covers every column; rows 1..5 directly and by the mirror.
  da::grid_setup::set_patch_radius(96, 3);
  int n = 0;
  auto got = query({50, 2, 10}, &n);
  std::vector<int> all(40);
  for (int i = 0; i < 40; ++i) all[static_cast<std::size_t>(i)] = i + 1;
  EXPECT_EQ(sorted(got), all);  // each once
  // A radius of 60: direct and mirrored boxes overlap in longitude.
  da::grid_setup::set_patch_radius(60, 3);
  got = query({50, 2, 10});
  EXPECT_EQ(std::set<int>(got.begin(), got.end()).size(), got.size());
}

TEST_F(ObsPatch, ListAccess) {
  da::assim_vars::set_ensemble_size(NSOL);
  go::obs_store s = store_of({{TEMP_TYPE, 5, 5, 5}, {TEMP_TYPE, 6, 6, 6}, {TEMP_TYPE, 7, 7, 7}});
  s.total_obs_kept = 2;  // the third one was rejected
  go::install_store_for_testing(s);
  int kept = 0, total = 0;
  go::obs_count(&kept, &total);
  EXPECT_EQ(kept, 2);
  EXPECT_EQ(total, 3);
  model_obs o;
  o.typecode = -7;
  int ierr = 0;
  for (int k : {0, 4}) {
    go::kth_obs(k, o, ierr);
    EXPECT_EQ(ierr, -1);
    EXPECT_EQ(o.typecode, -7);
  }
  go::ensemble_stat bg;
  float zmean = 0;
  go::kth_obs(3, o, ierr, &bg, &zmean);
  EXPECT_EQ(ierr, 0);
  EXPECT_EQ(o.typecode, 3);
  EXPECT_EQ(bg.mean, 1.0);
  EXPECT_EQ(zmean, (301.0f + 302.0f) / 2.0f);
}
