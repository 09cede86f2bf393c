// Screening, validation, energy units and compaction of the observations.
#include <cstring>

#include "spectral/spectral.h"
#include "tests/obs/obs_fixture.h"

using namespace obsfix;
namespace go = da::grid_obs;
namespace sp = da::spectral;
using da::grid_types::PRES_TYPE;
using da::grid_types::TEMP_TYPE;
using da::grid_types::UWIND_TYPE;
using da::grid_types::VWIND_TYPE;

namespace {

class ObsScreen : public ObsTest {};

// Builds a kept observation at column 10, row 20 and pressure level 500, so the lon, lat and p_lev
// that show up in the error lines below come from here unless a test changes them.
model_obs mobs(int typ, float value, float sdev, float level = 5.0f) {
  model_obs o;
  o.typ = typ;
  o.value = value;
  o.sdev = sdev;
  o.x_grd = {10.0f, 20.0f, level};
  o.p_lev = 500.0f;
  o.kept = true;
  return o;
}

// Returns a copy with only the pressure level changed; the validation cases use it to make that
// one field non-finite.
model_obs plev(model_obs o, float p_lev) {
  o.p_lev = p_lev;
  return o;
}

// The array is 1-based: element i of the vector lands at position i + 1, matching the positions
// that validate reports.
farray<model_obs, 1> list_of(const std::vector<model_obs>& v) {
  farray<model_obs, 1> a(range(1, static_cast<int>(v.size())));
  for (std::size_t i = 0; i < v.size(); ++i) a(static_cast<int>(i) + 1) = v[i];
  return a;
}

// The expected energy-unit values are rebuilt from these two factors in double and narrowed to
// float at the end, so EXPECT_EQ can compare exactly.
const double PF = std::sqrt(287.05 * 270.0);   // pressure factor of the energy units
const double TF = std::sqrt(1004.6 / 270.0);   // temperature factor

// The expected per-type summary block: a header, then one row each for P, T, U and V in that
// order, with each count right-aligned in 8 columns.
std::string table(int p, int t, int u, int v) {
  auto line = [](char c, int n) {
    return "         " + std::string(1, c) + "   " + da::textfmt::I(n, 8) + "\n";
  };
  return "         retained observations by type\n         type   count\n" + line('P', p) +
         line('T', t) + line('U', u) + line('V', v);
}

}  // namespace

TEST_F(ObsScreen, TypeAndQualityScreen) {
  const std::string pt = "pt";
  // The list is given in lower case and echoed in upper case in the first output line; U is left
  // out, so record 7 must be dropped.
  go::set_observation_types(&pt);
  const std::vector<raw_obs> raw = {
      make_raw("T", 180.0f, 0.0f, 3.0f, 700, 250, 1, 0.0f, 1),     // kept
      make_raw("  T ", 0.0f, -88.542f, 2.0f, 700, 250, 1, 3.99f, 2),  // leading blanks: T
      make_raw("PS", 90.0f, 10.0f, 1.0f, 1000, 1000, 1, 0.0f, 3),  // passes on its P, no type
      make_raw("", 90.0f, 10.0f, 1.0f, 1000, 1000, 1, 0.0f, 4),    // blank: never
      make_raw("P", 90.0f, 10.0f, 1.0f, 1000, 1000, 1, 4.0f, 5),   // qcm not below 4
      make_raw("P", 90.0f, 10.0f, 1.0f, 1000, 1000, 1, std::nanf(""), 6),
      make_raw("U", 90.0f, 10.0f, 1.0f, 1000, 5, 1, 0.0f, 7),      // U not in the list
      make_raw("P", 359.0f, 90.0f, 1.0f, 1000, 1000, 1, 0.0f, 8),  // kept
      make_raw("T", 360.0f, -30.0f, 3.0f, 700, 250, 1, 0.0f, 9),  // kept, at meridian 0
      make_raw("T", 0.0f, -30.0f, 3.0f, 700, 250, 1, 0.0f, 10),   // kept
  };
  // m starts empty and is sized by the conversion; n goes in as the raw count and comes back as
  // the number retained.
  farray<model_obs, 1> m;
  int n = static_cast<int>(raw.size());
  auto o = testkit::capture([&] { go::raw_to_model_obs(m, to_array(raw), n); });
  ASSERT_EQ(n, 6);
  ASSERT_EQ(m.size(), 6u);
  EXPECT_EQ(o.out,
            "raw_to_model_obs: Observation types assimilated: PT  \n"
            "observation quality control threshold:  4.0\n"
            "      10 observations in data file\n"
            "       6 obs retained based on type and quality control\n" +
                table(1, 4, 0, 0));
  // Only the first four survivors are checked here; their typecodes are the raw records' own
  // numbers, so 4 to 7 are shown to be gone in between.
  const int codes[] = {1, 2, 3, 8};
  const int types[] = {TEMP_TYPE, TEMP_TYPE, da::grid_types::NO_TYPE, PRES_TYPE};
  for (int i = 1; i <= 4; ++i) {
    EXPECT_EQ(m(i).typecode, codes[i - 1]);
    EXPECT_EQ(m(i).typ, types[i - 1]);
    EXPECT_TRUE(m(i).kept);
  }
  // Grid coordinates: 180 degrees lies slightly above column 97; the equator
  // half-way between rows 47 and 48; row 1's latitude is row 1.
  EXPECT_FLOAT_EQ(m(1).x_grd[0], 97.0000076f);
  // Latitude 0 gives row 47.5, and latitude -88.542 gives row 1 (checked on m(2)), so latitude 90
  // on record 8 maps to row 95, as the check on m(4) expects.
  EXPECT_FLOAT_EQ(m(1).x_grd[1], 47.5f);
  EXPECT_EQ(m(1).x_grd[2], 3.0f);
  EXPECT_EQ(m(2).x_grd[0], 1.0f);
  EXPECT_EQ(m(2).x_grd[1], 1.0f);
  EXPECT_EQ(m(4).x_grd[1], 95.0f);
  // Longitude 360 is taken as 0: the same position and the same record.
  EXPECT_EQ(m(5).lambda, 0.0f);
  EXPECT_EQ(m(5).x_grd, m(6).x_grd);
  EXPECT_EQ(m(5).x_grd[0], 1.0f);
}

