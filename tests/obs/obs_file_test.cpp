// The observation file (both forms) and the observation settings.
#include <cstring>

#include "tests/obs/obs_fixture.h"

using namespace obsfix;
namespace go = da::grid_obs;
using da::grid_types::RLATS;

namespace {

// Tests the two observation file forms and the observation settings. The strip form has a 20-byte
// header holding a tag, a sequence id, a row band and a record count. The global form has only a
// 4-byte sequence id. Both then hold 76-byte raw_obs records (19 words each), which are compared
// byte for byte after a write and read. Every test starts and ends with the modules reset by the
// ObsTest fixture and uses a temporary folder. Refusals are checked through the captured exit
// status and the exact stderr text.
class ObsFile : public ObsTest {};
class ObsSettings : public ObsTest {};

// Compares raw bytes, not field values, so a round trip passes only if each record comes back bit
// for bit, NaN latitudes included.
bool same_record(const raw_obs& a, const raw_obs& b) { return std::memcmp(&a, &b, sizeof a) == 0; }

// Builds six records whose fields all depend on i, so a dropped, duplicated or reordered record
// changes some byte; odd i get field "T", even i get "  U" (make_raw pads both to four
// characters).
std::vector<raw_obs> sample_records() {
  std::vector<raw_obs> v;
  for (int i = 0; i < 6; ++i) {
    raw_obs o = make_raw(i % 2 ? "T" : "  U", 10.0f * i, -30.0f + 12.5f * i, 3.5f + i, 850.0f,
                         270.0f + i, 1.5f, 0.5f * i, 100 + i);
    o.lev = i;
    o.x_grd = 1.5f * i;
    o.y_grd = 2.5f * i;
    o.time_diff = -0.25f * i;
    o.cat = 7 * i;
    o.prss = 1000.0f - i;
    // Copies exactly eight characters with no terminator, so every byte of the fixed-width text
    // fields is set.
    std::memcpy(o.grp.data(), "GROUP  X", 8);
    std::memcpy(o.sid.data(), "STN0001 ", 8);
    v.push_back(o);
  }
  return v;
}

}  // namespace

TEST_F(ObsFile, StripFormRoundTripKeepsTheBandInclusive) {
  // The writer copies this id into the header, which the reader below checks at offset 4.
  da::grid_setup::set_sequence_id(17);
  auto recs = sample_records();
  // RLATS is zero-based while rows are one-based: RLATS[9] is row 10, so these cases probe both
  // edges of the inclusive band 10..40 and the rows just outside it.
  recs[0].phi = RLATS[9];   // exactly row 10: kept
  recs[1].phi = RLATS[39];  // exactly row 40: kept
  recs[2].phi = RLATS[8];   // row 9: dropped
  recs[3].phi = std::nanf("");  // dropped
  recs[4].phi = -40.0f;
  recs[5].phi = RLATS[40];  // row 41: dropped
  const std::string f = tmp.file("yobs");
  // Only the first four characters of the tag reach the header, as the "obs " check below shows.
  go::write_obs_slice(f, "obs xyz", 10, 40, to_array(recs), 6);

  // The header as written: tag, id, band and the count of records kept.
  da::recio::reader r(f, da::recio::byte_order::native);
  r.require_record("header");
  // Four tag bytes plus four 32-bit integers give 20 bytes.
  EXPECT_EQ(r.record_bytes(), 20);
  EXPECT_EQ(r.get_chars(4), "obs ");
  EXPECT_EQ(r.get_i32(), 17);
  EXPECT_EQ(r.get_i32(), 10);
  EXPECT_EQ(r.get_i32(), 40);
  // The count is the 3 records kept inside the band, not the 6 passed in.
  EXPECT_EQ(r.get_i32(), 3);

  // Reading compares the file's band with the model grid's south and north rows, so the grid must
  // match 10..40.
  da::grid_setup::set_model_grid_boundary(10, 40, 10, 40);
  int nobs = -1;
  farray<raw_obs, 1> got;
  go::read_obs_slice(f, "obs ", nobs, got);
  ASSERT_EQ(nobs, 3);
  // The result array is one-based: got(1) is the first record kept.
  EXPECT_TRUE(same_record(got(1), recs[0]));
  EXPECT_TRUE(same_record(got(2), recs[1]));
  EXPECT_TRUE(same_record(got(3), recs[4]));
}

