/*
 * Tests the command-line helpers. These cover an option scanner that keeps its own position
 * between calls, numbered file names, blank trimming, the file-name length limit, and run_main's
 * exit status when standard output cannot be written. They also cover the checks that refuse
 * outputs sharing one file, or outputs that could not be created. The scanner reads the arguments
 * registered with set_args. So each Getopt test registers its own line and resets the scanner, and
 * TearDown registers a lone "prog" again. testkit::capture collects the error lines and, when the
 * code under test stopped the program, its exit status.
 */
#include "support/command_line_support.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "support/command_line_support_testing.h"
#include "support/replace.h"
#include "tests/testkit.h"

namespace cls = da::command_line_support;

namespace {

// Each test scans its own command line from the start; the test program's
// own name is put back afterwards.
class Getopt : public ::testing::Test {
 protected:
  // "prog" goes in front as argument zero, so the indices the scanner returns count it and the
  // first real argument is 1.
  void use_args(std::vector<const char*> args) {
    args.insert(args.begin(), "prog");
    cls::set_args(static_cast<int>(args.size()), args.data());
    // Without the reset, the scan would go on from wherever an earlier line left it.
    cls::reset_getopt_for_testing();
  }
  void TearDown() override {
    const char* prog[] = {"prog"};
    cls::set_args(1, prog);
    cls::reset_getopt_for_testing();
  }
  struct result {
    int iopt;
    std::string optarg;
    int optind;
    std::string err;
  };
  // One scanner call with optarg primed to "old", so an unchanged value shows.
  result next(std::string_view options) {
    result r{0, "old", 0, ""};
    auto o = testkit::capture([&] { cls::getopt(r.iopt, r.optarg, r.optind, options); });
    // The status must stay empty: the scanner reports a bad option on the error stream but never
    // stops the program.
    EXPECT_FALSE(o.status.has_value());
    r.err = o.err;
    return r;
  }
  // A default empty err means the call must print nothing.
  void expect(const result& r, int iopt, const std::string& optarg, int optind,
              const std::string& err = "") {
    EXPECT_EQ(r.iopt, iopt);
    EXPECT_EQ(r.optarg, optarg);
    EXPECT_EQ(r.optind, optind);
    EXPECT_EQ(r.err, err);
  }
};

TEST_F(Getopt, GroupedLettersThenValueInNextArgument) {
  use_args({"-ab", "value", "rest"});
  // Inside "-ab" the index stays at 1 after 'a'. 'b' takes the next argument as its value, so the
  // index jumps to 3, past "value", and the scan ends at "rest".
  expect(next("ab:"), 'a', "", 1);
  expect(next("ab:"), 'b', "value", 3);
  expect(next("ab:"), -1, "", 3);
  expect(next("ab:"), -1, "", 3);  // the end stays the end
}

TEST_F(Getopt, ValueInTheSameArgument) {
  use_args({"-bvalue"});
  // The value is the rest of the same argument, so the index moves past that one argument to 2.
  expect(next("ab:"), 'b', "value", 2);
  expect(next("ab:"), -1, "", 2);
}

TEST_F(Getopt, MissingValueIsReportedAndPointsPastTheEnd) {
  use_args({"-a", "-b"});
  expect(next("ab:"), 'a', "", 2);
  // "-b" is last, so 'b' is still returned with an empty value and a message. The index goes to 4,
  // one beyond the three arguments counting "prog".
  expect(next("ab:"), 'b', "", 4, "prog: option b requires an argument\n");
  expect(next("ab:"), -1, "", 4);
}

TEST_F(Getopt, ValueMayLookLikeAnOption) {
  use_args({"-b", "-a"});
  // An option that needs a value takes the next argument whatever it starts with.
  expect(next("ab:"), 'b', "-a", 3);
  expect(next("ab:"), -1, "", 3);
}

TEST_F(Getopt, UnknownLetterIsReportedAndScanningGoesOn) {
  use_args({"-z", "-za", "-a"});
  // An unknown letter gives 63 (the code of '?') and leaves optarg untouched. After "-z" the index
  // is 2. The z of "-za" keeps it at 2 because 'a' remains in that argument, and 'a' then moves it
  // to 3.
  expect(next("ab:"), 63, "old", 2, "prog: unknown option z\n");
  expect(next("ab:"), 63, "old", 2, "prog: unknown option z\n");
  expect(next("ab:"), 'a', "", 3);
  expect(next("ab:"), 'a', "", 4);
  expect(next("ab:"), -1, "", 4);
}

TEST_F(Getopt, DoubleDashEndsOptionsAndIsConsumed) {
  use_args({"-a", "--", "-b", "x"});
  expect(next("ab:"), 'a', "", 2);
  // "--" is consumed, so the index is 3 and points at "-b", which is then left as an ordinary
  // argument.
  expect(next("ab:"), -1, "", 3);
  expect(next("ab:"), -1, "", 3);
}

TEST_F(Getopt, FirstNonOptionEndsTheScan) {
  use_args({"file", "-a"});
  // No reordering: "file" stops the scan and the index stays at it, even though "-a" follows. With
  // no arguments, the index 1 equals the argument count.
  expect(next("ab:"), -1, "", 1);
  use_args({});
  expect(next("ab:"), -1, "", 1);
}

TEST_F(Getopt, LoneDashFindsTheBlankOfAPaddedOptionText) {
  use_args({"-", "-a"});
  // A lone "-" is taken as an option whose letter is a blank. An option text padded with blanks
  // contains that letter, so ' ' is returned. With "ab:" it does not, and the unknown-option line
  // ends in that blank.
  expect(next("ab:   "), ' ', "", 2);
  expect(next("ab:   "), 'a', "", 3);
  use_args({"-"});
  expect(next("ab:"), 63, "old", 2, "prog: unknown option  \n");
}

TEST(NumericFilename, ReplacesTheFirstPatternOrAppends) {
  struct row {
    const char* templ;
    int n;
    const char* name;
  } rows[] = {
      {"sig%n.out", 12, "sig12.out"},
      {"sig", 3, "sig3"},
      {"a%nb%n", 7, "a7b%n"},
      {"%n", 0, "0"},
      {"sig  ", 5, "sig5"},
      {"m%n", -4, "m-4"},
      {"x%n", 2147483647, "x2147483647"},
  };
  for (const auto& r : rows) {
    // The name is primed with other text to show that the result replaces it entirely rather than
    // being appended to.
    std::string name = "previous contents";
    // Only the first "%n" takes the number ("a%nb%n" keeps the second one). With no pattern, the
    // number is appended after trailing blanks are dropped, so "sig  " with 5 gives "sig5".
    // Negative numbers and the largest int are written in full.
    cls::numeric_filename(r.templ, "%n", r.n, name);
    EXPECT_EQ(name, r.name) << r.templ << " " << r.n;
  }
}

TEST(NoLeadingBlanks, MovesTextToTheFrontKeepingTheLength) {
  struct row {
    const char* in;
    const char* out;
  } rows[] = {{"  ab", "ab  "}, {"ab", "ab"}, {"   ", "   "}, {"", ""}, {" a b ", "a b  "}};
  for (const auto& r : rows) {
    std::string s = r.in;
    // Leading blanks move to the end, so "  ab" becomes "ab  " with the same length. All-blank and
    // empty texts are unchanged.
    cls::no_leading_blanks(s);
    EXPECT_EQ(s, r.out) << "'" << r.in << "'";
  }
}

}  // namespace

