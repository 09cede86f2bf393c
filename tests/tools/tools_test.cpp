/*
 * Tests the two observation tools by running their built programs through the shell on files
 * written here with the record writer, then comparing exit status, standard output and error
 * output with expected text. Small helpers build records, write strip or global observation files
 * and split output into lines. A splitmix64 generator draws random records; their expected listing
 * is formed with printf and their expected selection with in_clip, apart from the tools' own code.
 * Each test keeps its inputs and each run's captured output files in its own tmpdir.
 */
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <array>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "obs/grid_obs.h"
#include "support/recio.h"
#include "tests/testkit.h"
#include "tools/obsclip.h"

using namespace da;
using grid_obs::raw_obs;

namespace {

// The status stays -1 unless the shell reports that the program exited normally.
struct run_result {
  int status = -1;
  std::string out, err;
};

// Runs a built program with the given arguments (each quoted for the shell).
run_result run(const testkit::tmpdir& dir, const std::string& bin,
               const std::vector<std::string>& args) {
  // Single quotes keep each path or argument as one word for the shell, blanks included.
  std::string cmd = "'" + bin + "'";
  for (const auto& a : args) cmd += " '" + a + "'";
  // Both streams go to files in the test's folder and are read back after the run; each run in the
  // same folder overwrites the previous run's text.
  cmd += " >'" + dir.file("stdout") + "' 2>'" + dir.file("stderr") + "'";
  int st = std::system(cmd.c_str());
  run_result r;
  // std::system returns a wait status; WIFEXITED and WEXITSTATUS give the exit code, and an end by
  // a signal becomes -1.
  r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  r.out = testkit::read_file(dir.file("stdout"));
  r.err = testkit::read_file(dir.file("stderr"));
  return r;
}

// Blank-padded and cut to four bytes: "TV" becomes "TV  " and "abcdef" becomes "abcd".
std::array<char, 4> field(const char* f) {
  std::array<char, 4> a{' ', ' ', ' ', ' '};
  std::memcpy(a.data(), f, std::min<std::size_t>(4, std::strlen(f)));
  return a;
}

// Type code 120 at the given position with the given field text; every other member keeps
// raw_obs's own initial value.
raw_obs obs(float lambda, float phi, const char* f = "T") {
  raw_obs o;
  o.typecode = 120;
  o.lambda = lambda;
  o.phi = phi;
  o.field = field(f);
  return o;
}

// Writes an observation file: a strip header (tag, seqid, rows, count) or,
// when strip is false, the global header (seqid alone); then the records.
void write_obs(const std::string& path, bool strip, int seqid, const std::vector<raw_obs>& recs,
               const char* tag = "obs ") {
  recio::writer w(path, recio::byte_order::native);
  if (strip) {
    // 20 bytes: the four-byte tag and four 32-bit words, the sequence id, 10 and 20 (printed as
    // the starting and ending latitude), and the record count.
    w.begin_record(20);
    w.put_chars(tag, 4);
    w.put_i32(seqid);
    w.put_i32(10);
    w.put_i32(20);
    w.put_i32(static_cast<int>(recs.size()));
  } else {
    // The global header is four bytes, the sequence id alone.
    w.begin_record(4);
    w.put_i32(seqid);
  }
  w.end_record();
  for (const auto& r : recs) {
    w.begin_record(76);
    // The record's in-memory bytes are written as they stand, so the file holds them in the
    // machine's byte order.
    w.put_chars(std::string(reinterpret_cast<const char*>(&r), 76), 76);
    w.end_record();
  }
  // Closed before any program reads the file.
  w.close();
}

// Only text ended by a newline becomes a line, so "a\nb" gives {"a"} and fails the check below.
std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> v;
  std::size_t b = 0;
  for (std::size_t e; (e = text.find('\n', b)) != std::string::npos; b = e + 1)
    v.push_back(text.substr(b, e - b));
  EXPECT_EQ(b, text.size()) << "last line not ended";
  return v;
}

// The column line that obsprint writes before records 1, 51, 101 and so on.
const std::string COLUMNS =
    "#    k type   x_grd   y_grd   sigma   lambda     phi      value      stdev      p_lev"
    "      prss qcm  cat field";

}  // namespace