TEST_F(ObsFile, GlobalFormRoundTripAndItsFourByteHeader) {
  auto recs = sample_records();
  // Latitude 89 lies beyond row 94, so one record out of six is dropped even though the band
  // covers every row.
  recs[2].phi = 89.0f;  // poleward of row 94: the band test leaves it out
  const std::string f = tmp.file("yobs");
  go::write_obs_slice(f, "none", 1, 94, to_array(recs), 6);
  // 4 header bytes plus 8 bytes of record framing, then 5 records of 76 data bytes plus 8 framing
  // bytes each: 432 bytes.
  EXPECT_EQ(std::filesystem::file_size(f), 4u + 8u + 5u * (76u + 8u));
  int nobs = -1;
  farray<raw_obs, 1> got;
  // Trailing blanks after "none" still select the global form.
  go::read_obs_slice(f, "none    ", nobs, got);
  ASSERT_EQ(nobs, 5);
  for (int i = 1, j = 0; i <= 5; ++i, ++j) {
    // Skips recs[2], the dropped record, so got(3) pairs with recs[3].
    if (j == 2) ++j;
    EXPECT_TRUE(same_record(got(i), recs[j])) << i;
  }
}

TEST_F(ObsFile, GlobalFilesAreReadToTheirEnd) {
  const std::string f = tmp.file("yobs");
  // A global file with no records reads as zero observations and an empty array.
  write_global_file(f, 0, {});
  int nobs = -1;
  farray<raw_obs, 1> got;
  go::read_obs_slice(f, "none", nobs, got);
  EXPECT_EQ(nobs, 0);
  EXPECT_EQ(got.size(), 0u);

  std::vector<raw_obs> many;
  for (int i = 0; i < 1000; ++i) many.push_back(make_raw("P", 0.3f * i, 0.0f, 1.0f, 1000.0f, 1.0f * i, 1.0f));
  write_global_file(f, 0, many);
  go::read_obs_slice(f, "none", nobs, got);
  ASSERT_EQ(nobs, 1000);
  // Shaped once for as many records as the file's size allows, not grown.
  EXPECT_EQ(got.size(), 1000u);
  // make_raw stored 1.0f * i for zero-based i, so record i holds i - 1.
  for (int i = 1; i <= 1000; ++i) ASSERT_EQ(got(i).value, float(i - 1));
}

TEST_F(ObsFile, GrowthRule) {
  farray<raw_obs, 1> a;
  std::vector<std::size_t> sizes;
  for (int i = 0; i < 10; ++i) {
    go::grow(a);
    sizes.push_back(a.size());
  }
  // Each step adds half the current size, rounded down, but at least one: 0→1, 1→2, 3→4, 13→19,
  // 28→42.
  EXPECT_EQ(sizes, (std::vector<std::size_t>{1, 2, 3, 4, 6, 9, 13, 19, 28, 42}));
}

