// The one path by which the system reports a fatal condition or a warning.
// Every line starts with the invocation name and ": " (left out when the name
// is blank).
#pragma once

#include <new>
#include <string_view>

namespace da::ferror {

// Unit numbers of the text channels.
constexpr int IERR = 0;  // error output
constexpr int IOUT = 6;  // standard output

// Exit status of the I/O layer's errors (unreadable or short records, numbers
// that do not read, namelists that do not parse, files that cannot be created).
constexpr int IO_STATUS = 2;
// Exit status of the orderly stop for a value refused from ordinary input.
constexpr int REFUSED_STATUS = 3;
// Exit status when memory runs out (an address-space limit, as batch systems set).
constexpr int NO_MEMORY_STATUS = 2;

// Bad input or unusable files: writes the line, ends with status (1 unless given).
[[noreturn]] void fexit(std::string_view msg, int status = 1, int unit = IERR);
// Violated internal precondition: writes the line and aborts.
[[noreturn]] void fabort(std::string_view msg, int unit = IERR);
// Warning: writes the line without the message's trailing blanks; the run goes on.
void finfo(std::string_view msg, int unit = IERR);
// A value refused from ordinary input that reaches an abort message: the same
// line as fabort, then an orderly end with REFUSED_STATUS.
[[noreturn]] void frefuse(std::string_view msg, int unit = IERR);

// Memory ran out in procedure where while allocating what: writes
// "<where>: out of memory for <what>" and ends with NO_MEMORY_STATUS.
[[noreturn]] void out_of_memory(std::string_view where, std::string_view what);
// Runs allocate; when memory runs out there, ends as out_of_memory(where,
// what()), the text being made only then.
template <class Allocate, class What>
void allocate_or_stop(std::string_view where, Allocate&& allocate, What&& what) {
  try {
    allocate();
  } catch (const std::bad_alloc&) {
    out_of_memory(where, what());
  }
}
// The last resort of a program that ran out of memory where no procedure
// names what was being allocated: "<name>: out of memory" for the invocation
// name (cut and trimmed as program_name does), written without allocating,
// since the heap may be exhausted.
void put_out_of_memory(const char* name) noexcept;

// Writes one line as it stands (no program name) on unit; a line on the error
// output follows anything pending on standard output.  NUL bytes, which a
// name or a file's text may hold, are shown as "\0" so that none cuts a line.
void put_line(std::string_view line, int unit = IERR);
// The text with its NUL bytes shown as "\0".
std::string shown(std::string_view text);

// The invocation name as the messages use it: argument 0 cut to 80 characters,
// trailing blanks removed.
std::string_view program_name();

}  // namespace da::ferror
