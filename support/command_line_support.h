// Command-line access, the option scanner, numbered file names and the one way a
// program ends with a status of its choosing.
#pragma once

#include <exception>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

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
// program_end carried out of it.  The run's finished outputs wait until body
// puts them in place (replace::put_held_outputs_in_place); those it has not
// put in place when it ends, by success or failure, are removed.
int run_main(int argc, const char* const* argv, const std::function<int()>& body);

// Option scanner: hands out the option letters of the command line one call at
// a time.  options holds the letters, each letter that takes a value followed
// by ':'; it is searched over its full length, trailing blanks included.
//   iopt = -1: no more options; optarg blank; optind the first argument not
//              scanned (the first non-option argument, or arg_count() + 1).
//   iopt = 63: a letter not in options; the unknown-option line was written;
//              optarg unchanged.
//   otherwise: iopt the letter's code, optarg its value (blank when it takes
//              none), optind the next argument to scan.
// The scanner moves only forward, one scan per process.
void getopt(int& iopt, std::string& optarg, int& optind, std::string_view options);

// The name of file n from a template: the first occurrence of pattern is
// replaced by the digits of n; a template without the pattern gets the digits
// appended.  Trailing blanks of the result are dropped.
void numeric_filename(std::string_view templ, std::string_view pattern, int n,
                      std::string& filename);

// Moves the text after its leading blanks to the front, blanks filling the end;
// the length is kept.  A blank text is left as it is.
void no_leading_blanks(std::string& str);

// Longest file name the programs take from an option or a namelist item.
constexpr std::size_t FILE_NAME_LEN = 128;
// A file name as given, without trailing blanks.  A longer name than
// FILE_NAME_LEN is refused ("<what>: file name longer than 128 characters: ...",
// status 2) rather than cut, so that no file is read or written under a
// shortened name.
std::string file_name(std::string_view value, std::string_view what);
// Stops with status 2 ("<what>: no file name given") when name is empty: a
// blank option value, argument or namelist item would otherwise reach the
// readers and writers as an empty name, whose messages could not say which
// file was meant.
void require_file_name(std::string_view name, std::string_view what);

// One output file of a run and what names it ("-a egrid.out").
struct output_file {
  std::string what;
  std::string name;
};
// An input file of a run, named the same way ("-b egrid").
using input_file = output_file;
// Stops with status 2 ("<what> and <what> name the same file") when two of
// the outputs are one file: the same existing file (device and inode, so links
// and other spellings count), or, for files still to be made, the same name in
// the same folder once the folder and any links are resolved.  Blank names
// and existing files that are not regular files (/dev/null) are left out.
// Then each input is compared with the outputs in the same way ("<input's
// what> and <output's what> name the same file"), as writing that output
// would replace what the run reads.  An input still missing counts by its
// name too: the run would make it and then read its own output back.
void refuse_outputs_under_one_name(const std::vector<output_file>& outputs,
                                   const std::vector<input_file>& inputs = {});

// Stops with status 2 ("<name>: cannot create file: <reason>") at the first
// output that could not be written, judged without creating or opening
// anything (a FIFO is not opened, nothing is left behind): an existing file
// must allow writing, a missing one needs a folder that exists and may be
// written and searched (through any links).  Blank names are left out.
void refuse_unwritable_outputs(const std::vector<output_file>& outputs);

}  // namespace da::command_line_support