// ---------------------------------------------------------------- obsprint

TEST(Obsprint, HeaderOnly) {
  testkit::tmpdir dir;
  std::string f = dir.file("yobs");
  // A strip file with sequence id 7 and no records gives only the two header lines, with no column
  // line.
  write_obs(f, true, 7, {});
  auto r = run(dir, OBSPRINT_BIN, {f});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "data file: " + f + "\nsequence number: 7 starting lat: 10 ending lat: 20 nobs: 0\n");
  EXPECT_EQ(r.err, "");
}

TEST(Obsprint, RecordLinesAndColumnLineEvery50) {
  testkit::tmpdir dir;
  std::string f = dir.file("yobs");
  // 120 records give column lines before records 1, 51 and 101: 2 header lines, 3 column lines and
  // 120 record lines.
  std::vector<raw_obs> recs(120, obs(10.0f, 20.0f));
  raw_obs& a = recs[0];
  a.typecode = 120, a.x_grd = 96.5f, a.y_grd = 47.25f, a.sigma = 28.999f;
  a.lambda = 164.5f, a.phi = -75.25f, a.value = 287.16f, a.sdev = 1.5f, a.p_lev = 850.0f;
  a.prss = 1013.25f, a.qcm = 2.0f, a.cat = 3, a.field = field(" T");
  // Both 29.0 and NaN print as "undef": sigma is written only while sigma < 29.0, and a NaN fails
  // that comparison.
  recs[1].sigma = 29.0f;
  recs[2].sigma = std::nanf("");
  recs[3].sigma = -3.5f, recs[3].value = -0.00123f, recs[3].field = field("TV");
  recs[3].cat = 123456;  // too wide for its field: written in full
  write_obs(f, true, 3, recs);
  auto r = run(dir, OBSPRINT_BIN, {f});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  auto l = lines(r.out);
  ASSERT_EQ(l.size(), 2u + 3 + 120);
  EXPECT_EQ(l[1], "sequence number: 3 starting lat: 10 ending lat: 20 nobs: 120");
  // Column lines before records 1, 51 and 101 only.
  for (std::size_t i = 0; i < l.size(); ++i)
    EXPECT_EQ(l[i] == COLUMNS, i == 2 || i == 53 || i == 104) << "line " << i;
  // Record 1 in full: sigma 28.999 is just under the limit, 287.16 is written as 2.872E+02, and
  // the field " T" keeps its leading blank.
  EXPECT_EQ(l[3],
            "      1  120  96.500  47.250 28.999  164.500 -75.250  2.872E+02  1.500E+00    850.000"
            "   1013.250  2.0     3  T");
  // Records 2 and 3 come from obs(10, 20) with their positions left at 0, and sigma becomes "
  // undef" followed by a separating blank.
  EXPECT_EQ(l[4].substr(0, 36), "      2  120   0.000   0.000  undef ");
  EXPECT_EQ(l[5].substr(0, 36), "      3  120   0.000   0.000  undef ");
  // Record 4: the cat field is wider than I5 and is written whole, which pushes the field text one
  // place to the right.
  EXPECT_EQ(l[6],
            "      4  120   0.000   0.000 -3.500   10.000  20.000 -1.230E-03  0.000E+00      0.000"
            "      0.000  0.0 123456 TV");
  // Index 54 holds record 51, because the second column line takes index 53.
  EXPECT_EQ(l[54].substr(0, 7), "     51");
  EXPECT_EQ(l.back().substr(0, 7), "    120");
}

