// Damaged or mistaken input run through the programs as processes: each case
// must end with its status (never a signal), with a last line on the error
// output that names the file at fault, and must leave the outputs of an
// earlier run and every input as they were, and no new file.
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

#include <sys/stat.h>

#include "obs/grid_obs.h"
#include "support/grid_types.h"
#include "support/recio.h"
#include "tests/driver/run_program.h"
#include "tests/fixtures/cycle_fixture.h"
#include "tests/testkit.h"

namespace {

namespace gt = da::grid_types;
using namespace std::string_literals;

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

// The strip cycle's data record: its length and where its closing length stands.
constexpr std::int32_t DATA_BYTES = 86016 * 31 * 2;
constexpr std::streamoff DATA_TAIL_AT = DATA_AT + DATA_BYTES;
// The leading length of the first observation record (after the 20-byte
// strip header record), and of a sigma file's label record.
constexpr std::streamoff OBS_REC2_AT = 4 + 20 + 4;
// Sigma header words (big-endian), after the 40 bytes of the label record and
// the header record's length.
constexpr std::streamoff sigma_word_at(int word) { return 40 + 4 + 4 * word; }

// A copy of the strip cycle's observation file whose first record holds 80
// bytes, framed soundly: an observation record of another length than 76.
std::string lengthened_obs(const std::string& dir, const std::string& name) {
  const std::string s = testkit::read_file(cycle().obs);
  const std::string len = bytes_of<std::int32_t>(80);
  testkit::write_file(dir + "/" + name, s.substr(0, OBS_REC2_AT) + len + s.substr(OBS_REC2_AT + 4, 76) +
                                            std::string(4, '\0') + len + s.substr(OBS_REC2_AT + 84));
  return name;
}

// An observation file of n temperature records inside obsclip's box.
std::string clip_input(const std::string& dir, int n) {
  fixture::write_clip_observations(dir + "/clip.in", n);
  return "clip.in";
}

// lokan on the cycle over a two-point box, with the given options after the
// cycle's files (a later -b or -o replaces them).
std::vector<std::string> lokan_args(const std::string& dir, std::vector<std::string> extra) {
  testkit::write_file(dir + "/box.nml", "&nlvars idxgrid = 1, 2, 0, 0, 1, 1 /\n");
  std::vector<std::string> a = {"-n", "2", "-b", cycle().background, "-o", cycle().obs, "-N", "box.nml"};
  a.insert(a.end(), extra.begin(), extra.end());
  return a;
}

// Every regular file under the folders, by path, with what any write or
// replacement changes: its inode, size and time of last change (the
// programs never set a file's times), which is far cheaper than its bytes.
using file_states = std::map<std::string, std::string>;
file_states snapshot(const std::vector<std::string>& folders) {
  file_states files;
  for (const std::string& f : folders)
    for (const auto& e : std::filesystem::recursive_directory_iterator(f)) {
      struct stat st {};
      if (e.is_regular_file() && ::stat(e.path().c_str(), &st) == 0)
        files[e.path().string()] = std::to_string(st.st_ino) + " " + std::to_string(st.st_size) + " " +
                                   std::to_string(st.st_mtim.tv_sec) + "." + std::to_string(st.st_mtim.tv_nsec);
    }
  return files;
}

// A perturbation file, zero but at one value (its index in the file's record).
void write_perturbation(const std::string& path, std::size_t at, double value) {
  std::vector<double> v(440 * 8 * 47 * 28, 0.0);
  v[at] = value;
  da::recio::writer w(path, da::recio::byte_order::big);
  w.begin_record(8 * static_cast<std::int64_t>(v.size()));
  w.put(v.data(), v.size());
  w.end_record();
  w.close();
}

// sigbuild on one member given as such a perturbation file.
std::vector<std::string> perturbation_args(const std::string& dir, std::size_t at, double value) {
  write_perturbation(dir + "/pert", at, value);
  return {"-f", cycle(true).sigma, "-n", "1", "-P", "pert"};
}

// Value (i, v, j, k, m) of the global cycle's background, counted from the
// start of the file (after its 8-byte header record and the data record's length).
std::streamoff global_value_at(int i, int v, int j, int k, int m) {
  return 20 + 4 * ((i - 1) + 192 * (v - 1) + 768 * (j - 1) + 72192 * std::streamoff{k - 1} +
                   2021376 * std::streamoff{m - 1});
}

// The global cycle's background cut into strip1 (rows 1..47) and strip2
// (rows 48..94) in dir, tag "grid"; strip2 with one value of member 1 (row
// 48 + j2 - 1) set to x.
std::vector<std::string> global_strips(const std::string& dir, int i, int v, int j2, int k, float x) {
  for (const char* part : {"a", "b"}) std::filesystem::create_directory(dir + "/" + part);
  const fixture::cycle_files a = fixture::cut_strip(cycle(true), dir + "/a", 1, 47, 1, 47);
  const fixture::cycle_files b = fixture::cut_strip(cycle(true), dir + "/b", 48, 94, 48, 94);
  std::filesystem::copy_file(a.background, dir + "/strip1");
  damaged_copy(dir, b.background, "strip2",
               {{DATA_AT + 4 * ((i - 1) + 192 * (v - 1) + 768 * (j2 - 1) + 768 * 47 * std::streamoff{k - 1}),
                 bytes_of(x)}});
  return {"-f", cycle(true).sigma, "-n", "2", "-p", "2", "-H", "grid", "strip%n"};
}

#if defined(__SANITIZE_ADDRESS__)
constexpr bool under_address_sanitizer = true;
#else
constexpr bool under_address_sanitizer = false;
#endif

struct damaged_case {
  const char* what;
  const char* program;
  // Writes the damaged input into the run's folder and gives the arguments.
  std::function<std::vector<std::string>(const std::string& dir)> setup;
  int status;
  std::string last;     // last line of the error output, after "<program>: "
  const char* earlier;  // an output an earlier run left in the folder
  std::string detail = "";  // a line before it, when the last one names no file
  long fsize = 0;           // a limit on the size of every file the run writes
  long memory_mib = 0;      // a limit on the address space, in MiB
};

TEST(DamagedInput, EndsWithItsStatusAndALineNamingTheFileAndKeepsEarlierOutput) {
  const std::map<std::string, std::string> exe = {{"lokan", LOKAN_EXE},
                                                  {"sigbuild", SIGBUILD_EXE},
                                                  {"obsprint", OBSPRINT_EXE},
                                                  {"obsclip", OBSCLIP_EXE}};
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
      // An output over an input of the same run, and an output that cannot
      // be made: refused before anything is read or written (an earlier
      // member file stays as it was).
      {"lokan analysis over the background", "lokan",
       [](const std::string& d) {
         return lokan_args(d, {"-b", damaged_copy(d, cycle().background, "bg", {}), "-a", "./bg"});
       },
       2, "-b bg and -a ./bg name the same file", "egrid.out"},
      {"lokan diagnostics over the nature run", "lokan",
       [](const std::string& d) {
         return lokan_args(d, {"-t", damaged_copy(d, cycle().nature, "nat", {}), "-d", "nat"});
       },
       2, "-t nat and -d nat name the same file", "egrid.out"},
      {"lokan mean over the namelist", "lokan",
       [](const std::string& d) { return lokan_args(d, {"-m", "box.nml"}); },
       2, "-N box.nml and -m box.nml name the same file", "egrid.out"},
      {"sigbuild mean over the reference sigma file", "sigbuild",
       [](const std::string& d) {
         return sigbuild_args({"-f", damaged_copy(d, cycle(true).sigma, "ref", {}), "-m", "ref"});
       },
       2, "-f ref and -m ref name the same file", "sigma.out1"},
      {"sigbuild members over the strips", "sigbuild",
       [](const std::string& d) {
         for (const char* k : {"1", "2"}) damaged_copy(d, cycle().background, std::string("strip") + k, {});
         return std::vector<std::string>{"-f", cycle().sigma, "-n", "2", "-p", "2", "-H", "grid",
                                         "-s", "strip", "strip%n"};
       },
       2, "grid file strip%n (strip 1: strip1) and -s strip (member 1: strip1) name the same file",
       "sigma.out1"},
      {"obsclip output a link to its input", "obsclip",
       [](const std::string& d) {
         std::filesystem::create_symlink("clip.in", d + "/link");
         return std::vector<std::string>{clip_input(d, 3), "link"};
       },
       2, "input file clip.in and output file link name the same file", "clip.out"},
      {"obsclip with a blank output name", "obsclip",
       [](const std::string& d) { return std::vector<std::string>{clip_input(d, 3), ""}; },
       2, "output file argument: no file name given", "clip.out"},
      {"obsclip with a blank input name", "obsclip",
       [](const std::string&) { return std::vector<std::string>{" ", "clip.out"}; },
       2, "input file argument: no file name given", "clip.out"},
      {"sigbuild mean in a missing folder", "sigbuild",
       [](const std::string&) { return sigbuild_args({"-m", "nodir/mean"}); },
       2, "nodir/mean: cannot create file: No such file or directory", "sigma.out1"},
      // A blank file name in the namelist, refused naming the item instead
      // of reaching the reader as an empty name.
      {"sigbuild namelist with a blank grid file name", "sigbuild",
       [](const std::string& d) {
         testkit::write_file(d + "/in.nml", "&input ref_sig_fn = '" + cycle(true).sigma +
                                                "', nsol = 2, phys_grid_fn = ' ' /\n");
         return std::vector<std::string>{"-N", "in.nml"};
       },
       2, "in.nml: namelist item phys_grid_fn: no file name given", "sigma.out1"},
      // Text inputs that are FIFOs, refused before they are opened (opening
      // one would wait for a writer).
      {"a FIFO as lokan's namelist", "lokan",
       [](const std::string& d) {
         ::mkfifo((d + "/fifo").c_str(), 0600);
         return lokan_args(d, {"-N", "fifo"});
       },
       2, "fifo: not a regular file", "egrid.out"},
      {"a FIFO as the vertical localization file", "lokan",
       [](const std::string& d) {
         ::mkfifo((d + "/fifo").c_str(), 0600);
         return lokan_args(d, {"-z", "fifo"});
       },
       2, "fifo: not a regular file", "egrid.out"},
      // Counts and rows that disagree: the stop names the file, or a line before it does.
      {"sigbuild -n far above the file's members", "sigbuild",
       [](const std::string&) { return sigbuild_args({"-n", "1000000000"}); },
       2, cycle(true).background + ": unexpected number of solutions", "sigma.out1"},
      // A header that matches a mistaken -n: the count is refused for the
      // file's size before a name is made or room is asked for each member.
      {"sigbuild -n and the header's member count far beyond the file's size", "sigbuild",
       [](const std::string& d) {
         return std::vector<std::string>{
             "-f", cycle(true).sigma, "-n", "2147483647",
             damaged_copy(d, cycle(true).background, "g", {{8, bytes_of(std::int32_t{2147483647})}})};
       },
       2,
       "g: a data record of 2147483647 members of rows 1..94 needs " + std::to_string(86016LL * 94 * 2147483647) +
           " bytes; the file has " + std::to_string(std::filesystem::file_size(cycle(true).background)),
       "sigma.out1"},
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
      // Length markers that contradict the framing: an observation record
      // marked as going on would swallow the next record; a label record so
      // marked, the sigma header; a closing marker negated.
      {"observation record marked as continued, lokan", "lokan",
       [](const std::string& d) {
         return lokan_args(d, {"-o", damaged_copy(d, cycle().obs, "obs", {{OBS_REC2_AT, bytes_of<std::int32_t>(-76)}})});
       },
       2, "obs: record 2: damaged framing: sub-record 2 ends with length marker 76, expected -76",
       "egrid.out"},
      {"observation record marked as continued, obsprint", "obsprint",
       [](const std::string& d) {
         return std::vector<std::string>{
             damaged_copy(d, cycle().obs, "obs", {{OBS_REC2_AT, bytes_of<std::int32_t>(-76)}})};
       },
       2, "obs: record 2: damaged framing: sub-record 2 ends with length marker 76, expected -76",
       "listing"},
      {"observation record marked as continued, obsclip", "obsclip",
       [](const std::string& d) {
         return std::vector<std::string>{
             damaged_copy(d, cycle().obs, "obs", {{OBS_REC2_AT, bytes_of<std::int32_t>(-76)}}),
             "clip.out"};
       },
       2, "obs: record 2: damaged framing: sub-record 2 ends with length marker 76, expected -76",
       "clip.out"},
      {"grid data record with its closing length negated", "lokan",
       [](const std::string& d) {
         return lokan_args(d, {"-b", damaged_copy(d, cycle().background, "bg",
                                                  {{DATA_TAIL_AT, bytes_of<std::int32_t>(-DATA_BYTES)}})});
       },
       2, "bg: record 2: damaged framing: sub-record 1 ends with length marker -5332992, expected 5332992",
       "egrid.out"},
      {"sigma label record marked as continued", "sigbuild",
       [](const std::string& d) {
         return sigbuild_args({"-f", damaged_copy(d, cycle(true).sigma, "sig", {{0, "\xff\xff\xff\xe0"}})});
       },
       2, "sig: record 1: damaged framing: sub-record 2 ends with length marker 1000, expected -1000",
       "sigma.out1"},
      {"observation record of 80 bytes", "obsclip",
       [](const std::string& d) {
         return std::vector<std::string>{lengthened_obs(d, "obs"), "clip.out"};
       },
       2, "obs: record 2 is too long (80 bytes, an observation has 76)", "clip.out"},
      // Sigma header words the tracer routing rounds to integers.
      {"sigma vtid not a number", "sigbuild",
       [](const std::string& d) {
         return sigbuild_args({"-f", damaged_copy(d, cycle(true).sigma, "sig", {{sigma_word_at(226), "\x7f\xc0\0\0"s}})});
       },
       2, "sig: sigma header word vtid is nan, not a finite number", "sigma.out1"},
      {"sigma tracers beyond the integer range", "sigbuild",
       [](const std::string& d) {
         return sigbuild_args({"-f", damaged_copy(d, cycle(true).sigma, "sig", {{sigma_word_at(218), "\x4f\x32\xd0\x5e"}})});
       },
       2, "sig: sigma header word tracers is 3e+09, beyond the integer range", "sigma.out1"},
      // Values that are not finite, which the transform would spread over
      // every coefficient of their level (or, copied, into every file).
      {"sigbuild global grid file with a NaN", "sigbuild",
       [](const std::string& d) {
         const std::streamoff at = global_value_at(5, 2, 44, 3, 2);
         return std::vector<std::string>{
             "-f", cycle(true).sigma, "-n", "2",
             damaged_copy(d, cycle(true).background, "g", {{at, bytes_of(std::nanf(""))}})};
       },
       2, "read_model_grid: bad value/infinity detected on input", "sigma.out1",
       "g: member 2, variable T at lon: 5 lat: 44 lev: 3: not a number is not a finite value"},
      {"sigbuild strip with an infinity", "sigbuild",
       [inf](const std::string& d) {
         damaged_copy(d, cycle().background, "strip1", {{value_at(7, 3, 31, 2, 1), bytes_of(inf)}});
         damaged_copy(d, cycle().background, "strip2", {});
         return std::vector<std::string>{"-f", cycle(true).sigma, "-n", "2", "-p", "2", "-H", "grid",
                                         "strip%n"};
       },
       2, "read_model_grid: bad value/infinity detected on input", "sigma.out1",
       "strip1: member 1, variable U at lon: 7 lat: 31 lev: 2: +infinity is not a finite value"},
      {"sigbuild perturbation value beyond the 32-bit range", "sigbuild",
       [](const std::string& d) {
         // T of pair 44's southern row (row 44), longitude 5, level 3.
         return perturbation_args(d, (220 + 5 - 1) + 440 * 1 + 3520 * 43 + 165440 * 2, 1e39);
       },
       2, "read_perturbation_file: bad value/infinity detected on input", "sigma.out1",
       "pert: variable T at lon: 5 lat: 44 lev: 3: 1e+39 is beyond the 32-bit real range"},
      {"sigbuild perturbation value that energy units carry beyond the 32-bit range", "sigbuild",
       [](const std::string& d) {
         // ln ps at the same point, on the level the transform takes it
         // from: finite as a 32-bit real, not once in energy units.
         return perturbation_args(d, (220 + 5 - 1) + 3520 * 43 + 165440 * 27, 3e38);
       },
       2, "sigma.out1: not written: coefficients beyond the 32-bit real range (input values too large)",
       "sigma.out1", "pert: member 1, variable P at lon: 5 lat: 44 lev: 28: 3e+38 is finite but too large to convert"},
      // Finite grid values that carry coefficients beyond the 32-bit range:
      // the line before the stop names the file and the value (the member's
      // largest, as the transform is linear), or the members' mean there.
      {"sigbuild strip value too large to convert", "sigbuild",
       [](const std::string& d) { return global_strips(d, 5, 2, 13, 1, 1e38f); },
       2, "sigma.out1: not written: coefficients beyond the 32-bit real range (input values too large)",
       "sigma.out1",
       "strip2: member 1, variable T at lon: 5 lat: 60 lev: 1: 9.99999968e+37 is finite but too large to convert"},
      {"sigbuild grid values whose mean is too large to convert", "sigbuild",
       [](const std::string& d) {
         // Each member converts; their 32-bit sum for the mean does not.
         return std::vector<std::string>{
             "-f", cycle(true).sigma, "-n", "2", "-m", "mean.sig",
             damaged_copy(d, cycle(true).background, "g",
                          {{global_value_at(5, 1, 44, 28, 1), bytes_of(3e38f)},
                           {global_value_at(5, 1, 44, 28, 2), bytes_of(2e38f)}})};
       },
       2, "mean.sig: not written: coefficients beyond the 32-bit real range (input values too large)",
       "mean.sig",
       "g: the members' mean, variable P at lon: 5 lat: 44 lev: 28: 2.49999997e+38 is finite but too large to convert"},
      {"sigbuild perturbation values whose mean is too large to convert", "sigbuild",
       [](const std::string& d) {
         // ln ps of the point above, 1e36 and 9e35: in energy units each
         // member's value is finite, their 32-bit sum is not.
         write_perturbation(d + "/pert1", (220 + 5 - 1) + 3520 * 43 + 165440 * 27, 1e36);
         write_perturbation(d + "/pert2", (220 + 5 - 1) + 3520 * 43 + 165440 * 27, 0.9e36);
         return std::vector<std::string>{"-f", cycle(true).sigma, "-n", "2", "-P", "-m", "mean.sig", "pert"};
       },
       2, "mean.sig: not written: coefficients beyond the 32-bit real range (input values too large)",
       "mean.sig", "pert: the members' mean, variable P at lon: 5 lat: 44 lev: 28: 9.5e+35 is finite but too large to convert"},
      {"sigma level word not a number", "sigbuild",
       [](const std::string& d) {
         return sigbuild_args({"-f", damaged_copy(d, cycle(true).sigma, "sig", {{sigma_word_at(9), "\x7f\xc0\0\0"s}})});
       },
       2, "sig: sigma header word si(5) is nan, not a finite number", "sigma.out1"},
      {"sigma humidity coefficient not a number", "sigbuild",
       [](const std::string& d) {
         // Value 3 of record 89 (humidity, level 1): records 3.. start at byte 1048.
         const std::streamoff at = 1048 + 16136 * (89 - 3) + 4 + 4 * 2;
         return sigbuild_args({"-f", damaged_copy(d, cycle(true).sigma, "sig", {{at, "\x7f\xc0\0\0"s}})});
       },
       2, "sig: record 89 (specific humidity, level 1) value 3 is nan, not a finite number", "sigma.out1"},
      {"sigbuild the second member's reference record not a number", "sigbuild",
       [](const std::string& d) {
         // Found only after member 1's sigma file is written: that one too
         // must not take the place of the earlier file.
         const std::streamoff at = 1048 + 16136 * (89 - 3) + 4 + 4 * 2;
         damaged_copy(d, cycle(true).sigma, "ref1", {});
         damaged_copy(d, cycle(true).sigma, "ref2", {{at, "\x7f\xc0\0\0"s}});
         return sigbuild_args({"-f", "ref%n"});
       },
       2, "ref2: record 89 (specific humidity, level 1) value 3 is nan, not a finite number", "sigma.out1"},
      {"surface member with a NaN", "sigbuild",
       [](const std::string& d) {
         for (const char* n : {"1", "2"}) {
           std::vector<float> words(938496, 1.0f);
           if (n[0] == '2') words[16] = std::nanf("");
           da::recio::writer w(d + "/sfc" + n, da::recio::byte_order::big);
           w.begin_record(20);
           w.put_f32(0.0f);
           for (int i = 0; i < 4; ++i) w.put_i32(0);
           w.end_record();
           w.begin_record(4 * static_cast<std::int64_t>(words.size()));
           w.put(words.data(), words.size());
           w.end_record();
           w.close();
         }
         return sigbuild_args({"-S", "sfc"});
       },
       // The surface step comes after the sigma files: its own output stays.
       2, "sfc2: record 2, word 17 of 938496, is nan, not a finite number", "sfc0"},
      // Stops whose line names no value or file: a line before it does.
      {"lokan patch radius 0", "lokan",
       [](const std::string& d) { return lokan_args(d, {"-x", "0"}); },
       3, "set_patch_radius: illegal argument", "egrid.out",
       "set_patch_radius: longitude radius (option -x, namelist item lonrad) 0 is outside 1..96"},
      // An observation of a strip file far north of the strip's rows 30..60
      // (nearest row 94 at longitude 0): no grid point of the strip holds it.
      {"strip observation outside the strip's rows", "lokan",
       [](const std::string& d) {
         return lokan_args(d, {"-o", damaged_copy(d, cycle().obs, "obs",
                                                  {{OBS1_AT + OBS_LAMBDA, bytes_of(0.0f)},
                                                   {OBS1_AT + OBS_LAMBDA + 4, bytes_of(88.0f)}})});
       },
       3, "copy_grid_point: bad index for background: loc:    1  94   1" + std::string(20, ' '),
       "egrid.out",
       [] {
         const std::string f = first_obs("obs");
         return f.substr(0, f.find(" at lon ")) + " at lon 0.000 lat 88.000" +
                f.substr(f.find(" p_lev ")) + ": row 94 is outside the background's rows 30..60";
       }()},
      // Short of memory under an address-space limit, as batch systems set
      // one: the BLAS library's work buffer (128 MiB) cannot fit, while
      // everything before it does.  These runs used to wait forever at their
      // first analysis or transform.
      {"lokan short of room for the BLAS work buffer", "lokan",
       [](const std::string& d) { return lokan_args(d, {}); },
       2, "obs_init: out of memory for the work buffer of the BLAS library (128 MiB)", "egrid.out",
       "", 0, 100},
      {"sigbuild short of room for the BLAS work buffer", "sigbuild",
       [](const std::string&) { return sigbuild_args({}); },
       2, "convert_to_sigma: out of memory for the work buffer of the BLAS library (128 MiB)",
       "sigma.out1", "", 0, 120},
      // Writes that fail (a file size limit, as a full disk): the earlier
      // complete output stays in place.
      {"analysis beyond the file size limit", "lokan",
       [](const std::string& d) { return lokan_args(d, {}); },
       2, "egrid.out: write error: File too large", "egrid.out", "", 1000000},
      {"sigma file beyond the file size limit", "sigbuild",
       [](const std::string&) { return sigbuild_args({}); },
       2, "sigma.out1: write error: File too large", "sigma.out1", "", 1000000},
      {"clipped observations beyond the file size limit", "obsclip",
       [](const std::string& d) { return std::vector<std::string>{clip_input(d, 200), "clip.out"}; },
       2, "clip.out: write error: File too large", "clip.out", "", 8192},
      // A folder, a FIFO, a NUL byte in a tag.
      {"a folder as the background", "lokan",
       [](const std::string& d) {
         std::filesystem::create_directory(d + "/bgdir");
         return lokan_args(d, {"-b", "bgdir"});
       },
       2, "bgdir: cannot open", "egrid.out"},
      {"a FIFO as the observation file", "lokan",
       [](const std::string& d) {
         ::mkfifo((d + "/fifo").c_str(), 0600);
         return lokan_args(d, {"-o", "fifo"});
       },
       2, "fifo: not a regular file", "egrid.out"},
      {"a FIFO as the sigma file", "sigbuild",
       [](const std::string& d) {
         ::mkfifo((d + "/fifo").c_str(), 0600);
         return sigbuild_args({"-f", "fifo"});
       },
       2, "fifo: not a regular file", "sigma.out1"},
      {"a NUL byte in the background's tag", "lokan",
       [](const std::string& d) { return lokan_args(d, {"-b", damaged_copy(d, cycle().background, "bg", {{6, "\0"s}})}); },
       2, "bg: wrong grid file header", "egrid.out", "bg: header is: gr\\0d expected: grid"},
  };
  const std::string earlier_bytes = "the output of an earlier run\n";
  for (const damaged_case& c : cases) {
    SCOPED_TRACE(c.what);
    testkit::tmpdir w;
    const std::vector<std::string> args = c.setup(w.path().string());
    testkit::write_file(w.file(c.earlier), earlier_bytes);
    // The default outputs of an earlier run too (lokan's diagnostics, two
    // sigma files), which the snapshot below holds to.
    for (const char* f : std::string(c.program) == "lokan"      ? std::vector<const char*>{"diag"}
                         : std::string(c.program) == "sigbuild" ? std::vector<const char*>{"sigma.out1", "sigma.out2"}
                                                                : std::vector<const char*>{})
      if (!std::filesystem::exists(w.file(f))) testkit::write_file(w.file(f), earlier_bytes);
    // The run's folder and the cycles' inputs, which no run may change.
    const std::vector<std::string> folders = {
        w.path().string(), std::filesystem::path(cycle().background).parent_path().string(),
        std::filesystem::path(cycle(true).background).parent_path().string()};
    const file_states before = snapshot(folders);
    if (c.memory_mib > 0 && under_address_sanitizer) continue;  // it cannot start under a limit
    // A run that waits instead of ending is killed after a minute.
    const runprog::result r = runprog::finish(
        runprog::start(exe.at(c.program), args, w.path().string(), false, c.fsize, c.memory_mib << 20), 60);
    const file_states after = snapshot(folders);
    for (const auto& [name, state] : before) {
      const auto it = after.find(name);
      EXPECT_TRUE(it != after.end() && it->second == state) << name << " was changed or removed";
    }
    for (const auto& [name, state] : after)
      EXPECT_TRUE(before.count(name) == 1) << name << ": a file was left behind";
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
