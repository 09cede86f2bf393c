/*
 * Tests the message and stop routines. Each line is the program name, a colon and a blank, then
 * the text, sent to standard error unless another unit is given. fexit stops with status 1 unless
 * given another, frefuse stops with 3, finfo returns, and fabort ends abnormally. The program name
 * is process-wide, so run_as registers one for a single call and then restores "prog".
 */
#include "support/ferror.h"

#include <gtest/gtest.h>

#include <string>

#include "support/command_line_support.h"
#include "tests/testkit.h"

using namespace da;

namespace {

// Runs f as a program invoked under the given name; the test programs' own
// name "prog" is put back afterwards.
testkit::outcome run_as(const std::string& name, const std::function<void()>& f) {
  const char* args[] = {name.c_str()};
  command_line_support::set_args(1, args);
  auto o = testkit::capture(f);
  const char* prog[] = {"prog"};
  command_line_support::set_args(1, prog);
  return o;
}

}  // namespace

TEST(Ferror, LineRules) {
  // The 80th character of long_name is x, so only the first 80 characters of a name are used.
  // blank_at_80 has blanks at positions 79 and 80, and they are trimmed after the cut, leaving 78
  // characters.
  std::string long_name = std::string(79, 'n') + "x" + "tail_beyond_80";
  std::string blank_at_80 = std::string(78, 'n') + "  cut";
  struct {
    std::string name;
    std::function<void()> f;
    std::optional<int> status;
    std::string err;
  } cases[] = {
      {"prog", [] { ferror::fexit("bad input  "); }, 1, "prog: bad input  \n"},
      {"prog", [] { ferror::fexit("unusable", 2); }, 2, "prog: unusable\n"},
      {"prog", [] { ferror::finfo("note  "); }, std::nullopt, "prog: note\n"},
      {"prog", [] { ferror::finfo("    "); }, std::nullopt, "prog: \n"},
      {"prog", [] { ferror::finfo("a"), ferror::finfo("b"); }, std::nullopt, "prog: a\nprog: b\n"},
      {"prog", [] { ferror::frefuse("bad ensemble size: 0"); }, 3, "prog: bad ensemble size: 0\n"},
      {"", [] { ferror::fexit("alone"); }, 1, "alone\n"},
      {"   ", [] { ferror::finfo("alone"); }, std::nullopt, "alone\n"},
      {"/usr/bin/lokan  ", [] { ferror::fexit("x", 2); }, 2, "/usr/bin/lokan: x\n"},
      {long_name, [] { ferror::fexit("m"); }, 1, std::string(79, 'n') + "x: m\n"},
      {blank_at_80, [] { ferror::finfo("m"); }, std::nullopt, std::string(78, 'n') + ": m\n"},
  };
  // fexit keeps the trailing blanks of its text while finfo drops them. An empty or blank program
  // name leaves out the prefix and its colon.
  for (const auto& c : cases) {
    auto o = run_as(c.name, c.f);
    EXPECT_EQ(o.status, c.status) << c.err;
    EXPECT_EQ(o.err, c.err);
    EXPECT_EQ(o.out, "");
  }
  // Unit 6 is the standard output.
  auto o = run_as("prog", [] { ferror::fexit("to stdout", 1, ferror::IOUT); });
  EXPECT_EQ(o.out, "prog: to stdout\n");
  EXPECT_EQ(o.err, "");
}

TEST(Ferror, ProgramExitStatuses) {
  EXPECT_EQ(testkit::exit_status([] { command_line_support::program_exit(); }), 0);
  EXPECT_EQ(testkit::exit_status([] { command_line_support::program_exit(5); }), 5);
  const char* argv[] = {"tool"};
  testing::internal::CaptureStderr();
  // Inside run_main, fexit does not end the test program; its status becomes run_main's return
  // value.
  int st = command_line_support::run_main(1, argv, [] { ferror::fexit("stop"); return 0; });
  std::string err = testing::internal::GetCapturedStderr();
  // run_main registered "tool" as the program name, so "prog" is put back for later tests.
  const char* prog[] = {"prog"};
  command_line_support::set_args(1, prog);
  EXPECT_EQ(st, 1);
  EXPECT_EQ(err, "tool: stop\n");
}

TEST(FerrorDeathTest, FabortEndsAbnormally) {
  // The death test runs with the default name "prog", and the line must open the error output.
  EXPECT_DEATH(ferror::fabort("index outside the grid"), "^prog: index outside the grid\n");
}
