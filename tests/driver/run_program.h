// Runs a program of the system as a child process, in a folder of the test's
// choosing, and collects its exit status and both output streams.  Each run
// starts with fresh module state, as a real run does.
#pragma once

#include <fcntl.h>
#include <grp.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <string>
#include <vector>

#include "tests/testkit.h"

namespace runprog {

struct result {
  int status = -1;  // exit status; 128 + signal when killed by one
  std::string out;
  std::string err;
};

// A run started and not yet waited for.
struct started {
  pid_t pid = -1;
  std::string outf, errf;  // where its output streams go
};

// With unprivileged set, a run started by the super-user runs as user and
// group 65534 ("nobody"), for whom file permissions hold; the program is
// started through a descriptor opened before, so that the folders on its path
// need not be open to that user.  Status 125: the user could not be changed.
// With fsize_limit above 0 the program may write no file beyond that many
// bytes; the program itself must take a write past it as a failed write
// (SIGXFSZ is left as it is).  With as_limit above 0 the program's address
// space may grow to that many bytes at most, as under a batch system's limit.
inline started start(const std::string& exe, const std::vector<std::string>& args,
                     const std::string& cwd, bool unprivileged = false, long fsize_limit = 0,
                     long as_limit = 0) {
  started c{-1, cwd + "/.stdout", cwd + "/.stderr"};
  c.pid = ::fork();
  if (c.pid == 0) {
    if (::chdir(cwd.c_str()) != 0) ::_exit(126);
    const int o = ::open(c.outf.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    const int e = ::open(c.errf.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (o < 0 || e < 0) ::_exit(126);
    if (fsize_limit > 0) {
      const rlimit lim{static_cast<rlim_t>(fsize_limit), static_cast<rlim_t>(fsize_limit)};
      if (::setrlimit(RLIMIT_FSIZE, &lim) != 0) ::_exit(126);
    }
    if (as_limit > 0) {
      const rlimit lim{static_cast<rlim_t>(as_limit), static_cast<rlim_t>(as_limit)};
      if (::setrlimit(RLIMIT_AS, &lim) != 0) ::_exit(126);
    }
    ::dup2(o, 1);
    ::dup2(e, 2);
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(exe.c_str()));
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    if (unprivileged && ::geteuid() == 0) {
      const int x = ::open(exe.c_str(), O_RDONLY | O_CLOEXEC);
      if (x < 0 || ::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0 ||
          ::geteuid() == 0)
        ::_exit(125);
      ::fexecve(x, argv.data(), environ);
      ::_exit(127);
    }
    ::execv(exe.c_str(), argv.data());
    ::_exit(127);
  }
  return c;
}

// Waits for a started run to end and collects what it wrote.  With a limit
// (seconds above 0) a run still going after it is killed, so that a test
// never hangs; it then shows as ended by SIGKILL.
inline result finish(const started& c, double limit_seconds = 0) {
  int ws = 0;
  if (limit_seconds > 0) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(limit_seconds);
    while (::waitpid(c.pid, &ws, WNOHANG) == 0) {
      if (std::chrono::steady_clock::now() > deadline) {
        ::kill(c.pid, SIGKILL);
        ::waitpid(c.pid, &ws, 0);
        break;
      }
      ::usleep(2000);
    }
  } else {
    ::waitpid(c.pid, &ws, 0);
  }
  result r;
  r.status = WIFEXITED(ws) ? WEXITSTATUS(ws) : 128 + WTERMSIG(ws);
  r.out = testkit::read_file(c.outf);
  r.err = testkit::read_file(c.errf);
  ::unlink(c.outf.c_str());
  ::unlink(c.errf.c_str());
  return r;
}

inline result run(const std::string& exe, const std::vector<std::string>& args,
                  const std::string& cwd, bool unprivileged = false, long fsize_limit = 0) {
  return finish(start(exe, args, cwd, unprivileged, fsize_limit));
}

// Lines of a text, without their line ends.
inline std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> v;
  std::size_t pos = 0;
  while (pos < text.size()) {
    const std::size_t nl = text.find('\n', pos);
    v.push_back(text.substr(pos, nl == std::string::npos ? std::string::npos : nl - pos));
    if (nl == std::string::npos) break;
    pos = nl + 1;
  }
  return v;
}

inline bool has_line(const std::string& text, const std::string& line) {
  for (const auto& l : lines(text))
    if (l == line) return true;
  return false;
}

}  // namespace runprog