// Units are decided once, by the first temperature in the list: at or below 0 means Celsius, at or
// above 150 means Kelvin, and any other value stops the run.
TEST_F(ObsScreen, TemperatureUnitsAreDecidedByTheFirstTemperature) {
  std::string units;
  // -5: Celsius, and every temperature gains 273.15.
  auto a = list_of({mobs(PRES_TYPE, 1000, 1), mobs(TEMP_TYPE, -5, 1), mobs(TEMP_TYPE, 20, 1)});
  // Starts at -1 so the test shows that validate sets info to 0 on success.
  int info = -1;
  go::validate(a, 3, info);
  EXPECT_EQ(info, 0);
  // Null pointers skip the outputs that are not wanted; only the units string is read.
  go::get_observation_types(nullptr, nullptr, &units);
  EXPECT_EQ(units, "C");
  EXPECT_EQ(a(2).value, -5.0f + 273.15f);
  EXPECT_EQ(a(3).value, 20.0f + 273.15f);
  EXPECT_EQ(a(1).x_grd[2], 1.0f);  // surface pressure sits at level 1

  // Clears the decided units; without this the second list would inherit "C".
  reset_all();
  a = list_of({mobs(TEMP_TYPE, 150, 1), mobs(TEMP_TYPE, 80, 1)});
  go::validate(a, 2, info);
  EXPECT_EQ(info, 0);
  go::get_observation_types(nullptr, nullptr, &units);
  EXPECT_EQ(units, "K");
  // 80 is kept as it is: once the first temperature has chosen Kelvin, later temperatures are not
  // tested against 150.
  EXPECT_EQ(a(2).value, 80.0f);

  // The line before the stop names the file and the observation.
  for (const auto& [first, shown] : {std::pair{80.0f, "8.0000E+01"}, std::pair{std::nanf(""), "NAN"}}) {
    reset_all();
    a = list_of({mobs(TEMP_TYPE, first, 1)});
    // Only lambda is set, so the message shows lat 0.000 and the default p_lev of 500.0; a NaN
    // first temperature prints as NAN and stops in the same way.
    a(1).lambda = 7.5f;
    int pos = 0;
    auto o = testkit::capture([&] { go::validate(a, 1, info, &pos, "tfile"); });
    EXPECT_EQ(o.status, 2);
    // The offending value is right-aligned in a 13-character field, so the padding is worked out
    // from the length of the shown text.
    EXPECT_EQ(o.err, "tfile: observation T at lon 7.500 lat 0.000 p_lev 500.0: the first "
                     "temperature, " + std::string(13 - std::strlen(shown), ' ') + shown +
                         ", is neither <= 0 (C) nor >= 150 (K)\n"
                         "prog: validate: can't determine temperature units\n");
  }
}