TEST_F(ObsFile, HeaderFailures) {
  // Sets the grid's south row to 20 and north row to 60; the band checks below compare against
  // these.
  da::grid_setup::set_model_grid_boundary(20, 60, 30, 50);
  const std::string f = tmp.file("yobs");
  // Prefix that the stop messages put before the file name.
  const std::string p = "prog: " + f;
  const std::vector<raw_obs> none;
  struct header_case {
    std::function<void()> make;
    std::string expect;
    std::string err;
  };
  // Cases: a missing file; a tag differing only in case; a negative count, refused even when
  // "grid" is expected; a band short by one row at either end; a nonzero sequence id in either
  // form, since the expected id stays 0 after the reset.
  const std::vector<header_case> cases = {
      {[&] { std::filesystem::remove(f); }, "obs ", p + ": cannot open\n"},
      {[&] { write_strip_file(f, "OBS ", 0, 1, 94, 0, none); }, "obs ",
       p + ": wrong header: OBS\n" + p + ": not a split obs file\n"},
      {[&] { write_strip_file(f, "obs ", 0, 1, 94, -1, none); }, "grid",
       p + ": negative number of obs\n"},
      {[&] { write_strip_file(f, "obs ", 0, 21, 60, 0, none); }, "obs ",
       f + " obs file has istart=21 istop=60 but program requires south=20 and north=60\n" + p +
           ": latitude limits disagree with grid\n"},
      {[&] { write_strip_file(f, "obs ", 0, 20, 59, 0, none); }, "obs ",
       f + " obs file has istart=20 istop=59 but program requires south=20 and north=60\n" + p +
           ": latitude limits disagree with grid\n"},
      {[&] { write_strip_file(f, "obs ", 4, 20, 60, 0, none); }, "obs ",
       f + ": sequence id is: 4 expected: 0\n" + p + ": unexpected sequence id in input\n"},
      {[&] { write_global_file(f, -3, none); }, "none",
       f + ": sequence id is: -3 expected: 0\n" + p + ": unexpected sequence id in input\n"},
  };
  for (const auto& c : cases) {
    c.make();
    int nobs = 0;
    farray<raw_obs, 1> got;
    auto o = testkit::capture([&] { go::read_obs_slice(f, c.expect, nobs, got); });
    // Each header refusal ends with status 2.
    EXPECT_EQ(o.status, 2) << c.err;
    EXPECT_EQ(o.err, c.err);
  }

  // A strip file read as global: its tag's bytes are taken as the sequence id.
  write_strip_file(f, "obs ", 0, 20, 60, 0, none);
  int tag_as_int = 0;
  // Reads the four tag bytes as a native integer, which is the id the global reader sees.
  std::memcpy(&tag_as_int, "obs ", 4);
  int nobs = 0;
  farray<raw_obs, 1> got;
  auto o = testkit::capture([&] { go::read_obs_slice(f, "none", nobs, got); });
  EXPECT_EQ(o.status, 2);
  EXPECT_NE(o.err.find(": sequence id is: " + std::to_string(tag_as_int) + " expected: 0"),
            std::string::npos);

  // A global file read as strip: the header is too short.
  write_global_file(f, 0, none);
  o = testkit::capture([&] { go::read_obs_slice(f, "obs ", nobs, got); });
  EXPECT_EQ(o.status, 2);
  // A 4-byte header is shorter than the 20 bytes the strip form needs.
  EXPECT_NE(o.err.find(p + ": header record is too short"), std::string::npos);

  // No header at all.
  testkit::write_file(f, "");
  o = testkit::capture([&] { go::read_obs_slice(f, "none", nobs, got); });
  EXPECT_EQ(o.status, 2);
  EXPECT_NE(o.err.find(p + ": header record missing"), std::string::npos);

  // A folder of that name cannot be opened as an observation file.
  const std::string dir = tmp.file("folder");
  // A folder fails to open with the same message as a missing file.
  std::filesystem::create_directory(dir);
  o = testkit::capture([&] { go::read_obs_slice(dir, "none", nobs, got); });
  EXPECT_EQ(o.status, 2);
  EXPECT_EQ(o.err, "prog: " + dir + ": cannot open\n");
}