TEST(FileName, LongNamesAreRefusedNotCut) {
  using da::command_line_support::file_name;
  const std::string longest(128, 'a');
  // Trailing blanks are dropped before the length is checked, so 128 characters plus three blanks
  // pass as exactly 128, and an all-blank name gives an empty one.
  EXPECT_EQ(file_name(longest + "   ", "option -b"), longest);
  EXPECT_EQ(file_name("egrid", "option -b"), "egrid");
  EXPECT_EQ(file_name("   ", "option -b"), "");

  const std::string too_long(129, 'a');
  // 129 characters stop the program with status 2 rather than being cut. The second argument names
  // where the file name came from in the message.
  auto o = testkit::capture([&] { file_name(too_long, "nl.txt: namelist item afile"); });
  EXPECT_EQ(o.status, 2);
  EXPECT_EQ(o.err, "prog: nl.txt: namelist item afile: file name longer than 128 characters: " +
                       too_long + "\n");
}

// A program whose standard output could not be written did not succeed; a
// line names the outputs it had put in place.
TEST(RunMain, LostStandardOutputIsAFailure) {
  const char* args[] = {"prog"};
  testkit::tmpdir d;
  const std::string out = d.file("out");
  // Standard output is swapped for /dev/full, where every write fails with no space left. The body
  // has already put a finished output file in place before it writes its listing there.
  auto run_to_full_disk = [&](int status) {
    std::FILE* saved = stdout;
    std::FILE* full = std::fopen("/dev/full", "w");
    if (!full) return -1;
    stdout = full;
    int s = da::command_line_support::run_main(1, args, [&] {
      da::replace::output o(out);
      o.write("output", 6);
      o.finish();
      da::replace::put_held_outputs_in_place();
      std::fputs("a listing\n", stdout);
      return status;
    });
    // stdout is restored before the full stream is closed, so nothing later writes through a
    // closed stream.
    stdout = saved;
    std::fclose(full);
    return s;
  };
  testing::internal::CaptureStderr();
  int ok = run_to_full_disk(0);
  int failed = run_to_full_disk(1);
  std::string err = testing::internal::GetCapturedStderr();
  // The skip comes only after the stderr capture has ended, so the capture is never left running.
  if (ok == -1) GTEST_SKIP() << "no /dev/full";
  EXPECT_EQ(ok, 2);
  EXPECT_EQ(failed, 1);  // an earlier failure keeps its own status
  // The line names the file already put in place, since it exists although the run is reported as
  // failed.
  EXPECT_NE(err.find("prog: standard output: write error: No space left on device\nprog: the outputs were written: " +
                     out + "\n"),
            std::string::npos)
      << err;
  // The output written before the failure is intact.
  EXPECT_EQ(testkit::read_file(out), "output");
}

