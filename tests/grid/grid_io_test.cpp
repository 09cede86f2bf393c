// Grid files: header forms and checks, byte positions of the data record,
// and bit-for-bit round trips.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <limits>

#include "grid/grid_io.h"
#include "support/grid_setup.h"
#include "support/recio.h"
#include "tests/grid/grid_fixture.h"

using namespace gridtest;
using namespace da;

namespace {

class grid_io_test : public grid_test {};

struct header_result {
  int south = -9, north = -9, psouth = -9, pnorth = -9, nsol = -9, nassim = -9, seqno = -9;
};

// Fills a header_result through read_grid_header's reference outputs. Tests also call it only for
// its effect on the reader, since each read_model_grid or read_point_values here comes after a
// header read of the same file.
header_result read_header(const std::string& path, const std::string& expect) {
  header_result r;
  grid_io::read_grid_header(path, expect, r.south, r.north, r.psouth, r.pnorth, r.nsol, r.nassim,
                            r.seqno);
  return r;
}

// A file-layout array filled with code_value.
farray<float, 5> file_layout(int south, int north, int nsol) {
  // Dimensions are longitude 192, variable 4, rows south..north, level 28 and member. The loops
  // put longitude innermost so that writes follow the file's order, longitude fastest.
  farray<float, 5> g(192, 4, range(south, north), 28, nsol);
  for (int m = 1; m <= nsol; ++m)
    for (int k = 1; k <= 28; ++k)
      for (int j = south; j <= north; ++j)
        for (int v = 1; v <= 4; ++v)
          for (int i = 1; i <= 192; ++i) g(i, v, j, k, m) = code_value(i, v, j, k, m);
  return g;
}

// Store layout (member fastest) filled with code_value.
farray<float, 5> store_layout(int lo, int hi, int nsol) {
  // The member comes first here, so the nsol members of one (i, v, j, k) are neighbours, unlike in
  // file_layout. Rows lo..hi may be wider than the strip a writer puts out.
  farray<float, 5> a(nsol, range(lo, hi), 28, 192, 4);
  for (int v = 1; v <= 4; ++v)
    for (int i = 1; i <= 192; ++i)
      for (int k = 1; k <= 28; ++k)
        for (int j = lo; j <= hi; ++j)
          for (int m = 1; m <= nsol; ++m) a(m, j, k, i, v) = code_value(i, v, j, k, m);
  return a;
}

// The model grid spans rows 30..70, but only the assimilation rows 40..60 reach the file. The byte
// checks below therefore count 21 rows, and the header's south and north equal psouth and pnorth.
TEST_F(grid_io_test, StripDataRecordHoldsEachValueAtItsByteOffset) {
  // Rows 40..60, 20 members: a store array written with tag "aout".
  grid_setup::set_model_grid_boundary(30, 70, 40, 60);
  const std::string path = dir.file("egrid.out");
  {
    // Every value is i + 1000 v + m/4, so it tells longitude, variable and member apart. It is
    // exact in 32 bits: the largest is 192 + 4000 + 5 = 4197.
    farray<float, 5> a(20, range(40, 60), 28, 192, 4);
    for (int v = 1; v <= 4; ++v)
      for (int i = 1; i <= 192; ++i)
        for (int k = 1; k <= 28; ++k)
          for (int j = 40; j <= 60; ++j)
            for (int m = 1; m <= 20; ++m)
              a(m, j, k, i, v) = static_cast<float>(i + 1000 * v) + 0.25f * static_cast<float>(m);
    // A value's position: the value ((i + 1000 v) + m/4) only at one (i, v, m),
    // with row and level told apart by the few points set below.
    a(1, 40, 1, 1, 2) = -1.5f;
    // The marker sits at (m 3, row 47, level 9, lon 100, V). Its file position, worked out in the
    // comment below, tests the row and level strides, which the base value cannot show.
    a(3, 47, 9, 100, 4) = -2.5f;
    a(20, 60, 28, 192, 4) = -3.5f;
    // The analysis goes out in the file's order (longitude, variable, row, level, member),
    // although the array is member-fastest.
    grid_io::output_analysis(a, 40, 60, 20, path, "aout");
  }
  // The file is 48 bytes of framing plus 36126720 data bytes. The data is 86016 bytes per row and
  // member: 192 × 4 × 28 reals of 4 bytes.
  const std::string bytes = testkit::read_file(path);
  // Header record: 4 + 32 + 4 bytes; data record: its length, then the reals.
  ASSERT_EQ(bytes.size(), 40u + 4u + 36126720u + 4u);
  // The header record is 32 bytes: a 4-byte tag and seven 32-bit integers. The same length is
  // repeated after it, at byte 36.
  EXPECT_EQ(i32_at(bytes, 0), 32);
  EXPECT_EQ(bytes.substr(4, 4), "aout");
  EXPECT_EQ(i32_at(bytes, 8), 0);     // sequence id
  EXPECT_EQ(i32_at(bytes, 12), 40);   // south
  EXPECT_EQ(i32_at(bytes, 16), 60);   // north
  EXPECT_EQ(i32_at(bytes, 20), 40);   // psouth
  EXPECT_EQ(i32_at(bytes, 24), 60);   // pnorth
  EXPECT_EQ(i32_at(bytes, 28), 20);   // nsol
  EXPECT_EQ(i32_at(bytes, 32), 4);    // nassim
  EXPECT_EQ(i32_at(bytes, 36), 32);
  EXPECT_EQ(i32_at(bytes, 40), 36126720);  // 86016 x 21 x 20
  EXPECT_EQ(i32_at(bytes, bytes.size() - 4), 36126720);

  // The n-th real of the data record starts at byte 44 + 4 (n - 1).
  auto real = [&](long n) { return f32_at(bytes, 44 + 4 * static_cast<std::size_t>(n - 1)); };
  // The first real is (1, P, 40, 1, 1): 1 + 1000·1 + 0.25·1 = 1001.25.
  EXPECT_EQ(real(1), 1001.25f);   // (1, P, 40, 1, 1)
  EXPECT_EQ(real(2), 1002.25f);   // (2, P, 40, 1, 1)
  // Real 193 is the first after the 192 longitudes of P, so the variable advances before the row
  // does.
  EXPECT_EQ(real(193), -1.5f);    // (1, T, 40, 1, 1)
  // (100, V, 47, 9, 3): 1 + 99 + 192*3 + 768*7 + 768*21*8 + 21504*21*2
  EXPECT_EQ(real(1 + 99 + 576 + 5376 + 129024 + 903168), -2.5f);
  // The last real is 36126720 / 4 = 9031680, the final longitude of V at row 60, level 28, member
  // 20.
  EXPECT_EQ(real(9031680), -3.5f);  // the last value (192, V, 60, 28, 20)
  // 191 + 1000·4 + 0.25·20 = 4196, the value just before the last.
  EXPECT_EQ(real(9031679), 4191.0f + 5.0f);  // (191, V, 60, 28, 20)
}

TEST_F(grid_io_test, StoreWrittenFileReadsBackBitForBit) {
  grid_setup::set_model_grid_boundary(1, 94, 5, 9);
  farray<float, 5> a = store_layout(3, 11, 3);  // wider than the strip written
  // Values that only a bit-exact path keeps apart.
  a(2, 5, 1, 1, 1) = -0.0f;
  a(3, 9, 28, 192, 4) = std::numeric_limits<float>::quiet_NaN();
  // The smallest subnormal is lost by any conversion that flushes denormals to zero.
  a(1, 7, 4, 77, 3) = std::numeric_limits<float>::denorm_min();
  const std::string path = dir.file("strip");
  grid_io::output_analysis(a, 3, 11, 3, path, "aout");

  const header_result h = read_header(path, "aout");
  EXPECT_EQ(h.south, 5);
  EXPECT_EQ(h.north, 9);
  EXPECT_EQ(h.psouth, 5);
  EXPECT_EQ(h.pnorth, 9);
  EXPECT_EQ(h.nsol, 3);
  EXPECT_EQ(h.nassim, 4);
  farray<float, 5> g(192, 4, range(5, 9), 28, 3);
  grid_io::read_model_grid(g, 5, 9, 3);
  // Counts points whose 32-bit patterns differ between the read-back file layout and the store
  // layout.
  long differ = 0;
  for (int m = 1; m <= 3; ++m)
    for (int k = 1; k <= 28; ++k)
      for (int j = 5; j <= 9; ++j)
        for (int v = 1; v <= 4; ++v)
          for (int i = 1; i <= 192; ++i) differ += bits(g(i, v, j, k, m)) != bits(a(m, j, k, i, v));
  EXPECT_EQ(differ, 0);
}

// The analysis is written a group of members at a time, each slab put in its
// place: every value must still read back where it belongs, for ensembles
// smaller than a group, of one group, and of groups and a remainder, with the
// record in one piece and cut into sub-records that split values.
TEST_F(grid_io_test, AnalysisWrittenInMemberGroupsReadsBackWhateverTheFraming) {
  // Distinct and exact for one row and up to 35 members.
  auto value = [](int i, int v, int k, int m) {
    // The largest value is (192 + 576 + 20736 + 731136) / 8 = 94080. Every value is an integer
    // below 2^24 divided by 8, so it is exact.
    return static_cast<float>(i + 192 * (v - 1) + 768 * (k - 1) + 21504 * (m - 1)) / 8.0f;
  };
  grid_setup::set_model_grid_boundary(1, 94, 5, 5);
  for (int nsol : {1, 16, 17, 35})
    for (std::int64_t limit : {std::int64_t{0}, std::int64_t{1002}}) {
      SCOPED_TRACE(std::to_string(nsol) + " members, sub-records of " + std::to_string(limit));
      // The sub-record length is global recio state that the fixture's reset does not touch. It is
      // saved here and put back once the file has been read with the same length.
      const std::int64_t saved = recio::max_subrecord();
      if (limit > 0) recio::set_max_subrecord(limit);
      farray<float, 5> a(nsol, range(4, 6), 28, 192, 4);
      for (int v = 1; v <= 4; ++v)
        for (int i = 1; i <= 192; ++i)
          for (int k = 1; k <= 28; ++k)
            for (int j = 4; j <= 6; ++j)
              for (int m = 1; m <= nsol; ++m) a(m, j, k, i, v) = j == 5 ? value(i, v, k, m) : -1.0f;
      const std::string path = dir.file("groups");
      grid_io::output_analysis(a, 4, 6, nsol, path, "aout");
      const header_result h = read_header(path, "aout");
      EXPECT_EQ(h.nsol, nsol);
      // The read covers row 5 only, the single assimilation row written.
      farray<float, 5> g(192, 4, range(5, 5), 28, nsol);
      grid_io::read_model_grid(g, 5, 5, nsol);
      recio::set_max_subrecord(saved);
      long wrong = 0;
      for (int m = 1; m <= nsol; ++m)
        for (int k = 1; k <= 28; ++k)
          for (int v = 1; v <= 4; ++v)
            for (int i = 1; i <= 192; ++i) wrong += g(i, v, 5, k, m) != value(i, v, k, m);
      EXPECT_EQ(wrong, 0);
    }
}

// write_grid_slice takes rows 12..15 out of an array holding 10..20, with the assimilation rows
// given through pointers.
TEST_F(grid_io_test, WriteGridSliceWritesTheRowsAskedForAndTheGivenStrip) {
  const farray<float, 5> g = file_layout(10, 20, 2);
  const std::string path = dir.file("slice");
  const int asouth = 13, anorth = 14;
  // The tag "truexyz" is cut to its first 4 characters: the file is read back with "true".
  grid_io::write_grid_slice(path, "truexyz", 12, 15, g, 10, 20, 2, &asouth, &anorth);
  const header_result h = read_header(path, "true");
  EXPECT_EQ(h.south, 12);
  EXPECT_EQ(h.north, 15);
  // psouth and pnorth come from asouth and anorth, not from the written rows 12..15.
  EXPECT_EQ(h.psouth, 13);
  EXPECT_EQ(h.pnorth, 14);
  farray<float, 5> back(192, 4, range(12, 15), 28, 2);
  grid_io::read_model_grid(back, 12, 15, 2);
  EXPECT_EQ(back(1, 1, 12, 1, 1), code_value(1, 1, 12, 1, 1));
  EXPECT_EQ(back(192, 4, 15, 28, 2), code_value(192, 4, 15, 28, 2));
  // The first value, the last value and a point inside the slice must come back as code_value at
  // their absolute row.
  EXPECT_EQ(back(17, 3, 13, 6, 2), code_value(17, 3, 13, 6, 2));
}

// The members' values at one point, read past the rest of the record: the
// strip's corners and a point inside, rows counted from the strip's first.
TEST_F(grid_io_test, PointValuesOfEveryMemberAreTheFilesValuesThere) {
  const farray<float, 5> g = file_layout(10, 20, 3);
  const std::string path = dir.file("points");
  grid_io::write_grid_slice(path, "aout", 12, 15, g, 10, 20, 3);
  struct point {
    int i, v, j, k;
  };
  // The points are both corners of the slice and one point inside it.
  for (const point& p : {point{1, 1, 12, 1}, point{192, 4, 15, 28}, point{17, 3, 13, 6}}) {
    SCOPED_TRACE(testing::Message() << p.i << " " << p.v << " " << p.j << " " << p.k);
    // The header is read again before each point, so each read_point_values starts from the same
    // file position.
    read_header(path, "aout");
    const std::vector<float> x = grid_io::read_point_values(p.i, p.v, p.j, p.k);
    ASSERT_EQ(x.size(), 3u);
    // One value per member is returned, in member order.
    for (int m = 1; m <= 3; ++m) EXPECT_EQ(x[m - 1], code_value(p.i, p.v, p.j, p.k, m)) << "member " << m;
  }
}

// A strip covering rows 1..94 is the whole grid, and output_analysis writes the short header for
// it.
TEST_F(grid_io_test, GlobalStripIsWrittenInTheShortFormAndReadWithNone) {
  grid_setup::set_model_grid_boundary(1, 94, 1, 94);
  const farray<float, 5> a = store_layout(1, 94, 2);
  const std::string path = dir.file("global");
  assim_vars::set_verbosity(2);
  // capture records the exit status, which is nullopt if the call returns, together with what was
  // written to stderr.
  auto o = testkit::capture([&] { grid_io::output_analysis(a, 1, 94, 2, path, "aout"); });
  EXPECT_EQ(o.status, std::nullopt);
  EXPECT_EQ(o.err, "");  // the short header adds no progress lines
  const std::string bytes = testkit::read_file(path);
  // 16 bytes are the framed 8-byte header and 8 bytes frame the data. The rest is 86016 bytes for
  // each of 94 rows and 2 members.
  ASSERT_EQ(bytes.size(), 16u + 8u + 86016u * 94u * 2u);
  EXPECT_EQ(i32_at(bytes, 0), 8);
  EXPECT_EQ(i32_at(bytes, 4), 0);  // sequence id
  EXPECT_EQ(i32_at(bytes, 8), 2);  // members
  EXPECT_EQ(i32_at(bytes, 12), 8);

  // Under "none", read_grid_header fills in the whole grid 1..94 for both strips and nassim 4. It
  // takes only the sequence id and member count from the file.
  const header_result h = read_header(path, "none");
  EXPECT_EQ(h.south, 1);
  EXPECT_EQ(h.north, 94);
  EXPECT_EQ(h.psouth, 1);
  EXPECT_EQ(h.pnorth, 94);
  EXPECT_EQ(h.nsol, 2);
  EXPECT_EQ(h.nassim, 4);
  EXPECT_EQ(h.seqno, 0);
  farray<float, 5> g(192, 4, range(1, 94), 28, 2);
  grid_io::read_model_grid(g, 1, 94, 2);
  EXPECT_EQ(g(5, 2, 94, 28, 2), code_value(5, 2, 94, 28, 2));
}

// Rows 1..93 miss one row of the grid, so the full header is kept. With verbosity 2 the writer
// then reports the slice on stderr.
TEST_F(grid_io_test, StripOfRowsOneTo93KeepsTheFullHeaderWithProgressLines) {
  grid_setup::set_model_grid_boundary(1, 94, 1, 93);
  const farray<float, 5> a = store_layout(1, 93, 1);
  const std::string path = dir.file("egrid.out");
  assim_vars::set_verbosity(2);
  // The trailing blanks of the name are dropped. The file is created at path, and the message
  // names it without them.
  auto o = testkit::capture([&] { grid_io::output_analysis(a, 1, 93, 1, path + "   ", "aout"); });
  EXPECT_EQ(o.err, "write_grid_slice: " + path +
                       "\n   south:   1 north:  93 nsol:   1 asouth:   1 anorth:  93\n");
  const std::string bytes = testkit::read_file(path);
  EXPECT_EQ(bytes.substr(4, 4), "aout");
  EXPECT_EQ(i32_at(bytes, 12), 1);
  EXPECT_EQ(i32_at(bytes, 16), 93);
  EXPECT_EQ(i32_at(bytes, 20), 1);
  EXPECT_EQ(i32_at(bytes, 24), 93);
}

// The old file is 5000000 bytes. Opening for writing must cut it, leaving only the 40-byte header,
// 8 bytes of framing and one row of one member.
TEST_F(grid_io_test, WritingOverALongerFileLeavesOnlyTheNewRecords) {
  const std::string path = dir.file("old");
  testkit::write_file(path, std::string(5000000, 'x'));
  const farray<float, 5> g = file_layout(30, 30, 1);
  grid_io::write_grid_slice(path, "mean", 30, 30, g, 30, 30, 1);
  EXPECT_EQ(std::filesystem::file_size(path), 40u + 8u + 86016u);
}

TEST_F(grid_io_test, HeaderChecksAcceptTheirEdgeCases) {
  const std::string path = dir.file("h");
  header h;
  h.south = 1;
  h.north = 94;
  h.psouth = 50;  // an assimilation strip of one row
  h.pnorth = 50;
  write_grid_file(path, h, code_value);
  // "grid    " matches the tag "grid" because trailing blanks of the expected tag are ignored.
  header_result r = read_header(path, "grid    ");  // trailing blanks of expect ignored
  EXPECT_EQ(r.psouth, 50);
  EXPECT_EQ(r.pnorth, 50);

  // A short header is accepted with any content under "none" when its id matches.
  header s;
  s.tag = "none";
  s.nsol = 7;
  {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    // Only the 8-byte short header is written. Header reading needs no data record.
    put_record(out, header_bytes(s));
  }
  r = read_header(path, "none");
  EXPECT_EQ(r.nsol, 7);
  // The short form carries no rows, so the reader fills in 1..94 and nassim 4.
  EXPECT_EQ(r.south, 1);
  EXPECT_EQ(r.pnorth, 94);
  EXPECT_EQ(r.nassim, 4);
}

// One refused header: the header written, the tag the test expects, a run sequence id (0 keeps the
// reset value), the exit status and the stderr text.
struct header_failure {
  const char* name;
  header h;
  const char* expect;
  int run_seqid;
  int status;
  const char* err;  // with FILE standing for the file name
};

TEST_F(grid_io_test, HeaderFailuresGiveTheirDetailLinesMessageAndStatus) {
  auto make = [](const char* tag, int seq, int s, int n, int ps, int pn, int nsol, int nassim) {
    header h;
    h.tag = tag;
    h.seqno = seq;
    h.south = s;
    h.north = n;
    h.psouth = ps;
    h.pnorth = pn;
    h.nsol = nsol;
    h.nassim = nassim;
    return h;
  };
  // The cases show the order of the checks. nassim is checked before the tag and ends with status
  // 1 after four detail lines. All other refusals end with status 2 after one detail line.
  const header_failure cases[] = {
      {"wrong tag", make("grid", 0, 40, 42, 40, 42, 1, 4), "aout", 0, 2,
       "FILE: header is: grid expected: aout\nprog: FILE: wrong grid file header\n"},
      {"expect kept at full length", make("aout", 0, 40, 42, 40, 42, 1, 4), "grid  ", 0, 2,
       "FILE: header is: aout expected: grid  \nprog: FILE: wrong grid file header\n"},
      {"sequence id", make("grid", 7, 40, 42, 40, 42, 1, 4), "grid", 0, 2,
       "FILE: sequence id is: 7 expected: 0\nprog: FILE: unexpected sequence number\n"},
      {"sequence id of a short header", make("none", 0, 1, 94, 1, 94, 1, 4), "none", 12, 2,
       "FILE: sequence id is: 0 expected: 12\nprog: FILE: unexpected sequence number\n"},
      {"nassim before the tag", make("true", 3, 40, 42, 41, 42, 2, 3), "grid", 0, 1,
       "read_grid_header: bad header\nftype: true seqno: 3\n"
       "read_grid_header: south: 40 north: 42 psouth: 41 pnorth: 42\n"
       "read_grid_header: nsol: 2 nassim: 3\n"
       "FILE: header record: nassim is 3, this version reads 4\n"
       "prog: read_grid_header: nassim must be 4 in this version\n"},
      {"north 95", make("grid", 0, 90, 95, 90, 94, 1, 4), "grid", 0, 2,
       "FILE: nonsensical values for south=90 north=95 psouth=90 pnorth=94\n"
       "prog: FILE: start/stop indices out of range\n"},
      {"psouth below south", make("grid", 0, 1, 10, 0, 5, 1, 4), "grid", 0, 2,
       "FILE: nonsensical values for south=1 north=10 psouth=0 pnorth=5\n"
       "prog: FILE: start/stop indices out of range\n"},
      {"south 0", make("grid", 0, 0, 10, 1, 5, 1, 4), "grid", 0, 2,
       "FILE: nonsensical values for south=0 north=10 psouth=1 pnorth=5\n"
       "prog: FILE: start/stop indices out of range\n"},
      {"south above north", make("grid", 0, 12, 10, 12, 10, 1, 4), "grid", 0, 2,
       "FILE: nonsensical values for south=12 north=10 psouth=12 pnorth=10\n"
       "prog: FILE: start/stop indices out of range\n"},
      {"pnorth above north", make("grid", 0, 5, 10, 5, 11, 1, 4), "grid", 0, 2,
       "FILE: nonsensical values for south=5 north=10 psouth=5 pnorth=11\n"
       "prog: FILE: start/stop indices out of range\n"},
      // The assimilation strip must be non-empty, hence inside south..north
      // and rows 1..94.
      {"empty assimilation strip", make("grid", 0, 1, 94, 50, 40, 1, 4), "grid", 0, 2,
       "FILE: nonsensical values for south=1 north=94 psouth=50 pnorth=40\n"
       "prog: FILE: start/stop indices out of range\n"},
      {"assimilation rows far off the grid", make("grid", 0, 1, 94, 1000000000, -1000000000, 1, 4),
       "grid", 0, 2,
       "FILE: nonsensical values for south=1 north=94 psouth=1000000000 pnorth=-1000000000\n"
       "prog: FILE: start/stop indices out of range\n"},
      {"psouth 95", make("grid", 0, 1, 94, 95, 94, 1, 4), "grid", 0, 2,
       "FILE: nonsensical values for south=1 north=94 psouth=95 pnorth=94\n"
       "prog: FILE: start/stop indices out of range\n"},
      {"pnorth 0", make("grid", 0, 1, 94, 1, 0, 1, 4), "grid", 0, 2,
       "FILE: nonsensical values for south=1 north=94 psouth=1 pnorth=0\n"
       "prog: FILE: start/stop indices out of range\n"},
  };
  // Each case starts from reset state because set_sequence_id changes it for the cases after it.
  for (const header_failure& c : cases) {
    SCOPED_TRACE(c.name);
    reset();
    if (c.run_seqid != 0) grid_setup::set_sequence_id(c.run_seqid);
    const std::string path = dir.file("egrid");
    // Only the header matters: the data record is left out.
    {
      std::ofstream out(path, std::ios::binary | std::ios::trunc);
      put_record(out, header_bytes(c.h));
    }
    // The name carries trailing blanks. want names the file without them, so messages use the
    // trimmed name.
    auto o = testkit::capture([&] { read_header(path + "  ", c.expect); });
    std::string want = c.err;
    // Replaces every FILE placeholder in the expected text with the path.
    for (std::size_t p; (p = want.find("FILE")) != std::string::npos;) want.replace(p, 4, path);
    EXPECT_EQ(o.status, c.status);
    EXPECT_EQ(o.err, want);
  }
}

TEST_F(grid_io_test, UnreadableOrShortFilesEndWithStatus2) {
  // A file that does not exist ends with status 2 before any record is read.
  auto o = testkit::capture([&] { read_header(dir.file("absent"), "grid"); });
  EXPECT_EQ(o.status, 2);
  EXPECT_EQ(o.err, "prog: " + dir.file("absent") + ": cannot open\n");

  // A header record shorter than 32 bytes.
  const std::string path = dir.file("short");
  {
    std::ofstream out(path, std::ios::binary);
    // The 8-byte record is shorter than the 32 bytes a full header needs. Only the start of the
    // message is checked.
    put_record(out, "grid1234");
  }
  o = testkit::capture([&] { read_header(path, "grid"); });
  EXPECT_EQ(o.status, 2);
  EXPECT_NE(o.err.find("prog: " + path + ": "), std::string::npos);

  // A data record shorter than its header promises is refused before any value is taken.
  header h;
  // Rows 3..4 and 2 members need 86016 × 2 × 2 = 344064 bytes. The record below is 4 bytes short,
  // 344060.
  h.south = h.psouth = 3;
  h.north = h.pnorth = 4;
  h.nsol = 2;
  {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    put_record(out, header_bytes(h));
    put_record(out, std::string(86016 * 2 * 2 - 4, '\0'));
  }
  read_header(path, "grid");
  farray<float, 5> g(192, 4, range(3, 4), 28, 2);
  // The length check comes before any value is taken, so the run stops with the sizes in the
  // message.
  o = testkit::capture([&] { grid_io::read_model_grid(g, 3, 4, 2); });
  EXPECT_EQ(o.status, 2);
  EXPECT_EQ(o.err, "prog: " + path + ": data record is too short (344060 bytes, 344064 needed)\n");

  // An output file that cannot be created.
  const farray<float, 5> f = file_layout(1, 1, 1);
  // The parent directory does not exist, so opening for writing fails with status 2.
  o = testkit::capture(
      [&] { grid_io::write_grid_slice(dir.file("no/such/dir"), "aout", 1, 1, f, 1, 1, 1); });
  EXPECT_EQ(o.status, 2);
  EXPECT_EQ(o.err, "prog: " + dir.file("no/such/dir") + ": cannot open\n");
}

TEST_F(grid_io_test, EmptyAssimilationStripStopsTheWriterInAnOrderlyWay) {
  // psouth 50 above pnorth 40 makes the assimilation strip empty, and the writer stops with status
  // 3 before any file is written.
  grid_setup::set_model_grid_boundary(1, 94, 50, 40);
  farray<float, 5> a(2, range(50, 40), 28, 192, 4);
  auto o = testkit::capture([&] { grid_io::output_analysis(a, 50, 40, 2, dir.file("x"), "aout"); });
  EXPECT_EQ(o.status, 3);
  EXPECT_EQ(o.err, "prog: write_grid_slice: bad arguments\n");
}

TEST_F(grid_io_test, DumpLocStartsAtZeroAndCanBeBound) {
  // dump_loc returns a reference to state held by grid_io. It is zero after reset, and a value
  // stored through the reference is seen by the next call.
  grid_types::patch_index& d = grid_io::dump_loc();
  EXPECT_TRUE(grid_types::patch_index_eq(d, {0, 0, 0}));
  d = {10, 20, 5};
  EXPECT_TRUE(grid_types::patch_index_eq(grid_io::dump_loc(), {10, 20, 5}));
}

}  // namespace