// Each bad observation sits third, between ones that pass, so pos must come back as 3. The fourth,
// a temperature of -1, would also fail under Kelvin, so this shows that the first failure is the
// one reported.
TEST_F(ObsScreen, ValidationFailures) {
  const std::string k = "K";
  struct vcase {
    model_obs o;
    int code;
    std::string msg;
  };
  // Column -1 lies outside the grid and gives code 14.
  model_obs off = mobs(UWIND_TYPE, 5, 1);
  off.x_grd[0] = -1.0f;
  const std::vector<vcase> cases = {
      {mobs(UWIND_TYPE, -500.0f, 1), 13, "huge wind speed"},
      {mobs(VWIND_TYPE, 500.0f, 1), 13, "huge wind speed"},
      {mobs(da::grid_types::NO_TYPE, 1000.0f, 1), 5, "unknown obs type"},
      {mobs(TEMP_TYPE, 0.0f, 1), 12, "nonpositive temperature"},
      {mobs(PRES_TYPE, 0.0f, 1), 11, "nonpositive pressure"},
      {mobs(TEMP_TYPE, 250.0f, 0.0f), 4, "nonpositive standard error"},
      {off, 14, "position outside the grid"},
      // Not finite: value, error or pressure level.
      {mobs(TEMP_TYPE, std::nanf(""), 1), 15, "value, error or pressure not finite"},
      {mobs(PRES_TYPE, INFINITY, 1), 15, "value, error or pressure not finite"},
      {mobs(UWIND_TYPE, 5, INFINITY), 15, "value, error or pressure not finite"},
      {mobs(VWIND_TYPE, 5, std::nanf("")), 15, "value, error or pressure not finite"},
      {plev(mobs(TEMP_TYPE, 250, 1), std::nanf("")), 15, "value, error or pressure not finite"},
      {plev(mobs(UWIND_TYPE, 5, 1), INFINITY), 15, "value, error or pressure not finite"},
  };
  for (const auto& c : cases) {
    // Fixing the units to Kelvin before each case keeps the temperature-unit decision from
    // stopping the run or shifting values.
    go::set_observation_types(nullptr, &k);
    // A wind of -499.9 passes while one of magnitude 500 fails, which brackets the huge-wind
    // limit.
    auto a = list_of({mobs(UWIND_TYPE, -499.9f, 1), mobs(PRES_TYPE, 1000, 0.5f), c.o,
                      mobs(TEMP_TYPE, -1, 1)});
    int info = 0, pos = 0;
    auto o = testkit::capture([&] { go::validate(a, 4, info, &pos); });
    EXPECT_EQ(info, c.code) << c.msg;
    EXPECT_EQ(pos, 3) << c.msg;
    EXPECT_NE(o.err.find("model_obs dump: " + c.msg + "\n"), std::string::npos) << o.err;
  }
  // The whole dump of one failure.
  auto a = list_of({mobs(UWIND_TYPE, -500.0f, 2.5f)});
  int info = 0;
  auto o = testkit::capture([&] { go::validate(a, 1, info); });
  // The full dump: the message, the grid position, the failure code as optval, then value, sdev,
  // p_lev and type.
  EXPECT_EQ(o.err,
            "------------\n"
            "model_obs dump: huge wind speed\n"
            "location (x,y,z):      10.000     20.000      5.000\n"
            "optval:      13.000\n"
            "value, sdev:   -5.0000E+02   2.5000E+00\n"
            "p_lev, type:    5.000E+02   3\n");
}

