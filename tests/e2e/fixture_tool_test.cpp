// The cycle fixture tool run as a process: files it cannot write or read, and
// strip rows it cannot make a cycle of, end the run with a line and a status,
// as in the system's programs, never with an uncaught exception.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "tests/driver/run_program.h"
#include "tests/testkit.h"

namespace {

TEST(CycleFixtureTool, UnusableFoldersFilesAndRowsEndWithALineAndAStatus) {
  testkit::tmpdir w;
  const std::string exe = CYCLE_FIXTURE_EXE;
  const std::string missing = w.file("missing");
  struct tcase {
    std::vector<std::string> args;
    int status;
    std::string last;  // the last line of the error output
  };
  const std::vector<tcase> cases = {
      {{"make", missing + "/dir", "--members", "2", "--obs", "10"},
       2,
       exe + ": " + missing + "/dir/nature: cannot create file: No such file or directory"},
      {{"make", w.path().string(), "--strip", "50", "40", "45", "44"}, 1, "cycle_fixture: bad strip rows"},
      {{"rms", missing, missing, missing}, 2, exe + ": " + missing + ": cannot open for reading: No such file or directory"},
  };
  for (const tcase& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    const runprog::result r = runprog::run(exe, c.args, w.path().string());
    EXPECT_EQ(r.status, c.status) << r.err;
    const std::vector<std::string> lines = runprog::lines(r.err);
    EXPECT_EQ(lines.empty() ? "" : lines.back(), c.last) << r.err;
  }
}

// A cycle that can be made is written whole: every file it names is there.
TEST(CycleFixtureTool, MakesEveryFileOfTheCycle) {
  testkit::tmpdir w;
  const runprog::result r =
      runprog::run(CYCLE_FIXTURE_EXE, {"make", w.path().string(), "--members", "2", "--obs", "10"}, w.path().string());
  ASSERT_EQ(r.status, 0) << r.err;
  for (const char* f : {"nature", "egrid", "yobs", "sigref"}) {
    SCOPED_TRACE(f);
    EXPECT_GT(std::filesystem::file_size(w.file(f)), 0u);
  }
}

}  // namespace
