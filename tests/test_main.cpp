#include <gtest/gtest.h>

#include "support/command_line_support.h"

// Every test program names itself "prog", so messages carry the prefix "prog: ".
int main(int argc, char** argv) {
  testing::InitGoogleTest(&argc, argv);
  testing::GTEST_FLAG(death_test_style) = "threadsafe";
  const char* args[] = {"prog"};
  da::command_line_support::set_args(1, args);
  return RUN_ALL_TESTS();
}
