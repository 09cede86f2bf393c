// lokan: the ensemble analysis of one latitude strip.
#include "driver/driver.h"
#include "support/command_line_support.h"

int main(int argc, char** argv) {
  return da::command_line_support::run_main(argc, argv, [] { return da::driver::lokan_main(); });
}