TEST_F(ObsFile, StripAcceptsAnEnclosingBandAndChecksTheRecordCount) {
  da::grid_setup::set_model_grid_boundary(20, 60, 30, 50);
  const std::string f = tmp.file("yobs");
  std::vector<raw_obs> three(3, make_raw("T", 1, 1, 1, 1, 1, 1)), seven(7, three[0]);
  int nobs = 0;
  farray<raw_obs, 1> got;
  // A band exactly equal to the grid's is accepted, and so is the enclosing band 1..94 below;
  // "grid" is also accepted as the expected tag for a strip file.
  write_strip_file(f, "obs ", 0, 20, 60, 3, three);
  go::read_obs_slice(f, "grid", nobs, got);
  EXPECT_EQ(nobs, 3);
  write_strip_file(f, "obs ", 0, 1, 94, 3, three);
  go::read_obs_slice(f, "obs ", nobs, got);
  EXPECT_EQ(nobs, 3);

  // Both fewer records (3) and more records (7) than the header's 5 are refused.
  for (const auto& [recs, n] : {std::pair{three, 3}, std::pair{seven, 7}}) {
    write_strip_file(f, "obs ", 0, 20, 60, 5, recs);
    auto o = testkit::capture([&] { go::read_obs_slice(f, "obs ", nobs, got); });
    EXPECT_EQ(o.status, da::ferror::REFUSED_STATUS);
    std::string msg = "read_obs_slice: expected 5 obs; got " + std::to_string(n);
    // The stop message is padded with blanks to 80 characters.
    msg.resize(80, ' ');
    EXPECT_EQ(o.err, f + ": the header counts 5 observations, the file holds " +
                         std::to_string(n) + "\nprog: " + msg + "\n");
  }

  // A header count far beyond what the file holds is refused the same way,
  // without an allocation of that size.
  write_strip_file(f, "obs ", 0, 20, 60, 2000000000, three);
  auto o = testkit::capture([&] { go::read_obs_slice(f, "obs ", nobs, got); });
  EXPECT_EQ(o.status, da::ferror::REFUSED_STATUS);
  EXPECT_NE(o.err.find("expected 2000000000 obs; got 3"), std::string::npos);
}

// The header is record 1, so the 40-byte record is record 2 and reading stops there, before the
// valid 76-byte record after it.
TEST_F(ObsFile, ShortRecordIsAnInputErrorNotTheEnd) {
  const std::string f = tmp.file("yobs");
  {
    da::recio::writer w(f, da::recio::byte_order::native);
    w.begin_record(4);
    w.put_i32(0);
    w.end_record();
    w.begin_record(40);
    for (int i = 0; i < 10; ++i) w.put_i32(i);
    w.end_record();
    const raw_obs r = make_raw("P", 1, 1, 1, 1, 1, 1);
    w.begin_record(76);
    w.put(reinterpret_cast<const std::int32_t*>(&r), 19);
    w.end_record();
    w.close();
  }
  int nobs = 0;
  farray<raw_obs, 1> got;
  auto o = testkit::capture([&] { go::read_obs_slice(f, "none", nobs, got); });
  EXPECT_EQ(o.status, 2);
  EXPECT_EQ(o.err, "prog: " + f + ": record 2 is too short (40 bytes, an observation needs 76)\n");
}

TEST_F(ObsFile, ProgressLinesAtVerbosityTwoAndWriterOpenFailure) {
  // At verbosity 2, reading and writing print progress lines on stderr.
  da::assim_vars::set_verbosity(2);
  const std::string f = tmp.file("yobs");
  auto o = testkit::capture(
      [&] { go::write_obs_slice(f, "none", 1, 94, to_array({make_raw("P", 1, 1, 1, 1, 1, 1)}), 1); });
  EXPECT_EQ(o.err, "prog: writing " + f + "...\n");
  int nobs = 0;
  farray<raw_obs, 1> got;
  o = testkit::capture([&] { go::read_obs_slice(f, "none", nobs, got); });
  EXPECT_EQ(o.err, "prog: reading " + f + "...\nprog: number of observations:        1\n"
                   "prog: done reading observations\n");

  // The missing parent folder makes the writer's open fail with status 2.
  o = testkit::capture([&] { go::write_obs_slice(tmp.file("no/such/dir/yobs"), "none", 1, 94, got, 1); });
  EXPECT_EQ(o.status, 2);
  EXPECT_EQ(o.err, "prog: " + tmp.file("no/such/dir/yobs") + ": cannot open\n");
}

// ---------------------------------------------------------------- settings

