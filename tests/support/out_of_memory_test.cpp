// Running out of memory: the named stop of an allocation site and the last
// resort of every program's main.
#include <gtest/gtest.h>

#include <new>
#include <string>
#include <vector>

#include "support/command_line_support.h"
#include "support/ferror.h"
#include "tests/testkit.h"

using namespace da;

TEST(OutOfMemory, AnAllocationSiteNamesWhatItAllocated) {
  // Counts the runs of the description lambda, so the test can check that the text is built only
  // when the allocation fails.
  int built = 0;
  auto what = [&] {
    ++built;
    return std::string("the observation store of 300 observations and 2 members");
  };
  // Room enough: the allocation is made, the text never built.
  std::vector<double> v;
  auto o = testkit::capture([&] { ferror::allocate_or_stop("obs_init", [&] { v.resize(10); }, what); });
  EXPECT_EQ(o.status, std::nullopt);
  EXPECT_EQ(v.size(), 10u);
  EXPECT_EQ(built, 0);
  // A std::bad_alloc thrown by the allocation step makes the site stop with status 2 and one line
  // that joins the site name and the built description.
  o = testkit::capture(
      [&] { ferror::allocate_or_stop("obs_init", [] { throw std::bad_alloc(); }, what); });
  EXPECT_EQ(o.status, 2);
  EXPECT_EQ(o.err, "prog: obs_init: out of memory for the observation store of 300 observations and 2 members\n");
}

TEST(OutOfMemory, MainEndsWithOneLineAndStatus2) {
  // The rows show the expected cleanup: only the first 80 characters of a long name are kept,
  // trailing blanks are dropped, and an all-blank name leaves no prefix.
  const std::string long_name = std::string(80, 'n') + "tail";
  const struct {
    std::string name;
    std::string err;
  } rows[] = {
      {"lokan", "lokan: out of memory\n"},
      {"/usr/bin/sigbuild  ", "/usr/bin/sigbuild: out of memory\n"},
      {long_name, std::string(80, 'n') + ": out of memory\n"},
      {"   ", "out of memory\n"},
  };
  for (const auto& r : rows) {
    const char* argv[] = {r.name.c_str()};
    testing::internal::CaptureStderr();
    const int status =
        command_line_support::run_main(1, argv, []() -> int { throw std::bad_alloc(); });
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(status, 2) << r.name;
    EXPECT_EQ(err, r.err);
  }
  // Puts the program name back to "prog", which the other tests' expected messages begin with.
  const char* prog[] = {"prog"};
  command_line_support::set_args(1, prog);
}
