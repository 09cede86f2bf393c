// lokan as a user runs it: options, namelist files, the usage text, every
// refusal with its message and exit status, the start-up echo, and the input
// errors reachable from the command line, each leaving no analysis behind
// beyond the empty probe.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "support/recio.h"
#include "tests/driver/run_program.h"
#include "tests/fixtures/cycle_fixture.h"
#include "tests/testkit.h"

namespace {

const std::string LOKAN = LOKAN_EXE;

runprog::result lokan(const std::vector<std::string>& args, const std::string& cwd) {
  return runprog::run(LOKAN, args, cwd);
}

bool exists(const std::string& p) { return std::filesystem::exists(p); }

// ---------------------------------------------------------------- usage and unknown options

TEST(LokanCli, HelpWritesTheUsageTextAndEndsWithStatus1) {
  testkit::tmpdir d;
  const auto r = lokan({"-h"}, d.path());
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, LOKAN + ": Version 09/27/05: varying z in observations: Options are:\n"
                           "-A assim_variable_list (subset of PTUV)\n"
                           "-a output_analysis_file\n"
                           "-b background_ensemble_file\n"
                           "-d diagnostics_output_file\n"
                           "-e error_fraction_threshold\n"
                           "-m analysis_mean_file\n"
                           "-n number_of_bred_vectors (kprime+1)\n"
                           "-N namelist_input_file\n"
                           "-o observations_file\n"
                           "-q seqid (require specified sequence id for input grid)\n"
                           "-T obs_temp_units (C or K); default is K=Kelvin)\n"
                           "-t true_grid_file\n"
                           "-v verbosity level (0:quiet), (1:default),\n"
                           "   (2:show progress), (3:chatty)\n"
                           "-W (apply Vantorel's data consistency check)\n"
                           "-x width (of longitude patch)\n"
                           "-y width (of latitude patch)\n"
                           "   each patch is a (2x+1)*(2y+1) rectangle of grid points\n"
                           "-z zrad_dat_file\n");
  EXPECT_FALSE(exists(d.file("egrid.out")));
}

TEST(LokanCli, UnknownOptionsEndWithStatus1) {
  testkit::tmpdir d;
  auto r = lokan({"-n", "4", "-Z"}, d.path());
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, LOKAN + ": unknown option Z\nunknown option ?\n");
  // A lone "-" reaches the same path as a blank letter, without the scanner's line.
  r = lokan({"-"}, d.path());
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "unknown option  \n");
  EXPECT_FALSE(exists(d.file("egrid.out")));
}

// ---------------------------------------------------------------- refusals of the settings