TEST(OutputsUnderOneName, TheSameFileUnderAnyNameIsRefused) {
  testkit::tmpdir d;
  const std::string D = d.path().string();
  testkit::write_file(D + "/old", "x");
  testkit::write_file(D + "/other", "y");
  std::filesystem::create_hard_link(D + "/old", D + "/hard");
  std::filesystem::create_symlink("old", D + "/soft");
  std::filesystem::create_symlink("new", D + "/dangling");  // writing it makes "new"
  std::filesystem::create_directory(D + "/sub");
  std::filesystem::create_symlink(D + "/sub", D + "/subl");
  struct row {
    std::string a, b;
    bool same;
  };
  // "new" does not exist, so missing files must still be matched by resolving their names:
  // "sub/../new", the dangling link "dangling", and "subl/new" through the linked folder. Hard and
  // symbolic links to "old" match by the file itself.
  const row rows[] = {
      {D + "/old", D + "/old", true},
      {D + "/old", D + "/./old", true},
      {D + "/old", D + "/hard", true},
      {D + "/old", D + "/soft", true},
      {D + "/new", D + "/sub/../new", true},
      {D + "/new", D + "/dangling", true},
      {D + "/sub/new", D + "/subl/new", true},
      {D + "/old", D + "/other", false},
      {D + "/new", D + "/newer", false},
      {D + "/new", D + "/sub/new", false},
      {D + "/old", "", false},
      {"/dev/null", "/dev/null", false},  // discarding two outputs loses nothing
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.a + " and " + r.b);
    const auto o = testkit::capture([&] {
      // The middle entry has an empty name and is skipped, so a clash is always reported between
      // -x one and -z two.
      cls::refuse_outputs_under_one_name({{"-x one", r.a}, {"-y", ""}, {"-z two", r.b}});
    });
    if (r.same) {
      EXPECT_EQ(o.status, 2);
      EXPECT_EQ(o.err, "prog: -x one and -z two name the same file\n");
    } else {
      EXPECT_FALSE(o.status) << o.err;
    }
  }
  // Nothing was made or changed by looking.
  EXPECT_FALSE(std::filesystem::exists(D + "/new"));
  EXPECT_EQ(testkit::read_file(D + "/old"), "x");
}