TEST_F(ObsSettings, ConsistencyCheckKeywords) {
  // Matching is exact apart from trailing blanks: "Vantorel"/"vantorel" and "Obs"/"obs" are
  // accepted, while a leading blank, "OBS", "Absdiff" and the empty string are refused below.
  const std::vector<std::pair<std::string, int>> good = {
      {"Vantorel", go::VANTOREL_CHECK}, {"vantorel", go::VANTOREL_CHECK},
      {"observation", go::OBSERR_CHECK}, {"obs", go::OBSERR_CHECK},
      {"obs   ", go::OBSERR_CHECK},     {"Observation", go::OBSERR_CHECK},
      {"Obs", go::OBSERR_CHECK},        {"absdiff", go::ABSDIFF_CHECK},
      {"none", go::NO_CHECK}};
  for (const auto& [kw, t] : good) {
    // Resets the check to Vantorel before each keyword, so a value left from the previous keyword
    // cannot make the check pass.
    testkit::capture([] { go::apply_consistency_check("Vantorel"); });
    auto o = testkit::capture([&] { go::apply_consistency_check(kw); });
    EXPECT_FALSE(o.status);
    EXPECT_EQ(go::consistency_checktype(), t) << kw;
    EXPECT_EQ(o.out, "observation consistency check: " + std::string(da::textfmt::rtrim(kw)) + "\n");
  }
  for (const std::string kw : {" obs", "OBS", "Absdiff", ""}) {
    auto o = testkit::capture([&] { go::apply_consistency_check(kw); });
    EXPECT_EQ(o.status, da::ferror::REFUSED_STATUS) << kw;
    EXPECT_EQ(o.err, "prog: apply_consistency_check: unknown check type " + kw + "\n");
  }
}

TEST_F(ObsSettings, TypeListsAndTemperatureUnits) {
  // Lowercase letters are upcased, letters other than P, T, U and V are dropped, repeats are kept,
  // and the result is blank-padded to four characters with n counting the letters kept.
  const std::vector<std::tuple<std::string, std::string, int>> lists = {
      {"tv", "TV  ", 2}, {"xPxT", "PT  ", 2}, {"PPPP", "PPPP", 4}, {"UVTPQ", "UVTP", 4},
      {"", "    ", 0},   {"q r ", "    ", 0}};
  for (const auto& [in, want, num] : lists) {
    go::set_observation_types(&in);
    std::string got;
    int n = -1;
    go::get_observation_types(&got, &n);
    EXPECT_EQ(got, want) << in;
    EXPECT_EQ(n, num) << in;
  }
  const std::string all = "PTUV";
  go::set_observation_types(&all);
  std::string two(2, ' '), six(6, 'x'), units;
  // The type string is cut or blank-padded to the caller's length: two characters give "PT", six
  // give "PTUV  ". The temperature units default to "U".
  go::get_observation_types(&two, nullptr, &units);
  go::get_observation_types(&six);
  EXPECT_EQ(two, "PT");
  EXPECT_EQ(six, "PTUV  ");
  EXPECT_EQ(units, "U");

  const std::string k = "K   ";
  // Trailing blanks after "K" are accepted; lowercase "k", a blank and an empty value are refused.
  go::set_observation_types(nullptr, &k);
  go::get_observation_types(nullptr, nullptr, &units);
  EXPECT_EQ(units, "K");
  for (const std::string bad : {"k", " ", ""}) {
    auto o = testkit::capture([&] { go::set_observation_types(nullptr, &bad); });
    EXPECT_EQ(o.status, 2);
    EXPECT_EQ(o.err, "prog: set_observation_types: unknown temp_units value: " + bad + "\n");
  }
}

TEST_F(ObsSettings, QualityMarkThreshold) {
  // 1.0 is refused while 1.0001 is accepted, so the limit must be above one.
  auto o = testkit::capture([] { go::set_qcm_threshold(1.0f); });
  EXPECT_EQ(o.status, 2);
  EXPECT_EQ(o.err, "prog: set_qcm_threshold: bad value\n");
  go::set_qcm_threshold(1.0001f);
  go::set_qcm_threshold(2.5f);
  // The stored limit shows in the screening report.
  farray<model_obs, 1> m;
  int n = 0;
  // Screening an empty observation array still prints the stored threshold line.
  o = testkit::capture([&] { go::raw_to_model_obs(m, farray<raw_obs, 1>(), n); });
  EXPECT_NE(o.out.find("observation quality control threshold:  2.5\n"), std::string::npos);
}