TEST(LokanCli, RefusedSettingsStopBeforeAnyFileIsTouched) {
  struct row {
    std::vector<std::string> args;
    std::string nml;  // written to "in.nml" when not empty
    int status;
    std::string line;  // the last line on the error output, without the program name
  };
  const std::vector<row> rows = {
      {{}, "", 3, "set_ensemble_size: bad ensemble size: 0"},
      {{"-n", "0"}, "", 3, "set_ensemble_size: bad ensemble size: 0"},
      {{"-n", "4", "-e", "1.5"}, "", 2, "errthresh must be in [0,1]"},
      {{"-n", "4", "-e", "-0.01"}, "", 2, "errthresh must be in [0,1]"},
      {{"-n", "4", "-x", "0"}, "", 3, "set_patch_radius: illegal argument"},
      {{"-n", "4", "-y", "-1"}, "", 3, "set_patch_radius: illegal argument"},
      {{"-q", "1", "-n", "4", "-q", "2"}, "", 3, "set_sequence_id: cannot be called twice"},
      {{"-n", "4", "-c", "bogus"}, "", 3, "apply_consistency_check: unknown check type bogus"},
      {{"-n", "4", "-c", "vantorelvantorel"}, "", 3,
       "apply_consistency_check: unknown check type vantorelvant"},
      {{"-n", "4", "-T", "k"}, "", 2, "set_observation_types: unknown temp_units value: k"},
      {{"-n", "four"}, "", 2, "option -n: value does not read as an integer: 'four'"},
      {{"-n", "4", "-e", "x"}, "", 2, "option -e: value does not read as a number: 'x'"},
      {{"-n"}, "", 2, "option -n: value does not read as an integer: ''"},
      {{"-N", "in.nml"}, "&nlvars nsol = 4, errthresh = 2.0 /\n", 2, "errthresh must be in [0,1]"},
      {{"-N", "in.nml"}, "&nlvars nsol = 4, lonrad = 0 /\n", 3, "set_patch_radius: illegal argument"},
      {{"-N", "in.nml"}, "&nlvars nsol = 4, obs_temp_units = 'X' /\n", 2,
       "set_observation_types: unknown temp_units value: X"},
      {{"-N", "in.nml"}, "&nlvars nsol = 4, idxgrid = 0, 192, 0, 0, 1, 28 /\n", 2,
       "idxgrid: index box (longitudes 0..192, rows 0..0, levels 1..28) must lie within "
       "longitudes 1..192, the assimilation rows and levels 1..28"},
      {{"-N", "in.nml"}, "&nlvars nsol = 4, idxgrid(2,3) = 29 /\n", 2,
       "idxgrid: index box (longitudes 1..192, rows 0..0, levels 1..29) must lie within "
       "longitudes 1..192, the assimilation rows and levels 1..28"},
      {{"-N", "missing.nml"}, "", 2, "missing.nml: cannot open"},
      {{"-n", "4", "-N"}, "", 2, "namelist file: no file name given"},
      // File names are refused, never cut, when longer than 128 characters.
      {{"-n", "4", "-a", std::string(129, 'a')}, "", 2,
       "option -a: file name longer than 128 characters: " + std::string(129, 'a')},
      {{"-N", "in.nml"}, "&nlvars nsol = 4, mfile = '" + std::string(130, 'm') + "' /\n", 2,
       "in.nml: namelist item mfile: file name longer than 128 characters: " +
           std::string(130, 'm')},
      // The hand-over order after the last option: ensemble size, patch
      // radii, consistency check, then the threshold and the index box...
      {{"-e", "2", "-c", "bogus", "-x", "0", "-n", "0"}, "", 3,
       "set_ensemble_size: bad ensemble size: 0"},
      {{"-e", "2", "-c", "bogus", "-x", "0", "-n", "4"}, "", 3, "set_patch_radius: illegal argument"},
      {{"-e", "2", "-c", "bogus", "-n", "4"}, "", 3, "apply_consistency_check: unknown check type bogus"},
      {{"-N", "in.nml"}, "&nlvars nsol = 4, idxgrid(2,3) = 29, errthresh = 2 /\n", 2,
       "errthresh must be in [0,1]"},
      // ...while -T and -q are handed over at once, at their place.
      {{"-T", "k", "-n", "0"}, "", 2, "set_observation_types: unknown temp_units value: k"},
      {{"-q", "1", "-q", "2", "-n", "0"}, "", 3, "set_sequence_id: cannot be called twice"},
  };
  for (const auto& c : rows) {
    testkit::tmpdir d;
    std::string cmd;
    for (const auto& a : c.args) cmd += a + " ";
    SCOPED_TRACE(cmd + c.nml);
    if (!c.nml.empty()) testkit::write_file(d.file("in.nml"), c.nml);
    const auto r = lokan(c.args, d.path());
    EXPECT_EQ(r.status, c.status);
    const auto err = runprog::lines(r.err);
    ASSERT_FALSE(err.empty());
    if (c.line == "missing.nml: cannot open")
      EXPECT_NE(err.back().find("missing.nml"), std::string::npos) << r.err;
    else
      EXPECT_EQ(err.back(), LOKAN + ": " + c.line);
    // Nothing but the consistency check's own line reaches the output.
    EXPECT_TRUE(r.out == "" || r.out == "observation consistency check: none\n") << r.out;
    EXPECT_FALSE(exists(d.file("egrid.out")));
  }
}

