/*
 * Program entry point that passes the command-line arguments and obsclip's run to run_main.
 */
#include "support/command_line_support.h"
#include "tools/obsclip.h"

int main(int argc, char** argv) {
  return da::command_line_support::run_main(argc, argv, da::obsclip::run);
}
