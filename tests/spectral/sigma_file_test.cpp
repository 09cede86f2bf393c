// Sigma file reader and writer: round trip, tracer routing, the header rules,
// the text dumps and the failure messages.
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <functional>
#include <limits>
#include <random>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "spectral/spectral.h"
#include "spectral/spectral_testing.h"
#include "support/assim_vars.h"
#include "support/assim_vars_testing.h"
#include "support/recio.h"
#include "tests/testkit.h"

namespace {

using namespace da;
using spectral::sigma_header;

// A sigma file laid out record by record with the record layer directly:
// label, header (header_words words), then records of `values` values each:
// 2 + 28 + 56 + 28 leading records and 28 per tracer block.  Every value of a
// record is its record number (3 onwards) plus a fraction of its position.
void write_fixture(const std::string& path, const sigma_header& h, int blocks,
                   int header_words = 250, int values = 4032, int drop_last = 0) {
  recio::writer w(path, recio::byte_order::big);
  w.begin_record(32);
  const std::vector<std::int32_t> label(8, 0);
  w.put(label.data(), label.size());
  w.end_record();
  auto words = std::bit_cast<std::array<std::int32_t, 250>>(h);
  std::vector<std::int32_t> hw(words.begin(), words.end());
  hw.resize(header_words, 0x7fc00000);
  w.begin_record(4L * header_words);
  w.put(hw.data(), hw.size());
  w.end_record();
  const int nrec = 114 + 28 * blocks - drop_last;
  std::vector<float> v(values);
  for (int r = 3; r < 3 + nrec; ++r) {
    for (int i = 0; i < values; ++i) v[i] = static_cast<float>(r) + i / 8192.0f;
    w.begin_record(4L * values);
    w.put(v.data(), v.size());
    w.end_record();
  }
  w.close();
}

// Record number of a tracer block's level-k record in the fixture.
int block_record(int block, int k) { return 116 + 28 * (block - 1) + k; }

class SigmaFile : public ::testing::Test {
 protected:
  void SetUp() override {
    assim_vars::reset_for_testing();
    spectral::spectral_code_init();
  }
  testkit::tmpdir dir;
};

TEST_F(SigmaFile, WriteThenReadKeepsEveryCoefficientTo32Bits) {
  auto coef = spectral::make_sigma_coeffs();
  std::mt19937 gen(7);
  std::normal_distribution<double> nd(0.0, 3.0);
  for (auto& v : coef) v = nd(gen);
  sigma_header h = spectral::default_header();
  h.fhour4 = 6.0f;
  h.idate = {12, 3, 15, 2004};
  h.pdryini4 = 98.25f;
  h.reserved[10] = std::bit_cast<float>(0x7fa00001u);  // a NaN payload survives
  h.ext232[17] = -1.5f;
  const std::string f = dir.file("sig.out");
  spectral::write_sigma_file(f, h, coef);

  // 172 records: 32 + 1000 + 170 x 16128 bytes, with 8 framing bytes each.
  EXPECT_EQ(testkit::read_file(f).size(), 172u * 8 + 32 + 1000 + 170u * 16128);
  // Big-endian: the first length marker reads 32 most significant byte first.
  const std::string bytes = testkit::read_file(f);
  EXPECT_EQ(bytes.substr(0, 4), std::string("\0\0\0\x20", 4));
  EXPECT_EQ(bytes.substr(4, 32), std::string(32, '\0'));

  sigma_header back;
  auto got = spectral::make_sigma_coeffs();
  spectral::read_sigma_file(f, back, &got);
  EXPECT_TRUE(spectral::same_header(back, h));
  // Default header: tracers 2, vtid 0 -> one block, ozone; cloud water zero.
  for (int fld = 1; fld <= 142; ++fld)
    for (int hh = 1; hh <= 2; ++hh)
      for (int i = 1; i <= 2016; ++i)
        ASSERT_EQ(got(i, hh, fld), static_cast<double>(static_cast<float>(coef(i, hh, fld))))
            << i << " " << hh << " " << fld;
  for (int fld = 143; fld <= 170; ++fld)
    for (int i = 1; i <= 2016; ++i) ASSERT_EQ(got(i, 2, fld), 0.0);

  // Tracers 3: both further blocks come back.
  h.tracers = 3.0f;
  spectral::write_sigma_file(f, h, coef);
  spectral::read_sigma_file(f, back, &got);
  EXPECT_EQ(got(2016, 2, 170), static_cast<double>(static_cast<float>(coef(2016, 2, 170))));
  EXPECT_EQ(got(1, 1, 143), static_cast<double>(static_cast<float>(coef(1, 1, 143))));
}

// Word w of the header record of a file the writer wrote, read big-endian
// from its bytes (label record: bytes 0..39; header data from byte 44).
float header_word(const std::string& bytes, int w) {
  std::uint32_t u = 0;
  for (int b = 0; b < 4; ++b) u = (u << 8) | static_cast<unsigned char>(bytes[44 + 4 * w + b]);
  return std::bit_cast<float>(u);
}

TEST_F(SigmaFile, HeaderFieldsSitAtTheirWords) {
  sigma_header h = spectral::default_header();
  h.fhour4 = 6.5f;
  h.idate = {18, 1, 2, 2003};
  h.tracers = 3.0f;
  h.subcen = 219.5f;
  h.ppid = 222.5f;
  h.vtid = 226.5f;
  h.pdryini4 = 229.5f;
  h.xncld = 230.5f;
  h.xgf = 231.5f;
  const std::string f = dir.file("words.sig");
  spectral::write_sigma_file(f, h, spectral::make_sigma_coeffs());
  const std::string bytes = testkit::read_file(f);
  EXPECT_EQ(header_word(bytes, 0), 6.5f);
  EXPECT_EQ(std::bit_cast<std::int32_t>(header_word(bytes, 4)), 2003);
  EXPECT_EQ(header_word(bytes, 5), 1.0f);            // si(1)
  EXPECT_EQ(header_word(bytes, 33), 0.0f);           // si(29)
  EXPECT_EQ(header_word(bytes, 32), 0.00657f);       // si(28)
  EXPECT_EQ(header_word(bytes, 34), 0.9949969f);     // sl(1)
  EXPECT_EQ(header_word(bytes, 61), 0.0027262336f);  // sl(28)
  const std::pair<int, float> words[] = {{206, 62.0f}, {207, 28.0f}, {210, 1.0f},  {211, 78.0f},
                                         {213, 94.0f}, {218, 3.0f},  {219, 219.5f}, {222, 222.5f},
                                         {226, 226.5f}, {229, 229.5f}, {230, 230.5f}, {231, 231.5f}};
  for (auto [w, v] : words) EXPECT_EQ(header_word(bytes, w), v) << "word " << w;
}

struct routing_case {
  float tracers, vtid, xncld;
  int blocks;     // tracer blocks in the file
  int ozone;      // block that lands in fields 115..142 (0: none)
  int cloud;      // block that lands in fields 143..170 (0: none)
};

TEST_F(SigmaFile, TracerBlocksAreRoutedByTracersVtidAndXncld) {
  const routing_case cases[] = {
      {2.0f, 0.0f, 0.0f, 1, 1, 0},   {3.0f, 0.0f, 0.0f, 2, 1, 2},
      {1.0f, 0.0f, 0.0f, 0, 0, 0},   {4.0f, 0.0f, 0.0f, 3, 1, 0},
      {4.0f, 21.0f, 1.0f, 3, 1, 2},  {3.0f, 12.0f, 1.0f, 2, 2, 1},
      {4.0f, 21.0f, 2.0f, 3, 1, 2},  {3.0f, 21.0f, 0.0f, 2, 1, 0},
      {2.6f, 0.0f, 0.0f, 2, 1, 2},
  };
  const std::string f = dir.file("route.sig");
  for (const auto& c : cases) {
    SCOPED_TRACE("tracers " + std::to_string(c.tracers) + " vtid " + std::to_string(c.vtid) +
                 " xncld " + std::to_string(c.xncld));
    sigma_header h = spectral::default_header();
    h.tracers = c.tracers;
    h.vtid = c.vtid;
    h.xncld = c.xncld;
    write_fixture(f, h, c.blocks);
    sigma_header back;
    auto coef = spectral::make_sigma_coeffs();
    coef.fill(-1.0);
    spectral::read_sigma_file(f, back, &coef);
    // Leading records: field 1 is record 3, the first divergence record 33.
    EXPECT_EQ(coef(1, 1, 1), 3.0);
    EXPECT_EQ(coef(1, 1, 31), 33.0);
    EXPECT_EQ(coef(1, 1, 59), 34.0);
    EXPECT_EQ(coef(2, 2, 86), 88.0 + 3 / 8192.0);
    EXPECT_EQ(coef(1, 1, 114), 116.0);
    for (int k : {1, 28}) {
      EXPECT_EQ(coef(5, 1, 114 + k), c.ozone ? block_record(c.ozone, k) + 8 / 8192.0 : 0.0);
      EXPECT_EQ(coef(5, 1, 142 + k), c.cloud ? block_record(c.cloud, k) + 8 / 8192.0 : 0.0);
    }
  }
}

TEST_F(SigmaFile, FhourBelowOneClearsPdryini) {
  const std::string f = dir.file("hdr.sig");
  for (float fh : {0.5f, 6.0f}) {
    sigma_header h = spectral::default_header();
    h.fhour4 = fh;
    h.pdryini4 = 97.5f;
    write_fixture(f, h, 0, 250, 4032, 114);  // label and header only
    sigma_header back;
    spectral::read_sigma_file(f, back);  // without coef the file may end here
    EXPECT_EQ(back.pdryini4, fh < 1.0f ? 0.0f : 97.5f);
    EXPECT_EQ(back.fhour4, fh);
  }
}

TEST_F(SigmaFile, LongerRecordsAreReadByTheirLeadingValues) {
  const std::string f = dir.file("long.sig");
  sigma_header h = spectral::default_header();
  h.tracers = 1.0f;
  h.xgf = 3.25f;
  write_fixture(f, h, 0, 260, 4100);
  sigma_header back;
  auto coef = spectral::make_sigma_coeffs();
  spectral::read_sigma_file(f, back, &coef);
  EXPECT_EQ(back.xgf, 3.25f);
  EXPECT_EQ(coef(2016, 2, 2), 4.0 + 4031 / 8192.0);
  EXPECT_EQ(coef(1, 1, 87), 89.0);
}

TEST_F(SigmaFile, ShortFilesEndWithTheEofMessageAndStatusOne) {
  const std::string f = dir.file("short.sig");
  sigma_header h = spectral::default_header();
  struct short_case {
    int blocks, header_words, values, drop;
    float tracers;
  } cases[] = {
      {1, 250, 4032, 1, 2.0f},   // last ozone record missing
      {2, 250, 4032, 0, 4.0f},   // a third block announced but absent
      {1, 249, 4032, 0, 2.0f},   // header record too short
      {1, 250, 4031, 0, 2.0f},   // coefficient records too short
      {0, 250, 4032, 114, 2.0f}, // nothing after the header
  };
  auto expect_eof_stop = [&](bool with_coef) {
    auto coef = spectral::make_sigma_coeffs();
    sigma_header back;
    auto o = testkit::capture(
        [&] { spectral::read_sigma_file(f, back, with_coef ? &coef : nullptr); });
    EXPECT_EQ(o.status, 1);
    EXPECT_EQ(o.err.substr(0, o.err.find('\n') + 1),
              "prog: read_sigma_file: unexpected EOF on read\n");
    EXPECT_NE(o.err.find("big-endian"), std::string::npos) << o.err;
    EXPECT_NE(o.err.find(f), std::string::npos) << o.err;
    EXPECT_EQ(std::count(o.err.begin(), o.err.end(), '\n'), 2) << o.err;
  };
  for (const auto& c : cases) {
    h.tracers = c.tracers;
    write_fixture(f, h, c.blocks, c.header_words, c.values, c.drop);
    expect_eof_stop(true);
  }
  // A file cut inside a record (a copy broken off): the same stop, whether
  // the cut falls in the data, in a closing length or in a leading length.
  h.tracers = 2.0f;
  write_fixture(f, h, 1);
  const std::string whole = testkit::read_file(f);
  // Record 1 takes bytes 0..39, record 2 bytes 40..1047, record 3 starts at 1048.
  for (std::size_t cut : {whole.size() - 100, whole.size() - 2, std::size_t{1051}}) {
    SCOPED_TRACE("cut at " + std::to_string(cut));
    testkit::write_file(f, whole.substr(0, cut));
    expect_eof_stop(true);
  }
  // Length markers that contradict the framing are damage, not an end of the
  // file: the stop names the record, with status 2.
  struct damage {
    std::size_t at;
    std::string bytes, what;
  } damages[] = {
      {1044, std::string("\0\0\x03\xe9", 4),  // closing length of the header record
       "record 2: length markers differ (1000 before, 1001 after)"},
      {0, "\xff\xff\xff\xe0",  // label record marked as going on: it would swallow the header
       "record 1: damaged framing: sub-record 2 ends with length marker 1000, expected -1000"},
  };
  for (const auto& d : damages) {
    std::string bad = whole;
    bad.replace(d.at, 4, d.bytes);
    testkit::write_file(f, bad);
    sigma_header back;
    auto o = testkit::capture([&] { spectral::read_sigma_file(f, back); });
    EXPECT_EQ(o.status, 2) << d.what;
    EXPECT_EQ(o.err, "prog: read_sigma_file: unexpected EOF on read\nprog: " + f + ": " + d.what +
                         "\n");
  }
  // A file written in the little-endian order: the hint is what its reader needs.
  {
    recio::writer w(f, recio::byte_order::native);
    const std::vector<std::int32_t> label(8, 0);
    w.begin_record(32);
    w.put(label.data(), label.size());
    w.end_record();
    const auto words = std::bit_cast<std::array<std::int32_t, 250>>(h);
    w.begin_record(1000);
    w.put(words.data(), words.size());
    w.end_record();
    w.close();
  }
  if (recio::needs_swap(recio::byte_order::big)) expect_eof_stop(false);
  // An empty file has no label record.
  testkit::write_file(f, "");
  sigma_header back;
  auto o = testkit::capture([&] { spectral::read_sigma_file(f, back); });
  EXPECT_EQ(o.status, 1);
}

TEST_F(SigmaFile, UnopenableFileEndsWithStatusTwo) {
  const std::string f = dir.file("missing.sig");
  sigma_header back;
  auto o = testkit::capture([&] { spectral::read_sigma_file(f + "   ", back); });
  EXPECT_EQ(o.status, 2);
  EXPECT_EQ(o.err, "prog: read_sigma_file: cannot open " + f + "\n");
  // The set-up passes the reader's stop on.
  auto o2 = testkit::capture([&] { spectral::spectral_code_init(f); });
  EXPECT_EQ(o2.status, 2);
  // A folder opens as no file.
  auto o3 = testkit::capture([&] { spectral::read_sigma_file(dir.file(""), back); });
  EXPECT_EQ(o3.status, 2);
  EXPECT_NE(o3.err.find("read_sigma_file: cannot open "), std::string::npos) << o3.err;
}

TEST_F(SigmaFile, HeaderDumpWrites23LinesAboveVerbosityOne) {
  sigma_header h = spectral::default_header();
  h.idate = {0, 7, 4, 1999};
  h.fhour4 = 12.0f;
  h.pdryini4 = 98.5f;
  h.xgf = 2.0f;
  auto quiet = testkit::capture([&] { spectral::dump_header("f.sig", 6, h, 1); });
  EXPECT_EQ(quiet.out, "");
  assim_vars::set_verbosity(1);
  quiet = testkit::capture([&] { spectral::dump_header("f.sig", 6, h); });
  EXPECT_EQ(quiet.out, "");

  auto o = testkit::capture([&] { spectral::dump_header("f.sig  ", 6, h, 2); });
  std::vector<std::string> lines;
  std::istringstream in(o.out);
  for (std::string l; std::getline(in, l);) lines.push_back(l);
  ASSERT_EQ(lines.size(), 23u) << o.out;
  EXPECT_EQ(lines[0], "header info for: f.sig");
  EXPECT_EQ(lines[1], "idate:     0    7    4 1999   fhour4:   12.000");
  EXPECT_EQ(lines[2].substr(0, 47), "xi   1.000E+00  9.900E-01  9.742E-01  9.546E-01");
  EXPECT_EQ(lines[2].size(), 3u + 7 * 11);
  EXPECT_EQ(lines[3].substr(0, 25), "     8.253E-01  7.777E-01");
  EXPECT_EQ(lines[6], "     0.000E+00");
  EXPECT_EQ(lines[7].substr(0, 14), "xl   9.950E-01");
  EXPECT_EQ(lines[10].substr(0, 14), "     7.815E-02");
  EXPECT_EQ(lines[10].size(), 3u + 7 * 11);
  EXPECT_EQ(lines[11], "  waves:    6.200E+01 xlayers:    2.800E+01");
  EXPECT_EQ(lines[13], "gencode:    7.800E+01 tracers:    2.000E+00");
  EXPECT_EQ(lines[21], "pdryini4:   9.850E+01   xncld:    0.000E+00");
  EXPECT_EQ(lines[22], "    xgf:    2.000E+00");

  // The reader and writer dump at verbosity 2, with the rms line of level 5.
  assim_vars::set_verbosity(2);
  auto coef = spectral::make_sigma_coeffs();
  for (int hh = 1; hh <= 2; ++hh)
    for (int i = 1; i <= 2016; ++i) {
      coef(i, hh, 7) = 1.0;      // temperature, level 5
      coef(i, hh, 35) = 2.0;     // divergence, level 5
      coef(i, hh, 119) = -0.5;   // ozone, level 5
    }
  const std::string f = dir.file("dump.sig");
  auto w = testkit::capture([&] { spectral::write_sigma_file(f, h, coef); });
  EXPECT_EQ(w.out.rfind("header info for: " + f + "\n", 0), 0u);
  EXPECT_NE(w.out.find("\nlev  5 rms te: 4.490E+01 di: 8.980E+01 ze: 0.000E+00 rq: 0.000E+00 oz: "
                       "2.245E+01\n"),
            std::string::npos)
      << w.out;
  auto r = testkit::capture([&] { spectral::report_rms(coef, 1, 1.0f); });
  EXPECT_EQ(r.out,
            "lev  1 rms q: 0.000E+00 gz: 0.000E+00\n"
            "lev  1 rms te: 0.000E+00 di: 0.000E+00 ze: 0.000E+00 rq: 0.000E+00\n");
}

TEST_F(SigmaFile, SetUpWithAFileFollowsItsSigmaLevels) {
  sigma_header h = spectral::default_header();
  h.si[1] = 0.98f;  // a thicker first layer
  const std::string f = dir.file("levels.sig");
  auto coef = spectral::make_sigma_coeffs();
  coef(3, 1, 2) = 0.75;
  spectral::write_sigma_file(f, h, coef);

  sigma_header in_use;
  auto got = spectral::make_sigma_coeffs();
  spectral::spectral_code_init(f, &in_use, &got);
  EXPECT_EQ(in_use.si[1], 0.98f);
  EXPECT_EQ(got(3, 1, 2), 0.75);
  EXPECT_EQ(static_cast<float>(spectral::level_weight(1)),
            static_cast<float>(std::sqrt(1.0 - static_cast<double>(0.98f))));
  EXPECT_EQ(static_cast<float>(spectral::level_weight(2)),
            static_cast<float>(std::sqrt(static_cast<double>(0.98f) - static_cast<double>(0.97418f))));
  EXPECT_EQ(static_cast<float>(spectral::level_weight(3)), 0.13996413f);  // unchanged
  spectral::spectral_code_init();
  EXPECT_EQ(static_cast<float>(spectral::level_weight(1)), 0.09999995f);
}

// Sigma levels that are not finite, and a value that is not finite in a
// record passed on to the files written from the reference (orography,
// humidity, the tracer blocks kept), stop the reader with status 2 naming the
// header word or the record and value.  Records whose fields the transform
// replaces, and tracer blocks dropped, may hold anything.
TEST_F(SigmaFile, SigmaLevelsAndPassedOnRecordsMustBeFinite) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  // Record r (from 3), value i (from 1) of the fixture, in big-endian bytes.
  const auto value_at = [](int r, int i) { return 1048 + 16136 * (r - 3) + 4 + 4 * (i - 1); };
  const std::string nan_be("\x7f\xc0\0\0", 4), inf_be("\x7f\x80\0\0", 4), minus_inf_be("\xff\x80\0\0", 4);
  struct tcase {
    float tracers, vtid;
    std::function<void(sigma_header&)> header;
    std::vector<std::pair<int, std::string>> patches;  // byte offset, bytes
    std::string what;                                  // "" when the file is read
  };
  const std::string f = dir.file("damaged.sig");
  const auto none = [](sigma_header&) {};
  const std::vector<tcase> cases = {
      {2.0f, 0.0f, [nan](sigma_header& h) { h.si[4] = nan; }, {}, "sigma header word si(5) is nan, not a finite number"},
      {2.0f, 0.0f, [inf](sigma_header& h) { h.sl[27] = -inf; }, {}, "sigma header word sl(28) is -inf, not a finite number"},
      {2.0f, 0.0f, none, {{value_at(3, 1), nan_be}}, "record 3 (orography) value 1 is nan, not a finite number"},
      {2.0f, 0.0f, none, {{value_at(95, 4032), inf_be}},
       "record 95 (specific humidity, level 7) value 4032 is inf, not a finite number"},
      {2.0f, 0.0f, none, {{value_at(block_record(1, 1), 2), minus_inf_be}},
       "record 117 (ozone, level 1) value 2 is -inf, not a finite number"},
      {3.0f, 0.0f, none, {{value_at(block_record(2, 28), 9), nan_be}},
       "record 172 (cloud water, level 28) value 9 is nan, not a finite number"},
      // Blocks 2 and 3 are dropped; ln ps, temperature, divergence and
      // vorticity are replaced by the transform wherever a reference is used.
      {4.0f, 0.0f, none,
       {{value_at(block_record(2, 5), 1), nan_be}, {value_at(block_record(3, 28), 4032), inf_be},
        {value_at(4, 1), nan_be}, {value_at(32, 7), inf_be}, {value_at(88, 4032), nan_be}},
       ""},
  };
  for (const tcase& c : cases) {
    SCOPED_TRACE(c.what);
    sigma_header h = spectral::default_header();
    h.tracers = c.tracers;
    h.vtid = c.vtid;
    c.header(h);
    write_fixture(f, h, static_cast<int>(c.tracers) - 1);
    std::string bytes = testkit::read_file(f);
    for (const auto& [at, b] : c.patches) bytes.replace(static_cast<std::size_t>(at), b.size(), b);
    testkit::write_file(f, bytes);
    sigma_header back;
    auto coef = spectral::make_sigma_coeffs();
    auto o = testkit::capture([&] { spectral::read_sigma_file(f, back, &coef); });
    if (c.what.empty()) {
      EXPECT_EQ(o.status, std::nullopt) << o.err;
      EXPECT_EQ(coef(1, 1, 87), 89.0);
      continue;
    }
    EXPECT_EQ(o.status, 2);
    EXPECT_EQ(o.err, "prog: " + f + ": " + c.what + "\n");
  }
}