// An output over an input of the run is refused like two outputs over one
// another; inputs may share a file among themselves.
TEST(OutputsUnderOneName, AnOutputOverAnInputIsRefused) {
  testkit::tmpdir d;
  const std::string D = d.path().string();
  testkit::write_file(D + "/in", "x");
  testkit::write_file(D + "/other", "y");
  testkit::write_file(D + "/shared", "z");
  std::filesystem::create_hard_link(D + "/in", D + "/hard");
  std::filesystem::create_symlink("in", D + "/soft");
  std::filesystem::create_symlink("new", D + "/dangling");
  struct row {
    std::string out, in;
    bool same;
  };
  const row rows[] = {
      {D + "/in", D + "/in", true},
      {D + "/hard", D + "/in", true},
      {D + "/soft", D + "/in", true},
      {D + "/in", D + "/soft", true},
      {D + "/./in", D + "/in", true},
      {"in", D + "/in", true},  // relative, from the folder
      // A missing input would be made by the output and then read back.
      {D + "/new", D + "/./new", true},
      {D + "/dangling", D + "/new", true},
      {D + "/new", D + "/missing", false},
      {D + "/other", D + "/in", false},
      {"/dev/null", "/dev/null", false},
      {D + "/in", "", false},
  };
  // The row {"in", D + "/in"} names its output relative to the working folder, so the test works
  // from D and goes back at the end.
  const std::filesystem::path here = std::filesystem::current_path();
  std::filesystem::current_path(D);
  for (const row& r : rows) {
    SCOPED_TRACE(r.out + " over " + r.in);
    const auto o = testkit::capture([&] {
      // The inputs -b two and -o two share one file without complaint. In a clash the input is
      // named first and the output second.
      cls::refuse_outputs_under_one_name({{"-a one", r.out}, {"-m", ""}},
                                         {{"-b two", D + "/shared"}, {"-o two", D + "/shared"},
                                          {"-t three", r.in}});
    });
    if (r.same) {
      EXPECT_EQ(o.status, 2);
      EXPECT_EQ(o.err, "prog: -t three and -a one name the same file\n");
    } else {
      EXPECT_FALSE(o.status) << o.err;
    }
  }
  // Two outputs over one another keep their own line, whatever the inputs.
  const auto o = testkit::capture([&] {
    // Here two outputs name one file that is also an input, and the line names the two outputs
    // rather than the input.
    cls::refuse_outputs_under_one_name({{"-a one", "in"}, {"-m two", "hard"}}, {{"-b", "in"}});
  });
  EXPECT_EQ(o.err, "prog: -a one and -m two name the same file\n");
  std::filesystem::current_path(here);
  EXPECT_FALSE(std::filesystem::exists(D + "/new"));
  EXPECT_EQ(testkit::read_file(D + "/in"), "x");
}

// Whether outputs could be written is judged without making or opening them.
TEST(UnwritableOutputs, RefusedByNameAndReasonWithoutTouchingAnything) {
  testkit::tmpdir d;
  const std::string D = d.path().string();
  testkit::write_file(D + "/old", "x");
  testkit::write_file(D + "/file", "y");
  std::filesystem::create_directory(D + "/sub");
  std::filesystem::create_symlink("nodir/new", D + "/dangling");
  std::filesystem::create_symlink("sub/new", D + "/into_sub");
  ::mkfifo((D + "/fifo").c_str(), 0600);
  struct row {
    std::string name;
    std::string reason;  // empty: writable
  };
  const std::vector<row> rows = {
      {D + "/old", ""},
      {D + "/new", ""},
      {D + "/sub/new", ""},
      {D + "/into_sub", ""},
      {D + "/fifo", ""},  // would block if opened
      {"/dev/null", ""},
      {"", ""},
      {D + "/nodir/new", "No such file or directory"},
      {D + "/dangling", "No such file or directory"},
      {D + "/file/new", "Not a directory"},
      {D + "/sub", "Is a directory"},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    // "-a" names an existing file that is always writable, so any refusal concerns the "-m" entry.
    // An empty name is skipped. The reason is the system's error text, for example a dangling link
    // whose folder is missing, or a path through a regular file.
    const auto o = testkit::capture([&] { cls::refuse_unwritable_outputs({{"-a", D + "/old"}, {"-m", r.name}}); });
    if (r.reason.empty()) {
      EXPECT_FALSE(o.status) << o.err;
    } else {
      EXPECT_EQ(o.status, 2);
      EXPECT_EQ(o.err, "prog: " + r.name + ": cannot create file: " + r.reason + "\n");
    }
  }
  // Nothing was made: a read-only folder and file are refused unless the
  // user may write anyway (the super-user).
  EXPECT_FALSE(std::filesystem::exists(D + "/new"));
  EXPECT_FALSE(std::filesystem::exists(D + "/sub/new"));
  // "sub" loses write permission for the owner and "old" becomes read-only, so creating a file in
  // "sub" or rewriting "old" needs special rights.
  std::filesystem::permissions(D + "/sub", std::filesystem::perms::owner_read | std::filesystem::perms::owner_exec);
  std::filesystem::permissions(D + "/old", std::filesystem::perms::owner_read);
  // Writing to a read-only file is allowed only for a user with those rights, so the test checks
  // this first and expects no refusal in that case.
  const bool privileged = ::access((D + "/old").c_str(), W_OK) == 0;
  for (const std::string& name : {D + "/sub/new", D + "/old"}) {
    SCOPED_TRACE(name);
    const auto o = testkit::capture([&] { cls::refuse_unwritable_outputs({{"-a", name}}); });
    if (privileged) {
      EXPECT_FALSE(o.status) << o.err;
    } else {
      EXPECT_EQ(o.err, "prog: " + name + ": cannot create file: Permission denied\n");
    }
  }
  std::filesystem::permissions(D + "/sub", std::filesystem::perms::owner_all);
  EXPECT_EQ(testkit::read_file(D + "/old"), "x");
}
