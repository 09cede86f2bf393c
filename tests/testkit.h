// Small helpers shared by the test programs: temporary folders, and running a
// piece of code that may end the program through program_exit.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <vector>
#include <unistd.h>

#include "support/command_line_support.h"

namespace testkit {

// A fresh folder under the system's temporary folder, removed at the end.
class tmpdir {
 public:
  tmpdir() {
    static int counter = 0;
    auto base = std::filesystem::temp_directory_path();
    for (;;) {
      path_ = base / ("lokan_test_" + std::to_string(::getpid()) + "_" + std::to_string(counter++));
      if (std::filesystem::create_directory(path_)) break;
    }
  }
  ~tmpdir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  std::string file(const std::string& name) const { return (path_ / name).string(); }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// The exit status with which f ended the program, or nullopt when it returned.
inline std::optional<int> exit_status(const std::function<void()>& f) {
  try {
    f();
  } catch (const da::command_line_support::program_end& e) {
    return e.status();
  }
  return std::nullopt;
}

// Runs f with the error output captured; returns what it wrote.
struct outcome {
  std::optional<int> status;
  std::string err;
  std::string out;
};
inline outcome capture(const std::function<void()>& f) {
  testing::internal::CaptureStderr();
  testing::internal::CaptureStdout();
  outcome o;
  o.status = exit_status(f);
  o.out = testing::internal::GetCapturedStdout();
  o.err = testing::internal::GetCapturedStderr();
  return o;
}

// The names in a folder, sorted.
inline std::vector<std::string> folder_entries(const std::string& dir) {
  std::vector<std::string> v;
  for (const auto& e : std::filesystem::directory_iterator(dir)) v.push_back(e.path().filename());
  std::sort(v.begin(), v.end());
  return v;
}

inline std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

inline void write_file(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary);
  out << text;
}

}  // namespace testkit