TEST(LokanCli, AMissingValueReachesTheOptionAsBlank) {
  testkit::tmpdir d;
  // -b as the last argument: the scanner's line, a blank file name, and the
  // run goes on until that file is needed.
  auto r = lokan({"-n", "2", "-b"}, d.path());
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.err, LOKAN + ": option b requires an argument\n" + LOKAN +
                       ": background data file: no file name given\n");
  EXPECT_TRUE(runprog::has_line(r.out, "background data file: ")) << r.out;
  EXPECT_TRUE(runprog::has_line(r.out, "ensemble size:        2")) << r.out;
  // A blank analysis file name is refused before anything is probed.
  testkit::tmpdir d2;
  r = lokan({"-n", "2", "-a", ""}, d2.path());
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.err, LOKAN + ": analysis file: no file name given\n");
  EXPECT_FALSE(runprog::has_line(r.out, "analysis file: ")) << r.out;
  EXPECT_TRUE(std::filesystem::is_empty(d2.path()));
}

// ---------------------------------------------------------------- echo and hand-over order

// Runs lokan in a fresh folder where no input file exists, so that it stops
// when it first needs the background; returns what it echoed until then.
struct echo_run {
  runprog::result r;
  bool folder_empty = false;  // the run left no file behind
};

echo_run echo(const std::vector<std::string>& args, const std::string& nml = "") {
  testkit::tmpdir d;
  if (!nml.empty()) testkit::write_file(d.file("in.nml"), nml);
  echo_run e;
  e.r = lokan(args, d.path());
  if (!nml.empty()) std::filesystem::remove(d.file("in.nml"));
  e.folder_empty = std::filesystem::is_empty(d.path());
  return e;
}

TEST(LokanCli, EchoesTheSettingsInOrderUpToTheBackground) {
  const auto e = echo({"-n", "5"});
  EXPECT_EQ(e.r.status, 2);
  EXPECT_EQ(e.r.out,
            "observation consistency check: none\n"
            "lokan: Quarn's method: version 09/27/05: varying z in observations\n"
            "background data file: egrid\n"
            "partial grids\n"
            "observation data file: yobs\n"
            "observation temperature units: U\n"
            "analysis file: egrid.out\n"
            "no vertical localization\n"
            "ensemble size:        5\n");
  EXPECT_EQ(e.r.err, LOKAN + ": egrid: cannot open\n");
  // The analysis file was judged writable without being made.
  EXPECT_TRUE(e.folder_empty);
}

TEST(LokanCli, OptionsBeforeANamelistAreOverriddenAndOptionsAfterItOverride) {
  const std::string nml =
      "! a comment\n&NLVARS  bfile = 'bg.nml', ofile = \"obs.nml\", nsol = 6,\n"
      "  partial_grid = F, tfile = 'truth.nml', mfile = 'mean.nml' /\n";
  auto e = echo({"-b", "bg.opt", "-n", "3", "-N", "in.nml", "-o", "obs.opt"}, nml);
  EXPECT_TRUE(runprog::has_line(e.r.out, "background data file: bg.nml")) << e.r.out;
  EXPECT_TRUE(runprog::has_line(e.r.out, "observation data file: obs.opt")) << e.r.out;
  EXPECT_TRUE(runprog::has_line(e.r.out, "ensemble size:        6")) << e.r.out;
  EXPECT_TRUE(runprog::has_line(e.r.out, "global grids ")) << e.r.out;
  EXPECT_TRUE(runprog::has_line(e.r.out, "nature run grid file: truth.nml")) << e.r.out;
  EXPECT_TRUE(runprog::has_line(e.r.out, "analysis mean file: mean.nml")) << e.r.out;
  EXPECT_EQ(e.r.err, LOKAN + ": bg.nml: cannot open\n");

  e = echo({"-N", "in.nml", "-n", "3", "-b", "bg.opt", "-t", "truth.opt"}, nml);
  EXPECT_TRUE(runprog::has_line(e.r.out, "background data file: bg.opt")) << e.r.out;
  EXPECT_TRUE(runprog::has_line(e.r.out, "ensemble size:        3")) << e.r.out;
  EXPECT_TRUE(runprog::has_line(e.r.out, "nature run grid file: truth.opt")) << e.r.out;
}

