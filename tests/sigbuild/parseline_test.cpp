// sigbuild's command line and namelist group `input`, parsed in-process.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sigbuild/sigbuild.h"
#include "sigbuild/sigbuild_testing.h"
#include "support/assim_vars.h"
#include "support/assim_vars_testing.h"
#include "support/command_line_support.h"
#include "support/command_line_support_testing.h"
#include "tests/testkit.h"

namespace {

namespace cls = da::command_line_support;
namespace sb = da::sigbuild;

// parseline writes this exact text to stderr, with status 1, for each argument list in UsageText:
// none, a grid file alone, -h, or options without a grid file.
const std::string USAGE =
    "sigbuild: version 08/25/05 (2001/04 models, energy units)\n"
    "usage: [options] grid_file, where options are\n"
    " [-f ref_sigma_file] (required option; gives spectral coeffs)\n"
    " [-N input_file] - all options taken from namelist in input_file\n"
    " [-n number_of_ensembles]\n"
    " [-d date in yyyymmddhh format]\n"
    " [-s output_sigma_file_template]\n"
    " [-P (input is physical perturbation file)]\n"
    " [-S surface_analysis_file_template; mean placed in 0]\n"
    " [-H expected_tag; default \"aout\"]\n"
    " [-v verblev]\n"
    " [-p nsplit (number of pieces for input physical grid)]\n"
    " [-m output_mean_sigma_file]\n"
    "-s specifies a family of sigma files for output, one per\n"
    "   ensemble member; default: sigma.outN\n"
    "grid_file specifies the name of a physical model grid file\n"
    "   in latitude-major format\n";

// Holds the results of one parse. status is the exit status capture recorded, std::nullopt when
// parseline returned normally. chardate and nsol are parseline's out-parameters, while set and
// verbosity are copies of the module state taken after the call.
struct parsed {
  std::optional<int> status;
  std::string err, out;
  std::string chardate;
  int nsol = 0;
  sb::settings_t set;
  int verbosity = 0;
};

class ParseLine : public testing::Test {
 protected:
  // Restores the argument list to the program name alone and resets both modules, so later tests
  // start from defaults.
  void TearDown() override {
    const char* prog[] = {"prog"};
    cls::set_args(1, prog);
    da::assim_vars::reset_for_testing();
    sb::reset_for_testing();
  }

  parsed parse(const std::vector<std::string>& args) {
    // argv[0] is the program name, and the test's arguments follow it.
    std::vector<const char*> argv{"prog"};
    for (const auto& a : args) argv.push_back(a.c_str());
    cls::set_args(static_cast<int>(argv.size()), argv.data());
    // getopt's scan position is reset after the new arguments are set; without this, a second
    // parse in the same test would start where the previous one stopped.
    cls::reset_getopt_for_testing();
    // Both modules go back to their defaults before each parse, so the values a test checks come
    // from that parse alone.
    sb::reset_for_testing();
    da::assim_vars::reset_for_testing();
    parsed p;
    // capture runs parseline with stdout and stderr collected; o.status holds an exit status when
    // parseline ends with one.
    auto o = testkit::capture([&] { sb::parseline(p.chardate, p.nsol); });
    p.status = o.status;
    p.err = o.err;
    p.out = o.out;
    p.set = sb::settings();
    p.verbosity = da::assim_vars::verbosity();
    return p;
  }

  std::string nml(const std::string& body) {
    // The counter gives each file its own name, input1.nml, input2.nml and so on, so several
    // namelists in one test do not overwrite each other.
    const std::string path = dir.file("input" + std::to_string(++count) + ".nml");
    testkit::write_file(path, body);
    return path;
  }