// -a: the global header; an unknown letter gives the parser's line and the
// usage line, and the listing goes on.
TEST(Obsprint, GlobalFormAndUnknownOption) {
  testkit::tmpdir dir;
  std::string f = dir.file("yobs");
  write_obs(f, false, 5, {obs(1, 2)});
  // The unknown -x is reported on the error output, yet the exit status stays 0; -a reads the
  // four-byte global header.
  auto r = run(dir, OBSPRINT_BIN, {"-x", "-a", f});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, std::string(OBSPRINT_BIN) +
                       ": unknown option x\nobsprint: [-a (all obs/global grid)] obsfile\n");
  auto l = lines(r.out);
  ASSERT_EQ(l.size(), 4u);
  // The global form prints fixed latitudes 1 and 94 and nobs 0, yet its one record is still listed
  // after the column line.
  EXPECT_EQ(l[1], "sequence number: 5 starting lat: 1 ending lat: 94 nobs: 0");
  EXPECT_EQ(l[2], COLUMNS);

  // A strip file listed with -a shows its tag's bytes as the sequence number.
  write_obs(f, true, 5, {});
  // Read with -a, a strip file's first four bytes, the tag "obs ", become the sequence number as a
  // 32-bit integer in machine order.
  r = run(dir, OBSPRINT_BIN, {"-a", f});
  std::int32_t tag;
  std::memcpy(&tag, "obs ", 4);
  EXPECT_EQ(lines(r.out).at(1), "sequence number: " + std::to_string(tag) +
                                    " starting lat: 1 ending lat: 94 nobs: 0");
}

TEST(Obsprint, UnusableInputEndsWithOneLine) {
  testkit::tmpdir dir;
  std::string bin = OBSPRINT_BIN, f = dir.file("yobs"), none = dir.file("none");
  // Each unusable input ends with status 2 and one error line that starts with the program's path.
  auto r = run(dir, bin, {});
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.err, bin + ": missing argument: the observation file\n");
  r = run(dir, bin, {none});
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.err, bin + ": " + none + ": cannot open for reading: No such file or directory\n");
  EXPECT_EQ(r.out, "");
  // A global file read as a strip file.
  write_obs(f, false, 5, {obs(1, 2)});
  // The global file's four-byte header is shorter than the 20 bytes that the strip form reads.
  r = run(dir, bin, {f});
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.err, bin + ": " + f + ": header record is too short (4 bytes, the strip form needs 20)\n");
  EXPECT_EQ(r.out, "");
  // A damaged record is reported, not taken for the end of the file.
  write_obs(f, true, 5, {obs(1, 2)});
  {
    std::string b = testkit::read_file(f);
    // A framed record with length words of 8 around 8 bytes of payload; after the header and one
    // observation it is record 3.
    testkit::write_file(f, b + std::string("\x08\0\0\0abcdefgh\x08\0\0\0", 16));
  }
  r = run(dir, bin, {f});
  EXPECT_EQ(r.status, 2);
  // The header lines, the column line and record 1 are written before the error.
  EXPECT_EQ(lines(r.out).size(), 4u);
  EXPECT_EQ(r.err, bin + ": " + f + ": record 3 is too short (8 bytes, an observation needs 76)\n");
}

// A listing that cannot be written (a full device) is a failure, not a success.
TEST(Obsprint, UnwritableListingFails) {
  testkit::tmpdir dir;
  std::string bin = OBSPRINT_BIN, f = dir.file("yobs"), err = dir.file("stderr");
  write_obs(f, true, 5, {obs(1, 2)});
  // Standard output goes to /dev/full, so every write fails with ENOSPC; run() cannot be used
  // because it sends output to a file.
  int st = std::system(("'" + bin + "' '" + f + "' >/dev/full 2>'" + err + "'").c_str());
  EXPECT_EQ(WIFEXITED(st) ? WEXITSTATUS(st) : -1, 2);
  EXPECT_EQ(testkit::read_file(err), bin + ": standard output: write error: No space left on device\n");
}

// ---------------------------------------------------------------- obsclip

TEST(Obsclip, SelectionBoxEdgesAndFields) {
  // The box is closed, lambda 164 to 165 and phi -77 to -74; the text must be "T" once its leading
  // blanks go, so "TV", "t" and "U" fail, and a NaN coordinate fails every comparison.
  struct {
    raw_obs o;
    bool in;
  } cases[] = {
      {obs(164.0f, -77.0f), true},         {obs(165.0f, -74.0f), true},
      {obs(164.5f, -75.0f, " T"), true},   {obs(164.5f, -75.0f, "  T "), true},
      {obs(165.01f, -75.0f), false},       {obs(163.99f, -75.0f), false},
      {obs(164.5f, -77.01f), false},       {obs(164.5f, -73.99f), false},
      {obs(164.5f, -75.0f, "TV"), false},  {obs(164.5f, -75.0f, "t"), false},
      {obs(164.5f, -75.0f, "U"), false},   {obs(std::nanf(""), -75.0f), false},
      {obs(164.5f, std::nanf("")), false},
  };
  // Calls the selection directly; a failure shows the record's position and its four field bytes.
  for (const auto& c : cases)
    EXPECT_EQ(obsclip::selected(c.o), c.in)
        << c.o.lambda << " " << c.o.phi << " '" << std::string(c.o.field.data(), 4) << "'";
}