TEST(LokanCli, TemperatureUnitsFollowTheLastHandOver) {
  struct row {
    std::vector<std::string> args;
    std::string nml;
    std::string units;
  };
  const std::vector<row> rows = {
      {{"-n", "2"}, "", "U"},
      {{"-n", "2", "-T", "C"}, "", "C"},
      // every namelist file hands over its obs_temp_units ("K" unless set)
      {{"-n", "2", "-T", "C", "-N", "in.nml"}, "&nlvars /\n", "K"},
      {{"-n", "2", "-N", "in.nml", "-T", "C"}, "&nlvars /\n", "C"},
      {{"-n", "2", "-N", "in.nml"}, "&nlvars obs_temp_units = 'C' /\n", "C"},
      {{"-n", "2", "-T", "Kelvin"}, "", "K"},
  };
  for (const auto& c : rows) {
    const auto e = echo(c.args, c.nml);
    EXPECT_TRUE(runprog::has_line(e.r.out, "observation temperature units: " + c.units))
        << e.r.out;
  }
}

TEST(LokanCli, OptionalFilesAndTheVerticalLocalizationFile) {
  testkit::tmpdir d;
  // -m probes the mean file too; -z names a file that is missing.
  const auto r = lokan({"-n", "2", "-m", "amean", "-z", "zrad.dat", "-t", "nat"}, d.path());
  EXPECT_EQ(r.status, 2);
  const auto out = runprog::lines(r.out);
  const std::vector<std::string> tail(out.end() - 4, out.end());
  EXPECT_EQ(tail, (std::vector<std::string>{"nature run grid file: nat", "analysis file: egrid.out",
                                            "analysis mean file: amean",
                                            "file defining vertical localization: zrad.dat"}));
  EXPECT_EQ(r.err, LOKAN + ": read_vert_info_file: cannot open zrad.dat\n");
  // Both were judged writable without being made.
  EXPECT_TRUE(std::filesystem::is_empty(d.path()));
}

TEST(LokanCli, AnOutputThatCannotBeWrittenStopsBeforeAnyInputIsRead) {
  testkit::tmpdir d;
  std::filesystem::create_directory(d.file("adir"));
  testkit::write_file(d.file("plain"), "keep");
  testkit::write_file(d.file("ro"), "keep");
  ::chmod(d.file("ro").c_str(), 0444);
  // Open to everyone, so that a run as another user may create and write its
  // outputs, and the folder adir fails to open as a file, not on its permissions.
  for (const std::string& p : {d.path().string(), d.file("adir")}) ::chmod(p.c_str(), 0777);
  struct pcase {
    std::vector<std::string> args;
    std::string last_err;
    std::vector<std::string> echo;  // the lines of the outputs that passed the probe
  };
  const std::vector<pcase> cases = {
      {{"-a", "nodir/out"}, "nodir/out: cannot open", {}},
      {{"-a", "plain/out"}, "plain/out: cannot open", {}},  // its folder is a regular file
      // The mean file is probed after the analysis file.
      {{"-m", "adir"}, "adir: cannot open", {"analysis file: egrid.out"}},
      {{"-m", "plain/mean"}, "plain/mean: cannot open", {"analysis file: egrid.out"}},
      // An existing file that its user may not write: the probe's own refusal.
      // The super-user may write any file, so the runs are made as another user.
      {{"-a", "ro"}, "ro: not writable", {}},
      {{"-m", "ro"}, "ro: not writable", {"analysis file: egrid.out"}},
      // An existing file that may be written passes unchanged; the run goes on
      // to its inputs.
      {{"-a", "old"}, "egrid: cannot open", {"analysis file: old"}},
  };
  for (const pcase& c : cases) {
    std::vector<std::string> args = {"-n", "2"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    SCOPED_TRACE(c.args.back());
    std::filesystem::remove(d.file("egrid.out"));
    testkit::write_file(d.file("old"), "keep");
    ::chmod(d.file("old").c_str(), 0666);
    const auto r = runprog::run(LOKAN, args, d.path(), true);
    ASSERT_NE(r.status, 125) << "the run as user 65534 could not be started";
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(runprog::lines(r.err).back(), LOKAN + ": " + c.last_err) << r.err;
    std::vector<std::string> echo;
    for (const auto& l : runprog::lines(r.out))
      if (l.rfind("analysis", 0) == 0) echo.push_back(l);
    EXPECT_EQ(echo, c.echo) << r.out;
    for (const char* f : {"plain", "ro", "old"}) EXPECT_EQ(testkit::read_file(d.file(f)), "keep") << f;
  }
}

}  // namespace
