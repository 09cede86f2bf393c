// Runs the sigbuild program as a process, in a given folder, with its output
// channels captured.
#pragma once

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "tests/testkit.h"

namespace fx {

struct run_result {
  int status = -1;  // exit status; -1 when the process did not exit normally
  std::string out, err;
};

inline run_result run_sigbuild(const std::string& folder, const std::vector<std::string>& args) {
  const std::string out_path = folder + "/.stdout", err_path = folder + "/.stderr";
  std::vector<std::string> argv_s{"sigbuild"};
  argv_s.insert(argv_s.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : argv_s) argv.push_back(a.data());
  argv.push_back(nullptr);

  const pid_t pid = ::fork();
  if (pid == 0) {
    const int o = ::open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    const int e = ::open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (o < 0 || e < 0 || ::chdir(folder.c_str()) != 0) ::_exit(127);
    ::dup2(o, 1);
    ::dup2(e, 2);
    ::execv(SIGBUILD_EXE, argv.data());
    ::_exit(127);
  }
  run_result r;
  int ws = 0;
  if (pid > 0 && ::waitpid(pid, &ws, 0) == pid && WIFEXITED(ws)) r.status = WEXITSTATUS(ws);
  r.out = testkit::read_file(out_path);
  r.err = testkit::read_file(err_path);
  return r;
}

}  // namespace fx