// Records unchanged and in order; the header word alone.
TEST(Obsclip, CopiesTheSelectionAsAGlobalFile) {
  testkit::tmpdir dir;
  std::string in = dir.file("in"), out = dir.file("out");
  std::vector<raw_obs> recs = {obs(164.0f, -77.0f), obs(165.01f, -75.0f), obs(165.0f, -74.0f, " T"),
                               obs(164.5f, -75.0f, "TV"), obs(164.2f, -76.0f),
                               obs(164.5f, -75.0f, "t")};
  // A distinct value and group text on record 4 make the byte comparison show that records are
  // copied whole.
  recs[4].value = 250.5f, recs[4].grp = {'g', 'r', 'p', ' ', ' ', ' ', ' ', '1'};
  for (bool strip : {false, true}) {
    write_obs(in, strip, 42, recs);
    auto r = run(dir, OBSCLIP_BIN, {in, out});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out + r.err, "");
    // Records 1, 3 and 5 leave: lambda 165.01 is outside the box, and "TV" and "t" are not "T".
    std::vector<raw_obs> want = {recs[0], recs[2], recs[4]};
    std::string expect_file = dir.file("expect");
    {
      // The expected file is built with the same writer: a four-byte header record, then the
      // selected records in input order.
      recio::writer w(expect_file, recio::byte_order::native);
      w.begin_record(4);
      if (strip) {
        w.put_chars("obs ", 4);  // a strip file's header word is its tag
      } else {
        w.put_i32(42);
      }
      w.end_record();
      for (const auto& o : want) {
        w.begin_record(76);
        w.put_chars(std::string(reinterpret_cast<const char*>(&o), 76), 76);
        w.end_record();
      }
      w.close();
    }
    EXPECT_EQ(testkit::read_file(out), testkit::read_file(expect_file)) << "strip " << strip;
  }
  // An input without records gives the header record alone.
  write_obs(in, false, 9, {});
  EXPECT_EQ(run(dir, OBSCLIP_BIN, {in, out}).status, 0);
  // Twelve bytes: the length word 4, the word 9 and the length word again.
  EXPECT_EQ(testkit::read_file(out), std::string("\x04\0\0\0\x09\0\0\0\x04\0\0\0", 12));
}

TEST(Obsclip, UnusableInputLeavesTheOutputUntouched) {
  testkit::tmpdir dir;
  std::string bin = OBSCLIP_BIN, in = dir.file("in"), out = dir.file("out");
  // "precious" lets the test show that no failure below overwrites an existing output file.
  testkit::write_file(out, "precious");
  auto r = run(dir, bin, {in});
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.err, bin + ": missing arguments: input and output observation files\n");
  r = run(dir, bin, {in, out});
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.err, bin + ": " + in + ": cannot open for reading: No such file or directory\n");
  // An empty input, and one whose last record is torn.
  testkit::write_file(in, "");
  r = run(dir, bin, {in, out});
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.err, bin + ": " + in + ": header record missing (end of file)\n");
  write_obs(in, false, 1, {obs(164.5f, -75.0f), obs(164.5f, -75.0f)});
  std::string whole = testkit::read_file(in);
  // Cutting 10 bytes removes the second observation's closing length word and 6 bytes of its
  // payload, so record 3 ends inside the file.
  testkit::write_file(in, whole.substr(0, whole.size() - 10));
  r = run(dir, bin, {in, out});
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.err, bin + ": " + in + ": record 3 is truncated (file ends inside it)\n");
  EXPECT_EQ(testkit::read_file(out), "precious");
  // An output that cannot be created.
  write_obs(in, false, 1, {});
  // The folder "no" does not exist, so the output file cannot be created.
  std::string bad = dir.file("no/out");
  r = run(dir, bin, {in, bad});
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.err, bin + ": " + bad + ": cannot create file: No such file or directory\n");
  EXPECT_EQ(r.out, "");
}