// The set-up takes its level weights from the file's interfaces: a layer
// whose interfaces do not fall upwards gives no usable weight (NaN, or 0 that
// the inverse conversions divide by), and the file is refused.
TEST_F(SigmaFile, SetUpRefusesInterfacesThatGiveNoUsableWeight) {
  const std::string f = dir.file("levels.sig");
  struct tcase {
    int k;
    float upper;  // si(k + 1)
    std::string what;
  };
  const tcase cases[] = {
      {5, 0.9375f, "sigma header words si(5) = 0.930540025 and si(6) = 0.9375 give level weight w(5) = "
                   "sqrt(-0.00695997477), not a positive finite number"},
      {28, 0.00657f, "sigma header words si(28) = 0.0065700002 and si(29) = 0.0065700002 give level "
                     "weight w(28) = sqrt(0), not a positive finite number"},
  };
  for (const tcase& c : cases) {
    SCOPED_TRACE(c.what);
    sigma_header h = spectral::default_header();
    h.si[static_cast<std::size_t>(c.k)] = c.upper;
    spectral::write_sigma_file(f, h, spectral::make_sigma_coeffs());
    sigma_header in_use;
    auto coef = spectral::make_sigma_coeffs();
    auto o = testkit::capture([&] { spectral::spectral_code_init(f, &in_use, &coef); });
    EXPECT_EQ(o.status, 2);
    EXPECT_EQ(o.err, "prog: " + f + ": " + c.what + "\n");
  }
}

