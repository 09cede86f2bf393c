// Command-line access, the option scanner, numbered file names and the one way a
// program ends with a status of its choosing.
#pragma once

#include <exception>
#include <functional>
#include <string>

namespace da::command_line_support {

// Thrown by program_exit (and so by ferror::fexit); only each program's main
// catches it, through run_main, and returns its status.  This keeps every path
// that ends a program testable in-process.
class program_end : public std::exception {
 public:
  explicit program_end(int status) : status_(status) {}
  int status() const { return status_; }
  const char* what() const noexcept override { return "program_exit"; }

 private:
  int status_;
};

// Records the command line; each program's main does this first.
void set_args(int argc, const char* const* argv);
// Number of arguments, argument 0 (the program name) not counted.
int arg_count();
// Argument i (0 is the invocation name); empty when there is no such argument.
std::string get_arg(int i);

// Ends the program with the given status.
[[noreturn]] void program_exit(int status = 0);

// Records the command line, runs body and returns its status, or the status a
// program_end carried out of it.
int run_main(int argc, const char* const* argv, const std::function<int()>& body);

}  // namespace da::command_line_support
