#include "support/ferror.h"

#include <cstdio>
#include <cstdlib>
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
  std::FILE* f = unit == IOUT ? stdout : stderr;
  std::string_view name = program_name();
  std::fflush(stdout);
  // One call, so that the line reaches an unbuffered error output in one piece.
  if (name.empty())
    std::fprintf(f, "%.*s\n", static_cast<int>(msg.size()), msg.data());
  else
    std::fprintf(f, "%.*s: %.*s\n", static_cast<int>(name.size()), name.data(),
                 static_cast<int>(msg.size()), msg.data());
  std::fflush(f);
}

}  // namespace

std::string_view program_name() {
  std::string a = command_line_support::get_arg(0);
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

void finfo(std::string_view msg, int unit) { write_line(rtrim(msg), unit); }

void frefuse(std::string_view msg, int unit) {
  write_line(msg, unit);
  command_line_support::program_exit(REFUSED_STATUS);
}

}  // namespace da::ferror