  testkit::tmpdir dir;
  int count = 0;
};

TEST_F(ParseLine, DefaultsAndThePositionalGridFile) {
  // Only -f and -n are given, so every other setting must show its default.
  const parsed p = parse({"-f", "ref.sig", "-n", "20", "egrid.out"});
  EXPECT_EQ(p.status, std::nullopt) << p.err;
  EXPECT_EQ(p.set.phys_grid_fn, "egrid.out");
  EXPECT_EQ(p.set.ref_sig_fn, "ref.sig");
  EXPECT_EQ(p.nsol, 20);
  EXPECT_EQ(p.chardate, "");
  EXPECT_EQ(p.set.sigma_out_fn, "sigma.out");
  EXPECT_EQ(p.set.mean_sigma_fn, "");
  EXPECT_EQ(p.set.sfc_fn, "");
  EXPECT_EQ(p.set.expected_tag, "aout");
  EXPECT_EQ(p.set.nsplit, 1);
  EXPECT_FALSE(p.set.perturbation_input);
  // verblev 0 unless -v: no summary; the program's verbosity stays at 1.
  EXPECT_EQ(p.out, "");
  // Without -v the summary is not printed, and the program verbosity stays at its default of 1.
  EXPECT_EQ(p.verbosity, 1);

  // With several arguments left the last is the grid file.
  EXPECT_EQ(parse({"-n", "20", "-f", "ref.sig", "a", "b"}).set.phys_grid_fn, "b");
}

TEST_F(ParseLine, EveryOptionInItsSetting) {
  const parsed p = parse({"-d", "200104150699", "-f", "r.sig", "-H", "gr", "-m", "mean.sig", "-n",
                          "3", "-P", "-p", "4", "-S", "sfc%n.anl", "-s", "out%n.sig", "-v", "2",
                          "grid"});
  ASSERT_EQ(p.status, std::nullopt) << p.err;
  // The -d value has 12 characters, and only the first 10 are kept.
  EXPECT_EQ(p.chardate, "2001041506");  // the first 10 characters
  EXPECT_EQ(p.set.ref_sig_fn, "r.sig");
  // A short tag is padded with blanks to 4 characters, so "gr" becomes "gr  ".
  EXPECT_EQ(p.set.expected_tag, "gr  ");
  EXPECT_EQ(p.set.mean_sigma_fn, "mean.sig");
  EXPECT_EQ(p.nsol, 3);
  EXPECT_TRUE(p.set.perturbation_input);
  EXPECT_EQ(p.set.nsplit, 4);
  EXPECT_EQ(p.set.sfc_fn, "sfc%n.anl");
  EXPECT_EQ(p.set.sigma_out_fn, "out%n.sig");
  EXPECT_EQ(p.verbosity, 2);
  EXPECT_EQ(p.out,
            "sigbuild: version 08/25/05 (2001/04 models, energy units)\n"
            "input grid: grid\n"
            "ref sigma file (-f): r.sig\n"
            "output sigma files: out%n.sig\n"
            "mean sigma file: mean.sig\n"
            "surface analysis files: sfc%n.anl\n");

  // A 5-letter tag gives "aout", the same as the default.
  EXPECT_EQ(parse({"-H", "aoutx", "-f", "r", "-n", "1", "g"}).set.expected_tag, "aout");
  // Grouped letters, a value in the same argument, and a later value wins.
  const parsed q = parse({"-Pn2", "-fr1", "-f", "r2", "-n3", "g"});
  // -Pn2 sets -P and then -n with the value 2, but the later -n3 wins; -fr1 is likewise replaced
  // by the later -f r2.
  EXPECT_TRUE(q.set.perturbation_input);
  EXPECT_EQ(q.nsol, 3);
  EXPECT_EQ(q.set.ref_sig_fn, "r2");
}

TEST_F(ParseLine, VerbosityOfOptionAndOfNamelist) {
  const parsed p = parse({"-v", "7", "-f", "r", "-n", "1", "g"});
  // Verbosity 7 is held to 3. The summary prints only names that are set, so no mean or surface
  // line appears here.
  EXPECT_EQ(p.verbosity, 3);
  EXPECT_EQ(p.out,
            "sigbuild: version 08/25/05 (2001/04 models, energy units)\n"
            "input grid: g\n"
            "ref sigma file (-f): r\n"
            "output sigma files: sigma.out\n");
  // The namelist's verblev prints the summary but leaves the verbosity alone.
  const parsed q = parse({"-N", nml("&input verblev = 2, ref_sig_fn = 'r', nsol = 1 /\n")});
  EXPECT_EQ(q.status, std::nullopt) << q.err;
  EXPECT_EQ(q.verbosity, 1);
  EXPECT_NE(q.out.find("input grid: egrid.out\n"), std::string::npos) << q.out;
  // A negative -v gives verbosity 0.
  EXPECT_EQ(parse({"-v", "-2", "-f", "r", "-n", "1", "g"}).verbosity, 0);
}

TEST_F(ParseLine, UsageText) {
  for (const auto& args : std::vector<std::vector<std::string>>{
           {}, {"egrid.out"}, {"-h", "-f", "r"}, {"-f", "r", "-n", "2"}}) {
    const parsed p = parse(args);
    EXPECT_EQ(p.status, 1) << testing::PrintToString(args);
    EXPECT_EQ(p.err, USAGE) << testing::PrintToString(args);
  }
}

TEST_F(ParseLine, RequiredSettings) {
  struct tcase {
    std::vector<std::string> args;
    int status;
    std::string err;
  };
  // Missing settings end with status 1. A value that does not read as an integer ends with status
  // 2, and the message quotes the value. A trailing -f with no value gets the getopt message and
  // then the missing -f message.
  const std::vector<tcase> cases = {
      {{"-n", "2", "g"}, 1, "prog: -f must be used to specify a sigma file\n"},
      // The -f check comes first.
      {{"-n", "0", "g", "h"}, 1, "prog: -f must be used to specify a sigma file\n"},
      {{"-f", "r", "g"}, 1, "prog: nsol must be > 0\n"},
      {{"-f", "r", "-n", "0", "g"}, 1, "prog: nsol must be > 0\n"},
      {{"-f", "r", "-n", "1", "-p", "0", "g"}, 1, "prog: nsplit must be > 0\n"},
      {{"-n", "2", "-N", nml("&input /\n"), "-f"}, 1,
       "prog: option f requires an argument\nprog: -f must be used to specify a sigma file\n"},
      {{"-f", "r", "-n", "x2", "g"}, 2, "prog: option -n: \"x2\" does not read as an integer\n"},
      {{"-f", "r", "-p", "", "g"}, 2, "prog: option -p: \"\" does not read as an integer\n"},
      {{"-f", "r", "-v", "1.5", "g"}, 2, "prog: option -v: \"1.5\" does not read as an integer\n"},
  };
  for (const tcase& c : cases) {
    const parsed p = parse(c.args);
    EXPECT_EQ(p.status, c.status) << testing::PrintToString(c.args);
    EXPECT_EQ(p.err, c.err) << testing::PrintToString(c.args);
  }
  // With perturbation input the strip count is not used.
  EXPECT_EQ(parse({"-P", "-f", "r", "-n", "1", "-p", "0", "g"}).status, std::nullopt);
}

TEST_F(ParseLine, UnknownLetterIsReportedAndPassedOver) {
  // In -zn, z is reported and then n takes the next argument, 2, as its value. Unknown letters do
  // not stop the parse, so status stays nullopt.
  const parsed p = parse({"-x", "-f", "r", "-zn", "2", "g"});
  EXPECT_EQ(p.status, std::nullopt);
  EXPECT_EQ(p.err, "prog: unknown option x\nprog: unknown option z\n");
  EXPECT_EQ(p.nsol, 2);
  EXPECT_EQ(p.set.phys_grid_fn, "g");
}

TEST_F(ParseLine, NamelistItems) {
  // The group name matches in capitals, items may be split by commas or blanks, strings take
  // either kind of quote, and the line starting with ! before the group is skipped.
  const parsed p = parse({"-N", nml("! all items\n"
                                    "&INPUT chardate = '1999123118', ref_sig_fn = \"ref%n\",\n"
                                    "  mean_sigma_fn = 'm.sig' nsol = 4, nsplit = 2\n"
                                    "  sigma_out_fn = 'o%n', sfc_fn = 'sfc', verblev = 0,\n"
                                    "  phys_grid_fn = 'strip%n.out'\n/\n"),
                          "ignored"});
  ASSERT_EQ(p.status, std::nullopt) << p.err;
  EXPECT_EQ(p.chardate, "1999123118");
  EXPECT_EQ(p.set.ref_sig_fn, "ref%n");
  EXPECT_EQ(p.set.mean_sigma_fn, "m.sig");
  EXPECT_EQ(p.nsol, 4);
  EXPECT_EQ(p.set.nsplit, 2);
  EXPECT_EQ(p.set.sigma_out_fn, "o%n");
  EXPECT_EQ(p.set.sfc_fn, "sfc");
  // With a namelist file no positional argument is taken.
  EXPECT_EQ(p.set.phys_grid_fn, "strip%n.out");
  // verblev = 0 from the file prints no summary.
  EXPECT_EQ(p.out, "");

  // Options before -N stay unless the file sets them; options after override.
  const std::string f = nml("&input ref_sig_fn = 'file.sig' /\n");
  // The file sets only ref_sig_fn, so -n 20 and -s keep%n survive it, while -f opt.sig is replaced
  // by file.sig.
  const parsed q = parse({"-n", "20", "-s", "keep%n", "-f", "opt.sig", "-N", f});
  ASSERT_EQ(q.status, std::nullopt) << q.err;
  EXPECT_EQ(q.nsol, 20);
  EXPECT_EQ(q.set.sigma_out_fn, "keep%n");
  EXPECT_EQ(q.set.ref_sig_fn, "file.sig");
  // No positional argument follows -N, so the default grid file name stays.
  EXPECT_EQ(q.set.phys_grid_fn, "egrid.out");
  // An option given after -N overrides the file.
  EXPECT_EQ(parse({"-n", "20", "-N", f, "-f", "late.sig"}).set.ref_sig_fn, "late.sig");
}

TEST_F(ParseLine, DateAcrossNamelist) {
  const std::string nodate = nml("&input ref_sig_fn = 'r', nsol = 1 /\n");
  const std::string dated = nml("&input chardate = '2002020200' /\n");
  // Reading a namelist sets the date to what the last namelist gave, blank before any, so a -d
  // before -N is lost while a -d after it stays.
  EXPECT_EQ(parse({"-d", "2001041506", "-N", nodate}).chardate, "");
  EXPECT_EQ(parse({"-N", nodate, "-d", "2001041506"}).chardate, "2001041506");
  EXPECT_EQ(parse({"-d", "2001041506", "-f", "r", "-n", "1", "-N", dated}).chardate, "2002020200");
  // The date of an earlier file is the copy a later file without date restores.
  EXPECT_EQ(parse({"-N", dated, "-d", "2001041506", "-N", nodate}).chardate, "2002020200");
}

// The grid file and the output template are always used: a blank one is
// refused naming the option, argument or namelist item that last gave it.  A
// blank mean or surface name means none.
TEST_F(ParseLine, BlankFileNamesAreRefusedByWhatGaveThem) {
  // A single blank counts as no name, the same as the empty string.
  const std::string blank_grid = nml("&input ref_sig_fn = 'r', nsol = 1, phys_grid_fn = ' ' /\n");
  const std::string blank_out = nml("&input ref_sig_fn = 'r', nsol = 1, sigma_out_fn = '' /\n");
  const std::string named = nml("&input phys_grid_fn = 'g', sigma_out_fn = 'o%n' /\n");
  const std::string other = nml("&input nsplit = 1 /\n");
  struct tcase {
    std::vector<std::string> args;
    std::string err;  // "" when the names are accepted
  };
  // The message names where the blank name last came from: a namelist file and item, an option, or
  // the grid file argument.
  const std::vector<tcase> cases = {
      {{"-N", blank_grid}, blank_grid + ": namelist item phys_grid_fn: no file name given"},
      {{"-N", blank_out}, blank_out + ": namelist item sigma_out_fn: no file name given"},
      // A later file that leaves the item alone does not take the blame.
      {{"-N", blank_grid, "-N", other}, blank_grid + ": namelist item phys_grid_fn: no file name given"},
      {{"-s", "o", "-N", blank_out, "-N", other}, blank_out + ": namelist item sigma_out_fn: no file name given"},
      {{"-N", blank_out, "-s", " "}, "option -s: no file name given"},
      {{"-f", "r", "-n", "1", "-s", "", "g"}, "option -s: no file name given"},
      {{"-f", "r", "-n", "1", "  "}, "grid file argument: no file name given"},
      {{"-f", "r", "-n", "1", "-N", ""}, "option -N: no file name given"},
      // Later names replace the blank ones.
      {{"-N", blank_grid, "-N", named}, ""},
      {{"-N", blank_out, "-s", "o%n"}, ""},
      {{"-N", nml("&input ref_sig_fn = 'r', nsol = 1, mean_sigma_fn = ' ', sfc_fn = '' /\n")}, ""},
  };
  for (const tcase& c : cases) {
    const parsed p = parse(c.args);
    if (c.err.empty()) {
      EXPECT_EQ(p.status, std::nullopt) << testing::PrintToString(c.args) << p.err;
      EXPECT_FALSE(p.set.phys_grid_fn.empty() || p.set.sigma_out_fn.empty()) << testing::PrintToString(c.args);
      continue;
    }
    // Each refusal has status 2, and its message is prefixed with "prog: ".
    EXPECT_EQ(p.status, 2) << testing::PrintToString(c.args);
    EXPECT_EQ(p.err, "prog: " + c.err + "\n") << testing::PrintToString(c.args);
  }
  // A blank reference keeps its own message.
  const parsed r = parse({"-N", nml("&input ref_sig_fn = ' ', nsol = 1 /\n")});
  // A blank reference gets the missing -f message with status 1, not the blank-name message.
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "prog: -f must be used to specify a sigma file\n");
}

TEST_F(ParseLine, NamelistFaultsAreIoErrors) {
  // An absent namelist file ends with status 2, and the message starts with the file's path.
  const parsed p = parse({"-N", dir.file("absent.nml")});
  EXPECT_EQ(p.status, 2);
  EXPECT_NE(p.err.find("prog: " + dir.file("absent.nml") + ": "), std::string::npos) << p.err;
  // There is no item for the tag or the perturbation flag.
  const std::string f = nml("&input expected_tag = 'grid' /\n");
  // expected_tag is not a namelist item, so naming it fails with status 2, and the message names
  // the item.
  const parsed q = parse({"-f", "r", "-N", f});
  EXPECT_EQ(q.status, 2);
  EXPECT_NE(q.err.find("expected_tag"), std::string::npos) << q.err;
}

}  // namespace
