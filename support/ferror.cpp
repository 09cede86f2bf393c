/*
 * Formats the program's diagnostic lines and ends the run the way each entry point requires. Every
 * message goes through write_line, which puts the invocation name from program_name in front, then
 * through put_line, which flushes standard output before writing to the error output so that lines
 * appear in the order of the calls. program_name rebuilds its text into one shared buffer on each
 * call, so the view it returns holds only until the next call. put_out_of_memory builds its line
 * in a fixed stack buffer instead.
 */
#include "support/ferror.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "support/command_line_support.h"

namespace da::ferror {

namespace {

std::string rtrim(std::string_view s) {
  std::size_t n = s.size();
  while (n > 0 && s[n - 1] == ' ') --n;
  return std::string(s.substr(0, n));
}

std::string name_buffer;

void write_line(std::string_view msg, int unit) {
  std::string_view name = program_name();
  std::string line(name);
  if (!name.empty()) line += ": ";
  line += msg;
  // Pending standard output comes first even when this line also goes there.
  std::fflush(stdout);
  put_line(line, unit);
  // std::abort, reached through fabort, does not flush stdio buffers, so a line on standard output
  // is pushed out here or it could be lost.
  if (unit == IOUT) std::fflush(stdout);
}

}  // namespace

std::string shown(std::string_view text) {
  std::string s;
  s.reserve(text.size());
  for (char c : text) {
    if (c == '\0')
      s += "\\0";
    else
      s += c;
  }
  return s;
}

void put_line(std::string_view line, int unit) {
  std::FILE* f = unit == IOUT ? stdout : stderr;
  // The NUL search avoids rebuilding the line in the usual case, where it holds none.
  std::string s = line.find('\0') == std::string_view::npos ? std::string(line) : shown(line);
  s += '\n';
  if (f == stderr) std::fflush(stdout);
  // One call, so that the line reaches an unbuffered error output in one piece.
  std::fwrite(s.data(), 1, s.size(), f);
  if (f == stderr) std::fflush(stderr);
}
std::string_view program_name() {
  std::string a = command_line_support::get_arg(0);
  // The cut comes before the trim, so "prog" followed by blanks up to 80 characters gives "prog".
  if (a.size() > 80) a.resize(80);
  name_buffer = rtrim(a);
  // A name made only of blanks counts as blank.
  if (name_buffer.find_first_not_of(' ') == std::string::npos) name_buffer.clear();
  return name_buffer;
}

void fexit(std::string_view msg, int status, int unit) {
  write_line(msg, unit);
  command_line_support::program_exit(status);
}

void fabort(std::string_view msg, int unit) {
  write_line(msg, unit);
  std::abort();
}

// Only finfo trims trailing blanks from the message; the fatal paths keep them.
void finfo(std::string_view msg, int unit) { write_line(rtrim(msg), unit); }

void out_of_memory(std::string_view where, std::string_view what) {
  fexit(std::string(where) + ": out of memory for " + std::string(what), NO_MEMORY_STATUS);
}

void put_out_of_memory(const char* name) noexcept {
  constexpr std::size_t NAME_LEN = 80;
  constexpr char TEXT[] = "out of memory\n";
  // Room for 80 name bytes, ": " and the text with its terminating NUL, which fwrite never writes.
  char line[NAME_LEN + 2 + sizeof TEXT];
  // strnlen reads at most 80 bytes, so a longer name is cut without scanning further.
  std::size_t n = name ? ::strnlen(name, NAME_LEN) : 0;
  while (n > 0 && name[n - 1] == ' ') --n;
  if (n > 0) {
    std::memcpy(line, name, n);
    std::memcpy(line + n, ": ", 2);
    n += 2;
  }
  std::memcpy(line + n, TEXT, sizeof TEXT - 1);
  n += sizeof TEXT - 1;
  std::fflush(stdout);
  // One call, so that the line reaches an unbuffered error output in one piece.
  std::fwrite(line, 1, n, stderr);
  std::fflush(stderr);
}

void frefuse(std::string_view msg, int unit) {
  write_line(msg, unit);
  command_line_support::program_exit(REFUSED_STATUS);
}

}  // namespace da::ferror