TEST_F(SigmaFile, OutputCoeffsListsSinesAndWeights) {
  const std::string f = dir.file("coeffs.txt");
  spectral::output_coeffs(f);
  const std::string text = testkit::read_file(f);
  std::istringstream in(text);
  std::vector<std::string> lines;
  for (std::string l; std::getline(in, l);) lines.push_back(l);
  ASSERT_EQ(lines.size(), 94u);
  EXPECT_EQ(lines[0].substr(0, 10), "sinlat   1");
  EXPECT_EQ(lines[47].substr(0, 17), "wgt   1 8.3087161");
  EXPECT_EQ(lines[46].substr(0, 10), "sinlat  47");
  double w1 = std::stod(lines[47].substr(7));
  EXPECT_NEAR(w1, 0.00083087161, 1e-11);
  EXPECT_EQ(lines[47].size(), 28u);

  // Before any set-up the tables hold zeros: still 47 lines of each.
  spectral::reset_for_testing();
  spectral::output_coeffs(f);
  const std::string zeros = testkit::read_file(f);
  EXPECT_EQ(std::count(zeros.begin(), zeros.end(), '\n'), 94);
  EXPECT_NE(zeros.find("wgt  47 0.00000000000000E+00\n"), std::string::npos) << zeros;
}

}  // namespace