// ---------------------------------------------------------------- random records

// Records drawn at random, with the values that layouts and selections get
// wrong most easily: negative zero, NaN of either sign, infinities, values far
// too wide for their fields, subnormals, exact decimal ties, blank and NUL
// texts.  The expected listing is formed here field by field with the C
// library's printf, and the expected selection from the selection's rule,
// independently of the programs' own text layer.
namespace {

// A splitmix64 generator; the state s is the seed, so each test draws the same records on every
// run.
struct draw {
  std::uint64_t s;
  std::uint64_t next() {  // splitmix64
    std::uint64_t z = (s += 0x9e3779b97f4a7c15ULL);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
    return z ^ (z >> 31);
  }
  // n must be positive; below(5) gives 0 to 4.
  int below(int n) { return static_cast<int>(next() % static_cast<std::uint64_t>(n)); }
  // The top 53 bits, scaled by 2^-53, give a fraction in [0, 1), which is then mapped onto [a, b).
  double uniform(double a, double b) { return a + (b - a) * (next() >> 11) * 0x1p-53; }
  template <class T>
  T pick(std::initializer_list<T> v) {
    return v.begin()[below(static_cast<int>(v.size()))];
  }

  // Five kinds of value, each drawn with the same chance.
  float real() {
    const float inf = std::numeric_limits<float>::infinity();
    switch (below(5)) {
      case 0:
        return static_cast<float>(uniform(-1000.0, 1000.0));
      case 1:
        return pick<float>({-0.0f, 0.0f, std::nanf(""), -std::nanf(""), inf, -inf,
                            std::numeric_limits<float>::max(), -std::numeric_limits<float>::max(),
                            std::numeric_limits<float>::min(),
                            std::numeric_limits<float>::denorm_min(), -1e30f, 1e30f, 9.9995f,
                            0.0625f, -0.0625f, 0.25f, 0.75f, -0.0004f, 0.0005f, 28.999f, 29.0f,
                            std::nextafter(29.0f, 0.0f), 999999.9f, -12345678.0f});
      case 2: {
        // Any 32-bit pattern read as a float, which can reach NaNs with any payload, infinities
        // and subnormals.
        const auto bits = static_cast<std::uint32_t>(next());
        float f;
        std::memcpy(&f, &bits, 4);
        return f;
      }
      case 3:
        // Magnitudes from 1e-6 to 0.1 of either sign, whose fixed-point forms round to few or no
        // nonzero digits.
        return static_cast<float>((below(2) ? -1 : 1) * std::pow(10.0, uniform(-6.0, -1.0)));
      default:
        // below(4001) - 2000 spans -2000 to 2000, so the values run from -250 to 250 in steps of
        // 1/8; 0.25 and 0.75 are such ties.
        return static_cast<float>(below(4001) - 2000) / 8.0f;  // exact ties at one decimal
    }
  }

  int integer() {
    switch (below(3)) {
      case 0:
        return pick<int>({0, 120, -1, 99999, 100000, -9999, -10000,
                          std::numeric_limits<int>::min(), std::numeric_limits<int>::max()});
      case 1:
        return below(1000);
      default:
        // Any 32-bit pattern as an int, negative when the top bit is set.
        return static_cast<int>(static_cast<std::uint32_t>(next()));
    }
  }

  // Four bytes: one of the texts given, or (without any) random characters.
  std::array<char, 4> text4(std::initializer_list<const char*> texts = {}) {
    std::array<char, 4> a{};
    // Without texts, each byte is drawn from blank, NUL, tab and a few letters.
    if (texts.size() == 0) {
      for (char& c : a) c = pick<char>({' ', '\0', 'T', 't', 'U', '\t', 'x'});
    } else {
      // Each text given has four characters, NULs included, so exactly four bytes are copied.
      std::memcpy(a.data(), pick(texts), 4);
    }
    return a;
  }
  // Half random bytes, half texts with "T" at each position next to look-alikes that must not
  // count as "T".
  std::array<char, 4> any_text() {
    if (below(2)) return text4();
    return text4({"    ", "T   ", " T  ", "   T", "TV  ", "t   ", "U   ", "V   ", "P   ",
                  "T\0\0\0", "\0T  ", "\tT  ", "\0\0\0\0"});
  }

