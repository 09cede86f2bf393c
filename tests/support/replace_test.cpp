#include "support/replace.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <filesystem>
#include <string>
#include <vector>

#include "tests/testkit.h"

using namespace da;

namespace {

std::vector<std::string> hidden(const std::string& dir) {
  std::vector<std::string> v;
  for (const std::string& e : testkit::folder_entries(dir))
    if (e[0] == '.') v.push_back(e);
  return v;
}

// Writes text to a new output of the name and finishes it.
void write_output(const std::string& name, const std::string& text) {
  replace::output o(name);
  ASSERT_EQ(std::fwrite(text.data(), 1, text.size(), o.stream()), text.size());
  o.finish();
}

// Outputs held for one test, and no longer after it.
struct holding {
  holding() { replace::hold_outputs(); }
  ~holding() {
    replace::drop_held_outputs();
    replace::hold_outputs(false);
  }
};

}  // namespace

// Held outputs change nothing until they are put in place, and then all take
// their places: a new file, an own file renamed over, and a file with a second
// link copied into (cut to the new length, seen through both links).
// Dropped instead, they leave every earlier file as it was and no temporary.
TEST(Replace, HeldOutputsTakeTheirPlacesTogetherOrNotAtAll) {
  for (const bool put : {true, false}) {
    SCOPED_TRACE(put ? "put in place" : "dropped");
    testkit::tmpdir w;
    const std::string d = w.path().string();
    const std::string long_earlier(5000, 'e');
    testkit::write_file(w.file("own"), "earlier own");
    testkit::write_file(w.file("linked"), long_earlier);
    ASSERT_EQ(::link(w.file("linked").c_str(), w.file("other").c_str()), 0);
    {
      const holding h;
      write_output(w.file("new"), "new 1");
      write_output(w.file("own"), "own 2");
      write_output(w.file("linked"), "linked 3");
      EXPECT_FALSE(std::filesystem::exists(w.file("new")));
      EXPECT_EQ(testkit::read_file(w.file("own")), "earlier own");
      EXPECT_EQ(testkit::read_file(w.file("linked")), long_earlier);
      EXPECT_EQ(hidden(d).size(), 3u);
      if (put) replace::put_held_outputs_in_place();
    }
    EXPECT_EQ(hidden(d), std::vector<std::string>{});
    if (put) {
      EXPECT_EQ(testkit::read_file(w.file("new")), "new 1");
      EXPECT_EQ(testkit::read_file(w.file("own")), "own 2");
      EXPECT_EQ(testkit::read_file(w.file("linked")), "linked 3");
      EXPECT_EQ(testkit::read_file(w.file("other")), "linked 3");
    } else {
      EXPECT_EQ(testkit::folder_entries(d), (std::vector<std::string>{"linked", "other", "own"}));
      EXPECT_EQ(testkit::read_file(w.file("own")), "earlier own");
      EXPECT_EQ(testkit::read_file(w.file("other")), long_earlier);
    }
  }
}

// A copy in place that cannot begin (the file size limit now refuses the
// output's length) leaves the target as it was and keeps the complete output,
// saying where; the outputs not yet in place are dropped.
TEST(Replace, ACopyThatCannotBeginLeavesTheTargetAndKeepsTheOutput) {
  testkit::tmpdir w;
  const std::string d = w.path().string();
  testkit::write_file(w.file("linked"), "earlier");
  ASSERT_EQ(::link(w.file("linked").c_str(), w.file("other").c_str()), 0);
  const std::string output(100000, 'n');
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
  // A write beyond the limit would end the test program.
  const auto old_xfsz = std::signal(SIGXFSZ, SIG_IGN);
  testkit::outcome o;
  {
    const holding h;
    write_output(w.file("linked"), output);
    write_output(w.file("new"), "new");
    rlimit lim = saved;
    lim.rlim_cur = 50000;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &lim), 0);
    o = testkit::capture([] { replace::put_held_outputs_in_place(); });
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &saved), 0);
  }
  std::signal(SIGXFSZ, old_xfsz);
  EXPECT_EQ(o.status, 2);
  const std::string lead = "prog: " + w.file("linked") + ": the complete output is kept in ";
  const std::string tail = " (copying it in place failed: File too large)\n";
  ASSERT_TRUE(o.err.starts_with(lead) && o.err.ends_with(tail)) << o.err;
  const std::string kept = o.err.substr(lead.size(), o.err.size() - lead.size() - tail.size());
  EXPECT_EQ(testkit::read_file(kept), output);
  EXPECT_EQ(testkit::read_file(w.file("linked")), "earlier");
  EXPECT_FALSE(std::filesystem::exists(w.file("new")));
  EXPECT_EQ(hidden(d), std::vector<std::string>{std::filesystem::path(kept).filename()});
}

// Whether an output can be written is judged without making or changing
// anything, and a descriptor of the process by the way it is open.
TEST(Replace, WritabilityIsJudgedWithoutChangingAnything) {
  testkit::tmpdir w;
  std::filesystem::create_directory(w.file("dir"));
  int p[2];
  ASSERT_EQ(::pipe(p), 0);
  const struct {
    std::string name;
    int why;
  } cases[] = {
      {w.file("missing"), 0},
      {w.file("nofolder/missing"), ENOENT},
      {w.file("dir"), EISDIR},
      {"/dev/fd/" + std::to_string(p[1]), 0},
      {"/proc/self/fd/" + std::to_string(p[0]), EBADF},
      {"/dev/fd/" + std::to_string(p[1] + 100), ENOENT},  // not open
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(replace::unwritable_because(c.name), c.why);
  }
  EXPECT_EQ(testkit::folder_entries(w.path().string()), std::vector<std::string>{"dir"});
  // The link to the descriptor is not followed by its text ("pipe:[N]").
  EXPECT_EQ(replace::follow_links("/dev/fd/" + std::to_string(p[1])), "/dev/fd/" + std::to_string(p[1]));
  ::close(p[0]);
  ::close(p[1]);
}
