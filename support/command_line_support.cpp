#include "support/command_line_support.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <vector>

#include "support/command_line_support_testing.h"
#include "support/ferror.h"
#include "support/replace.h"
#include "support/textfmt.h"

namespace da::command_line_support {

namespace {
struct state_t {
  std::vector<std::string> args;
  // Option scanner: the argument being scanned and the position in it of the
  // next option letter (1-based, position 1 being the '-').
  int next_arg = 1;
  int next_char = 2;
  // Once the options have ended every further call gives the same answer.
  bool done = false;
};
state_t& state() {
  static state_t s;
  return s;
}
}  // namespace

void set_args(int argc, const char* const* argv) { state().args.assign(argv, argv + argc); }

int arg_count() { return state().args.empty() ? 0 : static_cast<int>(state().args.size()) - 1; }

std::string get_arg(int i) {
  const auto& a = state().args;
  if (i < 0 || i >= static_cast<int>(a.size())) return {};
  return a[static_cast<std::size_t>(i)];
}

namespace {

// Arguments are scanned as blank-padded texts: a blank marks the end.
char char_at(std::string_view s, int pos) {
  return pos >= 1 && pos <= static_cast<int>(s.size()) ? s[static_cast<std::size_t>(pos - 1)] : ' ';
}

// Argument 0 as the scanner's own messages use it: cut to 128 characters,
// trailing blanks removed.
std::string scanner_name() {
  std::string a = get_arg(0);
  if (a.size() > 128) a.resize(128);
  return std::string(textfmt::rtrim(a));
}

void write_error_line(const std::string& line) {
  std::fflush(stdout);
  const std::string s = ferror::shown(line);
  std::fwrite(s.data(), 1, s.size(), stderr);
  std::fflush(stderr);
}

}  // namespace

void getopt(int& iopt, std::string& optarg, int& optind, std::string_view options) {
  auto& st = state();
  const int n = arg_count();
  auto end_of_options = [&] {
    st.done = true;
    iopt = -1;
    optind = st.next_arg;
    optarg.clear();
  };
  if (st.done || st.next_arg > n) return end_of_options();
  const std::string arg = get_arg(st.next_arg);
  if (char_at(arg, 1) != '-') return end_of_options();
  if (char_at(arg, 2) == '-') {
    ++st.next_arg;
    return end_of_options();
  }
  const char ch = char_at(arg, st.next_char);
  const auto found = options.find(ch);
  if (found == std::string_view::npos) {
    iopt = 63;
    write_error_line(scanner_name() + ": unknown option " + ch + "\n");
    ++st.next_char;
    if (char_at(arg, st.next_char) == ' ') {
      ++st.next_arg;
      st.next_char = 2;
    }
  } else {
    iopt = static_cast<unsigned char>(ch);
    ++st.next_char;
    if (found + 1 < options.size() && options[found + 1] == ':') {
      if (char_at(arg, st.next_char) != ' ') {
        optarg = textfmt::rtrim(
            std::string_view(arg).substr(static_cast<std::size_t>(st.next_char - 1)));
      } else {
        ++st.next_arg;
        if (st.next_arg <= n) {
          optarg = textfmt::rtrim(get_arg(st.next_arg));
        } else {
          optarg.clear();
          write_error_line(scanner_name() + ": option " + ch + " requires an argument\n");
        }
      }
      ++st.next_arg;
      st.next_char = 2;
    } else {
      if (char_at(arg, st.next_char) == ' ') {
        ++st.next_arg;
        st.next_char = 2;
      }
      optarg.clear();
    }
  }
  optind = st.next_arg;
}

void reset_getopt_for_testing() {
  state().next_arg = 1;
  state().next_char = 2;
  state().done = false;
}

void no_leading_blanks(std::string& str) {
  const std::size_t b = str.find_first_not_of(' ');
  if (b == std::string::npos || b == 0) return;
  str = str.substr(b) + std::string(b, ' ');
}

void numeric_filename(std::string_view templ, std::string_view pattern, int n,
                      std::string& filename) {
  std::string digits = textfmt::I(n, 10);
  no_leading_blanks(digits);
  const auto k = templ.find(pattern);
  std::string name;
  if (k == std::string_view::npos) {
    name = std::string(textfmt::rtrim(templ)) + digits;
  } else {
    name = std::string(templ.substr(0, k)) + std::string(textfmt::rtrim(digits)) +
           std::string(templ.substr(k + pattern.size()));
  }
  filename = textfmt::rtrim(name);
}

void program_exit(int status) { throw program_end(status); }

int run_main(int argc, const char* const* argv, const std::function<int()>& body) {
  set_args(argc, argv);
  std::signal(SIGXFSZ, SIG_IGN);  // a file size limit is a write error, not the end of the run
  // The run's outputs take their places together once it has written all of
  // them; whatever it has not put in place when it ends is removed.
  replace::hold_outputs();
  int status = 0;
  try {
    status = body();
  } catch (const program_end& e) {
    status = e.status();
  } catch (const std::bad_alloc&) {
    // Memory ran out where no procedure names what was being allocated.
    ferror::put_out_of_memory(argc > 0 ? argv[0] : nullptr);
    status = ferror::NO_MEMORY_STATUS;
  }
  replace::drop_held_outputs();
  replace::hold_outputs(false);
  // A listing or log that did not reach standard output (a full disk) is no success.
  errno = 0;
  if ((std::fflush(stdout) != 0 || std::ferror(stdout)) && status == 0) {
    ferror::finfo(std::string("standard output: write error") +
                  (errno != 0 ? std::string(": ") + std::strerror(errno) : std::string()));
    replace::tell_outputs_written();
    status = ferror::IO_STATUS;
  }
  return status;
}

std::string file_name(std::string_view value, std::string_view what) {
  std::size_t n = value.size();
  while (n > 0 && value[n - 1] == ' ') --n;
  value = value.substr(0, n);
  if (value.size() > FILE_NAME_LEN)
    ferror::fexit(std::string(what) + ": file name longer than " + std::to_string(FILE_NAME_LEN) +
                      " characters: " + std::string(value),
                  ferror::IO_STATUS);
  return std::string(value);
}

void require_file_name(std::string_view name, std::string_view what) {
  if (name.empty()) ferror::fexit(std::string(what) + ": no file name given", ferror::IO_STATUS);
}

namespace {

// The folder a file still to be made goes into.
std::filesystem::path folder_of(const std::filesystem::path& p) {
  return p.has_parent_path() ? p.parent_path() : std::filesystem::path(".");
}

// What decides whether two names are one file: an existing file's device and
// inode; for a file still to be made, its resolved folder and its name.  Empty
// for what is no regular file: outputs sent to /dev/null lose nothing there.
std::string file_identity(const std::string& name) {
  struct stat st {};
  if (::stat(name.c_str(), &st) == 0)
    return S_ISREG(st.st_mode)
               ? "inode " + std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino)
               : "";
  const std::filesystem::path p = std::filesystem::path(replace::follow_links(name));
  const std::filesystem::path folder = folder_of(p);
  std::error_code ec;
  const std::filesystem::path resolved = std::filesystem::weakly_canonical(folder, ec);
  return "path " + ((ec ? std::filesystem::absolute(folder, ec) : resolved) / p.filename())
                       .lexically_normal()
                       .string();
}

}  // namespace

void refuse_outputs_under_one_name(const std::vector<output_file>& outputs,
                                   const std::vector<input_file>& inputs) {
  std::map<std::string, const output_file*> seen;
  for (const output_file& o : outputs) {
    if (o.name.empty()) continue;
    const std::string id = file_identity(o.name);
    if (id.empty()) continue;
    const auto [it, fresh] = seen.emplace(id, &o);
    if (!fresh) ferror::fexit(it->second->what + " and " + o.what + " name the same file", 2);
  }
  for (const input_file& in : inputs) {
    if (in.name.empty()) continue;
    const auto it = seen.find(file_identity(in.name));
    if (it != seen.end()) ferror::fexit(in.what + " and " + it->second->what + " name the same file", 2);
  }
}

void refuse_unwritable_outputs(const std::vector<output_file>& outputs) {
  for (const output_file& o : outputs) {
    if (o.name.empty()) continue;
    if (const int why = replace::unwritable_because(o.name); why != 0)
      ferror::fexit(o.name + ": cannot create file: " + std::strerror(why), ferror::IO_STATUS);
  }
}

}  // namespace da::command_line_support