  template <std::size_t N>
  void bytes(std::array<char, N>& a) {
    for (char& c : a) c = static_cast<char>(next());
  }

  // Every member that the listing or the selection reads is random, and the group and station
  // bytes are random too, so copied records carry arbitrary data.
  raw_obs record() {
    raw_obs o;
    o.typecode = integer();
    o.lev = integer();
    for (float* f : {&o.x_grd, &o.y_grd, &o.lambda, &o.phi, &o.time_diff, &o.sigma, &o.p_lev,
                     &o.value, &o.sdev, &o.qcm, &o.prss})
      *f = real();
    o.cat = integer();
    bytes(o.grp);
    bytes(o.sid);
    o.field = any_text();
    return o;
  }
};

// Fields as the listing writes them: printf's conversions, a not-a-number as
// "NAN" and infinities as "INF" and "-INF", right-aligned.
std::string printf_field(const char* conv, int w, int d, float x) {
  const double v = x;
  char buf[512];
  // printf's spelling of non-finite values is replaced: NaN of either sign is "NAN", and
  // infinities are "INF" and "-INF", right-aligned in the width.
  if (std::isnan(v) || std::isinf(v))
    std::snprintf(buf, sizeof buf, "%*s", w, std::isnan(v) ? "NAN" : v > 0 ? "INF" : "-INF");
  else
    std::snprintf(buf, sizeof buf, conv, w, d, v);
  return buf;
}
std::string f_field(float x, int w, int d) { return printf_field("%*.*f", w, d, x); }
std::string e_field(float x, int w, int d) { return printf_field("%*.*E", w, d, x); }
std::string i_field(int v, int w) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%*d", w, v);
  return buf;
}

// I7 I5 2F8.3 A7 1X 2F8.3 2E11.3 2F11.3 1X F4.1 1X I5 1X A
std::string expected_line(int k, const raw_obs& o) {
  // Trailing blanks are dropped but leading blanks and NULs stay, so " T  " lists as " T".
  std::string field(o.field.data(), 4);
  while (!field.empty() && field.back() == ' ') field.pop_back();
  // sigma is written only below 29.0; otherwise, NaN included, the seven characters "  undef"
  // stand in its place.
  return i_field(k, 7) + i_field(o.typecode, 5) + f_field(o.x_grd, 8, 3) +
         f_field(o.y_grd, 8, 3) + (o.sigma < 29.0f ? f_field(o.sigma, 7, 3) : "  undef") + " " +
         f_field(o.lambda, 8, 3) + f_field(o.phi, 8, 3) + e_field(o.value, 11, 3) +
         e_field(o.sdev, 11, 3) + f_field(o.p_lev, 11, 3) + f_field(o.prss, 11, 3) + " " +
         f_field(o.qcm, 4, 1) + " " + i_field(o.cat, 5) + " " + field;
}

// One record of a file in the machine's byte order, framed by its length.
std::string framed(const std::string& payload) {
  // Length words on both sides in machine order; a 76-byte record becomes 84 bytes.
  const auto n = static_cast<std::int32_t>(payload.size());
  std::string len(4, '\0');
  std::memcpy(len.data(), &n, 4);
  return len + payload + len;
}

// The selection's rule: the field left-adjusted is "T", lambda and phi in the
// closed box 164..165 by -77..-74.
bool in_clip(const raw_obs& o) {
  std::string f(o.field.data(), 4);
  // Only blanks are stripped and the text is padded back to four, so "   T" matches but "\tT  ",
  // "\0T  " and "T\0\0\0" do not.
  const std::size_t first = f.find_first_not_of(' ');
  f = first == std::string::npos ? "" : f.substr(first);
  f.resize(4, ' ');
  return f == "T   " && o.lambda >= 164.0f && o.lambda <= 165.0f && o.phi >= -77.0f &&
         o.phi <= -74.0f;
}

}  // namespace