TEST_F(ObsScreen, EnergyUnitsOfTheDocumentedExamples) {
  auto a = list_of({mobs(PRES_TYPE, 1013.0f, 1.0f, 1.0f), mobs(PRES_TYPE, 4.618f, 0.0005f, 1.0f),
                    mobs(PRES_TYPE, 4.618f, 0.002f, 1.0f), mobs(TEMP_TYPE, 250.0f, 1.5f, 5.5f),
                    mobs(UWIND_TYPE, -12.0f, 2.0f, 1.0f), mobs(VWIND_TYPE, 7.0f, 1.0f, 28.0f),
                    mobs(TEMP_TYPE, 280.0f, 1.0f, 0.5f)});
  go::obs_energy_units(a, 7);
  // A pressure of 1013 becomes ln(1013 / 10) times PF, and its error becomes relative: sdev /
  // value times PF.
  EXPECT_EQ(a(1).value, float(double(std::log(1013.0f / 10.0f)) * PF));
  EXPECT_EQ(a(1).sdev, float(double(1.0f / 1013.0f) * PF));
  // A value of 4.618 is scaled straight by PF with no log taken, unlike the 1013 above.
  EXPECT_EQ(a(2).value, float(double(4.618f) * PF));
  EXPECT_EQ(a(2).sdev, 0.0004f * float(PF));
  EXPECT_EQ(a(3).sdev, 0.002f * float(PF));
  // Level 5.5 uses a weight linearly interpolated between levels 5 and 6.
  const double w55 = sp::level_weight(5) + 0.5 * (sp::level_weight(6) - sp::level_weight(5));
  EXPECT_EQ(a(4).value, float(250.0 * TF * w55));
  EXPECT_EQ(a(4).sdev, float(double(1.5f) * TF * w55));
  // Winds take only the level weight; temperatures also take TF.
  EXPECT_EQ(a(5).value, float(-12.0 * sp::level_weight(1)));
  EXPECT_EQ(a(6).value, float(7.0 * sp::level_weight(28)));
  EXPECT_NEAR(sp::level_weight(28), 0.08105554, 1e-8);
  // Below level 1 there is no weight: left for the level screen to drop
  // instead of stopping the run on a zero error.
  EXPECT_EQ(a(7).value, 280.0f);

  // The stops of the conversion.
  reset_all();
  a = list_of({mobs(PRES_TYPE, -0.5f, 1.0f, 1.0f)});  // a negative ln-pressure
  // Each names the file and the observation in the line before.
  a(1).lambda = 12.5f;
  a(1).phi = -3.25f;
  // The trailing blank in the file name does not appear in the message, which begins "obsfile:".
  auto o = testkit::capture([&] { go::obs_energy_units(a, 1, "obsfile "); });
  EXPECT_EQ(o.status, da::ferror::REFUSED_STATUS);
  EXPECT_EQ(o.err,
            "obsfile: observation P at lon 12.500 lat -3.250 p_lev 500.0: pressure not positive in "
            "energy units\nprog: obs_energy_units: P < 0\n");
  a = list_of({mobs(UWIND_TYPE, 5.0f, -1.0f, 3.0f)});
  o = testkit::capture([&] { go::obs_energy_units(a, 1, "obsfile"); });
  EXPECT_EQ(o.status, da::ferror::REFUSED_STATUS);
  EXPECT_EQ(o.err,
            "obsfile: observation U at lon 0.000 lat 0.000 p_lev 500.0: error not positive in "
            "energy units\nprog: obs_energy_units: negative sdev\n");
  // A temperature in Celsius below absolute zero, converted without a test.
  a = list_of({mobs(TEMP_TYPE, -300.0f + 273.15f, 1.0f, 3.0f)});
  // Without a file name, the line before the stop begins directly with "observation".
  o = testkit::capture([&] { go::obs_energy_units(a, 1); });
  EXPECT_EQ(o.status, da::ferror::REFUSED_STATUS);
  EXPECT_EQ(o.err,
            "observation T at lon 0.000 lat 0.000 p_lev 500.0: temperature not positive in "
            "energy units\nprog: obs_energy_units: T < 0\n");
}

// Kept entries keep their order at the head; rejected ones come after them in reverse, giving 1 3
// 5 then 4 2.
TEST_F(ObsScreen, MoveToHeadIsStableAndReversesTheTail) {
  std::vector<model_obs> v;
  for (int i = 1; i <= 5; ++i) {
    model_obs o = mobs(TEMP_TYPE, 1, 1);
    o.typecode = i;
    o.kept = i % 2 == 1;
    v.push_back(o);
  }
  auto a = list_of(v);
  // Index values of 10 times the position make it possible to see that the index is permuted
  // exactly like the list.
  farray<int, 1> index(5);
  for (int i = 1; i <= 5; ++i) index(i) = 10 * i;
  int kept = 0;
  go::move_to_head(a, 5, kept, &index);
  EXPECT_EQ(kept, 3);
  const int order[] = {1, 3, 5, 4, 2};
  for (int i = 1; i <= 5; ++i) {
    EXPECT_EQ(a(i).typecode, order[i - 1]);
    EXPECT_EQ(index(i), 10 * order[i - 1]);
  }
}
