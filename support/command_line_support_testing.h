// For tests only: puts the option scanner back to its first argument.
#pragma once

namespace da::command_line_support {
void reset_getopt_for_testing();
}