TEST(Obsprint, RandomRecordsListedFieldByField) {
  struct lcase {
    bool strip;
    int nrec;
    int seqid;
    std::uint64_t seed;
  };
  // A strip file with a negative sequence id and 300 records (six column lines), and a global file
  // with 120 records read with -a.
  for (const lcase& c : {lcase{true, 300, -17, 1}, lcase{false, 120, 2024, 2}}) {
    SCOPED_TRACE(c.strip ? "strip form" : "global form");
    testkit::tmpdir dir;
    const std::string f = dir.file("yobs");
    draw g{c.seed};
    std::vector<raw_obs> recs;
    for (int k = 0; k < c.nrec; ++k) recs.push_back(g.record());
    write_obs(f, c.strip, c.seqid, recs);

    std::string want = "data file: " + f + "\n" + "sequence number: " + std::to_string(c.seqid) +
                       (c.strip ? " starting lat: 10 ending lat: 20 nobs: " + std::to_string(c.nrec)
                                : " starting lat: 1 ending lat: 94 nobs: 0") +
                       "\n";
    for (int k = 1; k <= c.nrec; ++k) {
      // A column line comes before records 1, 51, 101 and so on.
      if (k % 50 == 1) want += COLUMNS + "\n";
      want += expected_line(k, recs[static_cast<std::size_t>(k - 1)]) + "\n";
    }
    const auto r = run(dir, OBSPRINT_BIN, c.strip ? std::vector<std::string>{f}
                                                  : std::vector<std::string>{"-a", f});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    // Comparing line by line names the first line that differs.
    const auto got = lines(r.out), expect = lines(want);
    ASSERT_EQ(got.size(), expect.size());
    for (std::size_t i = 0; i < got.size(); ++i) EXPECT_EQ(got[i], expect[i]) << "line " << i + 1;
  }
}

TEST(Obsclip, RandomRecordsSelectedByTheRule) {
  for (bool strip : {false, true}) {
    SCOPED_TRACE(strip ? "strip form" : "global form");
    testkit::tmpdir dir;
    const std::string in = dir.file("in"), out = dir.file("out");
    draw g{strip ? 11u : 12u};
    std::vector<raw_obs> recs;
    // The header word: the global form's sequence id, or the strip form's tag.
    std::string word(4, '\0');
    const std::int32_t seqid = 42;
    // The header word is the tag "obs " for the strip form, or the bytes of sequence id 42 for the
    // global form.
    std::memcpy(word.data(), strip ? "obs " : static_cast<const void*>(&seqid), 4);
    std::string want = framed(word);
    int selected = 0;
    for (int k = 0; k < 2000; ++k) {
      raw_obs o = g.record();
      // Most records near or in the box, on its edges and just beyond them.
      if (g.below(5) > 0) {
        o.lambda = g.pick<float>({164.0f, 165.0f, std::nextafter(164.0f, 0.0f),
                                  std::nextafter(165.0f, 200.0f),
                                  static_cast<float>(g.uniform(163.9, 165.1)),
                                  static_cast<float>(g.uniform(164.0, 165.0))});
        o.phi = g.pick<float>({-77.0f, -74.0f, std::nextafter(-77.0f, -90.0f),
                               std::nextafter(-74.0f, 0.0f),
                               static_cast<float>(g.uniform(-77.1, -73.9)),
                               static_cast<float>(g.uniform(-77.0, -74.0)), std::nanf("")});
        if (g.below(2))
          o.field = g.text4({"T   ", " T  ", "  T ", "   T", "T\0\0\0", "\0T  ", "\tT  ", "t   "});
      }
      recs.push_back(o);
      if (in_clip(o)) {
        // Each selected record is expected byte for byte, in input order.
        want += framed(std::string(reinterpret_cast<const char*>(&o), 76));
        ++selected;
      }
    }
    ASSERT_GT(selected, 100);  // the draw reaches the box often enough to tell
    write_obs(in, strip, 42, recs);
    const auto r = run(dir, OBSCLIP_BIN, {in, out});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out + r.err, "");
    const std::string got = testkit::read_file(out);
    // The sizes are compared first for a short message, then the whole output without printing
    // binary bytes.
    EXPECT_EQ(got.size(), want.size());
    EXPECT_TRUE(got == want) << "the output differs from the expected selection";
  }
}
