#include "support/command_line_support.h"

#include <vector>

namespace da::command_line_support {

namespace {
struct state_t {
  std::vector<std::string> args;
};
state_t& state() {
  static state_t s;
  return s;
}
}  // namespace

void set_args(int argc, const char* const* argv) {
  state().args.assign(argv, argv + argc);
}

int arg_count() { return state().args.empty() ? 0 : static_cast<int>(state().args.size()) - 1; }

std::string get_arg(int i) {
  const auto& a = state().args;
  if (i < 0 || i >= static_cast<int>(a.size())) return {};
  return a[static_cast<std::size_t>(i)];
}

void program_exit(int status) { throw program_end(status); }

int run_main(int argc, const char* const* argv, const std::function<int()>& body) {
  set_args(argc, argv);
  try {
    return body();
  } catch (const program_end& e) {
    return e.status();
  }
}

}  // namespace da::command_line_support
