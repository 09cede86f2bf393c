// sigbuild: analysed grids to spectral sigma files.
#include "sigbuild/sigbuild.h"
#include "support/command_line_support.h"

int main(int argc, char** argv) {
  return da::command_line_support::run_main(argc, argv, []() -> int {
    da::sigbuild::do_everything();
    da::command_line_support::program_exit(0);
  });
}
