// Damaged or mistaken input run through the programs as processes: each case
// must end with its status (never a signal), with a last line on the error
// output that names the file at fault, and must leave an output of an earlier
// run byte for byte as it was.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "support/grid_types.h"
#include "tests/driver/run_program.h"
#include "tests/fixtures/cycle_fixture.h"
#include "tests/testkit.h"

namespace {

namespace gt = da::grid_types;

// Cycles of 2 members, each written once when first needed: a strip (rows
// 30..60, analysed rows 40..50) for lokan, a global one for sigbuild.
const fixture::cycle_files& cycle(bool global = false) {
  static testkit::tmpdir dir;
  static std::optional<fixture::cycle_files> f[2];
  std::optional<fixture::cycle_files>& c = f[global ? 1 : 0];
  if (!c) {
    fixture::cycle_params p;
    p.dir = dir.file(global ? "global" : "strip");
    std::filesystem::create_directory(p.dir);
    p.nsol = 2;
    p.nobs = global ? 10 : 300;
    p.global = global;
    p.south = global ? 1 : 30;
    p.north = global ? 94 : 60;
    p.psouth = global ? 1 : 40;
    p.pnorth = global ? 94 : 50;
    c = fixture::make_cycle(p);
  }
  return *c;
}

// sigbuild on the global cycle's background with the given options.
std::vector<std::string> sigbuild_args(std::vector<std::string> extra) {
  std::vector<std::string> a = {"-f", cycle(true).sigma, "-n", "2"};
  a.insert(a.end(), extra.begin(), extra.end());
  a.push_back(cycle(true).background);
  return a;
}

// Byte offsets in a grid file with a full header: the header record's words
// (after its 4-byte length), and the data record's first value.
constexpr std::streamoff PSOUTH_AT = 4 + 16, PNORTH_AT = 4 + 20;
constexpr std::streamoff DATA_AT = 4 + 32 + 4 + 4;

template <class T>
std::string bytes_of(T v) {
  std::string b(sizeof v, '\0');
  std::memcpy(b.data(), &v, sizeof v);
  return b;
}

// A copy of from named name in dir, with bytes written over it at each offset.
std::string damaged_copy(const std::string& dir, const std::string& from, const std::string& name,
                         const std::vector<std::pair<std::streamoff, std::string>>& patches) {
  const std::string to = dir + "/" + name;
  std::filesystem::copy_file(from, to, std::filesystem::copy_options::overwrite_existing);
  std::fstream f(to, std::ios::in | std::ios::out | std::ios::binary);
  for (const auto& [at, b] : patches) {
    f.seekp(at);
    f.write(b.data(), static_cast<std::streamsize>(b.size()));
  }
  return name;
}

std::string rows_damaged(const std::string& dir, const std::string& from, const std::string& name,
                         std::int32_t psouth, std::int32_t pnorth) {
  return damaged_copy(dir, from, name, {{PSOUTH_AT, bytes_of(psouth)}, {PNORTH_AT, bytes_of(pnorth)}});
}

// Bytes of the first observation record of a strip observation file: its
// position, pressure level, value and error.
constexpr std::streamoff OBS1_AT = 4 + 20 + 4 + 4;
constexpr std::streamoff OBS_LAMBDA = 16, OBS_VALUE = 36, OBS_SDEV = 40;

// The first observation of the cycle's file as a line of lokan's messages.
std::string first_obs(const std::string& file) {
  const std::string b = testkit::read_file(cycle().obs);
  float lambda = 0, phi = 0, p_lev = 0;
  std::memcpy(&lambda, b.data() + OBS1_AT + OBS_LAMBDA, 4);
  std::memcpy(&phi, b.data() + OBS1_AT + OBS_LAMBDA + 4, 4);
  std::memcpy(&p_lev, b.data() + OBS1_AT + 32, 4);
  const char type = b[OBS1_AT + 72];
  char text[200];
  std::snprintf(text, sizeof text, "%s: observation %c at lon %.3f lat %.3f p_lev %.1f",
                file.c_str(), type, lambda, phi, p_lev);
  return text;
}

// Value (i, v, j, k, m) of a strip file of rows 30..60, counted from its first value.
std::streamoff value_at(int i, int v, int j, int k, int m) {
  const std::streamoff rows = 31;
  return DATA_AT + 4 * ((i - 1) + 192 * (v - 1) + 768 * (j - 30) + 768 * rows * (k - 1) +
                        21504 * rows * (m - 1));
}

// lokan on the cycle over a two-point box, with the given options after the
// cycle's files (a later -b or -o replaces them).
std::vector<std::string> lokan_args(const std::string& dir, std::vector<std::string> extra) {
  testkit::write_file(dir + "/box.nml", "&nlvars idxgrid = 1, 2, 0, 0, 1, 1 /\n");
  std::vector<std::string> a = {"-n", "2", "-b", cycle().background, "-o", cycle().obs, "-N", "box.nml"};
  a.insert(a.end(), extra.begin(), extra.end());
  return a;
}

struct damaged_case {
  const char* what;
  const char* program;
  // Writes the damaged input into the run's folder and gives the arguments.
  std::function<std::vector<std::string>(const std::string& dir)> setup;
  int status;
  std::string last;     // last line of the error output, after "<program>: "
  const char* earlier;  // an output an earlier run left in the folder
  std::string detail = "";  // a line before it, when the last one names no file
};

TEST(DamagedInput, EndsWithItsStatusAndALineNamingTheFileAndKeepsEarlierOutput) {
  const std::map<std::string, std::string> exe = {{"lokan", LOKAN_EXE}, {"sigbuild", SIGBUILD_EXE}};
  const float inf = std::numeric_limits<float>::infinity();
  const std::vector<damaged_case> cases = {
      // Rows of a grid header: refused by the header reader before anything
      // indexes with them (the start-up echo, the store, the writer).
      {"background assimilation rows far off the grid", "lokan",
       [](const std::string& d) {
         return lokan_args(d, {"-b", rows_damaged(d, cycle().background, "bg", 1000000000, -1000000000)});
       },
       2, "bg: start/stop indices out of range", "egrid.out"},
      {"background psouth 95", "lokan",
       [](const std::string& d) {
         return lokan_args(d, {"-b", rows_damaged(d, cycle().background, "bg", 95, 60)});
       },
       2, "bg: start/stop indices out of range", "egrid.out"},
      {"background pnorth 0", "lokan",
       [](const std::string& d) {
         return lokan_args(d, {"-b", rows_damaged(d, cycle().background, "bg", 30, 0)});
       },
       2, "bg: start/stop indices out of range", "egrid.out"},
      {"background with an empty assimilation strip", "lokan",
       [](const std::string& d) {
         return lokan_args(d, {"-b", rows_damaged(d, cycle().background, "bg", 50, 40)});
       },
       2, "bg: start/stop indices out of range", "egrid.out"},
      {"nature run with an empty assimilation strip", "lokan",
       [](const std::string& d) {
         return lokan_args(d, {"-t", rows_damaged(d, cycle().nature, "nat", 45, 44)});
       },
       2, "nat: start/stop indices out of range", "egrid.out"},
      {"sigbuild strip with an empty assimilation strip", "sigbuild",
       [](const std::string& d) {
         rows_damaged(d, cycle().background, "strip1", 60, 30);
         return std::vector<std::string>{"-f", cycle().sigma, "-n", "2", "-p", "2", "-H", "grid",
                                         "strip%n"};
       },
       2, "strip1: start/stop indices out of range", "sigma.out1"},
      // A background value that is not finite, which the value check lets pass.
      {"background +infinity in T", "lokan",
       [inf](const std::string& d) {
         return lokan_args(
             d, {"-b", damaged_copy(d, cycle().background, "bg", {{value_at(5, 2, 44, 3, 2), bytes_of(inf)}})});
       },
       2, "read_model_grid: bad value/infinity detected on input", "egrid.out",
       "bg: member 2, variable T at lon: 5 lat: 44 lev: 3: +infinity is not a finite value"},
      // An observation whose value or error is not finite.
      {"observation value not a number", "lokan",
       [](const std::string& d) {
         return lokan_args(d, {"-o", damaged_copy(d, cycle().obs, "obs",
                                                  {{OBS1_AT + OBS_VALUE, bytes_of(std::nanf(""))}})});
       },
       1, "obs_init: bad observation", "egrid.out",
       first_obs("obs") + ": value, error or pressure not finite"},
      {"observation error infinite", "lokan",
       [inf](const std::string& d) {
         return lokan_args(d, {"-o", damaged_copy(d, cycle().obs, "obs", {{OBS1_AT + OBS_SDEV, bytes_of(inf)}})});
       },
       1, "obs_init: bad observation", "egrid.out",
       first_obs("obs") + ": value, error or pressure not finite"},
      // Two outputs of one run that are one file, however they are spelt.
      {"lokan mean over the analysis", "lokan",
       [](const std::string& d) { return lokan_args(d, {"-m", "anal", "-a", "anal"}); },
       2, "-a anal and -m anal name the same file", "anal"},
      {"lokan diagnostics over the analysis", "lokan",
       [](const std::string& d) { return lokan_args(d, {"-d", "./anal", "-a", "anal"}); },
       2, "-a anal and -d ./anal name the same file", "anal"},
      {"lokan analysis over a debug dump", "lokan",
       [](const std::string& d) {
         testkit::write_file(d + "/dump.nml", "&nlvars dump_loc = 2, 45, 1 /\n");
         return lokan_args(d, {"-N", "dump.nml", "-a", "yobs.dump"});
       },
       2, "-a yobs.dump and the debug dump yobs.dump name the same file", "yobs.dump"},
      {"sigbuild mean over a member", "sigbuild",
       [](const std::string&) { return sigbuild_args({"-s", "sig", "-m", "sig1"}); },
       2, "-s sig (member 1: sig1) and -m sig1 name the same file", "sig1"},
      {"sigbuild surface mean over the mean", "sigbuild",
       [](const std::string& d) {
         std::filesystem::create_directory(d + "/out");
         return sigbuild_args({"-m", "out/../sfc0", "-S", "sfc"});
       },
       2, "-m out/../sfc0 and -S sfc (mean: sfc0) name the same file", "sfc0"},
      // Counts and rows that disagree: the stop names the file, or a line before it does.
      {"sigbuild -n far above the file's members", "sigbuild",
       [](const std::string&) { return sigbuild_args({"-n", "1000000000"}); },
       2, cycle(true).background + ": unexpected number of solutions", "sigma.out1"},
      {"sigbuild strips that miss rows", "sigbuild",
       [](const std::string& d) {
         for (const char* k : {"1", "2"})
           damaged_copy(d, cycle().background, std::string("strip") + k, {});
         return std::vector<std::string>{"-f", cycle().sigma, "-n", "2", "-p", "2", "-H", "grid",
                                         "strip%n"};
       },
       2, "missing or overlapping grid centers in data", "sigma.out1",
       "strip%n: row 1 is in none of the 2 strip files"},
      {"observation count of the header", "lokan",
       [](const std::string& d) {
         return lokan_args(d, {"-o", damaged_copy(d, cycle().obs, "obs", {{4 + 16, bytes_of(std::int32_t{299})}})});
       },
       // The stop's text fills 80 columns.
       3, "read_obs_slice: expected 299 obs; got 300" + std::string(39, ' '), "egrid.out",
       "obs: the header counts 299 observations, the file holds 300"},
  };
  const std::string earlier_bytes = "the output of an earlier run\n";
  for (const damaged_case& c : cases) {
    SCOPED_TRACE(c.what);
    testkit::tmpdir w;
    const std::vector<std::string> args = c.setup(w.path().string());
    testkit::write_file(w.file(c.earlier), earlier_bytes);
    const runprog::result r = runprog::run(exe.at(c.program), args, w.path().string());
    EXPECT_EQ(r.status, c.status) << r.err;
    const auto lines = runprog::lines(r.err);
    EXPECT_EQ(lines.empty() ? "" : lines.back(), exe.at(c.program) + ": " + c.last) << r.err;
    if (!c.detail.empty()) {
      EXPECT_TRUE(runprog::has_line(r.err, c.detail)) << r.err;
    }
    EXPECT_EQ(testkit::read_file(w.file(c.earlier)), earlier_bytes);
  }
}

}  // namespace
